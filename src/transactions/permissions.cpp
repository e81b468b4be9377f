/*
 * Decides whether a ledger entry may change a State and carries the change out. An entry passes
 * the structural rules and the signature outcome first, then the actor's rights are looked up in
 * the State as earlier entries left it, so replay order matters. Only then does
 * interpretTransaction edit the users or books, telling them apart by subject length.
 */
#include "transactions/permissions.h"

#include <string_view>

#include "util/hex.h"

namespace varbo {
namespace {

constexpr size_t USER_SUBJECT_LENGTH = 64;

bool isHex(std::string_view text) {
  if (text.size() % 2 != 0) return false;
  for (char c : text) {
    bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

// Must accept the same names as isBookField; a name known only there would be permitted but change
// nothing.
std::string* bookField(Book& book, std::string_view field) {
  if (field == "title") return &book.Title;
  if (field == "author") return &book.Author;
  if (field == "publisher") return &book.Publisher;
  if (field == "year") return &book.Year;
  if (field == "isbn") return &book.Isbn;
  if (field == "scannable") return &book.Scannable;
  if (field == "location") return &book.Location;
  return nullptr;
}

bool isBookField(std::string_view field) {
  return field == "title" || field == "author" || field == "publisher" || field == "year" || field == "isbn" ||
         field == "scannable" || field == "location";
}

}  // namespace

bool isWellFormed(const Transaction& t) {
  if (t.subject.size() == USER_SUBJECT_LENGTH) {
    return isHex(t.subject.str()) && t.field.empty() && (t.value.empty() || t.value == "u" || t.value == "au");
  }
  // A book subject is 64 hex digits, a dash and at least one more character.
  if (t.subject.size() > USER_SUBJECT_LENGTH + 1) {
    return isHex(std::string_view(t.subject.str()).substr(0, USER_SUBJECT_LENGTH)) && t.subject[USER_SUBJECT_LENGTH] == '-' &&
           isBookField(t.field);
  }
  // Subjects of any other length pass here, but interpretTransaction ignores them.
  return true;
}

bool isValid(const Transaction& t) { return isWellFormed(t) && verifySignature(t); }

Status maybeApplyChecked(State& state, const Transaction& t, bool first, const std::optional<PublicKey>& rootKey,
                         bool signatureVerifies) {
  // The form is tested again because signatureVerifies speaks only for the signature.
  if (!signatureVerifies || !isWellFormed(t)) return fail("Transaction is invalid.");
  // Reused so that the lookup of every replayed entry does not allocate.
  thread_local std::string actorHex;
  actorHex.resize(64);
  static constexpr char DIGITS[] = "0123456789abcdef";
  for (size_t i = 0; i < t.actor.size(); ++i) {
    actorHex[2 * i] = DIGITS[t.actor[i] >> 4];
    actorHex[2 * i + 1] = DIGITS[t.actor[i] & 0x0f];
  }
  // Any listed user may change books, but changing users needs a true entry. An unlisted actor
  // passes only as the root key on the first entry.
  auto entry = state.Users.find(actorHex);
  if (entry == state.Users.end()) {
    if (!(first && rootKey && t.actor == *rootKey)) return fail("Transaction is invalid, in context.");
  } else if (t.subject.size() == USER_SUBJECT_LENGTH && !entry->second) {
    return fail("Transaction is invalid, in context.");
  }
  interpretTransaction(state, t);
  return {};
}

Status maybeApplyTransaction(State& state, const Transaction& t, bool first, const std::optional<PublicKey>& rootKey) {
  bool verifies = isWellFormed(t) && verifySignature(t);
  return maybeApplyChecked(state, t, first, rootKey, verifies);
}

void interpretTransaction(State& state, const Transaction& t) {
  if (t.subject.size() == USER_SUBJECT_LENGTH) {
    if (t.value.empty()) {
      state.Users.erase(t.subject);
    } else {
      // "au" stores true and "u" stores false.
      state.Users[t.subject] = t.value.find('a') != std::string::npos;
    }
    return;
  }
  if (t.subject.size() <= USER_SUBJECT_LENGTH + 1) return;
  if (t.field == "title" && t.value.empty()) {
    state.Books.erase(t.subject);
    return;
  }
  auto found = state.Books.find(t.subject);
  if (found == state.Books.end()) {
    if (t.field == "title") {
      Book book;
      book.Id = t.subject;
      book.Title = t.value;
      state.Books.emplace(t.subject, std::move(book));
    }
    // Other fields of an absent book are dropped, though maybeApplyChecked still reports success.
    return;
  }
  if (std::string* field = bookField(found->second, t.field)) *field = t.value;
}

}  // namespace varbo
