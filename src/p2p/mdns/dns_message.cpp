/*
 * Converts DnsMessage values to packet bytes and back. encodeMessage() feeds one Writer and
 * decodeMessage() one Reader for the entire packet, because name compression refers to offsets
 * from the packet's first byte. Both work front to back: header, questions, then the three record
 * sections. Errors come back as values, and one bad entry fails the whole message, so callers
 * never see a partial result. The Reader's number reads check no bounds; has() must come first.
 */
#include "p2p/mdns/dns_message.h"

#include <map>

namespace varbo::mdns {
namespace {

// Folds ASCII letters only and ignores the locale; other bytes stay as they are, as DNS name
// comparison requires.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerKey(const DnsName& name, size_t from) {
  std::string key;
  for (size_t i = from; i < name.size(); ++i) {
    // The length byte keeps label borders in the key: {"ab", "c"} and {"a", "bc"} get different
    // keys.
    key += static_cast<char>(name[i].size());
    for (char c : name[i]) key += lowerAscii(c);
  }
  return key;
}

// Appends big-endian values to a growing buffer. suffixes_ maps each name ending written so far to
// its offset, so the header has to be the first thing written.
class Writer {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v >> 8));
    u8(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void bytes(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    out_.insert(out_.end(), p, p + size);
  }
  size_t size() const { return out_.size(); }
  // Overwrites two bytes that must already have been written.
  void patch16(size_t at, uint16_t v) {
    out_[at] = static_cast<uint8_t>(v >> 8);
    out_[at + 1] = static_cast<uint8_t>(v);
  }

  Status name(const DnsName& name) {
    // Starts at 1 for the closing zero byte. All labels are checked before any is written, so a
    // refused name leaves no bytes behind.
    size_t wireLength = 1;
    for (const auto& label : name) {
      if (label.empty() || label.size() > MAX_LABEL_LENGTH) return fail("A DNS label is empty or longer than 63 bytes.");
      wireLength += label.size() + 1;
    }
    if (wireLength > MAX_NAME_LENGTH) return fail("A DNS name is longer than 255 bytes.");
    // Tries the longest ending first. If {"a", "local"} stands at offset 12, "local" is at 14, and
    // {"b", "local"} is then written as the label "b" and the pointer C0 0E.
    for (size_t i = 0; i < name.size(); ++i) {
      std::string key = lowerKey(name, i);
      if (auto it = suffixes_.find(key); it != suffixes_.end()) {
        // A pointer ends the name, so no zero byte follows. The match ignores case, so a reader
        // gets the earlier spelling.
        u16(static_cast<uint16_t>(0xC000 | it->second));
        return {};
      }
      // Pointers have 14 bits; later suffixes simply stay uncompressed.
      if (out_.size() < 0x3FFF) suffixes_.emplace(std::move(key), static_cast<uint16_t>(out_.size()));
      // Written only after the ending was recorded, so the stored offset is that of this length
      // byte, where a pointer has to land.
      u8(static_cast<uint8_t>(name[i].size()));
      bytes(name[i].data(), name[i].size());
    }
    u8(0);
    return {};
  }

  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
  std::map<std::string, uint16_t> suffixes_;
};

Status writeRecord(Writer& w, const DnsRecord& record) {
  if (auto s = w.name(record.name); !s) return s;
  w.u16(record.type);
  w.u16(static_cast<uint16_t>(record.rclass | (record.cacheFlush ? CLASS_TOP_BIT : 0)));
  w.u32(record.ttl);
  size_t lengthAt = w.size();
  // Placeholder: the data's length is known only once its names have been compressed.
  w.u16(0);
  size_t start = w.size();
  // A return inside the visitor leaves only the lambda, so errors are carried out through this
  // variable.
  Status status;
  // The layout follows the kind of data held, not record.type; whoever builds the record must make
  // the two agree.
  std::visit(
      [&](const auto& data) {
        using T = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<T, std::array<uint8_t, 4>> || std::is_same_v<T, std::array<uint8_t, 16>>) {
          w.bytes(data.data(), data.size());
        } else if constexpr (std::is_same_v<T, DnsName>) {
          status = w.name(data);
        } else if constexpr (std::is_same_v<T, TxtData>) {
          for (const auto& text : data.strings) {
            if (text.size() > 255) {
              status = fail("A TXT string is longer than 255 bytes.");
              return;
            }
            w.u8(static_cast<uint8_t>(text.size()));
            w.bytes(text.data(), text.size());
          }
          if (data.strings.empty()) w.u8(0);  // a TXT record holds at least one string
        } else if constexpr (std::is_same_v<T, SrvData>) {
          w.u16(data.priority);
          w.u16(data.weight);
          w.u16(data.port);
          status = w.name(data.target);
        } else {
          w.bytes(data.data(), data.size());
        }
      },
      record.data);
  if (!status) return status;
  size_t length = w.size() - start;
  if (length > 0xFFFF) return fail("A DNS record is too long.");
  w.patch16(lengthAt, static_cast<uint16_t>(length));
  return {};
}

