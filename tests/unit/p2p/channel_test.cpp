// multistream-select, Noise and yamux, each side run against the other over an in-memory pipe.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <thread>

#include "p2p/crypto.h"
#include "p2p/multistream.h"
#include "p2p/noise.h"
#include "p2p/varint.h"
#include "p2p/yamux.h"
#include "tests/unit/p2p/pipe.h"
#include "util/hex.h"

namespace varbo::p2p {
namespace {

using testing::makePipe;

// Borrows the characters without copying them, so the text must outlive the span; the string
// literals passed here do. A literal's closing null byte is not part of the view.
std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The responder runs on its own thread because each side waits for the other's messages. It turns
// down the first proposal, so the initiator has to go on to its second, and both must then report
// the same protocol.
TEST(Multistream, NegotiatesAfterRefusal) {
  auto [a, b] = makePipe();
  auto responder = std::async(std::launch::async, [&, &b = b] {
    return multistreamHandle(*b, [](std::string_view p) { return p == "/yamux/1.0.0"; });
  });
  auto chosen = multistreamSelect(*a, {"/mplex/6.7.0", "/yamux/1.0.0"});
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_EQ(*chosen, "/yamux/1.0.0");
  auto handled = responder.get();
  ASSERT_TRUE(handled);
  EXPECT_EQ(*handled, "/yamux/1.0.0");
}

TEST(Multistream, ExactBytesAndBufferedDataKept) {
  auto [a, b] = makePipe();
  // The initiator's header, proposal and first protocol bytes arrive in one piece.
  std::vector<uint8_t> wire = *fromHex("132f6d756c746973747265616d2f312e302e300a");
  // 0x0f is 15, the length of the ID with its newline: the prefix counts the newline but not
  // itself. The echo checked below is therefore 1 + 15 = 16 bytes long.
  wire.push_back(0x0f);
  std::string id = "/ipfs/id/1.0.0\n";
  wire.insert(wire.end(), id.begin(), id.end());
  wire.insert(wire.end(), {'d', 'a', 't', 'a'});
  ASSERT_TRUE(a->write(wire));
  auto chosen = multistreamHandle(*b, [](std::string_view p) { return p == "/ipfs/id/1.0.0"; });
  ASSERT_TRUE(chosen) << chosen.error().text();
  uint8_t rest[4];
  // The negotiation must not swallow bytes that arrived behind the last newline. If it read ahead
  // and dropped them, this read would wait for "data" in vain.
  ASSERT_TRUE(readExact(*b, rest));
  EXPECT_EQ(std::string(rest, rest + 4), "data");
  // What the responder wrote: header, then the echo.
  std::vector<uint8_t> got(20 + 16);
  ASSERT_TRUE(readExact(*a, got));
  EXPECT_EQ(toHex(got), "132f6d756c746973747265616d2f312e302e300a" "0f2f697066732f69642f312e302e300a");
}

TEST(Multistream, RefusesHostileMessages) {
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
  };
  std::vector<uint8_t> oversize;
  // The length is one over the limit and the body really follows in full, so the refusal comes
  // from the size and not from missing bytes.
  appendVarint(oversize, MAX_MULTISTREAM_MESSAGE + 1);
  oversize.resize(oversize.size() + MAX_MULTISTREAM_MESSAGE + 1, 'a');
  // Apart from the oversize one, the messages break one rule each: the last byte is not a newline,
  // the text is not the multistream header, the length runs to eleven bytes where a 64-bit varint
  // needs ten at most, or five bytes are announced and two delivered.
  std::vector<Case> cases{
      {"oversize", oversize},
      {"no newline", {0x03, 'a', 'b', 'c'}},
      {"wrong header", {0x03, 'x', 'y', '\n'}},
      {"bad varint", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {"truncated", {0x05, '/', 'a'}},
  };
  for (auto& c : cases) {
    auto [a, b] = makePipe();
    ASSERT_TRUE(a->write(c.wire));
    // Ending the input lets the truncated case fail at the end of the stream instead of waiting
    // for its other three bytes. The predicate below accepts any protocol, so a refusal can only
    // stem from the message itself.
    ASSERT_TRUE(a->closeWrite());
    auto chosen = multistreamHandle(*b, [](std::string_view) { return true; });
    EXPECT_FALSE(chosen) << c.name;
  }
}

TEST(Multistream, NoCommonProtocol) {
  auto [a, b] = makePipe();
  auto responder = std::async(std::launch::async, [&, &b = b] {
    auto r = multistreamHandle(*b, [](std::string_view) { return false; });
    b->reset();
    return r;
  });
  auto chosen = multistreamSelect(*a, {"/a", "/b"});
  // After a refusal the responder waits for another proposal. Resetting the pipe ends that wait,
  // so responder.get() below returns, with a failure.
  a->reset();
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().text(), "The peer supports none of the protocols /a, /b.");
  EXPECT_FALSE(responder.get());
}

// Fills a key with 32 rising bytes: consecutive(0x21) runs from 0x21 to 0x40. The four first bytes
// used in the next test are 0x20 apart, so its secrets share no byte values.
Hash32 consecutive(uint8_t first) {
  Hash32 out;
  for (size_t i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

// With the static and ephemeral keys fixed, nothing in the handshake is random, and messages,
// hashes and final keys can be compared byte for byte. The constructor takes the role, then the
// static pair, then the ephemeral pair. The calls must alternate as they do here, since each
// message changes the state that the next one is sealed with.
TEST(Noise, MatchesKnownHandshake) {
  NoiseHandshakeState initiator(true, x25519FromSecret(consecutive(0x01)), x25519FromSecret(consecutive(0x21)));
  NoiseHandshakeState responder(false, x25519FromSecret(consecutive(0x41)), x25519FromSecret(consecutive(0x61)));
  EXPECT_EQ(toHex(initiator.handshakeHash()), "f3d15e6108ed9556171207baa58f97d29a13c6be40595166066e2e0958dc002d");
  auto m1 = initiator.writeMessage({});
  ASSERT_TRUE(m1);
  // The first message is 32 bytes, the initiator's ephemeral public key in the clear; there is no
  // key yet to encrypt with, and the payload is empty.
  EXPECT_EQ(toHex(*m1), "5869aff450549732cbaaed5e5df9b30a6da31cb0e5742bad5ad4a1a768f1a67b");
  ASSERT_TRUE(responder.readMessage(*m1));
  auto m2 = responder.writeMessage(bytesOf("R-payload"));
  ASSERT_TRUE(m2);
  // 105 bytes: 32 for the ephemeral key, 32 + 16 for the encrypted static key and its tag, and 9 +
  // 16 for "R-payload" and its tag. The third message has no ephemeral key, which leaves 48 + 25 =
  // 73.
  EXPECT_EQ(toHex(*m2),
            "244fe3b963e899dd295baffce248d3530f3a9a7479ba063002680ebfe7adad49f197d6be61b51372854b4947bb7968e9"
            "0c719fe79550e48ecf696cc4e7b51e16cd17e573e3461759047903c2b7cd451708fc703a0bfb3286f7d5396050a9a070"
            "a9acbbe3de42058562");
  auto p2 = initiator.readMessage(*m2);
  ASSERT_TRUE(p2);
  EXPECT_EQ(std::string(p2->begin(), p2->end()), "R-payload");
  auto m3 = initiator.writeMessage(bytesOf("I-payload"));
  ASSERT_TRUE(m3);
  EXPECT_EQ(toHex(*m3),
            "bb393122a9dd7e3e19dd4433a6c6743ff2454a8d4e165786a5f1235a87aaf27eddca47ba36319fc9376ad3d0a7f192f8"
            "dc5d739d3e05f0e5e6bc814b930ed44fade1c5f4bfd99b7a89");
  auto p3 = responder.readMessage(*m3);
  ASSERT_TRUE(p3);
  // The hashes agree once both sides have processed the same three messages. They are compared
  // before split(), which derives the two transport keys, one for each direction.
  EXPECT_EQ(responder.handshakeHash(), initiator.handshakeHash());
  EXPECT_EQ(toHex(initiator.handshakeHash()), "818d99ab280c3cbf714a7c9f3004b51518b7e1529e9ff332d9375d584bbeaedb");
  auto [k1, k2] = initiator.split();
  EXPECT_EQ(toHex(k1), "2533751ba41529fa142d9c2d01d1e5ad5ec32274d23d2e2bb1cb918019e689c5");
  EXPECT_EQ(toHex(k2), "37f4ce3793afeea5468f54e0778a36e0192a8593217d2b6f4378363647c812fd");
  std::vector<uint8_t> sealed;
  ChaChaPoly(k1).seal(0, {}, bytesOf("hello"), sealed);
  // Five bytes of text and a 16-byte tag give 21 bytes. Nonce 0 with no associated data is how the
  // first transport message in a direction is sealed.
  EXPECT_EQ(toHex(sealed), "e1e26b936933f72d8d7ab51aee80e3c6a5ea30a7cb");
}

TEST(Noise, TamperedHandshakeMessageIsRefused) {
  NoiseHandshakeState initiator(true, x25519Generate(), x25519Generate());
  NoiseHandshakeState responder(false, x25519Generate(), x25519Generate());
  auto m1 = initiator.writeMessage({});
  ASSERT_TRUE(responder.readMessage(*m1));
  // Byte 40, flipped below, lies behind the 32-byte ephemeral key and inside the encrypted static
  // key, which is covered by a tag. One changed bit there is enough to make the initiator refuse
  // the message.
  auto m2 = responder.writeMessage(bytesOf("payload"));
  (*m2)[40] ^= 1;
  EXPECT_FALSE(initiator.readMessage(*m2));
}

// Runs both sides of a full libp2p Noise handshake over a pipe.
struct HandshakePair {
  // Both results start out as failures, so a side that never got to run cannot pass for a finished
  // handshake.
  Result<SecureSession> initiator = fail("not run");
  Result<SecureSession> responder = fail("not run");
};

HandshakePair handshake(const PrivateKey& a, const PrivateKey& b, std::optional<PeerId> expected) {
  auto [x, y] = makePipe();
  HandshakePair out;
  // The two sides need separate threads because they wait for each other's messages. Each takes
  // ownership of its pipe end, hence the move into the closure and the `mutable` that lets it be
  // moved on. The threads write different members of `out`, and the join comes before the return,
  // so the references stay valid and both results are complete.
  std::thread t([&, y = std::move(y)]() mutable { out.responder = noiseHandshake(std::move(y), b, false, std::nullopt); });
  out.initiator = noiseHandshake(std::move(x), a, true, expected);
  t.join();
  return out;
}

// The dialler asks for the ID of `other`, a key with no part in the handshake, while `b` answers
// with a valid proof of its own identity. What is refused is the mismatch, not the proof.
TEST(Noise, WrongPeerIdIsRefusedByTheDialler) {
  auto a = PrivateKey::generateEd25519();
  auto b = PrivateKey::generateEd25519();
  auto other = PrivateKey::generateEd25519();
  auto [x, y] = makePipe();
  Result<SecureSession> responder = fail("not run");
  std::thread t([&, y = std::move(y)]() mutable { responder = noiseHandshake(std::move(y), b, false, std::nullopt); });
  auto initiator = noiseHandshake(std::move(x), a, true, PeerId::fromPublicKey(other.publicKey()));
  ASSERT_FALSE(initiator);
  EXPECT_NE(initiator.error().text().find("not the expected"), std::string::npos);
  t.join();  // the pipe end was destroyed with the failed handshake, so the responder fails too
  EXPECT_FALSE(responder);
}

// A responder that runs the XX pattern correctly but presents `payload` as its libp2p payload.
Result<SecureSession> dialHandRolledResponder(const std::vector<uint8_t>& payload, const X25519Pair& staticKey) {
  auto [x, y] = makePipe();
  std::thread responder([&, y = std::move(y)] {
    NoiseHandshakeState state(false, staticKey, x25519Generate());
    // Handshake messages travel behind a 2-byte length, high byte first: the bytes 0x01 0x02
    // announce 1 * 256 + 2 = 258 bytes.
    uint8_t prefix[2];
    if (!readExact(*y, prefix)) return;
    std::vector<uint8_t> m1((prefix[0] << 8) | prefix[1]);
    // Returning early ends the thread and destroys its pipe end with the closure, so the initiator
    // gets an error instead of waiting for an answer.
    if (!readExact(*y, m1) || !state.readMessage(m1)) return;
    auto m2 = state.writeMessage(payload);
    std::vector<uint8_t> frame{static_cast<uint8_t>(m2->size() >> 8), static_cast<uint8_t>(m2->size())};
    frame.insert(frame.end(), m2->begin(), m2->end());
    (void)y->write(frame);
    // Keeps the pipe end open while the initiator judges the payload, so the result shows that
    // verdict and not a closed pipe. If the payload is accepted, the first byte of the third
    // message ends this read.
    uint8_t ignored[1];
    (void)y->read(ignored);  // until the initiator hangs up
  });
  // No peer ID is expected here, so any identity will do as long as the payload proves it.
  auto result = noiseHandshake(std::move(x), PrivateKey::generateEd25519(), true, std::nullopt);
  responder.join();
  return result;
}

std::vector<uint8_t> handshakePayload(const PublicKey& key, const std::vector<uint8_t>& signature) {
  auto keyBytes = key.toProtobuf();
  // Protobuf tags are the field number times 8 plus the wire type, 2 for byte strings: field 1
  // gives 0x0a and field 2 gives 0x12. A single length byte holds up to 127, which suits the
  // 64-byte signature and short key of Ed25519; a longer key type would need a real varint.
  std::vector<uint8_t> out{0x0a, static_cast<uint8_t>(keyBytes.size())};
  out.insert(out.end(), keyBytes.begin(), keyBytes.end());
  out.insert(out.end(), {0x12, static_cast<uint8_t>(signature.size())});
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

TEST(Noise, BadIdentityPayloadsAreRefused) {
  auto identity = PrivateKey::generateEd25519();
  auto staticKey = x25519Generate();
  // Never used in a handshake. A signature over it comes from the right identity but vouches for a
  // different static key than the one the responder presents.
  auto otherStatic = x25519Generate();
  auto sign = [&](const Hash32& staticPublic) {
    std::vector<uint8_t> message(std::string_view("noise-libp2p-static-key:").begin(),
                                 std::string_view("noise-libp2p-static-key:").end());
    message.insert(message.end(), staticPublic.begin(), staticPublic.end());
    return identity.sign(message);
  };
  // The honest payload passes, so the failures below are the payloads' doing.
  auto good = dialHandRolledResponder(handshakePayload(identity.publicKey(), sign(staticKey.publicKey)), staticKey);
  ASSERT_TRUE(good) << good.error().text();
  // The remote peer's ID comes from the identity key in the payload, not from the static key that
  // encrypted the handshake.
  EXPECT_EQ(good->remotePeer, PeerId::fromPublicKey(identity.publicKey()));

  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    const char* error;
  };
  // The exact error text shows which check refused the payload. The garbage is three bytes with
  // the continuation bit set, so not even a first tag can be read. The last payload is well
  // formed: a five-byte key message of type 9 and a one-byte signature, so it gets as far as the
  // key check and fails there.
  std::vector<Case> cases{
      {"signature over another static key", handshakePayload(identity.publicKey(), sign(otherStatic.publicKey)),
       "The peer's handshake signature does not verify."},
      {"empty payload", {}, "The peer's handshake payload is malformed."},
      {"garbage payload", {0xff, 0xff, 0xff}, "The peer's handshake payload is malformed."},
      {"key of an unknown type", {0x0a, 0x05, 0x08, 0x09, 0x12, 0x01, 0x00, 0x12, 0x01, 0x00},
       "The public key is malformed or of an unknown type."},
  };
  for (const auto& c : cases) {
    auto result = dialHandRolledResponder(c.payload, staticKey);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.error) << c.name;
  }
}

TEST(Noise, EncryptedStreamCarriesLargeWrites) {
  auto a = PrivateKey::generateEd25519();
  auto b = PrivateKey::generateEd25519();
  auto pair = handshake(a, b, PeerId::fromPublicKey(b.publicKey()));
  ASSERT_TRUE(pair.initiator) << pair.initiator.error().text();
  ASSERT_TRUE(pair.responder) << pair.responder.error().text();
  EXPECT_EQ(pair.initiator->remotePeer, PeerId::fromPublicKey(b.publicKey()));
  EXPECT_EQ(pair.responder->remotePeer, PeerId::fromPublicKey(a.publicKey()));
  // A record's 2-byte length covers its 16-byte tag too, so it can carry at most 65535 - 16 =
  // 65519 bytes. 300000 bytes therefore need at least five records, which the reader has to join
  // again.
  std::vector<uint8_t> data(300000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  // Written and read on the same thread, so the pipe has to take in the whole write before the
  // first read starts.
  ASSERT_TRUE(pair.initiator->stream->write(data));
  std::vector<uint8_t> got(data.size());
  ASSERT_TRUE(readExact(*pair.responder->stream, got));
  EXPECT_EQ(got, data);
}

// Appends one transport message as it goes on the wire: its 2-byte length, then the sealed bytes.
void appendRecord(ChaChaPoly& sealer, uint64_t nonce, std::span<const uint8_t> plain, std::vector<uint8_t>& wire) {
  std::vector<uint8_t> sealed;
  // The tag adds 16 bytes: 17 bytes of plain text become 33, sent behind 0x00 0x21, and an empty
  // message still makes a 16-byte record. The nonce is not on the wire, so the caller must count
  // it from 0 in step with the receiver.
  sealer.seal(nonce, {}, plain, sealed);
  wire.push_back(static_cast<uint8_t>(sealed.size() >> 8));
  wire.push_back(static_cast<uint8_t>(sealed.size()));
  wire.insert(wire.end(), sealed.begin(), sealed.end());
}

// Transport messages of every size, empty ones among them, read with buffers smaller than a
// message, of exactly its size and larger, come out whole and in order; a tampered message fails and
// leaves nothing of itself in the reader's buffer.
TEST(Noise, TransportMessagesReadWithAnyBufferSize) {
  const Hash32 key{7};
  const std::vector<size_t> messages{1, 0, MAX_NOISE_PLAINTEXT, 17, MAX_NOISE_PLAINTEXT, 0, 4000, MAX_NOISE_PLAINTEXT};
  size_t total = 0;
  for (size_t size : messages) total += size;
  std::vector<uint8_t> data(total);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
  // The last message's tag is flipped: everything before it arrives, then the read fails.
  const size_t good = total - messages.back();
  for (size_t readSize : {size_t{1}, size_t{100}, MAX_NOISE_PLAINTEXT, size_t{300000}}) {
    auto [raw, conn] = makePipe();
    // The second argument is the key for sending and the third the key for receiving. This stream
    // only reads, so the test's key goes third; in the writer test further down it goes second.
    NoiseStream reader(std::move(conn), Hash32{}, key);
    ChaChaPoly sealer(key);
    std::vector<uint8_t> wire;
    size_t pos = 0;
    uint64_t nonce = 0;
    for (size_t size : messages) {
      // Empty messages use up a nonce like any other. If the reader skipped them without counting,
      // the next message would fail its authentication.
      appendRecord(sealer, nonce++, std::span(data).subspan(pos, size), wire);
      pos += size;
    }
    wire.back() ^= 1;
    ASSERT_TRUE(raw->write(wire));
    ASSERT_TRUE(raw->closeWrite());

    std::vector<uint8_t> got;
    std::vector<uint8_t> buffer(readSize);
    while (got.size() < good) {
      // Never asks for more than is left of the good bytes, so the tampered message is first met
      // by the read after the loop, whatever the buffer size.
      auto n = reader.read(std::span(buffer).first(std::min(readSize, good - got.size())));
      ASSERT_TRUE(n) << readSize << ": " << n.error().text();
      // A read of zero bytes means the end of the stream. The reader must therefore pass over an
      // empty message and go on to the next one instead of returning its size.
      ASSERT_GT(*n, 0u) << readSize << ": an empty message read as the end of the stream";
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(good)))
        << readSize;
    // Cleared so that any byte the failed read left behind shows up in the count of zeros below.
    // The tampered message must not reach the caller even in part.
    std::fill(buffer.begin(), buffer.end(), 0);
    auto n = reader.read(buffer);
    ASSERT_FALSE(n) << readSize;
    EXPECT_EQ(n.error().text(), "The peer's message failed authentication.");
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), static_cast<std::ptrdiff_t>(buffer.size())) << readSize;
  }
}

