/*
 * Checks the DNS message encoder and decoder against each other and against packets written out
 * byte by byte. Well-formed messages are built as structs, encoded, compared with exact bytes or
 * decoded again, and compared field by field. Malformed packets cannot come from the encoder, so
 * small helpers assemble them from a header, a name and record data, and a parameterized test
 * expects each to be refused with a non-empty error text. Offsets inside the hand-made packets
 * count from the start of the header, so changing a helper's layout shifts the targets of the
 * compression pointers.
 */
#include "p2p/mdns/dns_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varbo::mdns {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds the 12-byte DNS header with ID 0, so whatever is appended next starts at offset 12. Only
// the low byte of each count is written, which limits the counts to 255.
Bytes header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
  return {0, 0, static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags), 0, static_cast<uint8_t>(qd),
          0, static_cast<uint8_t>(an), 0, static_cast<uint8_t>(ns), 0, static_cast<uint8_t>(ar)};
}

void append(Bytes& to, std::initializer_list<uint8_t> more) { to.insert(to.end(), more); }

// The class is not set here and stays at the default of DnsRecord; the round trip below expects it
// to come back as CLASS_IN.
DnsRecord rec(DnsName name, uint16_t type, uint32_t ttl, RecordData data, bool flush = false) {
  DnsRecord r;
  r.name = std::move(name);
  r.type = type;
  r.ttl = ttl;
  r.cacheFlush = flush;
  r.data = std::move(data);
  return r;
}

TEST(DnsMessage, OneLabelQueryHasTheServiceTagAsASingleLabel) {
  DnsMessage m;
  m.questions.push_back({{"/varbo/1"}, TYPE_PTR, false, CLASS_IN});
  auto bytes = encodeMessage(m);
  ASSERT_TRUE(bytes);
  Bytes want = header(0, 1, 0);
  // Length 8, the eight bytes of "/varbo/1", the zero byte ending the name, then type 12 (PTR) and
  // class 1 (IN). The slashes stay inside one label.
  append(want, {0x08, 0x2f, 0x76, 0x61, 0x72, 0x62, 0x6f, 0x2f, 0x31, 0x00, 0x00, 0x0c, 0x00, 0x01});
  EXPECT_EQ(*bytes, want);
}

TEST(DnsMessage, EveryRecordKindSurvivesARoundTripWithNamesCompressed) {
  DnsName service = {"/varbo/1", "local"};
  DnsName instance = {"abc", "/varbo/1", "local"};
  DnsName host = {"abc", "local"};
  DnsMessage m;
  m.id = 7;
  m.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
  m.questions.push_back({service, TYPE_PTR, true, CLASS_IN});
  m.answers.push_back(rec(service, TYPE_PTR, 3200, instance));
  m.answers.push_back(rec(instance, TYPE_SRV, 3200, SrvData{0, 0, 4001, host}, true));
  m.authorities.push_back(rec(instance, TYPE_TXT, 3200, TxtData{{"dnsaddr=/ip4/10.0.0.2/tcp/4001/p2p/Qm1", "x"}}, true));
  m.additionals.push_back(rec(host, TYPE_A, 120, std::array<uint8_t, 4>{10, 0, 0, 2}));
  m.additionals.push_back(rec(host, TYPE_AAAA, 120, std::array<uint8_t, 16>{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}));
  // NSEC has no structure of its own here: its data goes through as raw bytes and must come back
  // unchanged.
  m.additionals.push_back(rec(host, TYPE_NSEC, 120, Bytes{1, 2, 3}));
  auto bytes = encodeMessage(m);
  ASSERT_TRUE(bytes);
  // "/varbo/1" and "local" are written once; every later name points back at them.
  std::string wire(bytes->begin(), bytes->end());
  EXPECT_EQ(wire.find("/varbo/1"), wire.rfind("/varbo/1"));
  EXPECT_EQ(wire.find("local"), wire.rfind("local"));

  auto back = decodeMessage(*bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->id, 7);
  EXPECT_TRUE(back->isResponse());
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_TRUE(back->questions[0].unicastResponse);
  // In mDNS the unicast-response bit is the top bit of the class field, so the decoder has to
  // strip it from the class as well as report it.
  EXPECT_EQ(back->questions[0].qclass, CLASS_IN);
  ASSERT_EQ(back->answers.size(), 2u);
  ASSERT_EQ(back->authorities.size(), 1u);
  ASSERT_EQ(back->additionals.size(), 3u);
  EXPECT_EQ(std::get<DnsName>(back->answers[0].data), instance);
  EXPECT_EQ(std::get<SrvData>(back->answers[1].data), (SrvData{0, 0, 4001, host}));
  EXPECT_TRUE(back->answers[1].cacheFlush);
  // The cache-flush bit shares the class field in the same way, and must not leak into rclass.
  EXPECT_EQ(back->answers[1].rclass, CLASS_IN);
  EXPECT_EQ(std::get<TxtData>(back->authorities[0].data).strings.size(), 2u);
  EXPECT_EQ(std::get<TxtData>(back->authorities[0].data), std::get<TxtData>(m.authorities[0].data));
  EXPECT_EQ(back->additionals[0].data, m.additionals[0].data);
  EXPECT_EQ(back->additionals[1].data, m.additionals[1].data);
  EXPECT_EQ(back->additionals[2].data, m.additionals[2].data);
  EXPECT_EQ(back->additionals[0].ttl, 120u);
}

