#include "transactions/transaction.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>

#include "util/hex.h"

namespace varbo {
namespace {

void appendLine(std::string& out, char tag, std::string_view value) {
  out += tag;
  out += ' ';
  out += value;
  out += '\n';
}

// Decodes a hexadecimal value that must come to exactly out.size() bytes: a bad digit gives the
// decoder's own error, a good text of another length gives `sizeError`.
constexpr std::array<int8_t, 256> HEX_VALUES = [] {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    table['a' + i] = static_cast<int8_t>(10 + i);
    table['A' + i] = static_cast<int8_t>(10 + i);
  }
  return table;
}();

Status decodeFixed(std::string_view text, std::span<uint8_t> out, const char* sizeError) {
  if (text.size() == 2 * out.size()) {
    // Every key and signature of a ledger file passes here at start: one table lookup per digit,
    // and the general decoder only to word the error.
    int bad = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      int high = HEX_VALUES[static_cast<uint8_t>(text[2 * i])];
      int low = HEX_VALUES[static_cast<uint8_t>(text[2 * i + 1])];
      bad |= high | low;
      out[i] = static_cast<uint8_t>((high & 0x0f) << 4 | (low & 0x0f));
    }
    if (bad >= 0) return {};
    return fromHexInto(text, out);
  }
  auto decoded = fromHex(text);
  if (!decoded) return std::unexpected(decoded.error());
  return fail(sizeError);
}

Result<int64_t> parseMilliseconds(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return fail("Time '" + std::string(text) + "' is out of range.");
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return fail("Invalid time '" + std::string(text) + "'.");
  }
  return value;
}

}  // namespace