// Pieces are sealed as their joined bytes would be, record by record, wherever the pieces break:
// empty ones, one-byte ones, and ones that straddle records.
TEST(Noise, PiecesAreSealedAsTheirJoinedBytes) {
  const Hash32 key{9};
  // The layouts aim at the record borders. A lone empty piece still makes one record; each 12 +
  // 65524 pair comes to 65536 bytes, more than a record can carry, so the borders drift through
  // the pieces; 300 single bytes share one record; and the last layout fills two records and
  // leaves one byte for a third.
  const std::vector<std::vector<size_t>> layouts{
      {0},
      {12, 65524, 12, 65524, 12, 65524, 12, 65524},
      std::vector<size_t>(300, 1),
      {0, 70000, 0, MAX_NOISE_PLAINTEXT - 1, 2},
      {MAX_NOISE_PLAINTEXT, 1, MAX_NOISE_PLAINTEXT},
  };
  for (const auto& layout : layouts) {
    size_t total = 0;
    for (size_t size : layout) total += size;
    std::vector<uint8_t> joined(total);
    for (size_t i = 0; i < total; ++i) joined[i] = static_cast<uint8_t>(i * 11 + 3);
    std::vector<std::span<const uint8_t>> pieces;
    for (size_t pos = 0; size_t size : layout) {
      pieces.push_back(std::span(joined).subspan(pos, size));
      pos += size;
    }
    std::vector<uint8_t> expected;
    ChaChaPoly sealer(key);
    uint64_t nonce = 0;
    size_t pos = 0;
    // Runs at least once, so that zero bytes in total still give one empty record. A plain while
    // loop would expect nothing on the wire for the first layout.
    do {
      size_t size = std::min(total - pos, MAX_NOISE_PLAINTEXT);
      appendRecord(sealer, nonce++, std::span(joined).subspan(pos, size), expected);
      pos += size;
    } while (pos < total);

    auto [raw, conn] = makePipe();
    NoiseStream writer(std::move(conn), key, Hash32{});
    ASSERT_TRUE(writer.writePieces(pieces));
    std::vector<uint8_t> wire(expected.size());
    ASSERT_TRUE(readExact(*raw, wire));
    EXPECT_EQ(wire, expected) << layout.size() << " pieces, " << total << " bytes";
  }
}

