// `varbo history` and `varbo book restore`, black-box: the real binary on fresh VARBO_DIRs.

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "process.h"

namespace varbo::test {
namespace {

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

class CliHistory : public testing::Test {
 protected:
  void TearDown() override {
    // Runs after a failed ASSERT as well, so the directories go either way.
    for (const auto& d : dirs_) std::filesystem::remove_all(d);
  }
  std::string makeDir() {
    // A writable array, because mkdtemp replaces the X's in place with the name it created.
    char pattern[] = "/tmp/varbo-history-XXXXXX";
    dirs_.push_back(::mkdtemp(pattern));
    return dirs_.back();
  }
  // Puts the binary before the arguments and points VARBO_DIR at the given directory, so one test
  // can act as several computers.
  RunResult run(std::vector<std::string> args, const std::string& in) {
    args.insert(args.begin(), VARBO_BINARY);
    RunResult r;
    r.status = runToEnd(args, {{"VARBO_DIR", in}}, &r.out, &r.err);
    return r;
  }
  // Returns what follows the label on the first matching line of `varbo info`, or an empty string
  // when no line matches. Matching the ": " as well keeps "Root key" from picking up the line of
  // "Root key (hex)".
  std::string info(const std::string& label, const std::string& in) {
    std::istringstream lines(run({"info"}, in).out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(label + ": ")) return line.substr(label.size() + 2);
    }
    return {};
  }
  // Brings `from`'s ledger to `to`, as a sync would.
  void copyLedger(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from + "/varbo/transactions", to + "/varbo/transactions",
                               std::filesystem::copy_options::overwrite_existing);
  }
  // Splits tab-separated output into rows of cells and keeps empty cells: "a\t\tb" gives three
  // cells, the middle one empty. Empty output gives no rows.
  static std::vector<std::vector<std::string>> table(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> cells;
      size_t start = 0;
      for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
        cells.push_back(line.substr(start, tab - start));
      }
      // The text after the last tab is a cell too, so a line that ends in a tab gets an empty last
      // cell.
      cells.push_back(line.substr(start));
      rows.push_back(cells);
    }
    return rows;
  }

 private:
  std::vector<std::string> dirs_;
};

