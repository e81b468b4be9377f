/*
 * Secures a ByteStream with TLS in two ways: between libp2p peers, and as an ordinary client of a
 * server vouched for by certificate authorities. For libp2p, each side shows a self-signed
 * certificate whose extension carries its identity key and that key's signature over the
 * certificate's key. certVerify checks this in the middle of the handshake and leaves the peer's
 * identity in a VerifyState, which tlsHandshake reads afterwards. Both ways end in a TlsStream,
 * which carries records between OpenSSL's memory buffers and the inner stream. The certificate can
 * also be made and checked on its own, without a connection.
 */
#include "p2p/tls.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <mutex>

#include "p2p/crypto.h"

namespace varbo::p2p {
namespace {

constexpr const char* EXTENSION_OID = "1.3.6.1.4.1.53594.1.1";
// Put before the key in the signed message, so a signature the identity key made for another
// purpose does not pass as one for a TLS certificate.
constexpr std::string_view SIGNATURE_PREFIX = "libp2p-tls-handshake:";
// The wire form of a protocol list: a length byte before each name, with no terminator.
constexpr unsigned char ALPN[] = {6, 'l', 'i', 'b', 'p', '2', 'p'};
// Raw bytes read from the connection at a time.
constexpr size_t READ_CHUNK = 64 * 1024;
// The certificate is valid from an hour ago (clock skew) for a hundred years, as other hosts make them.
constexpr long VALID_BEFORE_SECONDS = 3600;
// 3,153,600,000 seconds, which is more than a 32-bit long can hold, so this needs a platform whose
// long has 64 bits.
constexpr long VALID_FOR_SECONDS = 100L * 365 * 24 * 3600;

// Takes the oldest entry of OpenSSL's error queue and drops the rest, so they cannot be blamed on
// a later call. The queue belongs to the thread: call this on the one where the failure happened.
std::string sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += " (" + std::string(buf) + ")";
  }
  return text + ".";
}

// Lengths below 128 take one byte; longer ones take a marker and one or two bytes. 36 becomes 24,
// 200 becomes 81 C8 and 300 becomes 82 01 2C (hex). n must stay below 65536.
void appendDerLength(std::vector<uint8_t>& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
}

