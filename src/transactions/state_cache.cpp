/*
 * Writes a State as CBOR and reads it back, with optional signatures and a description of the
 * ledger file's start. Encoding appends each item to one string through CborWriter and can end by
 * signing what it has written. Decoding drives StateCacheReader, a state machine whose `where_`
 * says what may come next: an event either fits and moves it on, or is refused and ends the parse.
 * Signatures are copied out here without being verified; decodeStateCache checks just the place of
 * the seal.
 */
#include "transactions/state_cache.h"

#include <nlohmann/json.hpp>

#include <sodium.h>

#include <cstring>

#include "util/hex.h"

namespace varbo {
namespace {

using Json = nlohmann::json;

std::string* bookField(Book& book, std::string_view name) {
  if (name == "Id") return &book.Id;
  if (name == "Title") return &book.Title;
  if (name == "Author") return &book.Author;
  if (name == "Publisher") return &book.Publisher;
  if (name == "Year") return &book.Year;
  if (name == "Isbn") return &book.Isbn;
  if (name == "Scannable") return &book.Scannable;
  if (name == "Location") return &book.Location;
  return nullptr;
}

// Builds the State straight from the decoder's events; refuses anything outside the layout as soon
// as it starts, which also stops the decoder's recursion into deeper nesting.
class StateCacheReader : public nlohmann::json_sax<Json> {
 public:
  StateCache result;
  std::string error;

  bool null() override { return refuse(); }
  bool boolean(bool value) override {
    if (where_ != Where::UserValue) return refuse();
    // A key that comes twice keeps its last flag.
    result.state.Users[key_] = value;
    where_ = Where::Users;
    return true;
  }
  bool number_integer(number_integer_t) override { return refuse(); }
  bool number_unsigned(number_unsigned_t value) override {
    if (where_ != Where::LengthValue) return refuse();
    prefixLength_ = value;
    where_ = Where::Top;
    return true;
  }
  bool number_float(number_float_t, const string_t&) override { return refuse(); }
  bool string(string_t& value) override {
    switch (where_) {
      case Where::VersionValue:
        result.state.Version = std::move(value);
        where_ = Where::Top;
        return true;
      case Where::BookFieldValue:
        *field_ = std::move(value);
        where_ = Where::Book;
        return true;
      default:
        return refuse();
    }
  }
  // The state and the exact size decide together: a digest must have the size of Hash, a signature
  // or seal that of Signature, so the copies below fill their arrays exactly.
  bool binary(binary_t& value) override {
    if (where_ == Where::DigestValue && value.size() == sizeof(Hash)) {
      Hash digest;
      std::memcpy(digest.data(), value.data(), digest.size());
      prefixDigest_ = digest;
      where_ = Where::Top;
      return true;
    }
    if ((where_ != Where::SignatureValue && where_ != Where::SealValue) || value.size() != sizeof(Signature)) {
      return refuse();
    }
    Signature signature;
    std::memcpy(signature.data(), value.data(), signature.size());
    (where_ == Where::SealValue ? result.seal : result.versionSignature) = signature;
    where_ = Where::Top;
    return true;
  }
  bool start_object(std::size_t) override {
    switch (where_) {
      case Where::Start:
        where_ = Where::Top;
        return true;
      case Where::BooksValue:
        where_ = Where::Books;
        return true;
      case Where::UsersValue:
        where_ = Where::Users;
        return true;
      case Where::BookValue:
        // A fresh Book, so that a field absent from this map stays empty instead of holding
        // whatever the last book left.
        book_ = Book{};
        where_ = Where::Book;
        return true;
      default:
        return refuse();
    }
  }
  bool key(string_t& key) override {
    switch (where_) {
      case Where::Top:
        if (key == "Version") {
          where_ = Where::VersionValue;
        } else if (key == "Books") {
          where_ = Where::BooksValue;
        } else if (key == "Users") {
          where_ = Where::UsersValue;
        } else if (key == "VersionSignature") {
          where_ = Where::SignatureValue;
        } else if (key == "LedgerLength") {
          where_ = Where::LengthValue;
        } else if (key == "LedgerDigest") {
          where_ = Where::DigestValue;
        } else if (key == "Seal") {
          where_ = Where::SealValue;
        } else {
          return refuse();
        }
        return true;
      case Where::Books:
        key_ = std::move(key);
        where_ = Where::BookValue;
        return true;
      case Where::Book:
        // Points into `book_`, which stays in place until end_object() moves it out, after the
        // field's value has arrived.
        field_ = bookField(book_, key);
        if (field_ == nullptr) return refuse();
        where_ = Where::BookFieldValue;
        return true;
      case Where::Users:
        key_ = std::move(key);
        where_ = Where::UserValue;
        return true;
      default:
        return refuse();
    }
  }
  bool end_object() override {
    switch (where_) {
      case Where::Top:
        // The length and the digest describe the file together; one alone says nothing.
        if (prefixLength_.has_value() != prefixDigest_.has_value()) return refuse();
        if (prefixLength_) result.ledgerPrefix = LedgerPrefix{*prefixLength_, *prefixDigest_};
        where_ = Where::Done;
        return true;
      case Where::Books:
      case Where::Users:
        where_ = Where::Top;
        return true;
      case Where::Book:
        // `key_` still holds the book's id, since field names go to `field_` instead. An id that
        // comes twice keeps the later book.
        result.state.Books.insert_or_assign(std::move(key_), std::move(book_));
        where_ = Where::Books;
        return true;
      default:
        return refuse();
    }
  }
  bool start_array(std::size_t) override { return refuse(); }
  bool end_array() override { return refuse(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error.empty()) error = e.what();
    return false;
  }

