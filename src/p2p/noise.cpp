/*
 * Runs a three-message handshake over a plain stream and wraps that stream in one that encrypts
 * and authenticates. noiseHandshake drives a NoiseHandshakeState, which mixes every message into a
 * running hash and every DH result into a chaining key; the payloads it carries prove each side's
 * identity key. The chaining key is split into two transport keys only after the third message,
 * one for each direction. From then on NoiseStream seals writes into length-prefixed records and
 * opens them on read, with nonces counted separately on each side and never sent, so records must
 * arrive complete and in order.
 */
#include "p2p/noise.h"

#include <cstring>
#include <string_view>

#include "proto/noise.pb.h"

namespace varbo::p2p {
namespace {

constexpr std::string_view PROTOCOL_NAME = "Noise_XX_25519_ChaChaPoly_SHA256";
constexpr std::string_view SIGNATURE_PREFIX = "noise-libp2p-static-key:";
constexpr size_t DH_LEN = 32;
// How much we ask the socket for at a time while reading transport messages.
constexpr size_t READ_CHUNK = 256 * 1024;

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// HKDF with two outputs: the input is extracted into temp under ck, then each output is an HMAC
// under temp. The second covers out1 followed by the byte 2, hence the 33-byte buffer.
std::pair<Hash32, Hash32> hkdf(const Hash32& ck, std::span<const uint8_t> input) {
  Hash32 temp = hmacSha256(ck, input);
  uint8_t one = 1;
  Hash32 out1 = hmacSha256(temp, std::span(&one, 1));
  uint8_t buf[33];
  std::memcpy(buf, out1.data(), 32);
  buf[32] = 2;
  Hash32 out2 = hmacSha256(temp, buf);
  return {out1, out2};
}

}  // namespace

NoiseHandshakeState::NoiseHandshakeState(bool initiator, const X25519Pair& staticKey, const X25519Pair& ephemeralKey)
    : initiator_(initiator), s_(staticKey), e_(ephemeralKey) {
  static_assert(PROTOCOL_NAME.size() == 32);  // exactly HASHLEN: used verbatim, not hashed
  std::memcpy(h_.data(), PROTOCOL_NAME.data(), 32);
  ck_ = h_;
  // Hashing even an empty prologue changes h_, so both sides must do this step or their hashes
  // differ from the start.
  mixHash({});  // the empty prologue
}

void NoiseHandshakeState::mixHash(std::span<const uint8_t> data) { h_ = sha256(h_, data); }

// Each call replaces the chaining key and the cipher key together. Restarting n_ at 0 is sound
// only because k_ is new, so the two must change together.
void NoiseHandshakeState::mixKey(std::span<const uint8_t> input) {
  auto [ck, k] = hkdf(ck_, input);
  ck_ = ck;
  k_ = k;
  hasKey_ = true;
  n_ = 0;
}

void NoiseHandshakeState::encryptAndHash(std::span<const uint8_t> plain, std::vector<uint8_t>& out) {
  size_t start = out.size();
  if (hasKey_) {
    // The hash so far is the associated data, so a difference in any earlier handshake byte makes
    // the peer's open fail. Until the first DH there is no key, and the payload of message 1 goes
    // out unencrypted.
    ChaChaPoly(k_).seal(n_++, h_, plain, out);
  } else {
    out.insert(out.end(), plain.begin(), plain.end());
  }
  // The bytes as sent are hashed, not the plaintext, because the reader hashes what it received.
  // start skips what the message already held.
  mixHash(std::span(out).subspan(start));
}

bool NoiseHandshakeState::decryptAndHash(std::span<const uint8_t> sealed, std::vector<uint8_t>& out) {
  if (hasKey_) {
    // Opening must come before mixHash, since the sender sealed with the hash as it stood before
    // this ciphertext.
    if (!ChaChaPoly(k_).open(n_, h_, sealed, out)) return false;
    ++n_;
  } else {
    out.insert(out.end(), sealed.begin(), sealed.end());
  }
  mixHash(sealed);
  return true;
}

Status NoiseHandshakeState::dh(const Hash32& secret, const Hash32& pub) {
  auto shared = x25519(secret, pub);
  if (!shared) return std::unexpected(shared.error());
  mixKey(*shared);
  return {};
}

Result<std::vector<uint8_t>> NoiseHandshakeState::writeMessage(std::span<const uint8_t> payload) {
  // Even steps belong to the initiator and odd ones to the responder: steps 0 and 2 are written by
  // the initiator, step 1 by the responder. A step_ of 3 means the handshake is over, and both
  // directions refuse.
  if (step_ > 2 || ((step_ % 2 == 0) != initiator_)) return fail("It is not this side's turn in the handshake.");
  std::vector<uint8_t> out;
  if (step_ == 0) {
    out.insert(out.end(), e_.publicKey.begin(), e_.publicKey.end());
    mixHash(e_.publicKey);
  } else if (step_ == 1) {
    out.insert(out.end(), e_.publicKey.begin(), e_.publicKey.end());
    mixHash(e_.publicKey);
    // This first DH, between the two ephemeral keys, sets the key that hides the static key sealed
    // on the next line. The DH after it brings in the static key, so the payload is sealed under
    // yet another key.
    if (auto ok = dh(e_.secretKey, re_); !ok) return std::unexpected(ok.error());
    encryptAndHash(s_.publicKey, out);
    if (auto ok = dh(s_.secretKey, re_); !ok) return std::unexpected(ok.error());
  } else {
    // Still under the key left by message 2, whose payload used nonce 0, so the static key is
    // sealed with nonce 1. The DH below then sets a new key, and this payload starts again at
    // nonce 0.
    encryptAndHash(s_.publicKey, out);
    if (auto ok = dh(s_.secretKey, re_); !ok) return std::unexpected(ok.error());
  }
  encryptAndHash(payload, out);
  ++step_;
  return out;
}

Result<std::vector<uint8_t>> NoiseHandshakeState::readMessage(std::span<const uint8_t> message) {
  // The mirror of writeMessage: the same hash and DH steps in the same order, each DH using the
  // opposite halves of the key pairs. A failure part-way can leave the hash and keys changed while
  // step_ stays, so a state that returned an error must be dropped, as noiseHandshake does.
  if (step_ > 2 || ((step_ % 2 == 0) == initiator_)) return fail("It is not the peer's turn in the handshake.");
  std::vector<uint8_t> payload;
  const auto bad = [] { return fail("The peer's handshake message is malformed or fails authentication."); };
  size_t pos = 0;
  if (step_ == 0 || step_ == 1) {
    if (message.size() < DH_LEN) return bad();
    std::memcpy(re_.data(), message.data(), DH_LEN);
    mixHash(re_);
    pos = DH_LEN;
    if (step_ == 1) {
      if (auto ok = dh(e_.secretKey, re_); !ok) return std::unexpected(ok.error());
    }
  }
  if (step_ >= 1) {
    // A sealed static key takes 32 + 16 = 48 bytes. In message 2 it follows the 32-byte ephemeral
    // key, so at least 80 bytes are needed here; in message 3 it comes first and pos is 0.
    if (message.size() < pos + DH_LEN + ChaChaPoly::TAG_SIZE) return bad();
    std::vector<uint8_t> rs;
    if (!decryptAndHash(message.subspan(pos, DH_LEN + ChaChaPoly::TAG_SIZE), rs)) return bad();
    std::memcpy(rs_.data(), rs.data(), DH_LEN);
    pos += DH_LEN + ChaChaPoly::TAG_SIZE;
    if (auto ok = dh(e_.secretKey, rs_); !ok) return std::unexpected(ok.error());
  }
  if (!decryptAndHash(message.subspan(pos), payload)) return bad();
  ++step_;
  return payload;
}

std::pair<Hash32, Hash32> NoiseHandshakeState::split() const { return hkdf(ck_, {}); }

NoiseStream::NoiseStream(std::unique_ptr<ByteStream> inner, const Hash32& sendKey, const Hash32& receiveKey)
    : inner_(std::move(inner)), send_(sendKey), receive_(receiveKey), raw_(new uint8_t[READ_CHUNK]) {}

// Returns leftover plaintext first; otherwise opens the next complete record, reading from the
// connection until there is one. The loop goes round again after topping up, after opening in
// place and after a record that held no plaintext.
Result<size_t> NoiseStream::read(std::span<uint8_t> buffer) {
  static_assert(READ_CHUNK >= 2 + MAX_NOISE_MESSAGE, "a whole message must fit in the read buffer");
  while (plainStart_ == plainEnd_) {
    if (auto whole = wholeRecord()) {
      size_t length = *whole;
      if (receiveNonce_ == UINT64_MAX) return fail("The secure channel ran out of nonces.");
      if (length < ChaChaPoly::TAG_SIZE) return fail("The peer's message failed authentication.");
      uint8_t* inPlace = raw_.get() + rawStart_ + 2;
      std::span<const uint8_t> sealed(inPlace, length);
      size_t plainSize = length - ChaChaPoly::TAG_SIZE;
      // The record is consumed before it is opened. Its bytes stay where they are, because raw_ is
      // moved only further down, when no plaintext is pending.
      rawStart_ += 2 + length;
      // A caller with room for the whole message gets it opened straight into its buffer.
      uint8_t* out = buffer.size() >= plainSize ? buffer.data() : inPlace;
      if (!receive_.openInto(receiveNonce_++, {}, sealed, out)) {
        return fail("The peer's message failed authentication.");
      }
      if (out == buffer.data()) {
        // Further complete records are added while they fit, to save the caller more reads. If the
        // total is still 0 the record was empty, and returning 0 would look like the end of the
        // stream.
        size_t done = plainSize + openBuffered(buffer.subspan(plainSize));
        if (done > 0) return done;
        continue;
      }
      plainStart_ = static_cast<size_t>(out - raw_.get());
      plainEnd_ = plainStart_ + plainSize;
      continue;
    }
    size_t have = rawEnd_ - rawStart_;
    // Keep the unread tail (less than one message) at the front, then top up from the connection.
    if (rawStart_ > 0) {
      std::memmove(raw_.get(), raw_.get() + rawStart_, have);
      rawStart_ = 0;
      rawEnd_ = have;
    }
    // The tail is shorter than one full record, so there is room left here and a result of 0 can
    // only mean the connection ended. That is a normal end only between records.
    auto n = inner_->read(std::span(raw_.get() + rawEnd_, READ_CHUNK - rawEnd_));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      if (have != 0) return fail("The connection ended in the middle of a message.");
      return 0;
    }
    rawEnd_ += *n;
  }
  size_t n = std::min(buffer.size(), plainEnd_ - plainStart_);
  std::memcpy(buffer.data(), raw_.get() + plainStart_, n);
  plainStart_ += n;
  return n;
}

