#include "transactions/state_cache.h"

#include <nlohmann/json.hpp>

#include <cstring>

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
  bool binary(binary_t& value) override {
    if (where_ == Where::DigestValue && value.size() == sizeof(Hash)) {
      Hash digest;
      std::memcpy(digest.data(), value.data(), digest.size());
      prefixDigest_ = digest;
      where_ = Where::Top;
      return true;
    }
    if (where_ != Where::SignatureValue || value.size() != sizeof(Signature)) return refuse();
    Signature signature;
    std::memcpy(signature.data(), value.data(), signature.size());
    result.versionSignature = signature;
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
        } else {
          return refuse();
        }
        return true;
      case Where::Books:
        key_ = std::move(key);
        where_ = Where::BookValue;
        return true;
      case Where::Book:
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
  enum class Where {
    Start, Top, VersionValue, BooksValue, UsersValue, SignatureValue, LengthValue, DigestValue, Books, BookValue, Book, BookFieldValue,
    Users, UserValue, Done
  };

  bool refuse() {
    if (error.empty()) error = "unexpected content";
    return false;
  }

  Where where_ = Where::Start;
  std::string key_;
  Book book_;
  std::string* field_ = nullptr;
  std::optional<uint64_t> prefixLength_;
  std::optional<Hash> prefixDigest_;
};

}  // namespace

std::string versionSigningText(const std::string& version) { return "varbo state cache version\n" + version; }

Result<std::string> encodeStateCache(const StateCache& cache) {
  return encodeStateCache(cache.state, cache.versionSignature, cache.ledgerPrefix);
}

Result<std::string> encodeStateCache(const State& state, const std::optional<Signature>& versionSignature,
                                     const std::optional<LedgerPrefix>& ledgerPrefix) {
  try {
    Json books = Json::object();
    for (const auto& [id, book] : state.Books) {
      books[id] = Json{{"Id", book.Id},       {"Title", book.Title}, {"Author", book.Author},
                       {"Publisher", book.Publisher}, {"Year", book.Year},   {"Isbn", book.Isbn},
                       {"Scannable", book.Scannable}, {"Location", book.Location}};
    }
    Json users = Json::object();
    for (const auto& [key, admin] : state.Users) users[key] = admin;
    Json top = {{"Version", state.Version}, {"Books", std::move(books)}, {"Users", std::move(users)}};
    if (versionSignature) {
      top["VersionSignature"] =
          Json::binary(std::vector<uint8_t>(versionSignature->begin(), versionSignature->end()));
    }
    if (ledgerPrefix) {
      top["LedgerLength"] = ledgerPrefix->length;
      top["LedgerDigest"] = Json::binary(std::vector<uint8_t>(ledgerPrefix->digest.begin(), ledgerPrefix->digest.end()));
    }
    std::vector<uint8_t> bytes = Json::to_cbor(top);
    return std::string(bytes.begin(), bytes.end());
  } catch (const std::exception& e) {
    return fail(std::string("Cannot encode the state: ") + e.what() + ".");
  }
}

Result<StateCache> decodeStateCache(std::string_view bytes) {
  StateCacheReader reader;
  bool ok = false;
  try {
    ok = Json::sax_parse(bytes.begin(), bytes.end(), &reader, nlohmann::json::input_format_t::cbor, true);
  } catch (const std::exception& e) {
    return fail(std::string("Invalid state cache: ") + e.what() + ".");
  }
  if (!ok || !reader.done()) {
    return fail("Invalid state cache: " + (reader.error.empty() ? std::string("incomplete") : reader.error) + ".");
  }
  return std::move(reader.result);
}

}  // namespace varbo
