// The ledger file and the state cache across simulated runs of one computer.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "ledger_test_util.h"
#include "transactions/state_cache.h"

namespace varbo::testing {
namespace {

class Files : public ::testing::Test {
 protected:
  KeyPair root = keyFromSeed(1);
  KeyPair admin = keyFromSeed(2);
  KeyPair own = keyFromSeed(7);
  TempDir dir;

  std::unique_ptr<Computer> run(const KeyPair& key) {
    return std::make_unique<Computer>(dir.path(), key, root.publicKey);
  }
  std::vector<Transaction> someTransactions(int books) {
    std::vector<Transaction> list = {signedAt(root, admin.hex(), "", "au", 1)};
    for (int i = 0; i < books; ++i) {
      std::string id = admin.hex() + "-book-" + std::to_string(i);
      list.push_back(signedAt(admin, id, "title", "Title " + std::to_string(i), 10 + i));
      list.push_back(signedAt(admin, id, "author", "Author", 10 + i));
    }
    return list;
  }
  void writeRaw(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  static ino_t inode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
  }
  static bool hasLine(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
};

TEST_F(Files, WrittenLedgerReadsBackAndACutOneStopsTheStart) {
  std::string version;
  std::string text;
  {
    auto first = run(own);
    first->ledger.evaluateTransactions(someTransactions(3));
    ASSERT_TRUE(first->ledger.writeTransactions());
    version = first->ledger.currentTransactionVersion();
    text = readFile(first->settings.transactionsFile());
    struct stat st {};
    ASSERT_EQ(::stat(first->settings.transactionsFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  {
    auto second = run(own);
    ASSERT_TRUE(second->ledger.readTransactions());
    EXPECT_EQ(second->ledger.currentTransactionVersion(), version);
    EXPECT_EQ(second->ledger.state()->Books.size(), 3u);
  }
  // Cut inside the last transaction, before its S line.
  writeRaw(dir.file("transactions"), text.substr(0, text.rfind("S ")));
  {
    auto third = run(own);
    auto status = third->ledger.readTransactions();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "No signature in buffer.");
    EXPECT_EQ(third->ledger.currentTransactionVersion(), "none");
    EXPECT_TRUE(third->takeChanges().empty());
  }
  std::filesystem::remove(dir.file("transactions"));
  EXPECT_FALSE(run(own)->ledger.readTransactions());
}

TEST_F(Files, EmptyLedgerFileKeepsTheCachedState) {
  State cached;
  cached.Version = std::string(64, 'c');
  cached.Books["id"] = Book{"id", "Cached", "", "", "", "", "", ""};
  writeRaw(dir.file("state"), *encodeStateCache(StateCache{cached, std::nullopt}));
  writeRaw(dir.file("transactions"), "");
  auto computer = run(own);
  computer->ledger.readStateCache();
  ASSERT_TRUE(computer->ledger.readTransactions());
  EXPECT_EQ(*computer->ledger.state(), cached);
  EXPECT_EQ(computer->takeChanges(), std::vector<SubsystemChange>{SCState});
  auto lines = computer->logLines();
  EXPECT_TRUE(hasLine(lines, "Loaded " + cached.Version + " cache in "));
}

TEST_F(Files, StateCacheRoundTripAndFailures) {
  {
    auto computer = run(own);
    computer->ledger.readStateCache();
    EXPECT_TRUE(hasLine(computer->logLines(), "Failed to read state cache: Cannot open "));
    EXPECT_TRUE(computer->takeChanges().empty());
  }
  State written;
  {
    auto computer = run(own);
    computer->ledger.evaluateTransactions(someTransactions(2));
    computer->ledger.writeStateCache();
    written = *computer->ledger.state();
    EXPECT_TRUE(hasLine(computer->logLines(), "Wrote " + written.Version + " cache in "));
  }
  {
    auto computer = run(own);
    computer->ledger.readStateCache();
    EXPECT_EQ(*computer->ledger.state(), written);
  }
  writeRaw(dir.file("state"), "");
  {
    auto computer = run(own);
    computer->ledger.readStateCache();
    EXPECT_TRUE(hasLine(computer->logLines(), "Failed to decode state cache: "));
    EXPECT_EQ(computer->ledger.state()->Version, "");
  }
}

TEST_F(Files, CachedStateNeverReplacesAnEvaluatedOne) {
  State cached;
  cached.Version = std::string(64, 'c');
  writeRaw(dir.file("state"), *encodeStateCache(StateCache{cached, std::nullopt}));
  auto computer = run(own);
  computer->ledger.evaluateTransactions(someTransactions(1));
  std::string version = computer->ledger.state()->Version;
  computer->ledger.readStateCache();
  EXPECT_EQ(computer->ledger.state()->Version, version);
}

TEST_F(Files, UnchangedFileSkipsSignatureChecksOnlyWhenOurCacheVouchesForIt) {
  std::vector<Transaction> list = someTransactions(20);
  std::string version;
  {
    auto first = run(own);
    first->ledger.evaluateTransactions(list);
    ASSERT_TRUE(first->ledger.writeTransactions());
    first->ledger.writeStateCache();
    version = first->ledger.currentTransactionVersion();
    EXPECT_EQ(first->ledger.signaturesVerified(), list.size());
  }
  std::string file = dir.file("transactions");
  ino_t before = inode(file);
  {
    auto second = run(own);
    second->ledger.readStateCache();
    ASSERT_TRUE(second->ledger.readTransactions());
    EXPECT_EQ(second->ledger.signaturesVerified(), 0u);
    EXPECT_EQ(second->ledger.currentTransactionVersion(), version);
    // The file is already this ledger: nothing is rewritten.
    ASSERT_TRUE(second->ledger.writeTransactions());
    EXPECT_EQ(inode(file), before);
    // An edit at the end is appended to the same file...
    second->ledger.evaluateTransactions({signedAt(admin, admin.hex() + "-new", "title", "New", 1000)});
    ASSERT_TRUE(second->ledger.writeTransactions());
    EXPECT_EQ(inode(file), before);
    // ...an edit before others replaces it whole.
    second->ledger.evaluateTransactions({signedAt(admin, admin.hex() + "-old", "title", "Old", 5)});
    ASSERT_TRUE(second->ledger.writeTransactions());
    EXPECT_NE(inode(file), before);
    std::string expected;
    for (const Transaction& t : second->ledger.blocksSnapshot()) expected += t.canonicalRepresentation();
    EXPECT_EQ(readFile(file), expected);
    second->ledger.writeStateCache();
  }
  {
    // Another computer's key reads the same files: the signature on the version is not its own.
    auto stranger = run(keyFromSeed(8));
    ASSERT_TRUE(stranger->ledger.readTransactions());
    EXPECT_EQ(stranger->ledger.signaturesVerified(), list.size() + 2);
  }
  {
    // A cache whose contents were changed under a vouched version is replaced by the evaluation.
    auto bytes = readWholeFile(dir.file("state"));
    auto cache = decodeStateCache(*bytes);
    ASSERT_TRUE(cache && cache->versionSignature);
    State good = cache->state;
    cache->state.Books.clear();
    writeRaw(dir.file("state"), *encodeStateCache(*cache));
    auto third = run(own);
    third->ledger.readStateCache();
    EXPECT_TRUE(third->ledger.state()->Books.empty());
    ASSERT_TRUE(third->ledger.readTransactions());
    EXPECT_EQ(third->ledger.signaturesVerified(), 0u);
    EXPECT_EQ(*third->ledger.state(), good);
  }
  {
    // Any change of the file falls back to checking every signature.
    std::string text = readFile(file);
    auto last = parseCanonicalRepresentation(text.substr(text.rfind("D ")));
    Transaction forged = last->t;
    forged.value = "Forged";
    writeRaw(file, text.substr(0, text.rfind("D ")) + forged.canonicalRepresentation());
    auto fourth = run(own);
    fourth->ledger.readStateCache();
    ASSERT_TRUE(fourth->ledger.readTransactions());
    EXPECT_EQ(fourth->ledger.signaturesVerified(), list.size() + 2);
    EXPECT_EQ(fourth->ledger.blocksSnapshot().size(), list.size() + 1);
  }
}

TEST_F(Files, StateCacheDecoderRefusesOtherLayouts) {
  State s;
  s.Version = "v";
  s.Books["b"] = Book{"b", "T", "A", "P", "Y", "I", "S", "L"};
  s.Users["u"] = true;
  Signature sig{};
  sig[0] = 7;
  auto bytes = encodeStateCache(StateCache{s, sig});
  ASSERT_TRUE(bytes);
  auto back = decodeStateCache(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->state, s);
  EXPECT_EQ(back->versionSignature, sig);
  for (std::string bad : {std::string(), std::string("\xa1\x61x\x01", 4), std::string(500, '\x81'),
                          bytes->substr(0, bytes->size() - 1)}) {
    EXPECT_FALSE(decodeStateCache(bad));
  }
}

}  // namespace
}  // namespace varbo::testing
