/*
 * Tests the background worker of Search from request to published result. A request stores the
 * query and marks a search as pending; the worker takes it, asks the state source for the books,
 * publishes a new result list and then announces SCSearch. The fixture stands on both ends of that
 * path: it supplies the state, and can hold the worker there, and it counts the announcements.
 * Tests therefore wait for a counter to reach a value before they read results, instead of
 * sleeping.
 */
#include "search/search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

namespace varbo {
namespace {

using namespace std::chrono_literals;

// Limits a wait that would otherwise never end. Waits return as soon as their condition holds, so
// only a failing test takes this long.
constexpr auto DEADLINE = 20s;

Book titled(std::string id, std::string title) {
  Book book;
  book.Id = std::move(id);
  book.Title = std::move(title);
  return book;
}

// Books are keyed by Id, so of two books with the same id only the later one remains.
StatePtr stateOf(const std::vector<Book>& books) {
  auto state = std::make_shared<State>();
  for (const Book& book : books) state->Books[book.Id] = book;
  return state;
}

// A search with a real logger and ring, a counted SCSearch, and a state source that a test can
// swap and hold: while `hold` is set, each call waits until the test releases it, so a test can
// keep a run in progress for as long as it needs.
class SearchWorkerTest : public testing::Test {
 protected:
  // This runs after the logger member was built from the same switch, so the tests that read
  // messages rely on the logger seeing the later change.
  SearchWorkerTest() { switches.logSearch = true; }
  // Stops the worker while the mutex, the state and the counters it uses through the callbacks
  // still exist.
  ~SearchWorkerTest() override { search.stopSearch(); }

  // Calls are numbered from 1, and call n passes once released is at least n. The counter is
  // raised and announced before the wait, which lets a test see that a run has reached this point
  // while it is still held. The state is read after the wait, so a state set in the meantime is
  // the one returned.
  StatePtr currentState() {
    std::unique_lock lock(mutex);
    const int call = ++stateCalls;
    changed.notify_all();
    changed.wait(lock, [&] { return !hold || released >= call; });
    return state;
  }

  // The logger shares this callback, so changes without the SCSearch bit are dropped before they
  // can disturb the count.
  void recordUpdate(SubsystemChange change) {
    if (!change.Is(SCSearch)) return;
    std::lock_guard lock(mutex);
    ++searchAnnouncements;
    changed.notify_all();
  }

  // The predicate runs with the mutex held. It may read the counters directly, but must not call
  // setState or release, which would lock the same mutex again.
  template <class Predicate>
  bool waitFor(Predicate predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, DEADLINE, predicate);
  }

  // Takes the number of the last run to let through, not how many more: release(2) lets calls 1
  // and 2 pass and holds call 3.
  void release(int run) {
    std::lock_guard lock(mutex);
    released = run;
    changed.notify_all();
  }

  void setState(StatePtr next) {
    std::lock_guard lock(mutex);
    state = std::move(next);
  }

  // The messages logged so far, without date and prefix, oldest first.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (int i = 0; i < logEntriesKept; ++i) {
      // Slots not yet filled come back as empty strings and are skipped.
      std::string line = ring.logEntryAt(i);
      if (line.empty()) continue;
      const std::string prefix = "[SEARCH] ";
      size_t at = line.find(prefix);
      // The extra 1 removes the line's final newline. The prefix is 9 characters long, so for
      // "[SEARCH] Initialized\n" with the prefix at 0 the text starts at 9 and keeps 21 - 9 - 1 =
      // 11 characters.
      out.push_back(line.substr(at + prefix.size(), line.size() - at - prefix.size() - 1));
    }
    return out;
  }

  // Guards state, hold, released and the two counters, which the worker and the test both use;
  // changed is notified whenever a counter, or released, moves.
  std::mutex mutex;
  std::condition_variable changed;
  StatePtr state = std::make_shared<State>();
  bool hold = false;
  int stateCalls = 0;
  int released = 0;
  int searchAnnouncements = 0;

  LogSwitches switches;
  LogRing ring;
  UpdateFn update = [this](SubsystemChange change) { recordUpdate(change); };
  Logger logger{"[SEARCH] ", switches.logSearch, ring, update};
  // Declared last because it is built from logger and update. It is also destroyed first, before
  // anything its callbacks touch.
  Search search{[this] { return currentState(); }, logger, update};
};

