// Power cuts and failing disks under the three files. A simulated disk takes, after every step of a
// write (create, write, sync, close, rename, folder sync), the images that a power cut at that moment
// could leave; each image is then started from: the program must start, and find the old or the new
// content. Then each step fails with ENOSPC and with EIO instead.
//
// VARBO_CRASH_CUTS sets the number of cuts per file (10,000 by default).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <random>

#include "ledger_test_util.h"
#include "simulated_disk.h"

namespace varbo::testing {
namespace {

const std::string DIR = "/simulated";
const std::string LEDGER = DIR + "/transactions";
const std::string SETTINGS = DIR + "/settings";
const std::string STATE = DIR + "/state";
// Stands for "no file": never a file's content here.
const std::string MISSING = "\x01missing";

int cutsPerFile() {
  const char* value = std::getenv("VARBO_CRASH_CUTS");
  return value ? std::max(1, std::atoi(value)) : 10000;
}

std::string ledgerText(const std::vector<Transaction>& blocks) {
  std::string text;
  for (const Transaction& t : blocks) t.appendCanonical(text);
  return text;
}

std::string fileOrMissing(const SimulatedDisk& disk, const std::string& path) {
  auto files = disk.files();
  auto found = files.find(path);
  return found == files.end() ? MISSING : found->second;
}

bool hasTemporary(const SimulatedDisk& disk) {
  for (const auto& [name, contents] : disk.files()) {
    if (name.find(".tmp-") != std::string::npos) return true;
  }
  return false;
}

// Images taken after every step, each with the contents the file may then hold.
struct Images {
  std::vector<SimulatedDisk> disks;
  std::vector<std::vector<std::string>> allowed;
  std::vector<std::string> allowedNow;
  void watch(SimulatedDisk& disk, std::mt19937_64& rng, int perStep) {
    disk.afterStep = [this, &disk, &rng, perStep](SimulatedDisk::Step) {
      for (int i = 0; i < perStep; ++i) {
        disks.push_back(disk.powerCut(rng));
        allowed.push_back(allowedNow);
      }
    };
  }
};

class Collection {
 public:
  KeyPair root = keyFromSeed(1);
  KeyPair admin = keyFromSeed(2);
  KeyPair own = keyFromSeed(7);
  int64_t clock = 100;

