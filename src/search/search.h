#pragma once
// The search subsystem: the current query, the published result list and the one worker thread
// that recomputes the list whenever the query or the catalogue state changes.
//
// Threads. requestSearchQuery runs on the search field's hand-over threads, updateSearch on the
// change-handler threads, the lookups on the GUI thread and page-hook threads; all of them return
// without waiting for a search. redoSearch runs on the worker only. Lock order: searchQueryLock,
// then the worker's wake-up mutex, then the loggers' locks. searchResultsLock is held only to copy
// or swap the reference to the published list, which is never changed once published.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "search/search_index.h"
#include "search/search_query.h"
#include "transactions/state.h"
#include "util/mutex.h"
#include "util/subsystem_change.h"

namespace varbo {

// A published result list, best first. Holding the pointer also holds the catalogue state that the
// results' book ids point into, so a reader may keep using both after the list was replaced.
using SearchResults = std::vector<SearchResult>;
using SearchResultsPtr = std::shared_ptr<const SearchResults>;

class Search {
 public:
  // Answers the current published catalogue state (a copy of the reference, taken under the state's
  // own lock); called on the worker once per run. Null is taken as the empty catalogue.
  using StateSource = std::function<StatePtr()>;

  // `currentState`, `searchLogger` and `update` must outlive this object, and `update` must never
  // block (the worker calls it after every run).
  Search(StateSource currentState, Logger& searchLogger, const UpdateFn& update);
  // Stops the worker (stopSearch).
  ~Search();
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

  // Starts the worker thread and logs "Initialized". Call once. Requests made before it are kept
  // and served by the worker's first run; the worker never searches without a request.
  void initSearch();
  // Ends the worker: a run in progress finishes (and announces SCSearch), pending requests are
  // dropped, the thread is joined. Afterwards requests are still recorded but nothing runs. For
  // shutdown and tests; idempotent; not from the worker itself (that is, not from `update`
  // synchronously). Must run before the objects the worker touches (`update`, the logger, the state
  // source) go away.
  void stopSearch();

  // Asks for a run with the current query and logs "Requested query: <query>". Any number of
  // requests made during one run lead to exactly one more run; each run announces SCSearch once.
  void requestSearch() EXCLUDES(searchQueryLock);

  // The search field's hand-over. Each text is handed over on a thread of its own, so the hand-overs
  // may arrive out of order: the field takes a sequence number on its own thread, in the order of
  // its texts, and passes it along. A text whose number is below that of the stored query is
  // dropped unlogged (a newer text has already been stored and searched for). Otherwise the text is
  // stored, "Setting query to: <query>" is logged and a run requested, all under searchQueryLock.
  uint64_t takeQuerySequence() { return nextQuerySequence_.fetch_add(1, std::memory_order_relaxed) + 1; }
  void requestSearchQuery(std::string query, uint64_t sequence) EXCLUDES(searchQueryLock);
  // For callers that hand over in order on one thread: takes the sequence number itself.
  void requestSearchQuery(std::string query) EXCLUDES(searchQueryLock) {
    requestSearchQuery(std::move(query), takeQuerySequence());
  }

  // The change handler: SCState requests a run; other bits are ignored.
  void updateSearch(SubsystemChange change);

  // The published list's length. Never waits for a run.
  size_t lookupSearchCount() const EXCLUDES(searchResultsLock);
  // The book id of result `id` (0 is the best) and true; beyond the list (or below 0), logs
  // "attempted to look for search result <id> when only <length> results exist" and answers
  // ("", false). A count and a following row may come from two different lists.
  std::pair<std::string, bool> lookupSearchResult(int64_t id) const EXCLUDES(searchResultsLock);
  // The published list itself; it never changes. For the book list and tests.
  SearchResultsPtr searchResultList() const EXCLUDES(searchResultsLock);

  // One run: copies the query and the state, scores every book, publishes the list, logs
  // "In <duration> processed query: <lower-cased query>". The lower-cased and folded fields are
  // rebuilt only when the state reference differs from the previous run's. Worker thread only (or,
  // in tests, one thread while no worker runs).
  void redoSearch() EXCLUDES(searchQueryLock, searchResultsLock);

  // The stored query text.
  std::string query() const EXCLUDES(searchQueryLock);
  // Whether a run has been requested and not yet begun. For tests.
  bool searchPending() const;

 private:
  void requestSearchLocked() REQUIRES(searchQueryLock);
  void work();
  // Starts the worker unless it runs or the search stops. Called with searchQueryExistsMutex_
  // held; returns the error of a refused start that is to be logged (the first of a streak).
  std::optional<Error> startWorkerLocked();

  const StateSource currentState_;
  Logger& log_;
  const UpdateFn& update_;

  mutable Mutex searchQueryLock;
  std::string searchQuery GUARDED_BY(searchQueryLock);
  uint64_t searchQuerySequence GUARDED_BY(searchQueryLock) = 0;
  std::atomic<uint64_t> nextQuerySequence_{0};

  // Wakes the worker. searchRequested_ is the one pending run that any number of requests share.
  mutable std::mutex searchQueryExistsMutex_;
  std::condition_variable searchQueryExists_;
  bool searchRequested_ = false;  // guarded by searchQueryExistsMutex_
  bool stopping_ = false;         // guarded by searchQueryExistsMutex_
  // initSearch was called: a worker should run. When the system refused its thread, every request
  // tries again, and the pending run waits for it.
  bool workerWanted_ = false;     // guarded by searchQueryExistsMutex_
  bool startRefused_ = false;     // guarded by searchQueryExistsMutex_
  std::thread worker_;

  mutable SharedMutex searchResultsLock;
  SearchResultsPtr searchResults GUARDED_BY(searchResultsLock);

  // The previous run's index, reused while the state reference stays the same. Worker only.
  std::unique_ptr<SearchIndex> index_;
};

}  // namespace varbo
