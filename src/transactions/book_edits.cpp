/*
 * Compares two versions of a book, or takes a user's new rights, and has makeTransaction build a
 * transaction for each change. In diffBooks an absent side selects deleting or adding, and two
 * present sides are compared field by field. The first refusal ends the call and the transactions
 * gathered so far are dropped.
 */
#include "transactions/book_edits.h"

#include <sodium.h>

#include <array>
#include <utility>

#include "util/hex.h"

namespace varbo {
namespace {

struct FieldName {
  const char* name;
  std::string Book::*member;
};

// Title must stay first: a ledger replay ignores other fields of a book that does not exist yet,
// so they would be lost if they came before it.
constexpr std::array<FieldName, 7> FIELDS = {{{"title", &Book::Title},
                                              {"author", &Book::Author},
                                              {"publisher", &Book::Publisher},
                                              {"year", &Book::Year},
                                              {"isbn", &Book::Isbn},
                                              {"scannable", &Book::Scannable},
                                              {"location", &Book::Location}}};

std::string uuidV4() {
  initCrypto();
  std::array<uint8_t, 16> bytes;
  // randombytes reads the system's secure source and ends the process itself if it cannot.
  randombytes_buf(bytes.data(), bytes.size());
  // Sets the version digit to 4 and keeps the low half: 0xa7 becomes 0x47.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  // Sets the top two bits to the variant 10: 0xff becomes 0xbf.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  std::string hex = toHex(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace

// The id has 64 + 1 + 36 = 101 characters. Book history tells book changes from user changes by a
// subject longer than 65, so the id must not shrink to that.
std::string newBookId(const PublicKey& publicKey) { return toHex(publicKey) + "-" + uuidV4(); }

Result<std::vector<Transaction>> diffBooks(const Settings& settings, const std::optional<Book>& from,
                                           std::optional<Book>& to) {
  if (!from && !to) return fail("Nothing to diff.");
  std::vector<Transaction> out;
  auto add = [&](const std::string& id, const char* field, const std::string& value) -> Status {
    auto t = makeTransaction(settings, id, field, value);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
    return {};
  };
  if (!to) {
    // An empty title removes the book with all its fields, so no other field needs a transaction.
    if (auto status = add(from->Id, "title", ""); !status) return std::unexpected(status.error());
    return out;
  }
  // Sent as an edit, an empty title would delete the book.
  if (to->Title.empty()) return fail("Title cannot be empty.");
  if (!from) {
    auto publicKey = settings.publicKey();
    if (!publicKey) return fail("No key pair to sign with.");
    std::string id = newBookId(*publicKey);
    for (const FieldName& f : FIELDS) {
      const std::string& value = (*to).*f.member;
      // Fields of a new book start out empty, so empty ones need no transaction.
      if (f.member != &Book::Title && value.empty()) continue;
      if (auto status = add(id, f.name, value); !status) return std::unexpected(status.error());
    }
    // Set last, so that a refused field leaves the caller's book unchanged.
    to->Id = std::move(id);
    return out;
  }
  if (from->Id != to->Id) return fail("Not talking about the same book.");
  for (const FieldName& f : FIELDS) {
    const std::string& value = (*to).*f.member;
    // A cleared field differs and is sent with an empty value. Equal books give an empty list, not
    // an error.
    if ((*from).*f.member == value) continue;
    if (auto status = add(to->Id, f.name, value); !status) return std::unexpected(status.error());
  }
  return out;
}

Result<std::vector<Transaction>> makeUserChange(const Settings& settings, const std::string& subject, bool exists,
                                                bool admin) {
  // admin has no effect when exists is false.
  std::string value = exists ? (admin ? "au" : "u") : "";
  auto t = makeTransaction(settings, subject, "", std::move(value));
  if (!t) return std::unexpected(t.error());
  return std::vector<Transaction>{std::move(*t)};
}

}  // namespace varbo