// ---- yamux ----

struct YamuxPair {
  // The client opens streams and the server receives them: its callback queues each new stream in
  // `accepted`, from where accept() hands them out in order of arrival.
  std::shared_ptr<YamuxSession> client, server;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::shared_ptr<YamuxStream>> accepted;

  YamuxPair() {
    auto [a, b] = makePipe();
    client = YamuxSession::create(std::move(a), true);
    server = YamuxSession::create(std::move(b), false);
    EXPECT_TRUE(client->start(nullptr, nullptr));
    EXPECT_TRUE(server->start(
        [this](std::shared_ptr<YamuxStream> s) {
          // The callback does not run on the test's thread, so the queue is shared between threads
          // and needs the lock.
          std::lock_guard lock(mutex);
          accepted.push_back(std::move(s));
          cv.notify_all();
        },
        nullptr));
  }
  // The server's callback reaches the queue, mutex and condition variable through `this`. Closing
  // the sessions in the destructor's body comes before those members are destroyed.
  ~YamuxPair() {
    client->close();
    server->close();
  }
  std::shared_ptr<YamuxStream> accept() {
    std::unique_lock lock(mutex);
    // Returns null after ten seconds without a stream, so a lost stream fails the test instead of
    // hanging it; callers have to check for that. The predicate also covers a stream that was
    // queued before the wait began.
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return !accepted.empty(); })) return nullptr;
    auto s = accepted.front();
    accepted.pop_front();
    return s;
  }
};