std::optional<size_t> NoiseStream::wholeRecord() const {
  size_t have = rawEnd_ - rawStart_;
  if (have < 2) return std::nullopt;
  // The prefix is big-endian and counts the ciphertext with its tag: bytes 0x01 0x10 give 272, so
  // 274 bytes must be buffered.
  size_t length = (static_cast<size_t>(raw_[rawStart_]) << 8) | raw_[rawStart_ + 1];
  if (have < 2 + length) return std::nullopt;
  return length;
}

size_t NoiseStream::openBuffered(std::span<uint8_t> room) {
  size_t done = 0;
  for (;;) {
    auto length = wholeRecord();
    if (!length || *length < ChaChaPoly::TAG_SIZE || *length - ChaChaPoly::TAG_SIZE > room.size() - done ||
        receiveNonce_ == UINT64_MAX) {
      break;
    }
    // The nonce and rawStart_ move only after success. Data already opened is thus still returned,
    // and the next read meets the same record with the same nonce and reports the failure.
    if (!receive_.openInto(receiveNonce_, {}, std::span(raw_.get() + rawStart_ + 2, *length), room.data() + done)) break;
    ++receiveNonce_;
    rawStart_ += 2 + *length;
    done += *length - ChaChaPoly::TAG_SIZE;
  }
  return done;
}