// Two directories play two computers of one collection, and copying the ledger file stands for
// syncing. A copy replaces the whole file, so each side must receive the other's latest ledger
// before it adds changes of its own, or the copy back would drop entries.
TEST_F(CliHistory, ChangesDeletionsAndRestoreThroughTheLedger) {
  std::string admin = makeDir();
  std::string member = makeDir();
  ASSERT_EQ(run({"found"}, admin).status, 0);
  ASSERT_EQ(run({"join", info("Root key (hex)", admin)}, member).status, 0);
  std::string adminKey = info("Public key (hex)", admin);
  std::string memberKey = info("Public key (hex)", member);
  ASSERT_EQ(run({"user", "add", memberKey, "--user"}, admin).status, 0);

  RunResult added = run({"book", "add", "--title", "Dune", "--author", "Herbert", "--location", "hall"}, admin);
  ASSERT_EQ(added.status, 0) << added.err;
  // The id is the first line of the output, cut before its newline.
  std::string id = added.out.substr(0, added.out.find('\n'));
  RunResult other = run({"book", "add", "--title", "Emma"}, admin);
  ASSERT_EQ(other.status, 0);
  std::string otherId = other.out.substr(0, other.out.find('\n'));
  // Another user edits the book on their computer; the ledger comes back.
  copyLedger(admin, member);
  ASSERT_EQ(run({"book", "edit", id, "--location", "attic"}, member).status, 0);
  copyLedger(member, admin);
  ASSERT_EQ(run({"book", "delete", id}, admin).status, 0);

  RunResult history = run({"history", id}, admin);
  ASSERT_EQ(history.status, 0) << history.err;
  auto rows = table(history.out);
  // Three rows come from the add (title, author, location), one from the member's edit and one
  // from the deletion, which shows as the title changing from "Dune" to empty. Fields that were
  // not given leave no row.
  ASSERT_EQ(rows.size(), 5u) << history.out;
  const std::vector<std::vector<std::string>> expected = {
      {id, "title", "Dune", "", adminKey},        {id, "location", "hall", "attic", memberKey},
      {id, "location", "", "hall", adminKey},     {id, "author", "", "Herbert", adminKey},
      {id, "title", "", "Dune", adminKey},
  };
  const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  // Cell 0 is a time that differs on each run, so only its form and order are checked; the other
  // five cells must match exactly.
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 6u) << history.out;
    EXPECT_TRUE(std::regex_match(rows[i][0], iso)) << rows[i][0];
    if (i > 0) {
      // The times have a fixed width, so comparing them as strings compares them as times. Equal
      // ones are allowed, since changes may fall in the same millisecond.
      EXPECT_GE(rows[i - 1][0], rows[i][0]);  // newest first
    }
    EXPECT_EQ(std::vector<std::string>(rows[i].begin() + 1, rows[i].end()), expected[i]) << i;
  }
  EXPECT_EQ(table(run({"history", id, "--limit", "2"}, admin).out).size(), 2u);
  auto all = table(run({"history"}, admin).out);
  // The five rows of the first book and the single title row of the other.
  EXPECT_EQ(all.size(), 6u);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const auto& r) { return r[1] == otherId; }), 1);

  auto deleted = table(run({"history", "--deleted"}, admin).out);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(deleted[0].begin() + 1, deleted[0].end()),
            (std::vector<std::string>{id, "Dune", "Herbert", adminKey}));

  // A revoked user's computer is refused with the ledger's own error; the admin's restore works.
  ASSERT_EQ(run({"user", "revoke", memberKey}, admin).status, 0);
  // Brings both the deletion and the revocation to the member, whose own ledger until now shows
  // the book as present and the member as a user.
  copyLedger(admin, member);
  RunResult refused = run({"book", "restore", id}, member);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Transaction is invalid, in context.\n");
  RunResult restored = run({"book", "restore", id}, admin);
  ASSERT_EQ(restored.status, 0) << restored.err;
  // The location is "attic", the value when the book was deleted, and not the "hall" it was added
  // with.
  EXPECT_EQ(run({"book", "show", id}, admin).out,
            "Title: Dune\nAuthor: Herbert\nPublisher: \nYear: \nISBN: \nScannable: \nLocation: attic\n");
  EXPECT_EQ(run({"history", "--deleted"}, admin).out, "");
  // The restore is three ordinary field changes by this computer.
  std::set<std::vector<std::string>> restoredRows;
  // Slicing from cell 2 drops the time and the id, and the set leaves the order of the three rows
  // open.
  for (const auto& row : table(run({"history", id, "--limit", "3"}, admin).out)) {
    restoredRows.insert(std::vector<std::string>(row.begin() + 2, row.end()));
  }
  EXPECT_EQ(restoredRows, (std::set<std::vector<std::string>>{{"title", "", "Dune", adminKey},
                                                              {"author", "", "Herbert", adminKey},
                                                              {"location", "", "attic", adminKey}}));

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The first case relies on the restore above: the book exists again, so restoring it a second
  // time must fail.
  const Case errors[] = {
      {{"book", "restore", id}, "The book " + id + " is not deleted.\n"},
      {{"book", "restore", "missing"}, "No deleted book with the id missing.\n"},
      {{"history", "missing"}, "No book with the id missing in the ledger.\n"},
      {{"history", "--limit", "0"}, "The option --limit needs a positive whole number.\n"},
      {{"history", id, "--deleted"}, "--deleted lists every deleted book; it takes no book id.\n"},
  };
  for (const Case& c : errors) {
    RunResult r = run(c.args, admin);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err);
  }
  RunResult help = run({"history", "--help"}, admin);
  EXPECT_NE(help.out.find("Usage: varbo history"), std::string::npos);
}

}  // namespace
}  // namespace varbo::test