// Lookups must work before the worker exists, and starting the worker must not by itself request a
// search.
TEST_F(SearchWorkerTest, NoResultsBeforeFirstRun) {
  EXPECT_EQ(search.lookupSearchCount(), 0u);
  EXPECT_EQ(search.lookupSearchResult(0), std::make_pair(std::string(), false));
  EXPECT_THAT(messages(), testing::ElementsAre("attempted to look for search result 0 when only 0 results exist"));
  search.initSearch();
  EXPECT_FALSE(search.searchPending());
  EXPECT_EQ(search.lookupSearchCount(), 0u);
}

TEST_F(SearchWorkerTest, RunPublishesResultsAndLogs) {
  // Results are ordered by number of matches: three x, then two, then one, while "none" has no
  // match and is left out.
  setState(stateOf({titled("three", "x x x"), titled("one", "x"), titled("two", "x y x"), titled("none", "y")}));
  search.initSearch();
  search.requestSearchQuery("X");
  ASSERT_TRUE(waitFor([&] { return searchAnnouncements == 1; }));

  // The list can be read right after the announcement because it is published first.
  ASSERT_EQ(search.lookupSearchCount(), 3u);
  EXPECT_EQ(search.lookupSearchResult(0), std::make_pair(std::string("three"), true));
  EXPECT_EQ(search.lookupSearchResult(1), std::make_pair(std::string("two"), true));
  EXPECT_EQ(search.lookupSearchResult(2), std::make_pair(std::string("one"), true));
  EXPECT_EQ(search.lookupSearchResult(3), std::make_pair(std::string(), false));
  EXPECT_EQ(search.lookupSearchResult(-1), std::make_pair(std::string(), false));
  EXPECT_EQ(search.query(), "X");

  // Three messages come from starting and requesting, one from the run and one from each of the
  // two failed lookups. The run's message has to be logged before SCSearch is announced, or it
  // could land behind those of the lookups. It shows the lower-cased x, whereas query() keeps the
  // X as given.
  std::vector<std::string> logged = messages();
  ASSERT_EQ(logged.size(), 6u);
  EXPECT_EQ(logged[0], "Initialized");
  EXPECT_EQ(logged[1], "Setting query to: X");
  EXPECT_EQ(logged[2], "Requested query: X");
  EXPECT_TRUE(std::regex_match(logged[3], std::regex(R"(In [0-9.]+(ns|µs|ms|s) processed query: x)"))) << logged[3];
  EXPECT_EQ(logged[4], "attempted to look for search result 3 when only 3 results exist");
  EXPECT_EQ(logged[5], "attempted to look for search result -1 when only 3 results exist");
}