  bool done() const { return where_ == Where::Done; }

 private:
  // The names ending in Value wait for the value of the key just read; Top, Books, Book and Users
  // wait for a key or the end of their map. One book with one field goes Top, BooksValue, Books,
  // BookValue, Book, BookFieldValue, then back through Book and Books to Top.
  enum class Where {
    Start, Top, VersionValue, BooksValue, UsersValue, SignatureValue, LengthValue, DigestValue, SealValue, Books, BookValue, Book, BookFieldValue,
    Users, UserValue, Done
  };

  // The first error is kept, and the false returned stops the decoder.
  bool refuse() {
    if (error.empty()) error = "unexpected content";
    return false;
  }

  Where where_ = Where::Start;
  std::string key_;
  Book book_;
  std::string* field_ = nullptr;
  // Held apart until the top map ends, because the length and the digest may come in either order
  // and count as a pair.
  std::optional<uint64_t> prefixLength_;
  std::optional<Hash> prefixDigest_;
};

// The book fields after Id, with the names the cache gives them.
const std::pair<const char*, std::string Book::*> CACHED_FIELDS[] = {
    {"Title", &Book::Title}, {"Author", &Book::Author},       {"Publisher", &Book::Publisher}, {"Year", &Book::Year},
    {"Isbn", &Book::Isbn},   {"Scannable", &Book::Scannable}, {"Location", &Book::Location}};

// The few CBOR items the cache uses, each head in its shortest form as the standard asks.
class CborWriter {
 public:
  explicit CborWriter(std::string& out) : out_(out) {}
  void map(uint64_t entries) { head(5, entries); }
  void text(std::string_view value) {
    head(3, value.size());
    out_ += value;
  }
  template <size_t N>
  void bytes(const std::array<uint8_t, N>& value) {
    head(2, N);
    out_.append(reinterpret_cast<const char*>(value.data()), N);
  }
  void number(uint64_t value) { head(0, value); }
  void boolean(bool value) { out_ += static_cast<char>(value ? 0xf5 : 0xf4); }