std::vector<uint8_t> readAll(ByteStream& s) {
  std::vector<uint8_t> out;
  uint8_t buf[8192];
  for (;;) {
    auto n = s.read(buf);
    // Stops at the end of the stream and at an error alike and returns what came before, so
    // callers have to compare the size or content to notice a stream that was cut short.
    if (!n || *n == 0) break;
    out.insert(out.end(), buf, buf + *n);
  }
  return out;
}

TEST(Yamux, FrameHeaderBytes) {
  // The twelve bytes are version, type, two of flags, four of stream ID and four of length, with
  // the high byte first. Here that reads 00, 01, 0001, 00000001 and 00000000.
  EXPECT_EQ(toHex(encodeYamuxHeader({YamuxType::WindowUpdate, yamux_flag::SYN, 1, 0})), "000100010000000100000000");
  EXPECT_EQ(toHex(encodeYamuxHeader({YamuxType::Ping, yamux_flag::ACK, 0, 7})), "000200020000000000000007");
  EXPECT_EQ(toHex(encodeYamuxHeader({YamuxType::GoAway, 0, 0, 0})), "000300000000000000000000");
  // The first byte is the version, which must be 0. The second array has a good version but type
  // 4, one past GoAway.
  std::array<uint8_t, 12> bad{1};
  EXPECT_FALSE(decodeYamuxHeader(bad));
  std::array<uint8_t, 12> badType{0, 4};
  EXPECT_FALSE(decodeYamuxHeader(badType));
}