Status NoiseStream::write(std::span<const uint8_t> data) {
  const std::span<const uint8_t> one[] = {data};
  return writePieces(one);
}

Status NoiseStream::writePieces(std::span<const std::span<const uint8_t>> pieces) {
  // Held through the write to the inner stream as well: the peer counts nonces by arrival, so
  // records must be sent in the order they were sealed.
  std::lock_guard lock(sendMutex_);
  size_t size = 0;
  for (auto piece : pieces) size += piece.size();
  // Rounds up, with at least one record so that an empty write still sends one. For 100000 bytes
  // this gives 2 records, of 65519 and 34481 bytes, and a total of 100000 + 2 * 18 = 100036.
  size_t records = std::max<size_t>(1, (size + MAX_NOISE_PLAINTEXT - 1) / MAX_NOISE_PLAINTEXT);
  size_t total = size + records * (2 + ChaChaPoly::TAG_SIZE);
  if (total > sendCapacity_) {
    sendBuffer_.reset(new uint8_t[total]);
    sendCapacity_ = total;
  }
  uint8_t* out = sendBuffer_.get();
  size_t piece = 0, offset = 0;  // where the next record's plaintext starts
  for (size_t r = 0; r < records; ++r) {
    size_t chunk = std::min(size - r * MAX_NOISE_PLAINTEXT, MAX_NOISE_PLAINTEXT);
    recordPieces_.clear();
    // Gathers views of the pieces until the record is full. A piece may span several records and a
    // record several pieces; piece and offset carry the position over to the next record.
    for (size_t need = chunk; need > 0;) {
      auto rest = pieces[piece].subspan(offset);
      size_t n = std::min(need, rest.size());
      if (n > 0) recordPieces_.push_back(rest.first(n));
      need -= n;
      offset += n;
      if (offset == pieces[piece].size()) ++piece, offset = 0;
    }
    size_t length = chunk + ChaChaPoly::TAG_SIZE;
    // The largest nonce value is never used: the stream fails before the counter could wrap and
    // repeat a nonce under the same key.
    if (sendNonce_ == UINT64_MAX) return fail("The secure channel ran out of nonces.");
    out[0] = static_cast<uint8_t>(length >> 8);
    out[1] = static_cast<uint8_t>(length);
    send_.sealPiecesInto(sendNonce_++, recordPieces_, out + 2);
    out += 2 + length;
  }
  return inner_->write(std::span(sendBuffer_.get(), total));
}

