#pragma once
// DNS messages as multicast DNS uses them: a plain record model, an encoder that compresses names, and
// a decoder for bytes from the network that refuses anything it cannot bound (compression loops,
// pointers past the end, oversized names, more records than any discovery packet needs).
// Pure functions; safe from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

namespace varbo::mdns {

// A name as its labels, without the root. Labels are raw bytes: "/varbo/1" is one label.
using DnsName = std::vector<std::string>;

// ASCII case-insensitive comparison, as DNS compares names.
bool sameName(const DnsName& a, const DnsName& b);
// Dotted form for logs and tests only ("a./varbo/1.local."); dots inside labels are not escaped.
std::string nameText(const DnsName& name);

enum RecordType : uint16_t {
  TYPE_A = 1,
  TYPE_PTR = 12,
  TYPE_TXT = 16,
  TYPE_AAAA = 28,
  TYPE_SRV = 33,
  TYPE_NSEC = 47,
  TYPE_ANY = 255,
};

constexpr uint16_t CLASS_IN = 1;
// Top bit of a question's class: "unicast response wanted"; of a record's class: "cache flush".
constexpr uint16_t CLASS_TOP_BIT = 0x8000;
constexpr uint16_t FLAG_RESPONSE = 0x8000;
constexpr uint16_t FLAG_AUTHORITATIVE = 0x0400;

// Largest datagram we read or write; multicast DNS allows up to 9000 bytes on the link.
constexpr size_t MAX_PACKET_SIZE = 9000;
// Discovery packets carry a handful of records (a go-shaped announcement 6, a js-shaped one 2 plus one
// per address); anything with more is not ours to read and is refused whole.
constexpr size_t MAX_RECORDS_PER_PACKET = 128;
constexpr size_t MAX_QUESTIONS_PER_PACKET = 32;
constexpr size_t MAX_NAME_LENGTH = 255;  // wire length, as DNS bounds it
constexpr size_t MAX_LABEL_LENGTH = 63;

struct SrvData {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  DnsName target;
  bool operator==(const SrvData&) const = default;
};

struct TxtData {
  std::vector<std::string> strings;
  bool operator==(const TxtData&) const = default;
};

using RecordData = std::variant<std::array<uint8_t, 4>,   // A
                                std::array<uint8_t, 16>,  // AAAA
                                DnsName,                  // PTR
                                TxtData,                  // TXT
                                SrvData,                  // SRV
                                std::vector<uint8_t>>;    // any other type, raw

struct DnsQuestion {
  DnsName name;
  uint16_t type = TYPE_PTR;
  bool unicastResponse = false;  // the QU bit
  uint16_t qclass = CLASS_IN;    // without the QU bit
};

struct DnsRecord {
  DnsName name;
  uint16_t type = 0;
  uint16_t rclass = CLASS_IN;  // without the cache-flush bit
  bool cacheFlush = false;
  uint32_t ttl = 0;
  RecordData data;
};

struct DnsMessage {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authorities;
  std::vector<DnsRecord> additionals;

  bool isResponse() const { return (flags & FLAG_RESPONSE) != 0; }
};

// Fails on a name or label too long, a TXT string over 255 bytes, or a message over MAX_PACKET_SIZE.
Result<std::vector<uint8_t>> encodeMessage(const DnsMessage& message);

// Decodes one datagram. Fails (one sentence) on truncation, trailing garbage is ignored as DNS does.
Result<DnsMessage> decodeMessage(std::span<const uint8_t> bytes);

}  // namespace varbo::mdns
