#pragma once
// What the window needs from the rest of the program, as plain values and callbacks. The program's
// spine binds each callback to its subsystem; tests bind small fakes. No Qt here.
//
// An empty callback means that subsystem is not part of this build: no search is asked for, the
// book list stays empty, no ledger is read, and founding or joining a collection, saving or deleting
// a book and Autofill report that the missing part is unavailable.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "isbn-lookup/isbn_lookup.h"
#include "networking/sync_status.h"
#include "search/search_index.h"
#include "settings/settings.h"
#include "transactions/book_history.h"
#include "transactions/state.h"
#include "transactions/transaction.h"
#include "util/result.h"

namespace varbo {

// One computer of the peer table as the information page shows it.
struct ComputerStatus {
  std::string peerId;
  // When its last exchange ended; nothing while none has.
  std::optional<std::chrono::system_clock::time_point> lastSync;
  // That exchange's error; empty when it succeeded.
  std::string lastError;
};

// One published search as the book list reads it: the hits, best first, and a catalogue state to
// find their books in. The state is the newest, which may lack a book deleted since the search ran.
struct PublishedSearch {
  // The ids view memory the pointer holds.
  std::shared_ptr<const std::vector<SearchResult>> results;
  StatePtr state;
};

struct GuiCore {
  // Stores the query and wakes the search worker. Called off the GUI thread (one hand-over at a
  // time, latest text last); may wait on the search's query lock.
  std::function<void(const std::string& query)> requestSearchQuery;
  // The length of the published result list. GUI thread; holds the results' lock for a moment only.
  std::function<int64_t()> lookupSearchCount;
  // The book id of result `id` (0 is the best) of the list published now, or nothing when the list
  // is shorter. GUI thread; same lock rule.
  std::function<std::optional<std::string>(int64_t id)> lookupSearchResult;
  // The published result list and the current state, each taken under its lock for a moment only.
  // Any thread; the book list calls it off the GUI thread.
  std::function<PublishedSearch()> publishedSearch;
  // The book of that id in the current catalogue state, or nothing. Any thread.
  std::function<std::optional<Book>(const std::string& bookId)> lookupBook;

  // Reads and evaluates the ledger file. Runs once at start on a thread of its own; an error ends
  // the program.
  std::function<Status()> readTransactions;
  // Makes the user change that gives `publicKeyHex` (lower-case hexadecimal) admin rights, signed
  // with the settings' current key pair, and merges it into the ledger. GUI thread.
  std::function<Status(const std::string& publicKeyHex)> makeAdminUser;

  // The bytes a key text stands for, in hexadecimal or words; lengthHint is the expected number of
  // bytes. Errors carry the sentence shown to the user. Any thread.
  std::function<Result<std::vector<uint8_t>>(const std::string& text, int lengthHint)> decodeEncodedBinary;

  // A new ed25519 key pair from the secure random source. Defaults to the settings' generator.
  std::function<Result<std::pair<PublicKey, PrivateKey>>()> generateKeyPair = varbo::generateKeyPair;
  // Ends the program with the error's text on standard error and status 2. Any thread. It may return
  // (the window's own binding closes the window and the error is reported once the program's threads
  // have ended; tests record it), and the window then stops the step.
  std::function<void(const Error&)> fatalStop;

  // The book pages.
  // The signed transactions that turn `from` (the stored book; none when adding) into `to` (none
  // when deleting); adding writes the new id into `to`. Errors carry the sentence shown to the user
  // ("Title cannot be empty."). Takes no ledger lock; any thread.
  std::function<Result<std::vector<Transaction>>(const std::optional<Book>& from, std::optional<Book>& to)> diffBooks;
  // Merges transactions into the ledger, which announces the change. Waits on the ledger lock, which
  // a large sync or the start-up read holds for seconds: never called on the GUI thread.
  std::function<void(std::vector<Transaction> transactions)> evaluateTransactions;
  // The online book database's title, author, publisher and year for an ISBN as typed, with `Isbn`
  // the typed text trimmed; or the failure, whose kind gives the sentence shown (the lookup logs its
  // technical text). A whole network exchange: never called on the GUI thread.
  std::function<std::expected<Book, LookupError>(const std::string& isbn)> lookupISBN;

  // The settings and information pages.
  // The current catalogue state. Any thread; holds the state lock for a moment only.
  std::function<StatePtr()> currentState;
  // Makes the user change for `publicKeyHex` (lower-case hexadecimal; exists false revokes), signed
  // with the settings' key pair, and merges it into the ledger. GUI thread.
  std::function<Status(const std::string& publicKeyHex, bool exists, bool admin)> changeUser;
  // The peer node's listening addresses in multiaddr text form, in its order. Any thread.
  std::function<std::vector<std::string>()> listenAddresses;
  // The peer table. May wait while a sync pass dials: never called on the GUI thread.
  std::function<std::vector<ComputerStatus>()> computerStatuses;
  // The peer table for the status line. Takes up to some tens of milliseconds: never called on the
  // GUI thread.
  std::function<SyncOverview()> syncOverview;
  // The log line `offset` slots after the oldest of the ring; "" for a slot never written.
  std::function<std::string(int offset)> logEntryAt;

  // History and restore. Each reads the ledger under its lock, which a large sync holds for seconds:
  // never called on the GUI thread.
  // Every change of the book, newest first.
  std::function<std::vector<BookChange>(const std::string& bookId)> bookHistory;
  // The books deleted and not back, the latest deletion first.
  std::function<std::vector<DeletedBook>()> deletedBooks;
  // The transactions, signed by this computer, that bring the deleted book back with its last
  // values; the ledger's own error when this computer may not change books.
  std::function<Result<std::vector<Transaction>>(const std::string& bookId)> restoreBook;
};

}  // namespace varbo