// Encodes a SEQUENCE (0x30) of two OCTET STRINGs (0x04), key first. With a 36-byte key and a
// 64-byte signature the body is 2 + 36 + 2 + 64 = 104 bytes and the result 106. verifyCertificate
// reads the same layout back.
std::vector<uint8_t> signedKeyDer(std::span<const uint8_t> publicKey, std::span<const uint8_t> signature) {
  std::vector<uint8_t> body;
  for (auto part : {publicKey, signature}) {
    body.push_back(0x04);
    appendDerLength(body, part.size());
    body.insert(body.end(), part.begin(), part.end());
  }
  std::vector<uint8_t> out{0x30};
  appendDerLength(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Reads one DER element of `tag` at `pos`; returns its content.
std::optional<std::span<const uint8_t>> readDer(std::span<const uint8_t> in, size_t& pos, uint8_t tag) {
  if (pos + 2 > in.size() || in[pos] != tag) return std::nullopt;
  size_t len = in[pos + 1];
  pos += 2;
  if (len & 0x80) {
    // In the long form the low seven bits count the length bytes: 82 01 2C gives two bytes and a
    // length of 300. A count of zero is the indefinite form, which DER forbids; more than two
    // would mean a length past 65535.
    size_t count = len & 0x7f;
    if (count == 0 || count > 2 || pos + count > in.size()) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < count; ++i) len = (len << 8) | in[pos++];
  }
  // Compared by subtraction, which cannot wrap since pos is at most in.size() here. After a
  // failure pos may already have moved, so callers must give up rather than try again from it.
  if (len > in.size() - pos) return std::nullopt;
  auto out = in.subspan(pos, len);
  pos += len;
  return out;
}

// The key's SubjectPublicKeyInfo in DER, the bytes that the identity key signs. Maker and verifier
// both get them here, so they agree on the message. Empty if the key cannot be encoded.
std::vector<uint8_t> spkiOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  if (len <= 0) return {};
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// Made once, on first use, and kept for the life of the process, so callers must not free it.
ASN1_OBJECT* extensionObject() {
  static ASN1_OBJECT* obj = OBJ_txt2obj(EXTENSION_OID, 1);
  return obj;
}

// Owns both objects. Either may still be null when makeCredentials returns early; OpenSSL's free
// functions accept that.
struct Credentials {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Credentials() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

// Makes a fresh P-256 key for every call and has the identity key vouch for it in the extension.
// TLS itself uses only the fresh key, so the identity may be of a type TLS does not know.
Result<std::unique_ptr<Credentials>> makeCredentials(const PrivateKey& identity) {
  auto creds = std::make_unique<Credentials>();
  creds->key = EVP_EC_gen("P-256");
  if (!creds->key) return fail(sslError("Could not make a TLS key"));
  creds->cert = X509_new();
  X509* cert = creds->cert;
  // Versions count from zero: 2 means X.509 v3, the first that allows extensions.
  X509_set_version(cert, 2);
  uint8_t serial[8];
  randomBytes(serial);
  // Clearing the top bit keeps the serial below 2^63, so its DER integer needs no leading zero
  // byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -VALID_BEFORE_SECONDS);
  X509_gmtime_adj(X509_getm_notAfter(cert), VALID_FOR_SECONDS);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("libp2p"), -1, -1, 0);
  // The issuer equals the subject, as befits a self-signed certificate.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, creds->key);

  std::vector<uint8_t> message(SIGNATURE_PREFIX.begin(), SIGNATURE_PREFIX.end());
  auto spki = spkiOf(creds->key);
  message.insert(message.end(), spki.begin(), spki.end());
  auto signature = identity.sign(message);
  auto value = signedKeyDer(identity.publicKey().toProtobuf(), signature);
  ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(octets, value.data(), static_cast<int>(value.size()));
  // Critical, and the only extension: some implementations read only the first one.
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, extensionObject(), 1, octets);
  X509_add_ext(cert, ext, -1);
  // The certificate and the extension each keep their own copy, so both originals are freed here.
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(octets);
  // Signing comes last because the signature covers everything set above, the extension included.
  if (X509_sign(cert, creds->key, EVP_sha256()) <= 0) return fail(sslError("Could not sign the TLS certificate"));
  return creds;
}

// Checks the certificate's form first, then that its own key signed it, then that the identity key
// in the extension signed that key. The returned id comes from the extension; whether it is the
// wanted peer is for the caller to decide.
Result<std::pair<PeerId, PublicKey>> verifyCertificate(X509* cert) {
  int index = X509_get_ext_by_OBJ(cert, extensionObject(), -1);
  if (index < 0) return fail("The peer's certificate has no libp2p extension.");
  // The search resumes after the first match. Two extensions could name two identities, so neither
  // is taken.
  if (X509_get_ext_by_OBJ(cert, extensionObject(), index) >= 0) {
    return fail("The peer's certificate has two libp2p extensions.");
  }
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    // Our own extension is left out because OpenSSL does not know it and would count it as
    // unsupported.
    if (i != index && X509_EXTENSION_get_critical(ext) && !X509_supported_extension(ext)) {
      return fail("The peer's certificate has an unknown critical extension.");
    }
  }
  // The comparison gives -1 for a time not after now, 1 for a later one and 0 for one it cannot
  // read. With these bounds an unreadable date is refused too.
  if (X509_cmp_current_time(X509_get0_notBefore(cert)) >= 0 || X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0) {
    return fail("The peer's certificate is not valid now.");
  }
  EVP_PKEY* certKey = X509_get0_pubkey(cert);
  if (!certKey || X509_verify(cert, certKey) != 1) {
    ERR_clear_error();
    return fail("The peer's certificate is not properly self-signed.");
  }
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(cert, index));
  std::span<const uint8_t> value(ASN1_STRING_get0_data(data), static_cast<size_t>(ASN1_STRING_length(data)));
  size_t pos = 0;
  auto seq = readDer(value, pos, 0x30);
  // Bytes left over after the sequence make it malformed, as do bytes after the signature below.
  if (!seq || pos != value.size()) return fail("The peer's certificate extension is malformed.");
  size_t inner = 0;
  auto keyBytes = readDer(*seq, inner, 0x04);
  // Must follow the key's read: both advance `inner`, and the order is part of the format.
  auto signature = keyBytes ? readDer(*seq, inner, 0x04) : std::nullopt;
  if (!signature || inner != seq->size()) return fail("The peer's certificate extension is malformed.");
  auto key = PublicKey::fromProtobuf(*keyBytes);
  if (!key) return std::unexpected(key.error());
  std::vector<uint8_t> message(SIGNATURE_PREFIX.begin(), SIGNATURE_PREFIX.end());
  // The message is rebuilt from this certificate's key, so an extension copied from another peer's
  // certificate fails here.
  auto spki = spkiOf(certKey);
  message.insert(message.end(), spki.begin(), spki.end());
  if (!key->verify(message, *signature)) return fail("The peer's certificate signature does not verify.");
  return std::pair{PeerId::fromPublicKey(*key), *key};
}

