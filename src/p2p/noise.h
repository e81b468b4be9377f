#pragma once
// The Noise secure channel ("/noise"): Noise_XX_25519_ChaChaPoly_SHA256 with the libp2p handshake
// payload, which binds each side's identity key to its Noise static key by a signature over
// "noise-libp2p-static-key:" and the static key.

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "p2p/byte_stream.h"
#include "p2p/crypto.h"
#include "p2p/keys.h"
#include "p2p/peer_id.h"
#include "util/result.h"

namespace varbo::p2p {

inline constexpr std::string_view NOISE_PROTOCOL = "/noise";
// Largest Noise message on the wire (its 2-byte length prefix can say no more).
inline constexpr size_t MAX_NOISE_MESSAGE = 65535;
inline constexpr size_t MAX_NOISE_PLAINTEXT = MAX_NOISE_MESSAGE - ChaChaPoly::TAG_SIZE;

// The XX handshake's symmetric and DH state, without framing or payload semantics. Exposed for tests.
class NoiseHandshakeState {
 public:
  NoiseHandshakeState(bool initiator, const X25519Pair& staticKey, const X25519Pair& ephemeralKey);
  // Writes the next handshake message of this side carrying `payload`.
  [[nodiscard]] Result<std::vector<uint8_t>> writeMessage(std::span<const uint8_t> payload);
  // Reads the peer's next handshake message and returns its payload.
  [[nodiscard]] Result<std::vector<uint8_t>> readMessage(std::span<const uint8_t> message);
  const Hash32& remoteStatic() const { return rs_; }
  const Hash32& handshakeHash() const { return h_; }
  // The two transport keys: initiator-to-responder, then responder-to-initiator.
  std::pair<Hash32, Hash32> split() const;

 private:
  void mixHash(std::span<const uint8_t> data);
  void mixKey(std::span<const uint8_t> input);
  void encryptAndHash(std::span<const uint8_t> plain, std::vector<uint8_t>& out);
  [[nodiscard]] bool decryptAndHash(std::span<const uint8_t> sealed, std::vector<uint8_t>& out);
  [[nodiscard]] Status dh(const Hash32& secret, const Hash32& pub);

  bool initiator_;
  int step_ = 0;
  X25519Pair s_, e_;
  Hash32 rs_{}, re_{};
  Hash32 h_{}, ck_{}, k_{};
  bool hasKey_ = false;
  uint64_t n_ = 0;
};

// A ByteStream over an established Noise session. One reader and one writer thread may use it at once.
class NoiseStream : public ByteStream {
 public:
  NoiseStream(std::unique_ptr<ByteStream> inner, const Hash32& sendKey, const Hash32& receiveKey);
  Result<size_t> read(std::span<uint8_t> buffer) override;
  Status write(std::span<const uint8_t> data) override;
  // Seals the pieces straight from where they lie into one buffer of records, sent in one write.
  Status writePieces(std::span<const std::span<const uint8_t>> pieces) override;
  Status closeWrite() override { return inner_->closeWrite(); }
  void reset() override { inner_->reset(); }
  ByteStream& inner() { return *inner_; }

 private:
  // The sealed length of the record at rawStart_, once all of it has been read.
  std::optional<size_t> wholeRecord() const;
  // Opens the whole records already read that fit into `room`, in order; returns the bytes placed.
  // Stops at one that fails, leaving it for the next read to report.
  size_t openBuffered(std::span<uint8_t> room);

  std::unique_ptr<ByteStream> inner_;
  std::mutex sendMutex_;
  ChaChaPoly send_;
  uint64_t sendNonce_ = 0;
  std::unique_ptr<uint8_t[]> sendBuffer_;  // framed records of one write, never zero-filled
  size_t sendCapacity_ = 0;
  std::vector<std::span<const uint8_t>> recordPieces_;  // the parts of the pieces one record seals
  ChaChaPoly receive_;
  uint64_t receiveNonce_ = 0;
  // Bytes read from the connection: [rawStart_, rawEnd_) not yet opened. Records are opened in place,
  // so [plainStart_, plainEnd_) is plaintext inside the same buffer, not yet returned.
  std::unique_ptr<uint8_t[]> raw_;
  size_t rawStart_ = 0;
  size_t rawEnd_ = 0;
  size_t plainStart_ = 0;
  size_t plainEnd_ = 0;
};

struct SecureSession {
  std::unique_ptr<ByteStream> stream;
  PeerId remotePeer;
  PublicKey remoteKey;
};

// Runs the handshake on `conn` (the dialler is the initiator) and returns the encrypted stream.
// Fails when the peer's payload is missing or malformed, its signature does not verify, or
// `expectedPeer` is given and differs from the peer's identity.
[[nodiscard]] Result<SecureSession> noiseHandshake(std::unique_ptr<ByteStream> conn, const PrivateKey& identity,
                                                   bool initiator, const std::optional<PeerId>& expectedPeer);

}  // namespace varbo::p2p
