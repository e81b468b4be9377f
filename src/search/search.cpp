#include "search/search.h"

#include "search/search_text.h"
#include "util/duration.h"
#include "util/thread_start.h"

namespace varbo {

Search::Search(StateSource currentState, Logger& searchLogger, const UpdateFn& update)
    : currentState_(std::move(currentState)),
      log_(searchLogger),
      update_(update),
      searchResults(std::make_shared<const SearchResults>()) {}

Search::~Search() { stopSearch(); }

void Search::initSearch() {
  std::optional<Error> refused;
  {
    std::lock_guard lock(searchQueryExistsMutex_);
    if (worker_.joinable() || stopping_) return;
    workerWanted_ = true;
    refused = startWorkerLocked();
  }
  if (refused) log_.log("Failed to start the search worker:", *refused);
  log_.log("Initialized");
}

std::optional<Error> Search::startWorkerLocked() {
  if (!workerWanted_ || worker_.joinable() || stopping_) return std::nullopt;
  auto thread = startThread([this] { work(); }, ThreadUse::Interactive);
  if (thread) {
    worker_ = std::move(*thread);
    startRefused_ = false;
    return std::nullopt;
  }
  if (startRefused_) return std::nullopt;
  startRefused_ = true;
  return thread.error();
}

void Search::stopSearch() {
  {
    std::lock_guard lock(searchQueryExistsMutex_);
    stopping_ = true;
  }
  searchQueryExists_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void Search::work() {
  for (;;) {
    {
      std::unique_lock lock(searchQueryExistsMutex_);
      searchQueryExists_.wait(lock, [this] { return searchRequested_ || stopping_; });
      if (stopping_) return;
      // Cleared before the run, so a request made during it is one more run, not a lost one.
      searchRequested_ = false;
    }
    redoSearch();
    if (update_) update_(SCSearch);
  }
}

void Search::requestSearchLocked() {
  std::optional<Error> refused;
  {
    std::lock_guard lock(searchQueryExistsMutex_);
    searchRequested_ = true;
    refused = startWorkerLocked();
  }
  searchQueryExists_.notify_one();
  if (refused) log_.log("Failed to start the search worker:", *refused);
  log_.log("Requested query:", searchQuery);
}

void Search::requestSearch() {
  LockGuard lock(searchQueryLock);
  requestSearchLocked();
}

void Search::requestSearchQuery(std::string query, uint64_t sequence) {
  LockGuard lock(searchQueryLock);
  if (sequence < searchQuerySequence) return;
  searchQuerySequence = sequence;
  searchQuery = std::move(query);
  log_.log("Setting query to:", searchQuery);
  requestSearchLocked();
}

void Search::updateSearch(SubsystemChange change) {
  if (change.Is(SCState)) requestSearch();
}

size_t Search::lookupSearchCount() const {
  SharedLockGuard lock(searchResultsLock);
  return searchResults->size();
}

std::pair<std::string, bool> Search::lookupSearchResult(int64_t id) const {
  SearchResultsPtr results = searchResultList();
  if (id >= 0 && static_cast<uint64_t>(id) < results->size()) return {std::string((*results)[static_cast<size_t>(id)].bookId), true};
  log_.log("attempted to look for search result", id, "when only", results->size(), "results exist");
  return {"", false};
}

SearchResultsPtr Search::searchResultList() const {
  SharedLockGuard lock(searchResultsLock);
  return searchResults;
}

std::string Search::query() const {
  LockGuard lock(searchQueryLock);
  return searchQuery;
}

bool Search::searchPending() const {
  std::lock_guard lock(searchQueryExistsMutex_);
  return searchRequested_;
}

void Search::redoSearch() {
  Stopwatch watch;
  std::string query;
  {
    LockGuard lock(searchQueryLock);
    query = searchQuery;
  }
  const std::vector<SearchQueryPart> parts = parseSearchQuery(query);
  StatePtr state = currentState_ ? currentState_() : nullptr;
  if (!state) {
    static const StatePtr EMPTY_STATE = std::make_shared<const State>();
    state = EMPTY_STATE;
  }
  // Holding the state in the index keeps its address from being reused by a later state, so an
  // equal pointer always means the same state.
  if (!index_ || index_->state() != state) {
    // The old index goes before the new one is built: both at once would add a whole index to the
    // peak memory of every change of a large catalogue.
    index_.reset();
    index_ = std::make_unique<SearchIndex>(std::move(state));
  }
  // The ids are views into the state rather than copies: copying tens of thousands of ids into
  // fresh memory cost more than the scoring. The list owns a reference to the state instead.
  struct ListWithState {
    StatePtr state;
    SearchResults results;
  };
  auto owner = std::make_shared<ListWithState>(ListWithState{index_->state(), index_->search(parts)});
  SearchResultsPtr results(owner, &owner->results);
  {
    LockGuard lock(searchResultsLock);
    std::swap(searchResults, results);
  }
  // The old list, if no reader holds it any more, is freed here, outside the lock.
  results.reset();
  log_.log("In", watch.elapsed(), "processed query:", lowerCase(query));
}

}  // namespace varbo