// What the verification callback found, for the handshake to pick up.
struct VerifyState {
  // Begins as a failure, so a handshake that ends before certVerify has run cannot yield an
  // identity.
  Result<std::pair<PeerId, PublicKey>> peer = fail("The peer presented no certificate.");
  std::optional<PeerId> expected;
};

// The slot of an SSL object under which its VerifyState hangs, reserved once for the whole
// process.
int verifyIndex() {
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Takes the place of OpenSSL's own chain check, which would refuse a self-signed certificate from
// an unknown issuer. Returning 0 aborts the handshake; the reason stays in the VerifyState.
int certVerify(X509_STORE_CTX* ctx, void*) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* state = static_cast<VerifyState*>(SSL_get_ex_data(ssl, verifyIndex()));
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(ctx);
  // This list includes the peer's own certificate, so a proper peer has a count of 1.
  if (chain && sk_X509_num(chain) > 1) {
    state->peer = fail("The peer presented more than one certificate.");
    return 0;
  }
  state->peer = verifyCertificate(X509_STORE_CTX_get0_cert(ctx));
  if (state->peer && state->expected && !state->expected->matches(state->peer->second)) {
    state->peer = fail("The peer is " + state->peer->first.toString() + ", not the expected " +
                       state->expected->toString() + ".");
  }
  return state->peer ? 1 : 0;
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // Always "libp2p": the muxer is then negotiated by multistream-select, as with Noise.
  for (unsigned int i = 0; i < inlen;) {
    // Each entry is a length byte and a name. For 02 'h' '2' 06 'l' 'i' 'b' 'p' '2' 'p', the first
    // step moves i from 0 to 3, where the name matches. An entry that runs past the end stops the
    // search.
    unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == 6 && std::memcmp(in + i + 1, "libp2p", 6) == 0) {
      *out = in + i + 1;
      *outlen = 6;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// TLS over a ByteStream through memory BIOs, so reading and writing threads never hold the SSL
// object while blocked on the connection.
class TlsStream : public ByteStream {
 public:
  // Takes over one reference each to ctx and ssl; freeing the SSL object also frees its two BIOs.
  TlsStream(std::unique_ptr<ByteStream> inner, SSL_CTX* ctx, SSL* ssl, std::unique_ptr<Credentials> creds)
      : inner_(std::move(inner)), ctx_(ctx), ssl_(ssl), creds_(std::move(creds)) {}
  ~TlsStream() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  // Moves whatever the SSL object wrote to the connection. Holds sendMutex_ so records go out in order.
  Status flush() {
    // Held through the write on the connection, while sslMutex_ covers only the draining: a slow
    // peer holds up other senders but not a reader decrypting data.
    std::lock_guard send(sendMutex_);
    std::vector<uint8_t> out;
    {
      std::lock_guard lock(sslMutex_);
      drainLocked(out);
    }
    return out.empty() ? Status{} : inner_->write(out);
  }

  // Feeds raw bytes from the connection; false at its end.
  Result<bool> feed() {
    std::vector<uint8_t> raw(READ_CHUNK);
    // Blocks without a lock; sslMutex_ is taken only once there are bytes to hand over.
    auto n = inner_->read(raw);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return false;
    std::lock_guard lock(sslMutex_);
    BIO_write(SSL_get_rbio(ssl_), raw.data(), static_cast<int>(*n));
    return true;
  }

  // Steps OpenSSL until it is done, sending what each step produced and reading more when it asks.
  Status handshake() {
    for (;;) {
      int r, err;
      {
        std::lock_guard lock(sslMutex_);
        r = SSL_do_handshake(ssl_);
        err = SSL_get_error(ssl_, r);
      }
      // Comes before the result is looked at, so that the alert explaining a failure still reaches
      // the peer.
      if (auto ok = flush(); !ok) return ok;
      if (r == 1) return {};
      if (err != SSL_ERROR_WANT_READ) return fail(sslError("The TLS handshake failed"));
      auto more = feed();
      if (!more) return std::unexpected(more.error());
      if (!*more) return fail("The connection ended during the TLS handshake.");
    }
  }

  Result<size_t> read(std::span<uint8_t> buffer) override {
    for (;;) {
      int r, err;
      bool pending;
      {
        std::lock_guard lock(sslMutex_);
        r = SSL_read(ssl_, buffer.data(), static_cast<int>(std::min<size_t>(buffer.size(), INT32_MAX)));
        err = SSL_get_error(ssl_, r);
        // Reading can produce output, such as the answer to a key update. Flushing only then
        // spares the reader from waiting for a writer that holds sendMutex_ while blocked.
        pending = BIO_ctrl_pending(SSL_get_wbio(ssl_)) > 0;
      }
      if (pending) {
        if (auto ok = flush(); !ok) return std::unexpected(ok.error());
      }
      if (r > 0) return static_cast<size_t>(r);
      // The peer sent its closing alert: an orderly end of data, reported as 0 bytes.
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      // An empty memory BIO makes OpenSSL ask for more input, which feed() supplies; other errors
      // end the channel.
      if (err != SSL_ERROR_WANT_READ) return fail(sslError("The TLS channel failed"));
      auto more = feed();
      if (!more) return std::unexpected(more.error());
      if (!*more) return 0;
    }
  }

  Status write(std::span<const uint8_t> data) override {
    // Taken before encrypting and kept until the records are sent. Each record is encrypted under
    // its sequence number, so the peer could not decrypt records of two writers sent out of order.
    std::lock_guard send(sendMutex_);
    std::vector<uint8_t> out;
    {
      std::lock_guard lock(sslMutex_);
      size_t written = 0;
      // The memory BIO grows as needed, so one call encrypts all of the data and `written` needs
      // no check. OpenSSL is not called for empty data.
      if (!data.empty() && SSL_write_ex(ssl_, data.data(), data.size(), &written) != 1) {
        return fail(sslError("The TLS channel failed"));
      }
      drainLocked(out);
    }
    return inner_->write(out);
  }

  Status closeWrite() override {
    {
      std::lock_guard lock(sslMutex_);
      // Queues the closing alert, which must be flushed before the inner stream's sending side is
      // closed.
      SSL_shutdown(ssl_);
    }
    if (auto ok = flush(); !ok) return ok;
    return inner_->closeWrite();
  }
  void reset() override { inner_->reset(); }

 private:
  // Appends the waiting records to `out`. The caller must hold sslMutex_, and sendMutex_ as well
  // to keep their order.
  void drainLocked(std::vector<uint8_t>& out) {
    BIO* wbio = SSL_get_wbio(ssl_);
    size_t pending = BIO_ctrl_pending(wbio);
    if (pending == 0) return;
    size_t start = out.size();
    out.resize(start + pending);
    int n = BIO_read(wbio, out.data() + start, static_cast<int>(pending));
    out.resize(start + static_cast<size_t>(std::max(n, 0)));
  }

  std::unique_ptr<ByteStream> inner_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  std::unique_ptr<Credentials> creds_;
  std::mutex sendMutex_;  // taken before sslMutex_
  std::mutex sslMutex_;
};

}  // namespace

Result<std::pair<PeerId, PublicKey>> verifyLibp2pCertificate(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) {
    ERR_clear_error();
    return fail("The certificate is malformed.");
  }
  auto result = verifyCertificate(cert);
  X509_free(cert);
  return result;
}