// A cursor over a packet it does not own; the bytes must outlive it.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // Written as a subtraction so that a large n cannot overflow; the first test keeps the
  // subtraction from wrapping.
  bool has(size_t n) const { return pos_ <= bytes_.size() && bytes_.size() - pos_ >= n; }
  size_t pos() const { return pos_; }
  void skip(size_t n) { pos_ += n; }
  uint8_t u8() { return bytes_[pos_++]; }
  uint16_t u16() {
    uint16_t v = static_cast<uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  uint32_t u32() {
    // Read in a statement of its own, because C++ does not fix the order in which the operands of
    // | are evaluated.
    uint32_t hi = u16();
    return (hi << 16) | u16();
  }

  // Reads a name at the cursor. Every compression pointer must point strictly before the label that
  // holds it, so each jump moves backwards and a chain of them cannot loop.
  Result<DnsName> name() {
    DnsName name;
    size_t at = pos_;
    bool jumped = false;
    // Counted across jumps as well, so pointers cannot build a name longer than 255 bytes.
    size_t wireLength = 1;
    // Start of the current run of labels, which the next pointer must undercut. In a name at
    // offset 30 a pointer to 14 is accepted, and a pointer met after that jump must go below 14.
    size_t lowestStart = pos_;
    for (;;) {
      if (at >= bytes_.size()) return fail("A DNS name runs past the end of the packet.");
      uint8_t length = bytes_[at];
      if (length == 0) {
        // After a jump the cursor already stands behind the first pointer, where the packet goes
        // on, and must not follow the labels read elsewhere.
        if (!jumped) pos_ = at + 1;
        return name;
      }
      if ((length & 0xC0) == 0xC0) {
        if (at + 1 >= bytes_.size()) return fail("A DNS name runs past the end of the packet.");
        size_t target = static_cast<size_t>(((length & 0x3F) << 8) | bytes_[at + 1]);
        if (target >= lowestStart) return fail("A DNS name holds a compression pointer that does not point backwards.");
        if (!jumped) pos_ = at + 2;
        jumped = true;
        lowestStart = target;
        at = target;
        continue;
      }
      // The top two bits are 00 for a label and 11 for a pointer; the other two patterns are
      // refused. Past this test the length is at most 63.
      if ((length & 0xC0) != 0) return fail("A DNS name holds an unknown label type.");
      if (at + 1 + length > bytes_.size()) return fail("A DNS name runs past the end of the packet.");
      wireLength += length + 1u;
      if (wireLength > MAX_NAME_LENGTH) return fail("A DNS name is longer than 255 bytes.");
      name.emplace_back(reinterpret_cast<const char*>(bytes_.data() + at + 1), length);
      at += 1u + length;
    }
  }

  std::span<const uint8_t> view(size_t n) const { return bytes_.subspan(pos_, n); }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// Reads the fixed fields, then the data by type. On success every case leaves the cursor exactly
// at the end of the data, where the next record starts.
Result<DnsRecord> readRecord(Reader& r) {
  DnsRecord record;
  auto name = r.name();
  if (!name) return std::unexpected(name.error());
  record.name = std::move(*name);
  // Type 2, class 2, TTL 4 and data length 2 bytes.
  if (!r.has(10)) return fail("A DNS record is truncated.");
  record.type = r.u16();
  uint16_t rclass = r.u16();
  // Multicast DNS uses the top bit of the class as the cache-flush flag: 0x8001 is class 1 with
  // the flag set.
  record.rclass = rclass & ~CLASS_TOP_BIT;
  record.cacheFlush = (rclass & CLASS_TOP_BIT) != 0;
  record.ttl = r.u32();
  size_t length = r.u16();
  if (!r.has(length)) return fail("A DNS record's data runs past the end of the packet.");
  size_t end = r.pos() + length;
  switch (record.type) {
    case TYPE_A:
    case TYPE_AAAA: {
      size_t want = record.type == TYPE_A ? 4 : 16;
      if (length != want) return fail("A DNS address record has the wrong length.");
      auto bytes = r.view(length);
      if (want == 4) {
        std::array<uint8_t, 4> a{};
        std::copy(bytes.begin(), bytes.end(), a.begin());
        record.data = a;
      } else {
        std::array<uint8_t, 16> a{};
        std::copy(bytes.begin(), bytes.end(), a.begin());
        record.data = a;
      }
      r.skip(length);
      break;
    }
    case TYPE_PTR: {
      auto target = r.name();
      if (!target) return std::unexpected(target.error());
      // name() is bounded only by the packet, so this catches a name that runs into the next
      // record or stops short.
      if (r.pos() != end) return fail("A DNS PTR record's name does not fill its data.");
      record.data = std::move(*target);
      break;
    }
    case TYPE_SRV: {
      // Six bytes of numbers and at least one for the target name.
      if (length < 7) return fail("A DNS SRV record is truncated.");
      SrvData srv;
      srv.priority = r.u16();
      srv.weight = r.u16();
      srv.port = r.u16();
      auto target = r.name();
      if (!target) return std::unexpected(target.error());
      if (r.pos() != end) return fail("A DNS SRV record's name does not fill its data.");
      srv.target = std::move(*target);
      record.data = std::move(srv);
      break;
    }
    case TYPE_TXT: {
      TxtData texts;
      auto bytes = r.view(length);
      // Each string uses at least its length byte, so the loop advances even over empty strings.
      // Data of length 0 gives no strings.
      for (size_t i = 0; i < bytes.size();) {
        size_t n = bytes[i];
        if (i + 1 + n > bytes.size()) return fail("A DNS TXT string runs past its record.");
        texts.strings.emplace_back(reinterpret_cast<const char*>(bytes.data() + i + 1), n);
        i += 1 + n;
      }
      r.skip(length);
      record.data = std::move(texts);
      break;
    }
    // Types we do not use are kept as raw bytes, so an unfamiliar record does not cost us the rest
    // of the packet.
    default: {
      auto bytes = r.view(length);
      record.data = std::vector<uint8_t>(bytes.begin(), bytes.end());
      r.skip(length);
      break;
    }
  }
  return record;
}

}  // namespace