  std::vector<Transaction> founding() { return {signedAt(root, admin.hex(), "", "au", 1)}; }
  // `count` new book titles, later than everything so far, or (older) before the latest entries.
  std::vector<Transaction> edits(std::mt19937_64& rng, size_t count, bool older) {
    std::vector<Transaction> out;
    for (size_t i = 0; i < count; ++i) {
      int64_t time = older ? 2 + static_cast<int64_t>(rng() % static_cast<uint64_t>(clock - 2)) : ++clock;
      out.push_back(signedAt(admin, admin.hex() + "-book-" + std::to_string(rng() % 1000000), "title",
                             "Title " + std::to_string(rng() % 1000), time));
    }
    return out;
  }
};

TEST(PowerCut, LedgerHoldsTheOldOrTheNewEntriesAfterACutAtAnyStep) {
  const int wanted = cutsPerFile();
  std::mt19937_64 rng(20261215);
  Collection col;
  int cuts = 0, setAside = 0, appendsCut = 0, intermediate = 0, scenarios = 0;
  std::map<std::string, int> outcomes;
  while (cuts < wanted) {
    ++scenarios;
    SimulatedDisk disk;
    Images images;
    std::vector<bool> appendImage;
    {
      UsingDisk use(disk);
      Computer computer(DIR, col.own, col.root.publicKey);
      computer.ledger.evaluateTransactions(col.founding());
      ASSERT_TRUE(computer.ledger.writeTransactions());
      images.watch(disk, rng, 2);
      for (int round = 0; round < 6; ++round) {
        std::string old = fileOrMissing(disk, LEDGER);
        bool insert = round % 3 == 2;
        std::vector<Transaction> batch = col.edits(rng, 1 + rng() % 3, insert);
        computer.ledger.evaluateTransactions(batch);
        std::string next = ledgerText(computer.ledger.blocksSnapshot());
        images.allowedNow = {old, next};
        if (next.starts_with(old)) {
          // An append cut short keeps the entries that were whole: the ledger of an earlier moment.
          auto appended = parseLedgerText(std::string_view(next).substr(old.size()));
          ASSERT_TRUE(appended);
          std::string prefix = old;
          for (const Transaction& t : *appended) images.allowedNow.push_back(prefix += t.canonicalRepresentation());
        }
        ASSERT_TRUE(computer.ledger.writeTransactions());
        ASSERT_EQ(fileOrMissing(disk, LEDGER), next);
        appendImage.resize(images.disks.size(), next.starts_with(old) && !insert);
      }
      disk.afterStep = nullptr;
    }
    for (size_t i = 0; i < images.disks.size() && cuts < wanted; ++i, ++cuts) {
      SimulatedDisk& image = images.disks[i];
      UsingDisk use(image);
      Computer start(DIR, col.own, col.root.publicKey);
      auto status = start.ledger.readTransactions();
      ASSERT_TRUE(status) << "cut " << cuts << ": " << status.error().text();
      std::string held = ledgerText(start.ledger.blocksSnapshot());
      const auto& allowed = images.allowed[i];
      auto at = std::find(allowed.begin(), allowed.end(), held);
      ASSERT_NE(at, allowed.end()) << "cut " << cuts << " left a ledger of " << start.ledger.blocksSnapshot().size()
                                   << " entries that was never written";
      // What was unfinished lies beside the file; only a missing last line feed waits for the next
      // write, which rewrites the file in its normal form.
      std::string file = fileOrMissing(image, LEDGER);
      ASSERT_TRUE(file == held || file + "\n" == held) << "cut " << cuts;
      if (image.files().count(LEDGER + ".unfinished")) ++setAside;
      if (appendImage[i]) ++appendsCut;
      if (at - allowed.begin() >= 2 && held != allowed[1]) ++intermediate;
      ++outcomes[held == allowed[0] ? "old" : held == allowed[1] ? "new" : "whole entries of an append"];
    }
  }
  std::printf("ledger: %d cuts over %d runs (%d during appends); %d starts set an unfinished entry aside; "
              "old %d, new %d, old plus the whole entries of a cut append %d\n",
              cuts, scenarios, appendsCut, setAside, outcomes["old"], outcomes["new"], intermediate);
  EXPECT_GT(setAside, 0);
  EXPECT_GT(outcomes["old"], 0);
  EXPECT_GT(outcomes["new"], 0);
}

TEST(PowerCut, SettingsLoadTheOldOrTheNewRecordAfterACutAtAnyStep) {
  const int wanted = cutsPerFile();
  std::mt19937_64 rng(7);
  Collection col;
  int cuts = 0, firstStarts = 0, scenarios = 0;
  while (cuts < wanted) {
    ++scenarios;
    SimulatedDisk disk;
    Images images;
    {
      UsingDisk use(disk);
      Computer computer(DIR, col.own, col.root.publicKey);
      images.watch(disk, rng, 3);
      for (int round = 0; round < 8; ++round) {
        std::string old = fileOrMissing(disk, SETTINGS);
        computer.switches.logProtocol = rng() % 2 == 0;
        computer.switches.logSearch = rng() % 2 == 0;
        computer.settings.encodeWordsOverHex = rng() % 2 == 0;
        images.allowedNow = {old, computer.settings.renderSettings()};
        ASSERT_TRUE(computer.settings.writeSettings());
      }
      disk.afterStep = nullptr;
    }
    for (size_t i = 0; i < images.disks.size() && cuts < wanted; ++i, ++cuts) {
      UsingDisk use(images.disks[i]);
      Computer start(DIR, col.own, col.root.publicKey);
      bool present = images.disks[i].files().count(SETTINGS) > 0;
      auto status = start.settings.readSettings();
      ASSERT_TRUE(status) << "cut " << cuts << ": " << status.error().text();
      const auto& allowed = images.allowed[i];
      if (!present) {
        // Only before the first write is done: a first start, with a new key pair.
        ASSERT_EQ(allowed[0], MISSING) << "cut " << cuts << " lost the settings file";
        ++firstStarts;
      } else {
        ASSERT_NE(std::find(allowed.begin(), allowed.end(), start.settings.renderSettings()), allowed.end())
            << "cut " << cuts << " loaded a record that was never written";
      }
    }
  }
  std::printf("settings: %d cuts over %d runs; %d were first starts (cut during the first write)\n", cuts, scenarios,
              firstStarts);
}

TEST(PowerCut, StateCacheLoadsTheOldOrTheNewStateAfterACutAtAnyStep) {
  const int wanted = cutsPerFile();
  std::mt19937_64 rng(11);
  Collection col;
  int cuts = 0, missing = 0, scenarios = 0;
  while (cuts < wanted) {
    ++scenarios;
    SimulatedDisk disk;
    Images images;
    std::vector<State> states = {State{}};  // allowed are indexes into this list, as text
    {
      UsingDisk use(disk);
      Computer computer(DIR, col.own, col.root.publicKey);
      computer.ledger.evaluateTransactions(col.founding());
      images.watch(disk, rng, 3);
      std::string old = "missing";
      for (int round = 0; round < 6; ++round) {
        computer.ledger.evaluateTransactions(col.edits(rng, 1 + rng() % 3, false));
        states.push_back(*computer.ledger.state());
        std::string next = std::to_string(states.size() - 1);
        images.allowedNow = {old, next};
        computer.ledger.writeStateCache();
        old = next;
      }
      disk.afterStep = nullptr;
    }
    for (size_t i = 0; i < images.disks.size() && cuts < wanted; ++i, ++cuts) {
      UsingDisk use(images.disks[i]);
      Computer start(DIR, col.own, col.root.publicKey);
      start.ledger.readStateCache();
      const auto& allowed = images.allowed[i];
      auto lines = start.logLines();
      if (std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Failed to read"); })) {
        ASSERT_EQ(allowed[0], "missing") << "cut " << cuts << " lost the state cache";
        ++missing;
        continue;
      }
      bool equal = false;
      for (const std::string& index : allowed) {
        if (index != "missing" && states[std::stoul(index)] == *start.ledger.state()) equal = true;
      }
      ASSERT_TRUE(equal) << "cut " << cuts << " loaded a state that was never written: "
                         << ::testing::PrintToString(lines);
    }
  }
  std::printf("state cache: %d cuts over %d runs; %d found no cache (cut during the first write)\n", cuts, scenarios,
              missing);
}

// Each step of each kind of write fails once, with a full disk and with an I/O error: the file keeps
// its old content (or, when only the folder sync failed, already holds the new one), no temporary
// file is left, the failure is logged, and the next write succeeds.
TEST(FailingDisk, EveryStepOfEveryWriteFailsCleanly) {
  Collection col;
  std::mt19937_64 rng(3);
  int failures = 0;
  std::map<std::string, int> stepsOf;
  for (int err : {ENOSPC, EIO}) {
    for (const char* kind : {"ledger rewrite", "ledger append", "settings", "state cache"}) {
      for (int step = 1;; ++step) {
        SCOPED_TRACE(std::string(kind) + ", step " + std::to_string(step) + ", " + std::strerror(err));
        SimulatedDisk disk;
        UsingDisk use(disk);
        Computer computer(DIR, col.own, col.root.publicKey);
        std::string kindText = kind;
        std::string path = kindText.starts_with("ledger") ? LEDGER : kindText == "settings" ? SETTINGS : STATE;
        // A first write, which succeeds; its last entry is later than the edits of a rewrite.
        computer.ledger.evaluateTransactions(col.founding());
        computer.ledger.evaluateTransactions(col.edits(rng, 1, false));
        computer.ledger.updateTransactions(SCTransactions);
        ASSERT_TRUE(computer.settings.writeSettings());
        computer.ledger.writeStateCache();
        std::string old = fileOrMissing(disk, path);
        ASSERT_NE(old, MISSING);
        computer.ledger.evaluateTransactions(col.edits(rng, 2, kindText == "ledger rewrite"));
        computer.switches.logSearch = !computer.switches.logSearch.load();
        auto write = [&] {
          if (kindText.starts_with("ledger")) computer.ledger.updateTransactions(SCTransactions);
          if (kindText == "settings") computer.settings.updateSettings(SCSettings);
          if (kindText == "state cache") computer.ledger.writeStateCache();
        };
        std::string next = kindText.starts_with("ledger") ? ledgerText(computer.ledger.blocksSnapshot())
                           : kindText == "settings"       ? computer.settings.renderSettings()
                                                          : MISSING;
        disk.failAtStep = disk.stepsTaken + step;
        disk.failErrno = err;
        int stepsBefore = disk.stepsTaken;
        write();
        if (disk.stepsTaken < stepsBefore + step) break;  // the write has fewer steps: all were tried
        ++failures;
        ++stepsOf[kindText];
        std::string now = fileOrMissing(disk, path);
        EXPECT_TRUE(now == old || (next != MISSING && now == next) || (next == MISSING && now != old && step >= 5))
            << now.size();
        EXPECT_FALSE(hasTemporary(disk));
        std::vector<std::string> lines = computer.logLines();
        for (int i = 0; i < logEntriesKept; ++i) {
          std::string entry = computer.logging.logEntryAt(i);
          if (auto at = entry.find("[SETTINGS] "); at != std::string::npos) lines.push_back(entry.substr(at + 11));
        }
        std::string logged = kindText.starts_with("ledger") ? "Failed to " : kindText == "settings"
                                                                                 ? "Failed to write settings:"
                                                                                 : "Failed to write state cache:";
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
          return l.starts_with(logged) && l.find(std::strerror(err)) != std::string::npos;
        })) << ::testing::PrintToString(lines);
        // The next write goes through.
        write();
        if (next != MISSING) {
          EXPECT_EQ(fileOrMissing(disk, path), next);
        } else {
          EXPECT_NE(fileOrMissing(disk, path), old);
        }
        EXPECT_FALSE(hasTemporary(disk));
      }
    }
  }
  std::printf("failing disk: %d failed steps, each left a readable file and no temporary (", failures);
  for (const auto& [kind, steps] : stepsOf) std::printf("%s %d; ", kind.c_str(), steps);
  std::printf(")\n");
  EXPECT_GE(failures, 2 * (6 + 4 + 6 + 6));
}