namespace {

Status writeFrame(ByteStream& conn, std::span<const uint8_t> message) {
  if (message.size() > MAX_NOISE_MESSAGE) return fail("The handshake message is too large.");
  std::vector<uint8_t> out{static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size())};
  out.insert(out.end(), message.begin(), message.end());
  return conn.write(out);
}

Result<std::vector<uint8_t>> readFrame(ByteStream& conn) {
  uint8_t prefix[2];
  if (auto ok = readExact(conn, prefix); !ok) return std::unexpected(ok.error());
  std::vector<uint8_t> message((static_cast<size_t>(prefix[0]) << 8) | prefix[1]);
  if (auto ok = readExact(conn, message); !ok) return std::unexpected(ok.error());
  return message;
}

std::vector<uint8_t> makePayload(const PrivateKey& identity, const Hash32& staticPublic) {
  std::vector<uint8_t> signed_(SIGNATURE_PREFIX.begin(), SIGNATURE_PREFIX.end());
  signed_.insert(signed_.end(), staticPublic.begin(), staticPublic.end());
  auto sig = identity.sign(signed_);
  auto key = identity.publicKey().toProtobuf();
  pb::NoiseHandshakePayload payload;
  payload.set_identity_key(key.data(), key.size());
  payload.set_identity_sig(sig.data(), sig.size());
  std::string bytes = payload.SerializeAsString();
  return {bytes.begin(), bytes.end()};
}

