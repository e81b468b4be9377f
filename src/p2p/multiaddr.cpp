/*
 * Converts multiaddrs between text, wire bytes and a list of components, each a protocol code with
 * its raw value. The PROTOCOLS table drives both directions: its kind decides how a value is
 * parsed, sized, checked and printed. parse() and fromBytes() refuse unknown protocols and
 * malformed values, and toString(), toBytes() and peerId() rely on that, using table lookups,
 * value bytes and peer IDs without checking again. Code that adds components by another route has
 * to keep the same guarantees.
 */
#include "p2p/multiaddr.h"

#include <arpa/inet.h>

#include <charconv>

#include "p2p/varint.h"

namespace varbo::p2p {
namespace {

// The form of a protocol's value. NONE has no value in text or bytes; NAME and PEER vary in length
// and carry a length prefix on the wire; the rest have a fixed size.
enum class Kind { IP4, IP6, PORT, NAME, PEER, NONE };

struct Protocol {
  uint32_t code;
  std::string_view name;
  Kind kind;
};

// A new protocol needs a row here to be accepted at all. A new Kind also needs a case in
// valueFromText(), fixedSize() and toString().
constexpr Protocol PROTOCOLS[] = {
    {proto::IP4, "ip4", Kind::IP4},         {proto::TCP, "tcp", Kind::PORT},
    {proto::UDP, "udp", Kind::PORT},        {proto::IP6, "ip6", Kind::IP6},
    {proto::IP6ZONE, "ip6zone", Kind::NAME}, {proto::DNS, "dns", Kind::NAME},
    {proto::DNS4, "dns4", Kind::NAME},      {proto::DNS6, "dns6", Kind::NAME},
    {proto::DNSADDR, "dnsaddr", Kind::NAME}, {proto::P2P, "p2p", Kind::PEER},
    {proto::P2P_CIRCUIT, "p2p-circuit", Kind::NONE}, {proto::QUIC, "quic", Kind::NONE},
    {proto::QUIC_V1, "quic-v1", Kind::NONE}, {proto::WS, "ws", Kind::NONE},
    {proto::WSS, "wss", Kind::NONE},        {proto::TLS, "tls", Kind::NONE},
    {proto::SNI, "sni", Kind::NAME},        {proto::NOISE, "noise", Kind::NONE},
    {proto::WEBTRANSPORT, "webtransport", Kind::NONE},
};

const Protocol* byName(std::string_view name) {
  // Only the name is mapped, so "/ipfs/<id>" parses to the p2p code and prints back as
  // "/p2p/<id>".
  if (name == "ipfs") name = "p2p";  // the old name of the same code
  for (const auto& p : PROTOCOLS) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Takes 64 bits so that a large varint from the wire is compared whole, not cut down to a 32-bit
// code that happens to match.
const Protocol* byCode(uint64_t code) {
  for (const auto& p : PROTOCOLS) {
    if (p.code == code) return &p;
  }
  return nullptr;
}

// Turns the text after a protocol name into its wire value, without a length prefix; toBytes()
// adds that.
Result<std::vector<uint8_t>> valueFromText(const Protocol& p, std::string_view text) {
  switch (p.kind) {
    case Kind::IP4: {
      // inet_pton() needs a terminated string, and text is a slice of the whole multiaddr.
      std::string s(text);
      uint8_t out[4];
      if (inet_pton(AF_INET, s.c_str(), out) != 1) return fail("\"" + s + "\" is not an IPv4 address.");
      return std::vector<uint8_t>(out, out + 4);
    }
    case Kind::IP6: {
      std::string s(text);
      uint8_t out[16];
      if (inet_pton(AF_INET6, s.c_str(), out) != 1) return fail("\"" + s + "\" is not an IPv6 address.");
      return std::vector<uint8_t>(out, out + 16);
    }
    case Kind::PORT: {
      unsigned port = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      // The end pointer must reach the end of the text, so "80x" is refused although 80 parses.
      // The 65535 limit is checked before the value is split into two bytes.
      if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || port > 65535) {
        return fail("\"" + std::string(text) + "\" is not a port number.");
      }
      // Big-endian: 4001 becomes 0x0F, 0xA1.
      return std::vector<uint8_t>{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    }
    case Kind::NAME:
      if (text.empty()) return fail("The multiaddr has an empty " + std::string(p.name) + " value.");
      return std::vector<uint8_t>(text.begin(), text.end());
    case Kind::PEER: {
      auto id = PeerId::parse(text);
      if (!id) return std::unexpected(id.error());
      return id->bytes();
    }
    case Kind::NONE:
      break;
  }
  return std::vector<uint8_t>{};
}

// Gives the value size for kinds that have no length prefix, with SIZE_MAX marking those that do.
// fromBytes() and toBytes() both decide from this, so reading and writing agree on where a prefix
// stands.
size_t fixedSize(Kind kind) {
  switch (kind) {
    case Kind::IP4: return 4;
    case Kind::IP6: return 16;
    case Kind::PORT: return 2;
    case Kind::NONE: return 0;
    default: return SIZE_MAX;  // length-prefixed
  }
}

// Checks shared by the text and byte paths. Sizes of fixed kinds are settled before this is
// called, so only names and peer IDs are examined.
Status checkValue(const Protocol& p, std::span<const uint8_t> value) {
  if (p.kind == Kind::NAME) {
    if (value.empty()) return fail("The multiaddr has an empty " + std::string(p.name) + " value.");
    for (uint8_t c : value) {
      // A "/" inside a name could arrive in bytes, and toString() would then print text that
      // parse() splits into different components.
      if (c == '/' || c == 0) return fail("The multiaddr's " + std::string(p.name) + " value is malformed.");
    }
  }
  if (p.kind == Kind::PEER) {
    // toString() and peerId() dereference the result of this same call without a test, which is
    // sound only because it succeeded here.
    auto id = PeerId::fromMultihash(value);
    if (!id) return std::unexpected(id.error());
  }
  return {};
}

}  // namespace

Result<Multiaddr> Multiaddr::parse(std::string_view text) {
  // A cheap bound before any work; the exact limit is on the encoded size and is applied at the
  // end.
  if (text.size() > MAX_MULTIADDR_BYTES * 4) return fail("The multiaddr is too long.");
  if (text.empty() || text[0] != '/') return fail("A multiaddr begins with \"/\".");
  Multiaddr out;
  size_t pos = 1;
  // A trailing "/" is tolerated, as other implementations do.
  while (pos < text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view name = text.substr(pos, end - pos);
    const Protocol* p = byName(name);
    if (!p) return fail("The multiaddr protocol \"" + std::string(name) + "\" is unknown.");
    // Steps past the "/". When the name was the last thing in the text, pos ends up beyond the
    // size and the loop stops.
    pos = end + 1;
    std::vector<uint8_t> value;
    if (p->kind != Kind::NONE) {
      // Catches "/tcp" with nothing after it. "/tcp/" gets past this test with an empty value,
      // which valueFromText() refuses.
      if (end >= text.size()) return fail("The multiaddr protocol \"" + std::string(name) + "\" needs a value.");
      size_t valueEnd = text.find('/', pos);
      if (valueEnd == std::string_view::npos) valueEnd = text.size();
      auto v = valueFromText(*p, text.substr(pos, valueEnd - pos));
      if (!v) return std::unexpected(v.error());
      if (auto ok = checkValue(*p, *v); !ok) return std::unexpected(ok.error());
      value = std::move(*v);
      // For "/tcp/4001/" this gives 10, the length of the text, so the trailing "/" ends the loop
      // instead of starting an empty name.
      pos = valueEnd + 1;
    }
    out.components_.push_back({p->code, std::move(value)});
  }
  // Reached for "/" alone, where the loop body does not run.
  if (out.components_.empty()) return fail("The multiaddr is empty.");
  if (out.toBytes().size() > MAX_MULTIADDR_BYTES) return fail("The multiaddr is too long.");
  return out;
}

// Reads code, optional length and value until the input is used up exactly; one bad component
// fails the whole address.
Result<Multiaddr> Multiaddr::fromBytes(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return fail("The multiaddr is empty.");
  if (bytes.size() > MAX_MULTIADDR_BYTES) return fail("The multiaddr is too long.");
  Multiaddr out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    auto code = readVarint(bytes.subspan(pos));
    if (!code) return fail("The multiaddr bytes are malformed.");
    const Protocol* p = byCode(code->value);
    if (!p) return fail("The multiaddr has an unknown protocol code " + std::to_string(code->value) + ".");
    pos += code->size;
    size_t size = fixedSize(p->kind);
    if (size == SIZE_MAX) {
      auto length = readVarint(bytes.subspan(pos));
      if (!length) return fail("The multiaddr bytes are malformed.");
      pos += length->size;
      // A length beyond the input becomes one more than the input size, which the next test is
      // sure to refuse. This avoids narrowing a 64-bit length to a smaller size_t that might look
      // valid.
      size = length->value > bytes.size() ? bytes.size() + 1 : static_cast<size_t>(length->value);
    }
    // Compares with what is left instead of adding size to pos, a sum that could overflow.
    if (size > bytes.size() - pos) return fail("The multiaddr bytes end too early.");
    std::vector<uint8_t> value(bytes.begin() + pos, bytes.begin() + pos + size);
    if (auto ok = checkValue(*p, value); !ok) return std::unexpected(ok.error());
    pos += size;
    out.components_.push_back({p->code, std::move(value)});
  }
  return out;
}

// The address must be 4 or 16 bytes in network order. Any length but 4 is tagged as ip6, and
// toString() reads 16 bytes for that kind.
Multiaddr Multiaddr::fromIpTcp(std::span<const uint8_t> address, uint16_t port) {
  Multiaddr out;
  out.components_.push_back({address.size() == 4 ? proto::IP4 : proto::IP6, {address.begin(), address.end()}});
  out.components_.push_back({proto::TCP, {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}});
  return out;
}

// Same address rule as fromIpTcp(). The quic-v1 component has no value, so its entry is empty.
Multiaddr Multiaddr::fromIpQuic(std::span<const uint8_t> address, uint16_t port) {
  Multiaddr out;
  out.components_.push_back({address.size() == 4 ? proto::IP4 : proto::IP6, {address.begin(), address.end()}});
  out.components_.push_back({proto::UDP, {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}});
  out.components_.push_back({proto::QUIC_V1, {}});
  return out;
}

// Prints addresses in the system's canonical form, so the text can differ from what was parsed:
// "/ip6/0:0:0:0:0:0:0:1" comes back as "/ip6/::1".
std::string Multiaddr::toString() const {
  std::string out;
  for (const auto& c : components_) {
    const Protocol* p = byCode(c.code);
    out += "/";
    out += p->name;
    switch (p->kind) {
      case Kind::IP4:
      case Kind::IP6: {
        char buf[INET6_ADDRSTRLEN];
        inet_ntop(p->kind == Kind::IP4 ? AF_INET : AF_INET6, c.value.data(), buf, sizeof buf);
        out += "/";
        out += buf;
        break;
      }
      case Kind::PORT:
        // Joins the two big-endian bytes: 0x0F and 0xA1 give 15 * 256 + 161 = 4001.
        out += "/" + std::to_string((c.value[0] << 8) | c.value[1]);
        break;
      case Kind::NAME:
        out += "/" + std::string(c.value.begin(), c.value.end());
        break;
      case Kind::PEER:
        out += "/" + PeerId::fromMultihash(c.value)->toString();
        break;
      case Kind::NONE:
        break;
    }
  }
  return out;
}

std::vector<uint8_t> Multiaddr::toBytes() const {
  std::vector<uint8_t> out;
  for (const auto& c : components_) {
    appendVarint(out, c.code);
    // The prefix is written for NAME and PEER values only, matching what fromBytes() expects.
    if (fixedSize(byCode(c.code)->kind) == SIZE_MAX) appendVarint(out, c.value.size());
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

// Searches from the back because a relayed address may hold two IDs: "/p2p/R/p2p-circuit/p2p/T"
// gives T, the peer at the far end, not the relay R.
std::optional<PeerId> Multiaddr::peerId() const {
  for (auto it = components_.rbegin(); it != components_.rend(); ++it) {
    if (it->code == proto::P2P) return *PeerId::fromMultihash(it->value);
  }
  return std::nullopt;
}

// Plain concatenation; the length limit is applied by parse() and fromBytes(), not here.
Multiaddr Multiaddr::encapsulate(const Multiaddr& other) const {
  Multiaddr out = *this;
  out.components_.insert(out.components_.end(), other.components_.begin(), other.components_.end());
  return out;
}

// Replaces a trailing peer ID instead of adding a second: "/tcp/4001/p2p/A" with B becomes
// "/tcp/4001/p2p/B".
Multiaddr Multiaddr::withPeerId(const PeerId& id) const {
  Multiaddr out = withoutPeerId();
  out.components_.push_back({proto::P2P, id.bytes()});
  return out;
}

// Removes a peer ID only when it is the last component. "/p2p/R/p2p-circuit" is returned
// unchanged, since R names the relay there, and peerId() still finds R.
Multiaddr Multiaddr::withoutPeerId() const {
  Multiaddr out = *this;
  if (!out.components_.empty() && out.components_.back().code == proto::P2P) out.components_.pop_back();
  return out;
}

}  // namespace varbo::p2p
