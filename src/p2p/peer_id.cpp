/*
 * Builds, parses and prints peer IDs, which are held as the binary multihash of an encoded public
 * key. Text and CID forms are reduced to that multihash and go through fromMultihash, which does
 * the structural checks, while fromPublicKey builds one directly. Short keys are inlined whole and
 * can be recovered from the ID; longer ones are hashed, and such an ID can only be compared with a
 * key.
 */
#include "p2p/peer_id.h"

#include "p2p/base_encoding.h"
#include "p2p/crypto.h"
#include "p2p/varint.h"

namespace varbo::p2p {
namespace {
constexpr uint64_t IDENTITY = 0x00;
constexpr uint64_t SHA2_256 = 0x12;
constexpr uint64_t CID_V1 = 0x01;
constexpr uint64_t LIBP2P_KEY = 0x72;
}  // namespace

Result<PeerId> PeerId::fromMultihash(std::span<const uint8_t> bytes) {
  auto code = readVarint(bytes);
  if (!code) return fail("The peer ID is not a valid multihash.");
  auto length = readVarint(bytes.subspan(code->size));
  if (!length) return fail("The peer ID is not a valid multihash.");
  size_t digestStart = code->size + length->size;
  // The digest must fill the rest exactly, so trailing bytes are refused as well as missing ones.
  // The subtraction cannot wrap, as both varints were read from these bytes.
  if (bytes.size() - digestStart != length->value) return fail("The peer ID's multihash has the wrong length.");
  if (code->value == IDENTITY) {
    if (length->value > MAX_IDENTITY_DIGEST_BYTES) return fail("The peer ID's inlined key is too long.");
  } else if (code->value == SHA2_256) {
    if (length->value != 32) return fail("The peer ID's SHA-256 digest has the wrong length.");
  } else {
    return fail("The peer ID uses an unsupported hash function.");
  }
  return PeerId(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

PeerId PeerId::fromPublicKey(const PublicKey& key) {
  auto encoded = key.toProtobuf();
  std::vector<uint8_t> mh;
  if (encoded.size() <= MAX_INLINE_KEY_BYTES) {
    mh.push_back(IDENTITY);
    appendVarint(mh, encoded.size());
    mh.insert(mh.end(), encoded.begin(), encoded.end());
  } else {
    // Both values are below 0x80, so each is its own one-byte varint.
    mh = {SHA2_256, 32};
    auto digest = sha256(encoded);
    mh.insert(mh.end(), digest.begin(), digest.end());
  }
  return PeerId(std::move(mh));
}

Result<PeerId> PeerId::parse(std::string_view text) {
  if (text.empty() || text.size() > MAX_PEER_ID_TEXT) return fail("The text is not a peer ID.");
  // Bare base58 multihashes are told apart by their first characters: the leading zero byte of an
  // inlined key encodes as '1', and 0x12 0x20 with a 32-byte digest encodes as "Qm". Other text
  // must be a CID with a multibase prefix.
  if (text[0] == '1' || text.starts_with("Qm")) {
    auto bytes = base58Decode(text);
    if (!bytes) return fail("The text is not a peer ID.");
    return fromMultihash(*bytes);
  }
  // Starts as a failure that only the prefixes 'b' and 'z' replace, so any other first character
  // reports an unsupported multibase.
  Result<std::vector<uint8_t>> cid = fail("The peer ID's CID uses an unsupported multibase.");
  if (text[0] == 'b') cid = base32Decode(text.substr(1));
  if (text[0] == 'z') cid = base58Decode(text.substr(1));
  if (!cid) return std::unexpected(cid.error());
  auto version = readVarint(*cid);
  if (!version || version->value != CID_V1) return fail("The peer ID's CID is not version 1.");
  auto codec = readVarint(std::span(*cid).subspan(version->size));
  if (!codec || codec->value != LIBP2P_KEY) return fail("The CID is not a libp2p key.");
  return fromMultihash(std::span(*cid).subspan(version->size + codec->size));
}

std::string PeerId::toString() const { return base58Encode(multihash_); }

std::string PeerId::toCid() const {
  std::vector<uint8_t> cid{CID_V1, LIBP2P_KEY};
  cid.insert(cid.end(), multihash_.begin(), multihash_.end());
  return "b" + base32Encode(cid);
}

std::optional<PublicKey> PeerId::inlinedKey() const {
  if (multihash_.empty() || multihash_[0] != IDENTITY) return std::nullopt;
  auto length = readVarint(std::span(multihash_).subspan(1));
  if (!length) return std::nullopt;
  // Everything after the length is the key, since fromMultihash accepts no trailing bytes.
  auto key = PublicKey::fromProtobuf(std::span(multihash_).subspan(1 + length->size));
  if (!key) return std::nullopt;
  return *key;
}

bool PeerId::matches(const PublicKey& key) const {
  // Covers IDs in the form fromPublicKey would choose. An ID that inlines a key above the size
  // limit differs from that form, so the keys themselves are compared next.
  if (fromPublicKey(key) == *this) return true;
  // js-libp2p inlines ECDSA keys whatever their length.
  auto inlined = inlinedKey();
  return inlined && *inlined == key;
}

}  // namespace varbo::p2p