TEST(DnsMessage, NamesCompareWithoutRegardToAsciiCase) {
  EXPECT_TRUE(sameName({"/VARBO/1", "Local"}, {"/varbo/1", "local"}));
  EXPECT_FALSE(sameName({"/varbo/1"}, {"/varbo/1", "local"}));
  EXPECT_FALSE(sameName({"/varbo/2", "local"}, {"/varbo/1", "local"}));
}

TEST(DnsMessage, EncoderRefusesWhatDnsCannotCarry) {
  DnsMessage longLabel;
  // A label holds at most 63 bytes, because the top two bits of its length byte mark pointers.
  longLabel.questions.push_back({{std::string(64, 'a')}, TYPE_PTR, false, CLASS_IN});
  EXPECT_FALSE(encodeMessage(longLabel));
  DnsMessage longName;
  // Every label is allowed by itself, but the name takes 5 * 61 + 1 = 306 bytes, over the limit of
  // 255.
  longName.questions.push_back({DnsName(5, std::string(60, 'a')), TYPE_PTR, false, CLASS_IN});
  EXPECT_FALSE(encodeMessage(longName));
  DnsMessage longText;
  // A TXT string has a one-byte length, so 256 is the first size that does not fit.
  longText.answers.push_back(rec({"a"}, TYPE_TXT, 1, TxtData{{std::string(256, 'x')}}));
  EXPECT_FALSE(encodeMessage(longText));
}

struct HostileCase {
  // Serves as both failure message and test name, so it must stay distinct between cases. The
  // struct does not own the text; string literals outlive it.
  const char* what;
  Bytes bytes;
};

Bytes withQuestion(std::initializer_list<uint8_t> name) {
  Bytes b = header(0, 1, 0);
  append(b, name);
  append(b, {0, 12, 0, 1});
  return b;
}