TEST(Yamux, ManyStreamsBothWaysWithHalfClose) {
  YamuxPair pair;
  constexpr int STREAMS = 20;
  std::vector<std::shared_ptr<YamuxStream>> opened;
  for (int i = 0; i < STREAMS; ++i) {
    auto s = pair.client->openStream();
    ASSERT_TRUE(s);
    // The client's streams take the odd numbers in the order they are opened: 1, 3, 5 and so on up
    // to 39.
    EXPECT_EQ((*s)->id(), static_cast<uint32_t>(2 * i + 1));
    opened.push_back(*s);
  }
  // Each stream carries more than a window, so flow control must cycle.
  std::vector<std::thread> writers;
  for (int i = 0; i < STREAMS; ++i) {
    writers.emplace_back([&, i] {
      std::vector<uint8_t> data(600000, static_cast<uint8_t>(i));
      ASSERT_TRUE(opened[i]->write(data));
      ASSERT_TRUE(opened[i]->closeWrite());
    });
  }
  std::vector<std::thread> echoers;
  for (int i = 0; i < STREAMS; ++i) {
    auto s = pair.accept();
    ASSERT_TRUE(s);
    // The closure holds its own reference to the stream. It writes nothing back until it has seen
    // the end of the input, so the echo depends on closeWrite() ending one direction and leaving
    // the other open.
    echoers.emplace_back([s] {
      auto data = readAll(*s);
      ASSERT_TRUE(s->write(data));  // half-closed by the peer, still writable here
      ASSERT_TRUE(s->closeWrite());
    });
  }
  for (int i = 0; i < STREAMS; ++i) {
    auto back = readAll(*opened[i]);
    EXPECT_EQ(back.size(), 600000u);
    // Each stream is filled with its own index, so data that strayed in from another stream would
    // show.
    EXPECT_TRUE(std::all_of(back.begin(), back.end(), [i](uint8_t b) { return b == i; }));
  }
  for (auto& t : writers) t.join();
  for (auto& t : echoers) t.join();
  // A stream stops counting once both directions have ended, even though `opened` still refers to
  // it. The client has closed its side of each and has read the server's to the end.
  EXPECT_EQ(pair.client->streamCount(), 0u);
}

TEST(Yamux, ResetReachesBothSides) {
  YamuxPair pair;
  auto s = *pair.client->openStream();
  ASSERT_TRUE(s->write(bytesOf("x")));
  auto peer = pair.accept();
  ASSERT_TRUE(peer);
  s->reset();
  uint8_t buf[4];
  // The "x" may or may not be read first; then the reset shows.
  auto n = peer->read(buf);
  if (n && *n == 1) n = peer->read(buf);
  EXPECT_FALSE(n);
  // The side that called reset() loses the stream as well; a write after it must fail and not be
  // dropped unnoticed.
  EXPECT_FALSE(s->write(bytesOf("y")));
}

TEST(Yamux, StalledReaderHoldsOnlyItsWindow) {
  YamuxPair pair;
  auto s = *pair.client->openStream();
  std::atomic<size_t> written{0};
  std::thread writer([&] {
    // `written` grows by whole chunks after each finished write, so the exact comparison below
    // needs YAMUX_WINDOW to be a multiple of 16 KiB.
    std::vector<uint8_t> chunk(16 * 1024);
    while (s->write(chunk)) written += chunk.size();
  });
  auto peer = pair.accept();
  ASSERT_TRUE(peer);
  // The writer stops at the window; it blocks, no matter how long we wait for it to go further.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (written < YAMUX_WINDOW && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(written.load(), YAMUX_WINDOW);
  std::vector<uint8_t> buf(YAMUX_WINDOW);
  // Reading the window empty may give the writer new credit, so more chunks can follow. The reset
  // then makes its write fail, which ends the loop and lets join() return.
  ASSERT_TRUE(readExact(*peer, buf));
  peer->reset();
  writer.join();
  EXPECT_GE(written.load(), YAMUX_WINDOW);
}

