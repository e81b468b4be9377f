// The known answers of an independent implementation: a shuffled ledger file with refused and
// forged entries must give the same rewritten file, chain, version and state byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ledger_test_util.h"

namespace varbo::testing {
namespace {

const std::string KAT = std::string(VARBO_FIXTURES_DIR) + "/ledger-kat/";

std::string fixture(const std::string& name) { return readFile(KAT + name); }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The input file as found, and as a peer or a crashed writer might leave it with repeats: a
// repeat inside one batch counts once, so every form gives the independent implementation's answer.
struct KatInput {
  const char* name;
  std::vector<size_t> repeated;  // positions whose transaction is written twice in a row
  bool everyOne = false;
};
void PrintTo(const KatInput& input, std::ostream* out) { *out << input.name; }

class LedgerKnownAnswers : public ::testing::TestWithParam<KatInput> {};

TEST_P(LedgerKnownAnswers, FileChainVersionAndStateMatch) {
  KeyPair root = keyFromSeed(1);
  ASSERT_EQ(root.hex(), "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c");
  auto input = parseLedgerText(fixture("input-transactions"));
  ASSERT_TRUE(input);
  ASSERT_EQ(input->size(), 17u);
  std::string file;
  size_t count = 0;
  for (size_t i = 0; i < input->size(); ++i) {
    bool twice = GetParam().everyOne || std::count(GetParam().repeated.begin(), GetParam().repeated.end(), i) > 0;
    for (int copy = 0; copy < (twice ? 2 : 1); ++copy, ++count) file += (*input)[i].canonicalRepresentation();
  }
  TempDir dir;
  Computer computer(dir.path(), keyFromSeed(9), root.publicKey);
  {
    std::ofstream out(computer.settings.transactionsFile(), std::ios::binary);
    out << file;
  }
  ASSERT_TRUE(computer.ledger.readTransactions());
  ASSERT_TRUE(computer.ledger.writeTransactions());
  EXPECT_EQ(readFile(computer.settings.transactionsFile()), fixture("expected-transactions"));

  std::vector<std::string> chain;
  for (const Hash& h : computer.ledger.hashesSnapshot()) chain.push_back(toHex(h));
  EXPECT_EQ(chain, lines(fixture("expected-chain.txt")));
  std::string version = lines(fixture("expected-version.txt")).at(0);
  EXPECT_EQ(computer.ledger.currentTransactionVersion(), version);

  auto expected = nlohmann::json::parse(fixture("expected-state.json"));
  StatePtr state = computer.ledger.state();
  EXPECT_EQ(state->Version, version);
  EXPECT_EQ(expected["version"], version);
  EXPECT_EQ(computer.ledger.allTransactionSignatures(), expected["signatures"].get<std::vector<std::string>>());
  std::unordered_map<std::string, bool> users;
  for (auto& [key, level] : expected["users"].items()) users[key] = level == "admin";
  EXPECT_EQ(state->Users, users);
  std::unordered_map<std::string, Book> books;
  for (auto& [id, b] : expected["books"].items()) {
    books[id] = Book{b["Id"], b["Title"], b["Author"], b["Publisher"], b["Year"], b["Isbn"], b["Scannable"],
                     b["Location"]};
  }
  EXPECT_EQ(state->Books, books);
  // Refused entries are dropped silently: into an empty ledger everything is appended. The count is
  // the batch as given, repeats included.
  auto log = computer.logLines();
  std::string applying = "Applying " + std::to_string(count) + " transactions";
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "Reading transaction file");
  EXPECT_EQ(log[1], applying);
  EXPECT_TRUE(log[2].starts_with(applying + " took ")) << log[2];
  EXPECT_EQ(log[3], "Writing transactions");
}

INSTANTIATE_TEST_SUITE_P(Inputs, LedgerKnownAnswers,
                         ::testing::Values(KatInput{"AsFound", {}}, KatInput{"FirstRepeated", {0}},
                                           KatInput{"TwoRepeated", {5, 16}}, KatInput{"EveryOneTwice", {}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varbo::testing