 private:
  // Puts the major type in the top three bits and the value, or a code for the width of the bytes
  // that hold it, in the low five. A text of 5 bytes gets 0x65; one of 300 bytes gets 0x79 0x01
  // 0x2c, where 25 announces two bytes, high byte first.
  void head(uint8_t major, uint64_t value) {
    uint8_t type = static_cast<uint8_t>(major << 5);
    if (value < 24) {
      out_ += static_cast<char>(type | value);
      return;
    }
    int width = value <= 0xff ? 1 : value <= 0xffff ? 2 : value <= 0xffffffff ? 4 : 8;
    out_ += static_cast<char>(type | (width == 1 ? 24 : width == 2 ? 25 : width == 4 ? 26 : 27));
    for (int i = width - 1; i >= 0; --i) out_ += static_cast<char>((value >> (8 * i)) & 0xff);
  }
  std::string& out_;
};

}  // namespace

std::string versionSigningText(const std::string& version) { return "varbo state cache version\n" + version; }

std::string sealSigningText(std::string_view sealedBytes) {
  Sha256 sha;
  return "varbo state cache seal\n" + toHex(sha.digest(sealedBytes));
}

Result<std::string> encodeStateCache(const StateCache& cache) {
  // A seal in `cache` is not written: it signs the exact bytes it came with, not the ones produced
  // here.
  return encodeStateCache(cache.state, cache.versionSignature, cache.ledgerPrefix, nullptr);
}

Result<std::string> encodeStateCache(const State& state, const std::optional<Signature>& versionSignature,
                                     const std::optional<LedgerPrefix>& ledgerPrefix, const PrivateKey* sealKey) {
  // Written straight from the State: a tree of the whole catalogue first would cost as much
  // memory again as the State.
  std::string out;
  // An estimate to get by with one allocation: too low costs a reallocation, not correctness. A
  // user's 80 covers a key of 64 digits, its two-byte head and the flag, 67 bytes together.
  size_t size = 256;
  for (const auto& [id, book] : state.Books) {
    size += id.size() + 80;
    for (auto field : BOOK_FIELDS) size += (book.*field).size() + 2;
    size += book.Id.size();
  }
  size += state.Users.size() * 80;
  out.reserve(size);
  CborWriter cbor(out);
  // The head states the number of entries ahead of them, so each condition must match a block
  // below: 3 at least, 7 with everything. It counts the Seal too, and being in front it is among
  // the bytes the Seal signs.
  cbor.map(3 + (versionSignature ? 1 : 0) + (ledgerPrefix ? 2 : 0) + (sealKey ? 1 : 0));
  cbor.text("Version");
  cbor.text(state.Version);
  cbor.text("Books");
  cbor.map(state.Books.size());
  // The map's iteration order is unspecified, so equal States may encode to different bytes.
  for (const auto& [id, book] : state.Books) {
    cbor.text(id);
    // Id and the seven of CACHED_FIELDS; a field added there must raise this count.
    cbor.map(8);
    cbor.text("Id");
    cbor.text(book.Id);
    for (const auto& [name, field] : CACHED_FIELDS) {
      cbor.text(name);
      cbor.text(book.*field);
    }
  }
  cbor.text("Users");
  cbor.map(state.Users.size());
  for (const auto& [key, admin] : state.Users) {
    cbor.text(key);
    cbor.boolean(admin);
  }
  if (versionSignature) {
    cbor.text("VersionSignature");
    cbor.bytes(*versionSignature);
  }
  if (ledgerPrefix) {
    cbor.text("LedgerLength");
    cbor.number(ledgerPrefix->length);
    cbor.text("LedgerDigest");
    cbor.bytes(ledgerPrefix->digest);
  }
  if (sealKey) {
    // Last, so that what it signs is every byte before it.
    std::string text = sealSigningText(out);
    Signature seal;
    crypto_sign_detached(seal.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                         sealKey->data());
    cbor.text("Seal");
    cbor.bytes(seal);
  }
  return out;
}

Result<StateCache> decodeStateCache(std::string_view bytes) {
  StateCacheReader reader;
  bool ok = false;
  try {
    // The final true asks for the end of the input after the map, so trailing bytes fail.
    ok = Json::sax_parse(bytes.begin(), bytes.end(), &reader, nlohmann::json::input_format_t::cbor, true);
  } catch (const std::exception& e) {
    return fail(std::string("Invalid state cache: ") + e.what() + ".");
  }
  if (!ok || !reader.done()) {
    return fail("Invalid state cache: " + (reader.error.empty() ? std::string("incomplete") : reader.error) + ".");
  }
  if (reader.result.seal) {
    // The seal signs everything before it, so it must be the very last entry.
    std::string tail = "\x64Seal\x58\x40";
    // Rebuilds the entry's 71 bytes: 0x64 heads the four letters of the key, 0x58 0x40 a string of
    // 64 bytes, and the signature follows.
    tail.append(reinterpret_cast<const char*>(reader.result.seal->data()), reader.result.seal->size());
    if (!bytes.ends_with(tail)) return fail("Invalid state cache: the seal is not its last entry.");
    // For an input of 1000 bytes this gives 929, the length of the part whose sealSigningText the
    // caller has to verify the seal against.
    reader.result.sealedLength = bytes.size() - tail.size();
  }
  // `result` is a member of the reader, so without std::move the whole catalogue would be copied.
  return std::move(reader.result);
}

}  // namespace varbo