// Streams written at once by many threads, in writes of every size, while pings and window updates
// go out through the queue: each stream's bytes arrive whole and in order.
TEST(Yamux, ConcurrentWritersKeepEachStreamInOrder) {
  YamuxPair pair;
  constexpr int STREAMS = 8;
  constexpr size_t SIZE = 3 * 1024 * 1024 + 17;
  // The first term repeats every 256 bytes, so a block moved by a multiple of that would go
  // unnoticed without the second. Position 65536 gives 0 + 1 = 1 where position 0 gives 0. The XOR
  // tells the eight streams apart.
  const auto pattern = [](int stream, size_t pos) { return static_cast<uint8_t>((pos * 7 + pos / 65521) ^ stream); };
  std::vector<std::thread> threads;
  for (int i = 0; i < STREAMS; ++i) {
    auto s = pair.client->openStream();
    ASSERT_TRUE(s);
    threads.emplace_back([&, i, s = *s] {
      std::vector<uint8_t> data(SIZE);
      for (size_t p = 0; p < SIZE; ++p) data[p] = pattern(i, p);
      // Each thread starts at a different entry, so small and large writes meet on the connection.
      // The last size is larger than SIZE and is cut to what remains: stream index 5 begins with
      // it and sends everything in one write.
      const size_t sizes[] = {1, 100, 70000, 300000, 12, 5 * 1024 * 1024};
      for (size_t pos = 0, k = 0; pos < SIZE; ++k) {
        size_t n = std::min(SIZE - pos, sizes[(k + i) % std::size(sizes)]);
        ASSERT_TRUE(s->write(std::span(data).subspan(pos, n)));
        pos += n;
      }
      ASSERT_TRUE(s->closeWrite());
    });
  }
  std::atomic<bool> done{false};
  std::thread pinger([&] {
    while (!done) EXPECT_TRUE(pair.client->ping(std::chrono::seconds(30)));
  });
  std::vector<std::vector<uint8_t>> received(STREAMS);
  std::vector<std::thread> readers;
  for (int i = 0; i < STREAMS; ++i) {
    auto s = pair.accept();
    ASSERT_TRUE(s);
    readers.emplace_back([&received, s] {
      auto data = readAll(*s);
      // Streams need not be accepted in the order of the loop, so the ID decides the place: ID 5
      // goes to (5 - 1) / 2 = 2, the index of the thread that wrote it. The vector already has its
      // full size and each thread fills a different element, so no lock is needed.
      received[(s->id() - 1) / 2] = std::move(data);
    });
  }
  // The writers can be joined first because the readers are already running. Without readers they
  // would block as soon as their windows were used up.
  for (auto& t : threads) t.join();
  for (auto& t : readers) t.join();
  done = true;
  pinger.join();
  for (int i = 0; i < STREAMS; ++i) {
    ASSERT_EQ(received[i].size(), SIZE) << i;
    size_t bad = 0;
    while (bad < SIZE && received[i][bad] == pattern(i, bad)) ++bad;
    EXPECT_EQ(bad, SIZE) << "stream " << i << " differs first at byte " << bad;
  }
}

// Our session, the listening side, against a peer driven by hand through `raw`; inbound streams by ID.
struct HandDrivenPeer {
  std::unique_ptr<testing::PipeEnd> raw;
  std::shared_ptr<YamuxSession> session;
  std::mutex m;
  std::condition_variable cv;
  std::map<uint32_t, std::shared_ptr<YamuxStream>> streams;

  explicit HandDrivenPeer(std::shared_ptr<MemoryAccount> memory = nullptr) {
    auto [peer, ours] = makePipe();
    raw = std::move(peer);
    // A null memory account is the default; the test of memory charges passes one in.
    session = YamuxSession::create(std::move(ours), false, std::move(memory));
    EXPECT_TRUE(session->start(
        [this](std::shared_ptr<YamuxStream> s) {
          std::lock_guard l(m);
          streams[s->id()] = s;
          cv.notify_all();
        },
        nullptr));
  }
  ~HandDrivenPeer() { session->close(); }
  // Inbound stream `id` once our side has it; null after ten seconds without it.
  std::shared_ptr<YamuxStream> stream(uint32_t id) {
    std::unique_lock l(m);
    // The result of the wait is not needed, since the lookup below tells a stream that came from
    // one that did not.
    cv.wait_for(l, std::chrono::seconds(10), [&] { return streams.count(id) > 0; });
    auto found = streams.find(id);
    return found == streams.end() ? nullptr : found->second;
  }
};