void initCrypto() {
  // sodium_init picks the fastest implementations for this CPU; it is safe to call repeatedly.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

void Transaction::appendBody(std::string& out) const {
  appendLine(out, 'D', subject.str());
  if (!field.empty()) appendLine(out, 'F', field);
  if (!value.empty()) appendLine(out, 'V', value);
  out += "A ";
  if (hasActor) appendHex(out, actor);
  out += "\nT ";
  char number[24];
  auto [end, ec] = std::to_chars(number, number + sizeof number, time);
  out.append(number, end);
  out += '\n';
}

void Transaction::appendCanonical(std::string& out) const {
  appendBody(out);
  out += "S ";
  appendHex(out, signature);
  out += '\n';
}

std::string Transaction::bodyRepresentation() const {
  std::string out;
  out.reserve(subject.size() + field.size() + value.size() + 120);
  appendBody(out);
  return out;
}

std::string Transaction::canonicalRepresentation() const {
  std::string out;
  out.reserve(subject.size() + field.size() + value.size() + 260);
  appendCanonical(out);
  return out;
}

std::string Transaction::signatureHex() const { return toHex(signature); }

namespace {

// `sameSubject`, when given, is shared instead of a new copy where the subject is the same text:
// a book's transactions usually follow one another in a ledger.
Result<ParsedTransaction> parseSharing(std::string_view representation, const SharedText* sameSubject) {
  ParsedTransaction parsed;
  Transaction& t = parsed.t;
  size_t offset = 0;
  for (;;) {
    if (offset >= representation.size()) return fail("No signature in buffer.");
    std::string_view rest = representation.substr(offset);
    // Look no further than one line may reach, so a line feed far away is never searched for.
    size_t window = std::min(rest.size(), MAX_LINE_LENGTH);
    const void* found = std::memchr(rest.data(), '\n', window);
    size_t lineLength;
    size_t consumed;
    if (found != nullptr) {
      lineLength = static_cast<size_t>(static_cast<const char*>(found) - rest.data());
      consumed = lineLength + 1;
    } else if (rest.size() < MAX_LINE_LENGTH) {
      // A last line without its line feed: count only the bytes that are there.
      lineLength = rest.size();
      consumed = lineLength;
    } else {
      return fail("No signature in buffer.");
    }
    std::string_view line = rest.substr(0, lineLength);
    offset += consumed;
    if (line.size() < 2) return fail("Line too short for a tag.");
    std::string_view value = line.substr(2);
    switch (line[0]) {
      case 'D':
        if (sameSubject != nullptr && *sameSubject == value) {
          t.subject = *sameSubject;
        } else {
          t.subject = std::string(value);
        }
        break;
      case 'F':
        t.field.assign(value);
        break;
      case 'V':
        t.value.assign(value);
        break;
      case 'A':
        if (auto status = decodeFixed(value, t.actor, "Public key is of invalid size."); !status) {
          return std::unexpected(status.error());
        }
        t.hasActor = true;
        break;
      case 'T': {
        auto ms = parseMilliseconds(value);
        if (!ms) return std::unexpected(ms.error());
        t.time = *ms;
        break;
      }
      case 'S':
        if (auto status = decodeFixed(value, t.signature, "Signature if of invalid size."); !status) {
          return std::unexpected(status.error());
        }
        parsed.parsedLength = offset;
        return parsed;
      default:
        return fail("Unknown field '" + std::string(1, line[0]) + "'.");
    }
  }
}

// The subject of the entry before the next one of `entries`.
const SharedText* lastSubject(const std::vector<Transaction>& entries) {
  return entries.empty() ? nullptr : &entries.back().subject;
}

}  // namespace

Result<ParsedTransaction> parseCanonicalRepresentation(std::string_view representation) {
  return parseSharing(representation, nullptr);
}

Result<std::vector<Transaction>> parseLedgerText(std::string_view text) {
  std::vector<Transaction> list;
  while (!text.empty()) {
    auto parsed = parseSharing(text, lastSubject(list));
    if (!parsed) return std::unexpected(parsed.error());
    list.push_back(std::move(parsed->t));
    text.remove_prefix(parsed->parsedLength);
  }
  return list;
}

Result<LedgerText> parseLedgerFile(std::string_view text) {
  LedgerText out;
  size_t offset = 0;
  while (offset < text.size()) {
    auto parsed = parseSharing(text.substr(offset), lastSubject(out.entries));
    if (!parsed) {
      // Unfinished means that nothing after this entry's start is a finished S line: a cut append
      // stops before it, while damage inside the file is followed by the entries written after it.
      std::string_view rest = text.substr(offset);
      for (size_t line = 0; line < rest.size();) {
        size_t end = rest.find('\n', line);
        if (end == std::string_view::npos) break;
        if (rest.substr(line).starts_with("S ")) return std::unexpected(parsed.error());
        line = end + 1;
      }
      out.completeLength = offset;
      return out;
    }
    out.entries.push_back(std::move(parsed->t));
    offset += parsed->parsedLength;
  }
  out.completeLength = text.size();
  return out;
}

LedgerTextReader::LedgerTextReader(size_t expectedEntries) { out_.entries.reserve(expectedEntries); }

Status LedgerTextReader::add(std::string_view piece) {
  // Lines finished before this piece were looked at already and hold no S line.
  const size_t fresh = pending_.size();
  pending_.append(piece);
  // Every entry ends with its S line: the text up to the last finished S line holds whole entries
  // only, and parses as it would within the whole text (the parser never looks past an S line).
  size_t cut = 0;
  for (size_t end = pending_.rfind('\n'); end != std::string::npos && end >= fresh && end > 0;) {
    size_t start = pending_.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    if (std::string_view(pending_).substr(start).starts_with("S ")) {
      cut = end + 1;
      break;
    }
    if (start == 0) break;
    end = start - 1;
  }
  std::string_view whole = std::string_view(pending_).substr(0, cut);
  size_t offset = 0;
  while (offset < whole.size()) {
    auto parsed = parseSharing(whole.substr(offset), lastSubject(out_.entries));
    if (!parsed) return std::unexpected(parsed.error());
    out_.entries.push_back(std::move(parsed->t));
    offset += parsed->parsedLength;
  }
  out_.completeLength += offset;
  pending_.erase(0, offset);
  return {};
}

Result<LedgerText> LedgerTextReader::finish() {
  auto tail = parseLedgerFile(pending_);
  if (!tail) return std::unexpected(tail.error());
  out_.entries.insert(out_.entries.end(), std::make_move_iterator(tail->entries.begin()),
                      std::make_move_iterator(tail->entries.end()));
  out_.completeLength += tail->completeLength;
  pending_.clear();
  return std::move(out_);
}

bool lessThan(const Transaction& i, const Transaction& j) {
  if (i.time != j.time) return i.time < j.time;
  bool iTitle = i.field == "title";
  bool jTitle = j.field == "title";
  if (iTitle != jTitle) return iTitle;
  if (i.value.size() != j.value.size()) return i.value.size() > j.value.size();
  return std::memcmp(i.signature.data(), j.signature.data(), i.signature.size()) < 0;
}

bool verifySignature(const Transaction& t) {
  if (!t.hasActor) return false;
  initCrypto();
  // One buffer per thread: verification runs on every core at start and this is its hot path.
  thread_local std::string body;
  body.clear();
  t.appendBody(body);
  return crypto_sign_verify_detached(t.signature.data(), reinterpret_cast<const unsigned char*>(body.data()),
                                     body.size(), t.actor.data()) == 0;
}

Transaction signTransaction(Transaction t, const PrivateKey& privateKey) {
  initCrypto();
  std::string body = t.bodyRepresentation();
  crypto_sign_detached(t.signature.data(), nullptr, reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                       privateKey.data());
  return t;
}

int64_t currentMilliseconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::milliseconds>(now).count();
}

Result<Transaction> makeTransaction(const Settings& settings, std::string subject, std::string field,
                                    std::string value) {
  // The form has no escape for a line feed, and the reader stops at MAX_LINE_LENGTH: such a
  // transaction could be written but never read back, and the ledger file would no longer load.
  for (const std::string* text : {&subject, &field, &value}) {
    if (text->find('\n') != std::string::npos) return fail("Text cannot contain a line feed.");
    if (text->size() + 3 > MAX_LINE_LENGTH) return fail("Text is too long.");
  }
  Keys keys = settings.keys();
  if (!keys.publicKey || !keys.privateKey) return fail("No key pair to sign with.");
  return signedTransaction(std::move(subject), std::move(field), std::move(value), *keys.publicKey,
                           currentMilliseconds(), *keys.privateKey);
}

Transaction signedTransaction(std::string subject, std::string field, std::string value, const PublicKey& actor,
                              int64_t time, const PrivateKey& privateKey) {
  Transaction t;
  t.subject = std::move(subject);
  t.field = std::move(field);
  t.value = std::move(value);
  t.hasActor = true;
  t.actor = actor;
  t.time = time;
  return signTransaction(std::move(t), privateKey);
}

}  // namespace varbo
