#pragma once
// An in-memory stand-in for the search results, the catalogue and the ledger, bound to GuiCore the
// way the program binds the real subsystems. It records what the window asked of it.

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gui/gui_core.h"
#include "settings/settings.h"
#include "transactions/book_edits.h"
#include "util/hex.h"

namespace varbo::test {

struct AdminChange {
  std::string subject;  // the key made admin
  std::string actor;    // the settings' public key when the change was made
};

// A failed lookup as the lookup returns it: its technical text and its kind.
inline std::unexpected<LookupError> lookupFailure(LookupFailure kind, std::string text) {
  return std::unexpected(LookupError{Error(std::move(text)), kind});
}

class FakeCore {
 public:
  explicit FakeCore(Settings& settings) : settings_(settings) {}

  GuiCore bind() {
    GuiCore core;
    core.requestSearchQuery = [this](const std::string& query) {
      std::lock_guard lock(m_);
      queries.push_back(query);
    };
    core.lookupSearchCount = [this] {
      std::lock_guard lock(m_);
      return static_cast<int64_t>(results.size());
    };
    core.lookupSearchResult = [this](int64_t id) -> std::optional<std::string> {
      std::lock_guard lock(m_);
      if (id < 0 || id >= static_cast<int64_t>(results.size())) return std::nullopt;
      return results[id];
    };
    // The results as the search publishes them, and the books as a state: both copies of this moment.
    core.publishedSearch = [this] {
      std::lock_guard lock(m_);
      struct Owner {
        std::vector<std::string> ids;
        std::vector<SearchResult> results;
      };
      auto owner = std::make_shared<Owner>();
      owner->ids = results;
      float score = static_cast<float>(results.size());
      for (const std::string& id : owner->ids) owner->results.push_back({id, score--});
      auto state = std::make_shared<State>();
      for (const auto& [id, book] : books) state->Books.emplace(id, book);
      return PublishedSearch{std::shared_ptr<const std::vector<SearchResult>>(owner, &owner->results), state};
    };
    core.lookupBook = [this](const std::string& id) -> std::optional<Book> {
      std::lock_guard lock(m_);
      auto it = books.find(id);
      if (it == books.end()) return std::nullopt;
      return it->second;
    };
    core.readTransactions = [this]() -> Status {
      std::lock_guard lock(m_);
      ++ledgerReads;
      if (!ledgerReadError.empty()) return fail(ledgerReadError);
      return {};
    };
    core.makeAdminUser = [this](const std::string& keyHex) -> Status {
      std::lock_guard lock(m_);
      auto actor = settings_.publicKey();
      ledger.push_back({keyHex, actor ? toHex(*actor) : ""});
      return {};
    };
    // The hexadecimal reading with the error texts of the real decoder; the word form is the key
    // text unit's own business and not imitated here.
    core.decodeEncodedBinary = [this](const std::string& text, int lengthHint) -> Result<std::vector<uint8_t>> {
      {
        std::lock_guard lock(m_);
        decoded.emplace_back(text, lengthHint);
      }
      auto bytes = fromHex(text);
      if (!bytes) return fail("Decode failed.");
      if (lengthHint >= 0 && static_cast<int>(bytes->size()) != lengthHint) {
        return fail("Decode (from hex) produces the wrong length.");
      }
      return *bytes;
    };
    core.fatalStop = [this](const Error& error) {
      std::lock_guard lock(m_);
      fatalErrors.push_back(error.text());
    };
    // The real diff, signed with the settings' keys.
    core.diffBooks = [this](const std::optional<Book>& from, std::optional<Book>& to) {
      return varbo::diffBooks(settings_, from, to);
    };
    // Applies book transactions to `books` the way the catalogue does: an empty title removes the
    // book. Waits while evaluations are held (the ledger lock held by a long sync).
    core.evaluateTransactions = [this](std::vector<Transaction> transactions) {
      std::unique_lock lock(m_);
      ++evaluationsStarted;
      released_.wait(lock, [&] { return !holdEvaluations; });
      for (const Transaction& t : transactions) {
        evaluated.push_back(t);
        Book& book = books[t.subject];
        book.Id = t.subject;
        if (t.field == "title") book.Title = t.value;
        if (t.field == "author") book.Author = t.value;
        if (t.field == "publisher") book.Publisher = t.value;
        if (t.field == "year") book.Year = t.value;
        if (t.field == "isbn") book.Isbn = t.value;
        if (t.field == "scannable") book.Scannable = t.value;
        if (t.field == "location") book.Location = t.value;
        if (book.Title.empty()) books.erase(t.subject);
      }
      ++evaluations;
      // The ledger announces its change before the caller gets control back.
      std::function<void()> announce = afterEvaluation;
      lock.unlock();
      if (announce) announce();
    };
    // Answers every ISBN with `lookupAnswer`; waits while lookups are held (a slow network).
    core.lookupISBN = [this](const std::string& isbn) -> std::expected<Book, LookupError> {
      std::unique_lock lock(m_);
      lookups.push_back(isbn);
      released_.wait(lock, [&] { return !holdLookups; });
      ++lookupsAnswered;
      return lookupAnswer;
    };
    core.syncOverview = [this] {
      std::lock_guard lock(m_);
      return overview;
    };
    return core;
  }

  // Lets held evaluations and lookups go on.
  void release() {
    {
      std::lock_guard lock(m_);
      holdEvaluations = false;
      holdLookups = false;
    }
    released_.notify_all();
  }

  template <class F>
  auto locked(F f) {
    std::lock_guard lock(m_);
    return f();
  }

  std::vector<std::string> results;
  // What the status line reads of the peer node.
  SyncOverview overview;
  std::map<std::string, Book> books;
  std::vector<std::string> queries;
  int ledgerReads = 0;
  std::string ledgerReadError;
  std::vector<AdminChange> ledger;
  std::vector<std::string> fatalErrors;
  std::vector<std::pair<std::string, int>> decoded;  // (text, lengthHint) as the window asked
  bool holdEvaluations = false;
  int evaluationsStarted = 0;
  int evaluations = 0;
  std::vector<Transaction> evaluated;
  std::function<void()> afterEvaluation;
  bool holdLookups = false;
  std::vector<std::string> lookups;  // the ISBN texts asked for
  int lookupsAnswered = 0;
  std::expected<Book, LookupError> lookupAnswer = lookupFailure(LookupFailure::NotFound, "ISBN not found in database.");

 private:
  Settings& settings_;
  std::mutex m_;
  std::condition_variable released_;
};

}  // namespace varbo::test