// A hand-driven peer sends each stream half its window, our side reads it, and the window updates
// it gets back are checked: a reader that took all that arrived doubles its window up to
// YAMUX_MAX_WINDOW; one that leaves data unread hands back only what it read; the growth of a
// session's windows stops at YAMUX_MAX_WINDOW_GROWTH and what a finished stream grew is reused.
TEST(Yamux, ReceiveWindowGrowsOnlyWhileTheReaderKeepsUp) {
  HandDrivenPeer peer;
  auto& raw = peer.raw;
  auto& session = peer.session;
  const auto open = [&](uint32_t id) {
    EXPECT_TRUE(raw->write(encodeYamuxHeader({YamuxType::WindowUpdate, yamux_flag::SYN, id, 0})));
    auto s = peer.stream(id);
    std::array<uint8_t, 12> ack;
    // Takes the ACK of the SYN off the wire. The frames are read in order, so if it stayed there,
    // round() would take it for its window update.
    EXPECT_TRUE(readExact(*raw, ack));
    return s;
  };
  std::vector<uint8_t> data(YAMUX_MAX_WINDOW);
  const auto send = [&](uint32_t id, size_t size) {
    for (size_t pos = 0; pos < size; pos += YAMUX_MAX_FRAME_PAYLOAD) {
      size_t n = std::min(size - pos, YAMUX_MAX_FRAME_PAYLOAD);
      ASSERT_TRUE(raw->write(encodeYamuxHeader({YamuxType::Data, 0, id, static_cast<uint32_t>(n)})));
      ASSERT_TRUE(raw->write(std::span(data).first(n)));
    }
  };
  // Sends half of `window`, reads `read` of it and returns the credit handed back.
  const auto round = [&](const std::shared_ptr<YamuxStream>& s, uint32_t window, size_t extra = 0) -> uint32_t {
    // With `extra` bytes sent but not read, the reader has fallen behind when the session decides
    // about the credit.
    send(s->id(), window / 2 + extra);
    std::vector<uint8_t> buf(window / 2);
    EXPECT_TRUE(readExact(*s, buf));
    std::array<uint8_t, 12> update;
    EXPECT_TRUE(readExact(*raw, update));
    auto h = decodeYamuxHeader(update);
    EXPECT_TRUE(h && h->type == YamuxType::WindowUpdate && h->streamId == s->id());
    return h ? h->length : 0;
  };
  // Drives a stream until its window stops growing; returns the windows it had.
  const auto grow = [&](const std::shared_ptr<YamuxStream>& s) {
    std::vector<uint32_t> windows{YAMUX_WINDOW};
    for (;;) {
      uint32_t window = windows.back();
      uint32_t credit = round(s, window);
      if (credit == window / 2) return windows;
      // Half the window was used and `credit` came back. With a window W, a credit of W/2 leaves
      // it as it was, while 3W/2 makes it W + 3W/2 - W/2 = 2W.
      windows.push_back(window + credit - window / 2);
    }
  };

  auto slow = open(1);
  // The 100 bytes left unread keep the window from growing, so this stream uses up none of the
  // session's allowance that the counts below are based on.
  EXPECT_EQ(round(slow, YAMUX_WINDOW, 100), YAMUX_WINDOW / 2) << "a reader that left data unread";

  // How many streams can grow to the full window before the session's allowance is spent, each
  // taking the difference between the largest and the first window. Stream 1 is in use, so their
  // IDs start at 3.
  constexpr size_t FULL = YAMUX_MAX_WINDOW_GROWTH / (YAMUX_MAX_WINDOW - YAMUX_WINDOW);
  std::vector<std::shared_ptr<YamuxStream>> grown;
  for (uint32_t i = 0; i < FULL; ++i) {
    grown.push_back(open(3 + 2 * i));
    EXPECT_EQ(grow(grown.back()), (std::vector<uint32_t>{YAMUX_WINDOW, 2 * YAMUX_WINDOW, 4 * YAMUX_WINDOW,
                                                          8 * YAMUX_WINDOW, YAMUX_MAX_WINDOW}));
  }
  auto capped = open(3 + 2 * FULL);
  uint32_t cappedWindow = grow(capped).back();
  // The next stream gets what is left over after the full ones, so its window ends at the starting
  // size plus that remainder.
  EXPECT_EQ(cappedWindow, YAMUX_WINDOW + YAMUX_MAX_WINDOW_GROWTH - FULL * (YAMUX_MAX_WINDOW - YAMUX_WINDOW));

  // A grown stream that ends gives its growth back: the capped one grows again.
  grown.front()->reset();
  std::array<uint8_t, 12> rst;
  // Our side's RST comes before any further window update and has to be read off first, as the ACK
  // was in open().
  ASSERT_TRUE(readExact(*raw, rst));
  EXPECT_EQ(decodeYamuxHeader(rst)->flags, yamux_flag::RST);
  EXPECT_GT(round(capped, cappedWindow), cappedWindow / 2);
  session->close();
}

// A peer's memory account with a fixed limit, as the host's resource manager keeps one.
class FixedMemory : public MemoryAccount {
 public:
  explicit FixedMemory(size_t limit) : limit_(limit) {}
  bool reserve(size_t bytes) override {
    std::lock_guard lock(mutex_);
    // A reservation that reaches the limit exactly is granted. A refused one changes nothing, so
    // it must not be released later.
    if (used_ + bytes > limit_) return false;
    used_ += bytes;
    return true;
  }
  void release(size_t bytes) override {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
  }
  size_t used() {
    std::lock_guard lock(mutex_);
    return used_;
  }

 private:
  std::mutex mutex_;
  size_t limit_;
  size_t used_ = 0;
};