Result<std::pair<PeerId, PublicKey>> checkPayload(std::span<const uint8_t> bytes, const Hash32& remoteStatic,
                                                  const std::optional<PeerId>& expected) {
  pb::NoiseHandshakePayload payload;
  // The partial parse does not fail over missing required fields, so the presence of both fields
  // is checked here.
  if (!payload.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())) || !payload.has_identity_key() ||
      !payload.has_identity_sig()) {
    return fail("The peer's handshake payload is malformed.");
  }
  auto key = PublicKey::fromProtobuf(bytesOf(payload.identity_key()));
  if (!key) return std::unexpected(key.error());
  // Must be built byte for byte as in makePayload. The static key comes from the handshake itself,
  // so a signature copied from another session with a different static key does not verify.
  std::vector<uint8_t> signed_(SIGNATURE_PREFIX.begin(), SIGNATURE_PREFIX.end());
  signed_.insert(signed_.end(), remoteStatic.begin(), remoteStatic.end());
  if (!key->verify(signed_, bytesOf(payload.identity_sig()))) {
    return fail("The peer's handshake signature does not verify.");
  }
  auto id = PeerId::fromPublicKey(*key);
  if (expected && !expected->matches(*key)) {
    return fail("The peer is " + id.toString() + ", not the expected " + expected->toString() + ".");
  }
  // One key can have two peer IDs, inlined or hashed. The caller gets back the form it asked for,
  // not the one derived from the key.
  return std::pair{expected && expected->matches(*key) ? *expected : id, *key};
}

}  // namespace

Result<SecureSession> noiseHandshake(std::unique_ptr<ByteStream> conn, const PrivateKey& identity, bool initiator,
                                     const std::optional<PeerId>& expectedPeer) {
  // A fresh static key per handshake: nothing outlives the session, and it is never stored.
  X25519Pair staticKey = x25519Generate();
  NoiseHandshakeState state(initiator, staticKey, x25519Generate());
  auto payload = makePayload(identity, staticKey.publicKey);
  // Only a placeholder: both branches overwrite it or return early.
  Result<std::pair<PeerId, PublicKey>> remote = fail("The handshake did not finish.");
  if (initiator) {
    auto m1 = state.writeMessage({});
    // m1 needs no check: it is this side's turn at step 0, and the first message does no DH.
    if (auto ok = writeFrame(*conn, *m1); !ok) return std::unexpected(ok.error());
    auto m2 = readFrame(*conn);
    if (!m2) return std::unexpected(m2.error());
    auto p2 = state.readMessage(*m2);
    if (!p2) return std::unexpected(p2.error());
    // The responder is checked before message 3 is built, so this side's static key and payload
    // are not sent to a peer that fails the check.
    remote = checkPayload(*p2, state.remoteStatic(), expectedPeer);
    if (!remote) return std::unexpected(remote.error());
    auto m3 = state.writeMessage(payload);
    if (!m3) return std::unexpected(m3.error());
    if (auto ok = writeFrame(*conn, *m3); !ok) return std::unexpected(ok.error());
  } else {
    auto m1 = readFrame(*conn);
    if (!m1) return std::unexpected(m1.error());
    if (auto p1 = state.readMessage(*m1); !p1) return std::unexpected(p1.error());
    auto m2 = state.writeMessage(payload);
    if (!m2) return std::unexpected(m2.error());
    if (auto ok = writeFrame(*conn, *m2); !ok) return std::unexpected(ok.error());
    auto m3 = readFrame(*conn);
    if (!m3) return std::unexpected(m3.error());
    auto p3 = state.readMessage(*m3);
    if (!p3) return std::unexpected(p3.error());
    remote = checkPayload(*p3, state.remoteStatic(), expectedPeer);
    if (!remote) return std::unexpected(remote.error());
  }
  auto [k1, k2] = state.split();
  // Both sides derive the same pair, so each must send with the key the other receives with: k1
  // carries initiator to responder, k2 the way back.
  auto stream = std::make_unique<NoiseStream>(std::move(conn), initiator ? k1 : k2, initiator ? k2 : k1);
  return SecureSession{std::move(stream), remote->first, remote->second};
}

}  // namespace varbo::p2p
