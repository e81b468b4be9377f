// The status line's text for tables of peers as the node reports them.

#include <gtest/gtest.h>

#include "networking/sync_status.h"

namespace varbo {
namespace {

using Clock = std::chrono::system_clock;
// T0 and T1 lie five seconds apart, which is enough to order two exchanges. The tables below give
// T1 to the later one, since the text depends on whether the latest exchange failed.
const Clock::time_point T0 = Clock::from_time_t(1700000000);
const Clock::time_point T1 = T0 + std::chrono::seconds(5);

// An idle peer whose latest exchange ended at `at`. The empty error marks it as a success;
// failed() differs from it in the error text alone.
PeerSyncStatus ok(const std::string& id, Clock::time_point at) { return {id, at, "", false}; }
PeerSyncStatus failed(const std::string& id, Clock::time_point at, const std::string& error) {
  return {id, at, error, false};
}

struct Case {
  // Becomes the test's name through the generator at the end of the table, so gtest needs it
  // unique there and made of letters, digits or underscores.
  const char* name;
  SyncOverview overview;
  std::string text;
};

class SyncStatusText : public testing::TestWithParam<Case> {};

TEST_P(SyncStatusText, Reads) { EXPECT_EQ(syncStatusText(GetParam().overview), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Tables, SyncStatusText,
    testing::Values(
        Case{"NoPeers", {}, "No other computers found yet"},
        Case{"FoundNotSynced", {{{"QmA", std::nullopt, "", false}}, false, {}}, "Not synced yet with 1 computer"},
        Case{"OneUpToDate", {{ok("QmA", T0)}, false, T0}, "Up to date with 1 computer"},
        Case{"TwoUpToDate", {{ok("QmA", T0), ok("QmB", T1)}, false, T1}, "Up to date with 2 computers"},
        Case{"OneSyncing", {{ok("QmA", T0), {"QmB", T0, "", true}}, false, T0}, "Syncing with 1 computer…"},
        Case{"PassHoldsTable", {{ok("QmA", T0), ok("QmB", T0)}, true, T0}, "Syncing with 2 computers…"},
        Case{"PassWithNoPeers", {{}, true, {}}, "No other computers found yet"},
        Case{"LatestFailed", {{ok("QmA", T0), failed("QmB", T1, "Connection reset.")}, false, T0},
             "Last sync with QmB failed: Connection reset."},
        // An older failure is history once a later exchange went well; the failed peer is not counted.
        Case{"OlderFailed", {{failed("QmA", T0, "Timed out."), ok("QmB", T1)}, false, T1},
             "Up to date with 1 computer"},
        Case{"SyncingBeatsFailure", {{failed("QmA", T1, "x"), {"QmB", T0, "", true}}, false, T0},
             "Syncing with 1 computer…"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(LastExchangeText, NamesTheLocalTimeOrItsAbsence) {
  EXPECT_EQ(lastExchangeText({}), "No successful exchange yet");
  SyncOverview overview{{}, false, T0};
  // The expected text goes through formatLocalTime as well, because the hour shown depends on the
  // machine's time zone.
  EXPECT_EQ(lastExchangeText(overview), "Last successful exchange: " + formatLocalTime(T0));
  std::string shown = formatLocalTime(T0);
  // Nineteen characters fit the layout YYYY/MM/DD HH:MM:SS, which puts a slash at index 4 and a
  // colon at index 13. The size is asserted first because the indexing below relies on it.
  ASSERT_EQ(shown.size(), 19u) << shown;
  EXPECT_EQ(shown[4], '/');
  EXPECT_EQ(shown[13], ':');
}

}  // namespace
}  // namespace varbo