bool sameName(const DnsName& a, const DnsName& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t j = 0; j < a[i].size(); ++j) {
      if (lowerAscii(a[i][j]) != lowerAscii(b[i][j])) return false;
    }
  }
  return true;
}

// {"a", "local"} gives "a.local." and the root name ".". Case is kept, so names equal under
// sameName() can differ as text.
std::string nameText(const DnsName& name) {
  std::string text;
  for (const auto& label : name) text += label + ".";
  return text.empty() ? "." : text;
}

Result<std::vector<uint8_t>> encodeMessage(const DnsMessage& message) {
  // The header holds each count in 16 bits; a larger one would be cut off silently by the casts
  // below.
  if (message.questions.size() > 0xFFFF || message.answers.size() > 0xFFFF || message.authorities.size() > 0xFFFF ||
      message.additionals.size() > 0xFFFF) {
    return fail("A DNS message has too many entries.");
  }
  Writer w;
  w.u16(message.id);
  w.u16(message.flags);
  w.u16(static_cast<uint16_t>(message.questions.size()));
  w.u16(static_cast<uint16_t>(message.answers.size()));
  w.u16(static_cast<uint16_t>(message.authorities.size()));
  w.u16(static_cast<uint16_t>(message.additionals.size()));
  for (const auto& q : message.questions) {
    if (auto s = w.name(q.name); !s) return std::unexpected(s.error());
    w.u16(q.type);
    w.u16(static_cast<uint16_t>(q.qclass | (q.unicastResponse ? CLASS_TOP_BIT : 0)));
  }
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const auto& record : *section) {
      if (auto s = writeRecord(w, record); !s) return std::unexpected(s.error());
    }
  }
  // Checked last, since the size depends on how well the names compressed.
  if (w.size() > MAX_PACKET_SIZE) return fail("A DNS message is larger than a multicast DNS packet may be.");
  return w.take();
}

// Bytes left over after the last counted record are ignored.
Result<DnsMessage> decodeMessage(std::span<const uint8_t> bytes) {
  if (bytes.size() > MAX_PACKET_SIZE) return fail("A DNS packet is larger than a multicast DNS packet may be.");
  Reader r(bytes);
  // Six 16-bit fields: ID, flags and four counts.
  if (!r.has(12)) return fail("A DNS packet is shorter than its header.");
  DnsMessage message;
  message.id = r.u16();
  message.flags = r.u16();
  size_t questions = r.u16();
  size_t answers = r.u16();
  size_t authorities = r.u16();
  size_t additionals = r.u16();
  // The counts are only the sender's claim, so both limits apply before any entry is read and
  // bound the work one packet can cause.
  if (questions > MAX_QUESTIONS_PER_PACKET) return fail("A DNS packet holds more questions than allowed.");
  if (answers + authorities + additionals > MAX_RECORDS_PER_PACKET) {
    return fail("A DNS packet holds more records than allowed.");
  }
  for (size_t i = 0; i < questions; ++i) {
    auto name = r.name();
    if (!name) return std::unexpected(name.error());
    if (!r.has(4)) return fail("A DNS question is truncated.");
    DnsQuestion q;
    q.name = std::move(*name);
    q.type = r.u16();
    uint16_t qclass = r.u16();
    q.unicastResponse = (qclass & CLASS_TOP_BIT) != 0;
    q.qclass = qclass & ~CLASS_TOP_BIT;
    message.questions.push_back(std::move(q));
  }
  // The sections follow each other on the wire without separators, so they must be read in this
  // order with exactly these counts.
  for (auto [section, count] : {std::pair{&message.answers, answers}, std::pair{&message.authorities, authorities},
                                std::pair{&message.additionals, additionals}}) {
    for (size_t i = 0; i < count; ++i) {
      auto record = readRecord(r);
      if (!record) return std::unexpected(record.error());
      section->push_back(std::move(*record));
    }
  }
  return message;
}

}  // namespace varbo::mdns
