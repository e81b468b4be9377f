#include "transactions/book_history.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "transactions/permissions.h"

namespace varbo {
namespace {

constexpr const char* FIELD_NAMES[] = {"title", "author", "publisher", "year", "isbn", "scannable", "location"};
static_assert(std::size(FIELD_NAMES) == std::size(BOOK_FIELDS));

// The member a field name sets, or null for a name that is not one of the seven.
std::string Book::*memberOf(const std::string& field) {
  for (size_t i = 0; i < std::size(FIELD_NAMES); ++i) {
    if (field == FIELD_NAMES[i]) return BOOK_FIELDS[i];
  }
  return nullptr;
}

// Replays the book changes of the ledger the way the catalogue applies them (an empty title
// removes the book with all its fields; a title for a missing book adds it with only its title; any
// other field of a missing book does nothing) and reports each entry that changed something.
class BookReplay {
 public:
  template <class OnChange>
  void apply(const Transaction& t, OnChange&& onChange) {
    // User changes have a 64-byte subject; only book changes are longer than 65.
    if (t.subject.size() <= 65) return;
    std::string Book::*member = memberOf(t.field);
    if (member == nullptr) return;
    auto it = books_.find(t.subject);
    BookChange change{t.time, t.subject, t.field, "", t.value, t.actor, false, false};
    if (member == &Book::Title && t.value.empty()) {
      if (it == books_.end()) return;
      change.oldValue = it->second.Title;
      change.deletion = true;
      deleted_[t.subject] = DeletedBook{std::move(it->second), t.time, t.actor};
      books_.erase(it);
      onChange(std::move(change));
      return;
    }
    if (it == books_.end()) {
      if (member != &Book::Title) return;
      Book book;
      book.Id = t.subject;
      book.Title = t.value;
      books_.emplace(t.subject, std::move(book));
      deleted_.erase(t.subject);
      change.creation = true;
      onChange(std::move(change));
      return;
    }
    std::string& value = it->second.*member;
    if (value == t.value) return;
    change.oldValue = std::exchange(value, t.value);
    onChange(std::move(change));
  }

  std::unordered_map<std::string, DeletedBook>& deleted() { return deleted_; }

 private:
  std::unordered_map<std::string, Book> books_;
  std::unordered_map<std::string, DeletedBook> deleted_;
};

}  // namespace

std::vector<BookChange> bookHistory(std::span<const Transaction> ledger, const std::optional<std::string>& bookId,
                                    size_t limit) {
  BookReplay replay;
  std::vector<BookChange> changes;
  auto keep = [&changes](BookChange change) { changes.push_back(std::move(change)); };
  for (const Transaction& t : ledger) {
    if (bookId && t.subject != *bookId) continue;
    replay.apply(t, keep);
  }
  std::reverse(changes.begin(), changes.end());
  if (limit != 0 && changes.size() > limit) changes.resize(limit);
  return changes;
}

std::vector<DeletedBook> deletedBooks(std::span<const Transaction> ledger) {
  BookReplay replay;
  for (const Transaction& t : ledger) replay.apply(t, [](BookChange) {});
  std::vector<DeletedBook> out;
  out.reserve(replay.deleted().size());
  for (auto& [id, book] : replay.deleted()) out.push_back(std::move(book));
  std::sort(out.begin(), out.end(), [](const DeletedBook& a, const DeletedBook& b) {
    return a.deletedAt != b.deletedAt ? a.deletedAt > b.deletedAt : a.last.Id < b.last.Id;
  });
  return out;
}

Result<std::vector<Transaction>> restoreBook(const Settings& settings, std::span<const Transaction> ledger,
                                             const State& current, const std::string& bookId) {
  if (current.Books.contains(bookId)) return fail("The book " + bookId + " is not deleted.");
  BookReplay replay;
  for (const Transaction& t : ledger) {
    if (t.subject == bookId) replay.apply(t, [](BookChange) {});
  }
  auto found = replay.deleted().find(bookId);
  if (found == replay.deleted().end()) return fail("No deleted book with the id " + bookId + ".");
  const Book& last = found->second.last;

  std::vector<Transaction> batch;
  for (size_t i = 0; i < std::size(FIELD_NAMES); ++i) {
    const std::string& value = last.*BOOK_FIELDS[i];
    if (i != 0 && value.empty()) continue;
    auto t = makeTransaction(settings, bookId, FIELD_NAMES[i], value);
    if (!t) return std::unexpected(t.error());
    batch.push_back(std::move(*t));
  }
  // The ledger's own verdict, on a state holding only the users: book changes depend on nothing else.
  State probe;
  probe.Users = current.Users;
  auto rootKey = settings.rootKey();
  for (const Transaction& t : batch) {
    if (auto status = maybeApplyTransaction(probe, t, false, rootKey); !status) return std::unexpected(status.error());
  }
  return batch;
}

}  // namespace varbo