Result<Libp2pCertificate> makeLibp2pCertificate(const PrivateKey& identity) {
  auto creds = makeCredentials(identity);
  if (!creds) return std::unexpected(creds.error());
  Libp2pCertificate out;
  unsigned char* der = nullptr;
  int len = i2d_X509((*creds)->cert, &der);
  if (len <= 0) return fail(sslError("Could not encode the TLS certificate"));
  out.certificate.assign(der, der + len);
  OPENSSL_free(der);
  der = nullptr;
  PKCS8_PRIV_KEY_INFO* pkcs8 = EVP_PKEY2PKCS8((*creds)->key);
  // A failed conversion leaves a length of 0, so the check below covers both steps; freeing a null
  // structure does nothing.
  len = pkcs8 ? i2d_PKCS8_PRIV_KEY_INFO(pkcs8, &der) : 0;
  PKCS8_PRIV_KEY_INFO_free(pkcs8);
  if (len <= 0) return fail(sslError("Could not encode the TLS key"));
  out.privateKey.assign(der, der + len);
  // Wipes the encoded private key before giving its memory back.
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return out;
}

Result<SecureSession> tlsHandshake(std::unique_ptr<ByteStream> conn, const PrivateKey& identity, bool client,
                                   const std::optional<PeerId>& expectedPeer) {
  auto creds = makeCredentials(identity);
  if (!creds) return std::unexpected(creds.error());
  SSL_CTX* ctx = SSL_CTX_new(client ? TLS_client_method() : TLS_server_method());
  if (!ctx) return fail(sslError("Could not start TLS"));
  // With the lowest and the highest version alike, only TLS 1.3 is spoken.
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // Without tickets no session is resumed. A resumed one would skip the certificates, and with
  // them the peer's identity.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_use_certificate(ctx, (*creds)->cert);
  SSL_CTX_use_PrivateKey(ctx, (*creds)->key);
  // Makes a server ask for the client's certificate as well and refuse a client that has none.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, certVerify, nullptr);
  if (client) {
    SSL_CTX_set_alpn_protos(ctx, ALPN, sizeof ALPN);
  } else {
    SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  if (client) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  VerifyState state;
  state.expected = client ? expectedPeer : std::nullopt;
  // The state lives on this function's stack, so the pointer is cleared right after the handshake,
  // before the stream can outlive it.
  SSL_set_ex_data(ssl, verifyIndex(), &state);
  // From here the stream owns the connection, both OpenSSL objects and the credentials, so every
  // return below frees them.
  auto stream = std::make_unique<TlsStream>(std::move(conn), ctx, ssl, std::move(*creds));
  auto done = stream->handshake();
  SSL_set_ex_data(ssl, verifyIndex(), nullptr);
  // Looked at before `done`, because certVerify's reason says more than OpenSSL's general
  // handshake error.
  if (!state.peer) return std::unexpected(state.peer.error());
  // A good certificate is not enough: the peer must also prove that it holds the key. In TLS 1.3 a
  // client finishes before the server has judged its certificate, so a refusal may only show on a
  // later read.
  if (!done) return std::unexpected(done.error());
  return SecureSession{std::move(stream), state.peer->first, state.peer->second};
}

Result<std::unique_ptr<ByteStream>> tlsClientChannel(std::unique_ptr<ByteStream> conn, const std::string& hostName,
                                                     const std::string& caFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return fail(sslError("Could not start TLS"));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  int loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                              : SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  if (loaded != 1) {
    SSL_CTX_free(ctx);
    return fail(sslError("Could not load the certificate authorities" + (caFile.empty() ? "" : " of " + caFile)));
  }
  // No callback is set, so OpenSSL's own chain check decides, with the authorities loaded above.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_connect_state(ssl);
  // The name the certificate must carry: an IP address is matched as one, a DNS name as one (and sent
  // as the server name, which servers of several names need).
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, hostName.c_str()) != 1) {
    ERR_clear_error();
    SSL_set_tlsext_host_name(ssl, hostName.c_str());
    if (SSL_set1_host(ssl, hostName.c_str()) != 1) {
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      return fail(sslError("The server name " + hostName + " cannot be checked"));
    }
  }
  auto stream = std::make_unique<TlsStream>(std::move(conn), ctx, ssl, nullptr);
  if (auto done = stream->handshake(); !done) {
    // Tells a rejected certificate from other handshake failures. The SSL object is still alive
    // here, since the stream lasts until the return.
    long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) {
      return fail("The server's certificate is not trusted: " + std::string(X509_verify_cert_error_string(verdict)) + ".");
    }
    return std::unexpected(done.error());
  }
  return std::unique_ptr<ByteStream>(std::move(stream));
}

}  // namespace varbo::p2p