// A change a command hands over is kept only if it reached the file. Each step of its write fails,
// once (the disk recovers at once) or from then on: the call either succeeds, and the change is in
// the ledger and the file, or fails, and the ledger, its hashes, its index and the State are as
// before and nothing is announced; when the disk recovered, the file holds the old ledger at once,
// otherwise after the next write. Both an append and a merge (an older revocation that removes
// entries).
TEST(FailingDisk, AChangeWhoseWriteFailsLeavesTheLedgerAsItWas) {
  Collection col;
  KeyPair user = keyFromSeed(9);
  std::map<std::string, int> undone;
  for (int err : {ENOSPC, EIO}) {
    for (bool onward : {false, true}) {
      for (bool merge : {false, true}) {
        for (int step = 1;; ++step) {
          SCOPED_TRACE(std::string(merge ? "merge" : "append") + (onward ? ", from step " : ", at step ") +
                       std::to_string(step) + ", " + std::strerror(err));
          SimulatedDisk disk;
          UsingDisk use(disk);
          Computer computer(DIR, col.own, col.root.publicKey);
          std::vector<Transaction> history = col.founding();
          history.push_back(signedAt(col.admin, user.hex(), "", "u", 10));
          for (int64_t t = 20; t < 25; ++t) {
            history.push_back(signedAt(user, user.hex() + "-b" + std::to_string(t), "title", "By the user", t));
          }
          computer.ledger.evaluateTransactions(history);
          ASSERT_TRUE(computer.ledger.writeTransactions());
          std::vector<Transaction> change;
          if (merge) {
            change.push_back(signedAt(col.admin, user.hex(), "", "", 15));
            change.push_back(signedAt(col.admin, col.admin.hex() + "-old", "title", "Older", 12));
          } else {
            change.push_back(signedAt(col.admin, col.admin.hex() + "-new", "title", "Newer", 100));
          }
          Computer reference(DIR + "-reference", col.own, col.root.publicKey);
          reference.ledger.evaluateTransactions(history);
          reference.ledger.evaluateTransactions(change);
          const std::string next = ledgerText(reference.ledger.blocksSnapshot());

          const auto blocks = computer.ledger.blocksSnapshot();
          const auto hashes = computer.ledger.hashesSnapshot();
          const State state = *computer.ledger.state();
          const std::string version = computer.ledger.currentTransactionVersion();
          computer.takeChanges();
          disk.failAtStep = disk.stepsTaken + step;
          disk.failErrno = err;
          disk.failOnward = onward;
          const int stepsBefore = disk.stepsTaken;
          Status status = computer.ledger.evaluateAndWrite(change);
          disk.failAtStep = 0;
          if (disk.stepsTaken < stepsBefore + step) break;  // the write has fewer steps: all were tried
          if (status) {
            EXPECT_FALSE(onward);
            EXPECT_EQ(computer.ledger.blocksSnapshot(), reference.ledger.blocksSnapshot());
            EXPECT_EQ(fileOrMissing(disk, LEDGER), next);
            continue;
          }
          ++undone[merge ? "merge" : "append"];
          EXPECT_EQ(computer.ledger.blocksSnapshot(), blocks);
          EXPECT_EQ(computer.ledger.hashesSnapshot(), hashes);
          EXPECT_EQ(*computer.ledger.state(), state);
          EXPECT_EQ(computer.ledger.currentTransactionVersion(), version);
          EXPECT_TRUE(computer.takeChanges().empty());
          for (const Transaction& t : blocks)
            EXPECT_TRUE(computer.ledger.lookupTransactionBySignature(t.signatureHex()));
          for (const Transaction& t : change)
            EXPECT_FALSE(computer.ledger.lookupTransactionBySignature(t.signatureHex()));
          if (!onward) {
            EXPECT_EQ(fileOrMissing(disk, LEDGER), ledgerText(blocks));
          }
          ASSERT_TRUE(computer.ledger.writeTransactions());
          EXPECT_EQ(fileOrMissing(disk, LEDGER), ledgerText(blocks));
          // Tried again on a disk that works, it is kept as anywhere else.
          ASSERT_TRUE(computer.ledger.evaluateAndWrite(change));
          EXPECT_EQ(computer.ledger.blocksSnapshot(), reference.ledger.blocksSnapshot());
          EXPECT_EQ(computer.ledger.currentTransactionVersion(), reference.ledger.currentTransactionVersion());
          EXPECT_EQ(*computer.ledger.state(), *reference.ledger.state());
          EXPECT_EQ(fileOrMissing(disk, LEDGER), next);
        }
      }
    }
  }
  std::printf("failed writes of a change: %d appends and %d merges undone\n", undone["append"], undone["merge"]);
  EXPECT_GT(undone["append"], 0);
  EXPECT_GT(undone["merge"], 0);
}

}  // namespace
}  // namespace varbo::testing
