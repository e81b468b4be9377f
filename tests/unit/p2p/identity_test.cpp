/*
 * Checks the identity layer of the p2p code: varints, base58 and base32 text, public keys, peer
 * IDs, multiaddrs and the certificate that names a peer. Most tests pair a fixed text or hex
 * vector with its decoded value and go both ways, so an encoder and decoder that share a mistake
 * still fail. The layers build on each other: key bytes give a peer ID, and a peer ID appears
 * inside a multiaddr. Malformed input must come back as a false result, and ASSERT guards most
 * results before they are dereferenced.
 */
#include <gtest/gtest.h>

#include "p2p/base_encoding.h"
#include "p2p/keys.h"
#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"
#include "p2p/tls.h"
#include "p2p/varint.h"
#include "util/hex.h"
#include "util/thread_start.h"

namespace varbo::p2p {
namespace {

// Dereferences the result unchecked, so pass only well-formed hex literals.
std::vector<uint8_t> hex(std::string_view text) { return *fromHex(text); }

TEST(Varint, MinimalFormsOnly) {
  struct Case {
    uint64_t value;
    const char* bytes;
  };
  // The values sit on the length boundaries: 127 is the last one-byte value, 128 the first of two
  // bytes, 16384 (2^14) the first of three. For 300, the low seven bits are 0x2c, sent as ac with
  // the continuation bit, and 300 >> 7 leaves 02.
  for (auto c : {Case{1, "01"}, Case{127, "7f"}, Case{128, "8001"}, Case{300, "ac02"}, Case{16384, "808001"}}) {
    std::vector<uint8_t> out;
    appendVarint(out, c.value);
    EXPECT_EQ(toHex(out), c.bytes);
    auto read = readVarint(out);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->value, c.value);
    EXPECT_EQ(read->size, out.size());
  }
  // 81 00 would carry the value 1, which 01 already encodes; accepting both would give one value
  // two byte forms.
  EXPECT_FALSE(readVarint(hex("8100")));                  // non-minimal
  EXPECT_FALSE(readVarint(hex("80")));                    // truncated
  // Nine groups of seven bits plus a final 1 make 2^64 - 1, which fits a uint64_t, so the refusal
  // is for length and not for overflow.
  EXPECT_FALSE(readVarint(hex("ffffffffffffffffff01")));  // ten bytes
  // A lone zero byte is the minimal form of 0, so the check for a useless last byte must let it
  // through.
  EXPECT_TRUE(readVarint(hex("00")));
}

// One public key in two forms: publicKey is the hex of its protobuf encoding, peerId the base58
// text derived from it.
struct KeyVector {
  const char* name;
  const char* publicKey;
  const char* peerId;
  KeyType type;
};

class OfficialKeys : public ::testing::TestWithParam<KeyVector> {};

TEST_P(OfficialKeys, DecodeAndDerivePeerId) {
  auto bytes = hex(GetParam().publicKey);
  auto key = PublicKey::fromProtobuf(bytes);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->type(), GetParam().type);
  // Re-encoding must give back the same bytes, because the peer ID is computed from them and
  // another encoding would name another peer.
  EXPECT_EQ(key->toProtobuf(), bytes);
  auto id = PeerId::fromPublicKey(*key);
  EXPECT_EQ(id.toString(), GetParam().peerId);
  EXPECT_TRUE(id.matches(*key));
  auto parsed = PeerId::parse(GetParam().peerId);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, id);
  // parse() takes the CID form as well as base58, and both must yield equal IDs.
  auto viaCid = PeerId::parse(id.toCid());
  ASSERT_TRUE(viaCid) << viaCid.error().text();
  EXPECT_EQ(*viaCid, id);
}