// Makes a response holding one record named "a" with class 1 and a TTL of 120. A nonzero
// lengthDelta makes the declared data length differ from the bytes really appended.
Bytes responseWithRecord(uint16_t type, Bytes rdata, int lengthDelta = 0) {
  Bytes b = header(0x8400, 0, 1);
  append(b, {1, 'a', 0});
  append(b, {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 120});
  size_t length = rdata.size() + lengthDelta;
  append(b, {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
  b.insert(b.end(), rdata.begin(), rdata.end());
  return b;
}

std::vector<HostileCase> hostileCases() {
  std::vector<HostileCase> cases;
  cases.push_back({"short header", Bytes{0, 0, 0, 0, 0, 1}});
  cases.push_back({"pointer to itself", withQuestion({0xC0, 12})});
  cases.push_back({"pointer forwards", withQuestion({1, 'a', 0xC0, 20, 1, 'b', 0})});
  // The pointer asks for offset 255 in a packet of 18 bytes.
  cases.push_back({"pointer past the end", withQuestion({0xC0, 0xFF})});
  cases.push_back({"pointer cut in half", Bytes{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0}});
  {
    // Two names pointing at each other: the second is reached first through a backward pointer,
    // then points forwards to the first.
    Bytes b = header(0, 2, 0);
    // The first question fills offsets 12 to 19 and the label "b" 20 and 21, so 22 is the second
    // name's pointer, which leads back to 12.
    append(b, {1, 'a', 0xC0, 22, 0, 12, 0, 1});  // offset 12: "a" then pointer to 22
    append(b, {1, 'b', 0xC0, 12, 0, 12, 0, 1});  // offset 20... pointer back to 12
    cases.push_back({"pointer loop", b});
  }
  cases.push_back({"label past the end", withQuestion({10, 'a', 'b'})});
  // The top bits 01 mean neither a label (00) nor a pointer (11).
  cases.push_back({"reserved label type", withQuestion({0x40, 'a', 0})});
  {
    // A name of 300 bytes built from backward pointers, each adding a label of 60 bytes.
    Bytes b = header(0, 6, 0);
    size_t previous = 0;
    for (int i = 0; i < 6; ++i) {
      size_t at = b.size();
      b.push_back(60);
      b.insert(b.end(), 60, 'x');
      if (i == 0) {
        b.push_back(0);
      } else {
        // A pointer has 14 bits of offset, split over two bytes: the last one targets 279, written
        // as 0xC1 0x17. Four chained labels make 245 bytes, still allowed; the fifth makes 306.
        append(b, {static_cast<uint8_t>(0xC0 | (previous >> 8)), static_cast<uint8_t>(previous)});
      }
      append(b, {0, 12, 0, 1});
      previous = at;
    }
    cases.push_back({"name over 255 bytes", b});
  }
  cases.push_back({"question without type", [] {
                     Bytes b = header(0, 1, 0);
                     append(b, {1, 'a', 0, 0});
                     return b;
                   }()});
  cases.push_back({"too many records", header(0x8400, 0, 100, 20, 20)});
  cases.push_back({"too many questions", header(0, 40, 0)});
  cases.push_back({"more records than present", header(0x8400, 0, 2)});
  cases.push_back({"data past the end", responseWithRecord(TYPE_TXT, {3, 'a', 'b', 'c'}, 5)});
  cases.push_back({"TXT string past its record", responseWithRecord(TYPE_TXT, {9, 'a', 'b', 'c'})});
  cases.push_back({"A of five bytes", responseWithRecord(TYPE_A, {1, 2, 3, 4, 5})});
  cases.push_back({"AAAA of four bytes", responseWithRecord(TYPE_AAAA, {1, 2, 3, 4})});
  // The name ends after three of the four data bytes, leaving one over.
  cases.push_back({"PTR name shorter than its data", responseWithRecord(TYPE_PTR, {1, 'b', 0, 7})});
  cases.push_back({"SRV without target", responseWithRecord(TYPE_SRV, {0, 0, 0, 0, 0x0f, 0xa1})});
  cases.push_back({"oversized packet", Bytes(MAX_PACKET_SIZE + 1, 0)});
  return cases;
}

class DnsHostile : public testing::TestWithParam<HostileCase> {};

TEST_P(DnsHostile, IsRefusedWithAReason) {
  auto result = decodeMessage(GetParam().bytes);
  ASSERT_FALSE(result) << GetParam().what;
  EXPECT_FALSE(result.error().text().empty());
}

INSTANTIATE_TEST_SUITE_P(Packets, DnsHostile, testing::ValuesIn(hostileCases()),
                         [](const auto& info) {
                           std::string name;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "pointer to itself" becomes "pointer_to_itself". The cast
                           // matters because isalnum is undefined for negative char values.
                           for (char c : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

TEST(DnsMessage, BackwardPointersChainedAreAccepted) {
  Bytes b = header(0, 2, 0);
  append(b, {5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1});  // offset 12
  append(b, {1, 'a', 0xC0, 12, 0, 12, 0, 1});                // offset 23
  auto m = decodeMessage(b);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->questions[1].name, (DnsName{"a", "local"}));
}

TEST(DnsMessage, RecordsAtTheCapAreAccepted) {
  DnsMessage m;
  m.flags = FLAG_RESPONSE;
  for (size_t i = 0; i < MAX_RECORDS_PER_PACKET; ++i) m.answers.push_back(rec({"a"}, TYPE_A, 1, std::array<uint8_t, 4>{}));
  auto bytes = encodeMessage(m);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(decodeMessage(*bytes));
  // The cap counts all sections together: one additional record on top of full answers is enough
  // for a refusal.
  m.additionals.push_back(rec({"a"}, TYPE_A, 1, std::array<uint8_t, 4>{}));
  EXPECT_FALSE(decodeMessage(*encodeMessage(m)));
}

}  // namespace
}  // namespace varbo::mdns
