/*
 * Connects the window to the program by filling a GuiCore with callbacks that forward to the
 * search, ledger, node, settings and logging. Nearly all of them hold the Program by reference, so
 * it must outlive the returned GuiCore and its copies. Reads return what the part concerned
 * reports at the time of the call. User edits are first built as transactions from the settings
 * and then evaluated by the ledger, so a failure to build one leaves the ledger untouched.
 */
#include "main/gui_core_binding.h"

#include "isbn-lookup/isbn_lookup.h"
#include "settings/key_text.h"
#include "transactions/book_edits.h"

namespace varbo {

GuiCore bindGuiCore(Program& program) {
  GuiCore core;
  // The window hands texts over one at a time, the latest last.
  core.requestSearchQuery = [&program](const std::string& query) { program.search.requestSearchQuery(query); };
  core.lookupSearchCount = [&program] { return static_cast<int64_t>(program.search.lookupSearchCount()); };
  core.lookupSearchResult = [&program](int64_t id) -> std::optional<std::string> {
    auto [bookId, found] = program.search.lookupSearchResult(id);
    // An id without a result becomes nullopt, so the window never takes the accompanying text for
    // a book id.
    if (!found) return std::nullopt;
    return bookId;
  };
  core.publishedSearch = [&program] {
    // The results first: a state taken after them is at least as new as the one they were found in.
    auto results = program.search.searchResultList();
    return PublishedSearch{std::move(results), program.ledger.state()};
  };
  core.lookupBook = [&program](const std::string& id) { return program.ledger.lookupBook(id); };
  core.readTransactions = [&program] { return program.readLedgerAtStart(); };
  core.makeAdminUser = [&program](const std::string& publicKeyHex) -> Status {
    // Same road as changeUser, with exists and admin both fixed to true.
    auto change = makeUserChange(program.settings, publicKeyHex, true, true);
    if (!change) return std::unexpected(change.error());
    program.ledger.evaluateTransactions(std::move(*change));
    return {};
  };
  core.decodeEncodedBinary = [](const std::string& text, int lengthHint) {
    return decodeEncodedBinary(text, lengthHint);
  };
  core.fatalStop = [](const Error& error) { fatalStop(error); };
  core.diffBooks = [&program](const std::optional<Book>& from, std::optional<Book>& to) {
    return diffBooks(program.settings, from, to);
  };
  // Gives back no status, unlike the evaluateAndWrite that commands go through, which reports a
  // failed write of the ledger file.
  core.evaluateTransactions = [&program](std::vector<Transaction> transactions) {
    program.ledger.evaluateTransactions(std::move(transactions));
  };
  core.lookupISBN = [&program](const std::string& isbn) -> std::expected<Book, LookupError> {
    // The options are read from the environment on each lookup. Only the book is passed on from a
    // successful answer; an error goes back unchanged.
    auto answer = lookupISBNWithSource(isbn, program.logging.isbnLookupLogger, IsbnLookupOptions::fromEnvironment());
    if (!answer) return std::unexpected(answer.error());
    return std::move(answer->book);
  };

  core.currentState = [&program] { return program.ledger.state(); };
  core.changeUser = [&program](const std::string& publicKeyHex, bool exists, bool admin) -> Status {
    auto change = makeUserChange(program.settings, publicKeyHex, exists, admin);
    if (!change) return std::unexpected(change.error());
    program.ledger.evaluateTransactions(std::move(*change));
    return {};
  };
  core.listenAddresses = [&program] { return program.peerNode.listenAddresses(); };
  core.computerStatuses = [&program] {
    std::vector<ComputerStatus> out;
    for (auto& peer : program.peerNode.peerSyncStatuses()) {
      // The syncing flag is not carried over, so a computer in the middle of an exchange appears
      // with its last time and error; syncOverview has the flag.
      out.push_back({std::move(peer.peerId), peer.lastSync, std::move(peer.lastError)});
    }
    return out;
  };
  core.syncOverview = [&program] { return program.peerNode.syncOverview(); };
  core.logEntryAt = [&program](int offset) { return program.logging.logEntryAt(offset); };
  core.bookHistory = [&program](const std::string& bookId) { return program.ledger.bookHistory(bookId); };
  core.deletedBooks = [&program] { return program.ledger.deletedBooks(); };
  core.restoreBook = [&program](const std::string& bookId) { return program.ledger.restoreBook(bookId); };
  return core;
}

}  // namespace varbo