// The first two keys are short enough to be embedded whole in their IDs, while the longer ECDSA
// key is hashed with SHA-256, hence its Qm prefix. The lambda puts the key name into the test
// name.
INSTANTIATE_TEST_SUITE_P(
    Vectors, OfficialKeys,
    ::testing::Values(
        KeyVector{"ed25519", "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e",
                  "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq", KeyType::Ed25519},
        KeyVector{"secp256k1", "08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99",
                  "16Uiu2HAmLhLvBoYaoZfaMUKuibM6ac163GwKY74c5kiSLg5KvLpY", KeyType::Secp256k1},
        KeyVector{"ecdsa",
                  "0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004de3d300fa36ae0e8f5d530899d83abab44ab"
                  "f3161f162a4bc901d8e6ecda020e8b6d5f8da30525e71d6851510c098e5c47c646a597fb4dcec034e9f77c409e62",
                  "QmVMT29id3TUASyfZZ6k9hmNyc2nYabCo4uMSpDw4zrgDk", KeyType::ECDSA}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PeerId, CidForms) {
  auto id = PeerId::parse("12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->toCid(), "bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6");
  auto fromCid = PeerId::parse("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ASSERT_TRUE(fromCid) << fromCid.error().text();
  // Whatever form was parsed, toString() answers in base58.
  EXPECT_EQ(fromCid->toString(), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  // An Ed25519 ID contains the key itself, so it can be recovered without asking the peer.
  ASSERT_TRUE(id->inlinedKey());
  EXPECT_EQ(id->inlinedKey()->type(), KeyType::Ed25519);
}

TEST(PeerId, RefusesMalformedText) {
  // The third text is the valid ID of the test above without its last character. "Qm0" uses a
  // digit that base58 lacks, and "1111" decodes to four zero bytes.
  for (const char* text : {"", "Qm0", "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5", "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi",
                           "x12345", "1111", "not a peer"}) {
    EXPECT_FALSE(PeerId::parse(text)) << text;
  }
  // Unknown hash function (sha1 = 0x11) and wrong sha256 digest length.
  EXPECT_FALSE(PeerId::fromMultihash(hex("1114000102030405060708090a0b0c0d0e0f10111213")));
  // The length byte 03 agrees with the three bytes after it, so only a check against SHA-256's own
  // digest size can refuse this.
  EXPECT_FALSE(PeerId::fromMultihash(hex("1203010203")));
}

TEST(Keys, RefusesMalformedKeys) {
  // The ed25519 and secp256k1 cases have consistent lengths, so the key checks must catch them:
  // the first declares 0x1f and supplies 31 bytes, the second is the good vector with its leading
  // 03 turned into 04.
  for (const char* bytes : {
           "",                                   // nothing
           "0801",                               // no data
           "0805120100",                         // unknown type 5
           "0801121f1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce2",  // short ed25519
           "0802122104" "7777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99",  // not a point encoding
           "080012020102",                       // RSA garbage
       }) {
    EXPECT_FALSE(PublicKey::fromProtobuf(hex(bytes))) << bytes;
  }
}

TEST(Keys, RsaSizeLimits) {
  auto small = PrivateKey::generateRsa(1024);
  ASSERT_TRUE(small);
  // Generating and encoding a 1024-bit key succeeds; the size limit applies when a public key is
  // decoded.
  auto refused = PublicKey::fromProtobuf(small->publicKey().toProtobuf());
  ASSERT_FALSE(refused);
  // The message must name the size, which shows that the limit refused the key and not a parsing
  // error.
  EXPECT_NE(refused.error().text().find("1024"), std::string::npos);
}

// Our own keys are assembled from primes we search for, so check every part of them as OpenSSL
// would check a key it did not make, at the sizes we use and with the searches on one thread only.
TEST(Keys, RsaKeysAreWholeAndFresh) {
  for (bool oneThread : {false, true}) {
    refuseThreadStarts(oneThread);
    for (int bits : {1024, 2048, 3072}) {
      auto first = PrivateKey::generateRsa(bits);
      auto second = PrivateKey::generateRsa(bits);
      ASSERT_TRUE(first && second) << bits;
      for (const PrivateKey* key : {&*first, &*second}) {
        EXPECT_TRUE(key->checkRsaPair()) << bits;
        std::vector<uint8_t> message{4, 5, 6};
        // An RSA signature is as long as the modulus, for example 256 bytes for 2048 bits.
        EXPECT_EQ(key->sign(message).size(), static_cast<size_t>(bits / 8));
      }
      EXPECT_NE(first->publicKey().toProtobuf(), second->publicKey().toProtobuf());
    }
    // Decoding is tried at 2048 bits because fromProtobuf() refuses 1024.
    auto decoded = PublicKey::fromProtobuf(PrivateKey::generateRsa(2048)->publicKey().toProtobuf());
    ASSERT_TRUE(decoded) << decoded.error().text();
  }
  // The switch outlasts this test, so it is put back for the tests that follow.
  refuseThreadStarts(false);
  // A key of another type must fail the check rather than pass for want of anything to examine.
  EXPECT_FALSE(PrivateKey::generateEd25519().checkRsaPair());
}

TEST(Keys, SignAndVerifyRoundTrip) {
  auto rsa = PrivateKey::generateRsa();
  ASSERT_TRUE(rsa);
  auto ed = PrivateKey::generateEd25519();
  std::vector<uint8_t> message{1, 2, 3};
  for (const PrivateKey* key : {&*rsa, &ed}) {
    auto sig = key->sign(message);
    // Verification goes through a decoded copy, as it would for a remote peer that has only the
    // encoded key.
    auto decoded = PublicKey::fromProtobuf(key->publicKey().toProtobuf());
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_TRUE(decoded->verify(message, sig));
    sig[sig.size() / 2] ^= 1;
    EXPECT_FALSE(decoded->verify(message, sig));
  }
  auto rsaId = PeerId::fromPublicKey(rsa->publicKey());
  // This pins the default size at 2048 bits: 294 bytes of DER, two bytes for the type field, and
  // three for the data tag and its two-byte length.
  EXPECT_EQ(rsa->publicKey().toProtobuf().size(), 299u);
  EXPECT_TRUE(rsaId.toString().starts_with("Qm"));
  EXPECT_TRUE(PeerId::fromPublicKey(ed.publicKey()).toString().starts_with("12D3KooW"));
}

TEST(Base58, LeadingZerosAndRoundTrip) {
  EXPECT_EQ(base58Encode(hex("0000")), "11");
  // The leading zero byte becomes "1". The rest is 66051 = 19 * 58^2 + 36 * 58 + 47, and those
  // digits are L, d and p.
  EXPECT_EQ(base58Encode(hex("00010203")), "1Ldp");
  EXPECT_EQ(*base58Decode("1Ldp"), hex("00010203"));
  // Base58 leaves out these four look-alike characters.
  EXPECT_FALSE(base58Decode("0OIl"));
  // Five characters hold 25 bits for 24 bits of data, so one zero bit is left over. Ending in j
  // instead of i would set it.
  EXPECT_EQ(base32Encode(hex("f00ba4")), "6af2i");
  EXPECT_EQ(*base32Decode("6AF2I"), hex("f00ba4"));
  EXPECT_FALSE(base32Decode("6af2j"));  // non-zero leftover bits
}

struct AddrVector {
  const char* text;
  const char* bytes;
};

class MultiaddrVectors : public ::testing::TestWithParam<AddrVector> {};

TEST_P(MultiaddrVectors, TextAndBinaryAgree) {
  auto fromText = Multiaddr::parse(GetParam().text);
  ASSERT_TRUE(fromText) << fromText.error().text();
  EXPECT_EQ(toHex(fromText->toBytes()), GetParam().bytes);
  EXPECT_EQ(fromText->toString(), GetParam().text);
  auto fromBytes = Multiaddr::fromBytes(hex(GetParam().bytes));
  ASSERT_TRUE(fromBytes) << fromBytes.error().text();
  EXPECT_EQ(*fromBytes, *fromText);
}

// In the first vector 04 is the ip4 code, c000022a the address, 06 the tcp code and 01bb port 443.
// Codes are varints, so quic-v1 (461) takes two bytes, cd03. Names carry a length first: 0b for
// the 11 bytes of example.com.
INSTANTIATE_TEST_SUITE_P(
    Vectors, MultiaddrVectors,
    ::testing::Values(
        AddrVector{"/ip4/192.0.2.42/tcp/443", "04c000022a0601bb"},
        AddrVector{"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
        AddrVector{"/ip6/::1/tcp/4001", "2900000000000000000000000000000001060fa1"},
        AddrVector{"/dns4/example.com/tcp/443", "360b6578616d706c652e636f6d0601bb"},
        AddrVector{"/ip4/1.2.3.4/udp/4001/quic-v1", "040102030491020fa1cd03"},
        AddrVector{"/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq",
                   "047f000001060fa1a503260024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"},
        AddrVector{"/dns/a.example/tcp/80/ws", "3509612e6578616d706c65060050dd03"},
        AddrVector{"/dns6/b/tcp/443/wss", "3701620601bbde03"},
        AddrVector{"/dnsaddr/bootstrap.example", "3811626f6f7473747261702e6578616d706c65"},
        AddrVector{"/ip4/1.2.3.4/tcp/1/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N/p2p-circuit",
                   "0401020304060001a5032212209dff3b17d74cf4d38a50d8b6383e92d181a10395a5e73a726dcccbd21bf6f0b9a202"}));

TEST(Multiaddr, AliasesAndPeerId) {
  auto a = Multiaddr::parse("/ip4/127.0.0.1/tcp/4001/ipfs/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  ASSERT_TRUE(a);
  // The old /ipfs/ spelling is accepted on input but written as /p2p/, so equal addresses print
  // alike.
  EXPECT_EQ(a->toString(), "/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  ASSERT_TRUE(a->peerId());
  EXPECT_EQ(a->peerId()->toString(), "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  EXPECT_EQ(a->withoutPeerId().toString(), "/ip4/127.0.0.1/tcp/4001");
  auto cid = Multiaddr::parse("/ip4/127.0.0.1/tcp/1/p2p/bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ASSERT_TRUE(cid);
  EXPECT_EQ(cid->toString(), "/ip4/127.0.0.1/tcp/1/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
}

TEST(Multiaddr, RefusesMalformed) {
  for (const char* text : {"", "ip4/1.2.3.4", "/ip4/1.2.3", "/ip4/1.2.3.4/tcp", "/ip4/1.2.3.4/tcp/65536",
                           "/ip4/1.2.3.4/tcp/-1", "/ip6/::g", "/dns4/", "/foo/1", "/p2p/QmNope",
                           "/ip4/256.0.0.1/tcp/1"}) {
    EXPECT_FALSE(Multiaddr::parse(text)) << text;
  }
  // These include an ip4 address one byte short, half a port, an empty dns name, and 8100, a code
  // that is not a minimal varint.
  for (const char* bytes : {"", "04c00002", "0601", "ff", "3500", "a50303001234", "8100"}) {
    EXPECT_FALSE(Multiaddr::fromBytes(hex(bytes))) << bytes;
  }
}

TEST(TlsCertificate, KnownCertificateNamesItsPeer) {
  auto der = hex(
      "308201ae30820156a0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c6962703270"
      "2e696f310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a30"
      "2031123010060355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a86"
      "48ce3d030107034200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec8785"
      "04c174144fa4b14b66a651691606d8173e55bd37e381569ea37c307a3078060a2b0601040183a25a0101046a306804240801"
      "1220a77f1d92fedb59dddaea5a1c4abd1ac2fbde7d7b879ed364501809923d7c11b90440d90d2769db992d5e6195dbb08e70"
      "6b6651e024fda6cfb8846694a435519941cac215a8207792e42849cccc6cd8136c6e4bde92a58c5e08cfd4206eb5fe0bf909"
      "300a06082a8648ce3d0403020346003043021f50f6b6c52711a881778718238f650c9fb48943ae6ee6d28427dc6071ae55e7"
      "02203625f116a7a454db9c56986c82a25682f7248ea1cb764d322ea983ed36a31b77");
  auto peer = verifyLibp2pCertificate(der);
  ASSERT_TRUE(peer) << peer.error().text();
  // The ID comes from the Ed25519 host key in the certificate's extension, not from the
  // certificate's own ECDSA key.
  EXPECT_EQ(peer->first.toString(), "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv");
  // One bit of the extension's signature flipped.
  der[0x140] ^= 1;
  EXPECT_FALSE(verifyLibp2pCertificate(der));
  // The outer DER header declares 0x1ae (430) bytes of content, far more than this prefix holds.
  EXPECT_FALSE(verifyLibp2pCertificate(std::span(der).first(100)));
}

}  // namespace
}  // namespace varbo::p2p