// Requests made while a run is in progress are merged into exactly one further run, which sees the
// newest query; each run is followed by exactly one SCSearch.
TEST_F(SearchWorkerTest, RequestsDuringRunMakeOneMoreRun) {
  setState(stateOf({titled("first", "first"), titled("second", "second")}));
  // Set without the mutex, which is fine only because the worker has not been started yet.
  hold = true;
  search.initSearch();
  search.requestSearchQuery("first");
  // By now the run has taken its query and is held at the state source. That is why it still finds
  // "first" although "second" is requested before its release.
  ASSERT_TRUE(waitFor([&] { return stateCalls == 1; }));

  search.requestSearchQuery("second");
  search.requestSearch();
  search.updateSearch(SCState);
  search.updateSearch(SCTransactions | SCState);
  EXPECT_TRUE(search.searchPending());

  release(1);
  ASSERT_TRUE(waitFor([&] { return stateCalls == 2; }));
  // The second run has begun and took every request with it.
  EXPECT_FALSE(search.searchPending());
  // Read without the mutex: the worker is held in currentState and cannot change the counter
  // meanwhile.
  EXPECT_EQ(searchAnnouncements, 1);
  EXPECT_EQ(search.lookupSearchResult(0).first, "first");
  EXPECT_EQ(search.lookupSearchCount(), 1u);

  release(2);
  ASSERT_TRUE(waitFor([&] { return searchAnnouncements == 2; }));
  EXPECT_FALSE(search.searchPending());
  EXPECT_EQ(search.lookupSearchResult(0).first, "second");
  // With the worker stopped, the counts below are final, so a surplus third run could not slip in
  // after the check.
  search.stopSearch();
  EXPECT_EQ(stateCalls, 2);
  EXPECT_EQ(searchAnnouncements, 2);
}

TEST_F(SearchWorkerTest, OnlyNewStateRequestsSearch) {
  struct Case {
    SubsystemChange change;
    bool requests;
  };
  for (Case c : {Case{SCLog, false}, Case{SCSearch, false}, Case{SCTransactions | SCSettings | SCBootstrapped, false},
                 Case{SubsystemChange{}, false}, Case{SCState, true}, Case{SCTransactions | SCState, true}}) {
    // A new instance starts with nothing pending, and as initSearch is not called, no worker can
    // take the request before searchPending is read.
    Search fresh([this] { return currentState(); }, logger, update);
    fresh.updateSearch(c.change);
    EXPECT_EQ(fresh.searchPending(), c.requests) << int(c.change.bits);
  }
}

TEST_F(SearchWorkerTest, NewStateIsSearchedWithCurrentQuery) {
  setState(stateOf({titled("a", "dune")}));
  search.initSearch();
  search.requestSearchQuery("dune");
  ASSERT_TRUE(waitFor([&] { return searchAnnouncements == 1; }));
  EXPECT_EQ(search.lookupSearchCount(), 1u);

  setState(stateOf({titled("a", "dune"), titled("b", "dune messiah"), titled("c", "emma")}));
  // Only the state is new here. The run uses the stored "dune", which matches a and b but not
  // "emma".
  search.updateSearch(SCState);
  ASSERT_TRUE(waitFor([&] { return searchAnnouncements == 2; }));
  EXPECT_EQ(search.lookupSearchCount(), 2u);

  // A missing state still makes a complete run, with an empty list and its announcement.
  setState(nullptr);
  search.updateSearch(SCState);
  ASSERT_TRUE(waitFor([&] { return searchAnnouncements == 3; }));
  EXPECT_EQ(search.lookupSearchCount(), 0u);
}

// A list taken by a reader stays whole and unchanged after a new list is published.
TEST_F(SearchWorkerTest, PublishedListIsNeverChanged) {
  setState(stateOf({titled("a", "dune"), titled("b", "emma")}));
  search.initSearch();
  // An empty query matches all books, so the first list holds both.
  search.requestSearchQuery("");
  ASSERT_TRUE(waitFor([&] { return searchAnnouncements == 1; }));
  SearchResultsPtr old = search.searchResultList();
  search.requestSearchQuery("emma");
  ASSERT_TRUE(waitFor([&] { return searchAnnouncements == 2; }));
  EXPECT_EQ(old->size(), 2u);
  EXPECT_EQ(search.lookupSearchCount(), 1u);
}