// Unread data is charged with what each received frame costs to keep, not its payload bytes alone: a
// peer that sends its data in one-byte frames meets its memory limit long before one sending the
// same bytes in one frame, and everything charged comes back once the streams are gone.
TEST(Yamux, TinyFramesAreChargedWhatTheyCostToKeep) {
  constexpr size_t LIMIT = 64 * 1024;
  // Together 32 KiB, half the limit. The first stream takes at least 16 KiB of the account, which
  // leaves at most 48 KiB for 16384 one-byte frames, so these run out of room as soon as keeping
  // one costs more than 3 bytes.
  constexpr size_t SENT = 16 * 1024;  // per stream: both together stay far below the limit in bytes
  auto memory = std::make_shared<FixedMemory>(LIMIT);
  HandDrivenPeer peer(memory);
  auto& raw = peer.raw;
  std::vector<uint8_t> wire;
  // `length` is passed apart from the payload because it counts bytes in data frames alone: in a
  // window update it is credit, and in a ping a value to be sent back.
  const auto frame = [&](YamuxType type, uint16_t flags, uint32_t id, std::span<const uint8_t> payload,
                         uint32_t length) {
    auto h = encodeYamuxHeader({type, flags, id, length});
    wire.insert(wire.end(), h.begin(), h.end());
    wire.insert(wire.end(), payload.begin(), payload.end());
  };
  std::vector<uint8_t> data(SENT, 0x5a);
  frame(YamuxType::WindowUpdate, yamux_flag::SYN, 1, {}, 0);
  frame(YamuxType::WindowUpdate, yamux_flag::SYN, 3, {}, 0);
  frame(YamuxType::Data, 0, 1, data, SENT);
  for (size_t i = 0; i < SENT; ++i) frame(YamuxType::Data, 0, 3, std::span(data).first(1), 1);
  frame(YamuxType::Ping, yamux_flag::SYN, 0, {}, 77);
  ASSERT_TRUE(raw->write(wire));

  // Everything our side sends until it answers the ping, which it reads after all the data.
  std::vector<YamuxHeader> answers;
  for (;;) {
    std::array<uint8_t, YAMUX_HEADER_SIZE> bytes;
    ASSERT_TRUE(readExact(*raw, bytes));
    auto h = decodeYamuxHeader(bytes);
    ASSERT_TRUE(h);
    if (h->type == YamuxType::Ping) break;
    answers.push_back(*h);
  }
  const auto resets = [&](uint32_t id) {
    return std::ranges::count_if(answers, [&](const YamuxHeader& h) {
      return h.streamId == id && (h.flags & yamux_flag::RST) != 0;
    });
  };
  EXPECT_EQ(resets(1), 0) << "the stream sent in one frame";
  // Exactly one reset: the frames still on their way to the stream after it are dropped without
  // another answer, and the session stays up to answer the ping.
  EXPECT_EQ(resets(3), 1) << "the stream sent in one-byte frames";

  std::shared_ptr<YamuxStream> whole = peer.stream(1);
  ASSERT_TRUE(whole);
  std::vector<uint8_t> got(SENT);
  ASSERT_TRUE(readExact(*whole, got));
  EXPECT_EQ(got, data);
  // Both references to the streams, this one and the map's, have to go before the account is
  // checked. The map is locked because the session's callback writes to it.
  whole.reset();
  {
    std::lock_guard l(peer.m);
    peer.streams.clear();
  }
  peer.session->close();
  EXPECT_EQ(memory->used(), 0u);
}

TEST(Yamux, PingIsAnswered) {
  YamuxPair pair;
  auto rtt = pair.client->ping(std::chrono::seconds(5));
  EXPECT_TRUE(rtt) << rtt.error().text();
}

// A hand-driven peer: raw frames in, our session's answers out.
TEST(Yamux, SendingPastTheWindowEndsTheSession) {
  auto [raw, ours] = makePipe();
  auto session = YamuxSession::create(std::move(ours), false);
  std::promise<std::string> closed;
  // Holds on to the stream, so that it is still open when the oversized frame arrives.
  std::vector<std::shared_ptr<YamuxStream>> keep;
  ASSERT_TRUE(session->start([&](std::shared_ptr<YamuxStream> s) { keep.push_back(s); },
                             [&](const std::string& reason) { closed.set_value(reason); }));
  auto open = encodeYamuxHeader({YamuxType::WindowUpdate, yamux_flag::SYN, 1, 0});
  ASSERT_TRUE(raw->write(open));
  // One byte more than the window allows. The frame's header already announces that size, so the
  // session can refuse it before any payload arrives.
  std::vector<uint8_t> data(YAMUX_WINDOW + 1);
  auto header = encodeYamuxHeader({YamuxType::Data, 0, 1, static_cast<uint32_t>(data.size())});
  ASSERT_TRUE(raw->write(header));
  (void)raw->write(data);  // the session may hang up after the header alone
  auto future = closed.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), "The peer sent past its stream window.");
  // The session answered the SYN with an ACK, then sent GoAway(protocol error).
  std::vector<uint8_t> got(24);
  ASSERT_TRUE(readExact(*raw, got));
  EXPECT_EQ(toHex(got), "000100020000000100000000" "000300000000000000000001");
  session->close();
}

TEST(Yamux, HostileFramesEndTheSession) {
  struct Case {
    const char* name;
    YamuxHeader header;
  };
  // The session is the listening side, so its peer may open odd IDs; 2 belongs to our own
  // numbering. ID 0 stands for the session itself and cannot carry data.
  for (auto c : {Case{"wrong parity", {YamuxType::WindowUpdate, yamux_flag::SYN, 2, 0}},
                 Case{"stream zero", {YamuxType::Data, 0, 0, 0}}}) {
    auto [raw, ours] = makePipe();
    auto session = YamuxSession::create(std::move(ours), false);
    std::promise<void> closed;
    ASSERT_TRUE(session->start(nullptr, [&](const std::string&) { closed.set_value(); }));
    ASSERT_TRUE(raw->write(encodeYamuxHeader(c.header)));
    EXPECT_EQ(closed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    session->close();
  }
}

TEST(Yamux, StreamsBeyondTheCapAreReset) {
  auto [raw, ours] = makePipe();
  auto session = YamuxSession::create(std::move(ours), false);
  std::vector<std::shared_ptr<YamuxStream>> keep;
  std::mutex m;
  ASSERT_TRUE(session->start([&](std::shared_ptr<YamuxStream> s) { std::lock_guard l(m); keep.push_back(s); }, nullptr));
  // The `<=` opens one stream more than the cap allows. With a cap of 256 the IDs run from 1 to 2
  // * 256 + 1 = 513, and the last is the one refused.
  for (uint32_t i = 0; i <= YAMUX_MAX_STREAMS; ++i) {
    ASSERT_TRUE(raw->write(encodeYamuxHeader({YamuxType::WindowUpdate, yamux_flag::SYN, 2 * i + 1, 0})));
  }
  // 256 ACKs, then one RST for the stream over the cap.
  std::vector<uint8_t> got(12 * (YAMUX_MAX_STREAMS + 1));
  ASSERT_TRUE(readExact(*raw, got));
  // Twelve bytes per answer make 12 * 257 = 3084 in all, and the last twelve belong to the extra
  // stream. That it gets a reset, and no GoAway, means the excess costs the peer that stream and
  // not the session.
  auto last = std::span(got).last<12>();
  auto header = decodeYamuxHeader(last);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->flags, yamux_flag::RST);
  EXPECT_EQ(header->streamId, 2 * YAMUX_MAX_STREAMS + 1);
  session->close();
}

}  // namespace
}  // namespace varbo::p2p