// An older text handed over late never replaces a newer one.
TEST_F(SearchWorkerTest, OlderQueryNeverReplacesNewer) {
  const uint64_t first = search.takeQuerySequence();
  const uint64_t second = search.takeQuerySequence();
  const uint64_t third = search.takeQuerySequence();
  search.requestSearchQuery("abc", third);
  // Late texts are dropped without a trace: the query stays "abc" and the log gains no further
  // lines.
  search.requestSearchQuery("a", first);
  search.requestSearchQuery("ab", second);
  EXPECT_EQ(search.query(), "abc");
  EXPECT_THAT(messages(), testing::ElementsAre("Setting query to: abc", "Requested query: abc"));

  // Hand-over threads started newest first, the way a burst of keystrokes may arrive.
  std::vector<std::pair<std::string, uint64_t>> texts;
  for (int i = 0; i < 40; ++i) texts.emplace_back(std::string(static_cast<size_t>(i + 1), 'q'), search.takeQuerySequence());
  std::vector<std::thread> handOvers;
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
    // Text and sequence are copied into the thread, so it does not depend on the iterator, which
    // moves on at once.
    handOvers.emplace_back([this, text = it->first, sequence = it->second] { search.requestSearchQuery(text, sequence); });
  }
  for (std::thread& t : handOvers) t.join();
  EXPECT_EQ(search.query(), texts.back().first);
}

// Several searches in one process keep to themselves.
TEST_F(SearchWorkerTest, InstancesAreIndependent) {
  setState(stateOf({titled("a", "dune")}));
  LogSwitches otherSwitches;
  LogRing otherRing;
  std::mutex otherMutex;
  std::condition_variable otherChanged;
  int otherAnnouncements = 0;
  UpdateFn otherUpdate = [&](SubsystemChange change) {
    if (!change.Is(SCSearch)) return;
    std::lock_guard lock(otherMutex);
    ++otherAnnouncements;
    otherChanged.notify_all();
  };
  Logger otherLogger("[SEARCH] ", otherSwitches.logSearch, otherRing, otherUpdate);
  StatePtr otherState = stateOf({titled("x", "emma"), titled("y", "emma")});
  // Declared after everything its callbacks refer to, so it is destroyed before them.
  Search other([&] { return otherState; }, otherLogger, otherUpdate);

  search.initSearch();
  other.initSearch();
  search.requestSearchQuery("");
  other.requestSearchQuery("");
  ASSERT_TRUE(waitFor([&] { return searchAnnouncements == 1; }));
  {
    std::unique_lock lock(otherMutex);
    ASSERT_TRUE(otherChanged.wait_for(lock, DEADLINE, [&] { return otherAnnouncements == 1; }));
  }
  EXPECT_EQ(search.lookupSearchCount(), 1u);
  EXPECT_EQ(other.lookupSearchCount(), 2u);
  other.stopSearch();
}

// Malformed UTF-8 in the query and in the books goes through a whole run.
TEST_F(SearchWorkerTest, MalformedTextIsSearched) {
  // The query is lowered to the bytes C3 61, which the first title contains from its second byte
  // on. "école" begins with C3 too, but A9 follows, so it must not match.
  setState(stateOf({titled("bad", "\xC3\xC3" "A\xFF"), titled("good", "école")}));
  search.initSearch();
  search.requestSearchQuery("\xC3" "A");
  ASSERT_TRUE(waitFor([&] { return searchAnnouncements == 1; }));
  EXPECT_EQ(search.lookupSearchResult(0), std::make_pair(std::string("bad"), true));
  EXPECT_EQ(search.lookupSearchCount(), 1u);
  // The successful lookups logged nothing, so the run's message is still the last. Cutting at
  // "processed" leaves out the time taken, which varies.
  EXPECT_EQ(messages().back().substr(messages().back().find("processed")), "processed query: \xC3" "a");
}

// A request after the stop is still recorded as pending, but no worker is left to take it, so the
// state source is never asked.
TEST_F(SearchWorkerTest, StopIsIdempotentAndRequestsAfterItDoNotRun) {
  search.initSearch();
  search.stopSearch();
  search.stopSearch();
  search.requestSearchQuery("x");
  EXPECT_TRUE(search.searchPending());
  EXPECT_EQ(stateCalls, 0);
  EXPECT_EQ(searchAnnouncements, 0);
}

}  // namespace
}  // namespace varbo
