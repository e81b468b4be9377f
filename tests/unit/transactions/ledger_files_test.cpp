// The ledger file and the state cache across simulated runs of one computer.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "ledger_test_util.h"
#include "transactions/state_cache.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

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
  // Evaluates the list on this computer, writes the ledger file and the sealed cache, and gives the State.
  State writtenWithSealedCache(const std::vector<Transaction>& list) {
    auto writer = run(own);
    writer->ledger.evaluateTransactions(list);
    EXPECT_TRUE(writer->ledger.writeTransactions());
    writer->ledger.writeStateCache();
    return *writer->ledger.state();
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

TEST_F(Files, WrittenLedgerReadsBackWithItsModeAndVersion) {
  std::string version;
  {
    auto first = run(own);
    first->ledger.evaluateTransactions(someTransactions(3));
    ASSERT_TRUE(first->ledger.writeTransactions());
    version = first->ledger.currentTransactionVersion();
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
  std::filesystem::remove(dir.file("transactions"));
  EXPECT_FALSE(run(own)->ledger.readTransactions());
}

// A crash during an append leaves the last entry unfinished: it is set aside and the start goes on
// with the complete entries. Damage anywhere else still stops the start with the parser's error.
TEST_F(Files, UnfinishedLastEntryIsSetAsideAndDamageElsewhereStopsTheStart) {
  std::string text;      // seven entries: a grant and three books of two fields
  std::string sixOnly;   // the file of the first six
  std::string version6;
  {
    auto writer = run(own);
    auto list = someTransactions(3);
    writer->ledger.evaluateTransactions({list.begin(), list.end() - 1});
    version6 = writer->ledger.currentTransactionVersion();
    ASSERT_TRUE(writer->ledger.writeTransactions());
    sixOnly = readFile(writer->settings.transactionsFile());
    writer->ledger.evaluateTransactions({list.back()});
    ASSERT_TRUE(writer->ledger.writeTransactions());
    text = readFile(writer->settings.transactionsFile());
  }
  ASSERT_TRUE(text.starts_with(sixOnly));
  const std::string last = text.substr(sixOnly.size());
  const size_t signature = last.rfind("S ");
  struct Cut {
    const char* name;
    std::string tail;  // what follows the six complete entries
  };
  const Cut unfinished[] = {
      {"before the S line", last.substr(0, signature)},
      {"inside the S line", last.substr(0, signature + 40)},
      {"inside the S line, at an odd digit", last.substr(0, signature + 41)},
      {"inside the subject", last.substr(0, 7)},
      {"after a tag alone", last.substr(0, 1)},
      {"zeros instead of the entry", std::string(300, '\0')},
  };
  int moved = 0;
  for (const Cut& cut : unfinished) {
    SCOPED_TRACE(cut.name);
    writeRaw(dir.file("transactions"), sixOnly + cut.tail);
    auto start = run(own);
    auto status = start->ledger.readTransactions();
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(start->ledger.currentTransactionVersion(), version6);
    EXPECT_EQ(readFile(dir.file("transactions")), sixOnly);
    // Each set-aside file keeps its bytes: a later one takes the next number.
    std::string aside = dir.file("transactions.unfinished") + (moved == 0 ? "" : "." + std::to_string(moved));
    ++moved;
    EXPECT_EQ(readFile(aside), cut.tail);
    struct stat st {};
    ASSERT_EQ(::stat(aside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(hasLine(start->logLines(), "Moved an unfinished last entry of " + std::to_string(cut.tail.size()) +
                                               " bytes from " + dir.file("transactions") + " to " + aside))
        << ::testing::PrintToString(start->logLines());
  }
  EXPECT_EQ(readFile(dir.file("transactions.unfinished")), unfinished[0].tail);

  // A process that does not own the files (a reading command beside a running node) reads the
  // complete entries and leaves the files as they are.
  writeRaw(dir.file("transactions"), sixOnly + unfinished[1].tail);
  {
    auto reader = run(own);
    ASSERT_TRUE(reader->ledger.readTransactions(false));
    EXPECT_EQ(reader->ledger.currentTransactionVersion(), version6);
    EXPECT_EQ(readFile(dir.file("transactions")), sixOnly + unfinished[1].tail);
    EXPECT_FALSE(std::filesystem::exists(dir.file("transactions.unfinished." + std::to_string(moved))));
  }

  // A whole S line without its final line feed is a complete entry: nothing is set aside.
  writeRaw(dir.file("transactions"), text.substr(0, text.size() - 1));
  {
    auto start = run(own);
    ASSERT_TRUE(start->ledger.readTransactions());
    EXPECT_EQ(start->ledger.blocksSnapshot().size(), 7u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("transactions.unfinished." + std::to_string(moved))));
  }

  std::string badFirst = text;
  badFirst.replace(badFirst.find("A ") + 2, 1, "z");
  std::string badLastBody = text;
  badLastBody.replace(badLastBody.rfind("A ") + 2, 1, "z");
  const std::pair<std::string, std::string> damaged[] = {
      {badFirst, "Invalid hexadecimal digit 'z'."},
      {sixOnly.substr(0, sixOnly.size() - 30) + "\n" + last, "Odd length hexadecimal text."},
      {badLastBody, "Invalid hexadecimal digit 'z'."},
      {sixOnly + "X junk\n" + last, "Unknown field 'X'."},
  };
  for (const auto& [file, error] : damaged) {
    writeRaw(dir.file("transactions"), file);
    auto start = run(own);
    auto status = start->ledger.readTransactions();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), error);
    EXPECT_EQ(start->ledger.currentTransactionVersion(), "none");
    EXPECT_TRUE(start->takeChanges().empty());
    EXPECT_EQ(readFile(dir.file("transactions")), file) << "a damaged file is left as it is";
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("transactions.unfinished." + std::to_string(moved))));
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

// A start whose ledger file is exactly the one its sealed cache records takes the cached State as
// its evaluation instead of building a second copy; the result and what follows are as evaluated.
TEST_F(Files, SealedCacheOfTheWholeFileBecomesTheEvaluatedState) {
  std::vector<Transaction> list = someTransactions(20);
  const State evaluated = writtenWithSealedCache(list);
  Transaction later = signedAt(admin, admin.hex() + "-new", "title", "New", 1000);
  Transaction earlier = signedAt(admin, admin.hex() + "-old", "title", "Old", 5);
  auto second = run(own);
  second->ledger.readStateCache();
  StatePtr cached = second->ledger.state();
  ASSERT_TRUE(second->ledger.readTransactions());
  EXPECT_EQ(second->ledger.state(), cached);
  EXPECT_EQ(*second->ledger.state(), evaluated);
  EXPECT_EQ(second->ledger.signaturesVerified(), 0u);
  EXPECT_EQ(second->ledger.blocksSnapshot(), list);
  for (const Transaction& t : list) EXPECT_TRUE(second->ledger.lookupTransactionBySignature(t.signatureHex()));
  // Edits after it, at the end and before others, give what a ledger evaluated from scratch gives.
  TempDir elsewhere;
  Computer fresh(elsewhere.path(), own, root.publicKey);
  fresh.ledger.evaluateTransactions(list);
  for (const Transaction& edit : {later, earlier}) {
    second->ledger.evaluateTransactions({edit});
    fresh.ledger.evaluateTransactions({edit});
    EXPECT_EQ(*second->ledger.state(), *fresh.ledger.state());
    EXPECT_EQ(second->ledger.hashesSnapshot(), fresh.ledger.hashesSnapshot());
  }
  // The cached State is not changed behind the reader still holding it.
  EXPECT_EQ(*cached, evaluated);
}

// A reader that needs only the State takes it from a cache this computer sealed, as long as the
// ledger file is byte for byte the one the cache records; anything else leaves it to the ledger.
TEST_F(Files, SealedCacheStandsInForAnUnchangedLedgerFileOnly) {
  std::vector<Transaction> list = someTransactions(10);
  State written;
  {
    auto writer = run(own);
    writer->ledger.evaluateTransactions(list);
    ASSERT_TRUE(writer->ledger.writeTransactions());
    EXPECT_TRUE(writer->ledger.stateCacheStale());
    writer->ledger.writeStateCache();
    EXPECT_FALSE(writer->ledger.stateCacheStale());
    written = *writer->ledger.state();
  }
  const std::string file = dir.file("transactions");
  const std::string ledgerText = readFile(file);
  const std::string cacheBytes = readFile(dir.file("state"));
  {
    auto reader = run(own);
    ASSERT_TRUE(reader->ledger.adoptCachedState());
    EXPECT_EQ(*reader->ledger.state(), written);
    EXPECT_EQ(reader->ledger.signaturesVerified(), 0u);
  }
  std::string flipped = ledgerText;
  flipped[flipped.find("Title 3")] = 't';  // same length, other bytes
  std::string tamperedCache = cacheBytes;
  tamperedCache[tamperedCache.find("Title 3")] = 't';
  State emptied = written;
  emptied.Books.clear();
  struct Case {
    const char* what;
    std::string ledger;
    std::string cache;
    KeyPair key;
  };
  const Case cases[] = {
      {"an entry appended", ledgerText + signedAt(admin, admin.hex() + "-new", "title", "New", 900).canonicalRepresentation(),
       cacheBytes, own},
      {"an entry changed in place", flipped, cacheBytes, own},
      {"the file cut short", ledgerText.substr(0, ledgerText.size() - 1), cacheBytes, own},
      {"a book changed inside the sealed cache", ledgerText, tamperedCache, own},
      {"a cache without seal", ledgerText,
       *encodeStateCache(emptied, std::nullopt, LedgerPrefix{ledgerText.size(), Sha256().digest(ledgerText)}, nullptr),
       own},
      {"another computer's key", ledgerText, cacheBytes, keyFromSeed(8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeRaw(file, c.ledger);
    writeRaw(dir.file("state"), c.cache);
    auto reader = run(c.key);
    EXPECT_FALSE(reader->ledger.adoptCachedState());
    EXPECT_EQ(reader->ledger.state()->Version, "");
  }
  // A cache written while the file was not known to match (never written here) records no file.
  writeRaw(file, ledgerText);
  {
    auto other = run(own);
    other->ledger.evaluateTransactions(list);
    other->ledger.writeStateCache();
    EXPECT_TRUE(other->ledger.stateCacheStale());
  }
  EXPECT_FALSE(run(own)->ledger.adoptCachedState());
}

// Entries a node appended after the cache was written: the vouched ones before them keep their
// checks, only the new ones are checked, and the cache then no longer matches the file.
TEST_F(Files, EntriesAppendedAfterTheCacheAreTheOnlyOnesChecked) {
  std::vector<Transaction> list = someTransactions(10);
  {
    auto writer = run(own);
    writer->ledger.evaluateTransactions(list);
    ASSERT_TRUE(writer->ledger.writeTransactions());
    writer->ledger.writeStateCache();
  }
  std::string version;
  {
    auto node = run(own);
    ASSERT_TRUE(node->ledger.readTransactions());
    node->ledger.evaluateTransactions({signedAt(admin, admin.hex() + "-a", "title", "A", 900),
                                       signedAt(admin, admin.hex() + "-b", "title", "B", 901)});
    ASSERT_TRUE(node->ledger.writeTransactions());
    EXPECT_TRUE(node->ledger.stateCacheStale());
    version = node->ledger.currentTransactionVersion();
  }
  auto reader = run(own);
  EXPECT_FALSE(reader->ledger.adoptCachedState());
  ASSERT_TRUE(reader->ledger.readTransactions());
  EXPECT_EQ(reader->ledger.signaturesVerified(), 2u);
  EXPECT_EQ(reader->ledger.currentTransactionVersion(), version);
  EXPECT_EQ(reader->ledger.state()->Books.size(), 12u);
  EXPECT_TRUE(reader->ledger.stateCacheStale());
  reader->ledger.writeStateCache();
  EXPECT_FALSE(reader->ledger.stateCacheStale());
  auto next = run(own);
  ASSERT_TRUE(next->ledger.adoptCachedState());
  EXPECT_EQ(next->ledger.state()->Version, version);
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
  // The file's record and the seal round-trip; a length without its digest, and a seal anywhere but
  // at the end, are refused.
  KeyPair key = keyFromSeed(3);
  LedgerPrefix prefix{12345, Sha256().digest("ledger")};
  auto sealed = encodeStateCache(s, sig, prefix, &key.privateKey);
  ASSERT_TRUE(sealed);
  auto sealedBack = decodeStateCache(*sealed);
  ASSERT_TRUE(sealedBack);
  EXPECT_EQ(sealedBack->state, s);
  EXPECT_EQ(sealedBack->ledgerPrefix, prefix);
  ASSERT_TRUE(sealedBack->seal);
  EXPECT_EQ(sealedBack->sealedLength, sealed->size() - 71);
  std::string text = sealSigningText(std::string_view(*sealed).substr(0, sealedBack->sealedLength));
  EXPECT_EQ(crypto_sign_verify_detached(sealedBack->seal->data(), reinterpret_cast<const unsigned char*>(text.data()),
                                        text.size(), key.publicKey.data()),
            0);
  using Json = nlohmann::json;
  Json lengthOnly = {{"Version", "v"}, {"Books", Json::object()}, {"Users", Json::object()}, {"LedgerLength", 5}};
  std::vector<uint8_t> cbor = Json::to_cbor(lengthOnly);
  EXPECT_FALSE(decodeStateCache(std::string(cbor.begin(), cbor.end())));
  Json sealFirst = {{"Version", "v"}, {"Books", Json::object()}, {"Users", Json::object()},
                    {"Seal", Json::binary(std::vector<uint8_t>(64, 1))}};  // sorted before Users and Version
  cbor = Json::to_cbor(sealFirst);
  EXPECT_FALSE(decodeStateCache(std::string(cbor.begin(), cbor.end())));
}

}  // namespace
}  // namespace varbo::testing

namespace varbo::testing {
namespace {

// Evaluations from several threads, the file written on every announcement, readers of the state
// and the cache load at start all at once: the file ends as the ledger, and the cached state does
// not replace an evaluated one.
TEST(LedgerThreads, EvaluationsWritesAndReadersRunSideBySide) {
  KeyPair root = keyFromSeed(1);
  KeyPair admin = keyFromSeed(2);
  TempDir dir;
  State cached;
  cached.Version = std::string(64, 'c');
  {
    std::ofstream out(dir.file("state"), std::ios::binary);
    out << *encodeStateCache(StateCache{cached, std::nullopt});
  }
  Computer computer(dir.path(), keyFromSeed(3), root.publicKey);
  computer.ledger.evaluateTransactions({signedAt(root, admin.hex(), "", "au", 1)});
  std::vector<std::thread> threads;
  threads.emplace_back([&] { computer.ledger.readStateCache(); });
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 20; ++i) {
        std::string id = admin.hex() + "-" + std::to_string(w) + "-" + std::to_string(i);
        computer.ledger.evaluateTransactions({signedAt(admin, id, "title", "T", 100 + (i * 7 + w * 13) % 50)});
        (void)computer.ledger.writeTransactions();
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      (void)computer.ledger.lookupBook(admin.hex() + "-0-0");
      (void)computer.ledger.lookupUser(admin.hex());
      (void)computer.ledger.currentTransactionVersion();
      (void)computer.ledger.lookupTransactionBySignature(std::string(128, 'a'));
    }
  });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(computer.ledger.writeTransactions());
  std::string expected;
  for (const Transaction& t : computer.ledger.blocksSnapshot()) expected += t.canonicalRepresentation();
  EXPECT_EQ(readFile(dir.file("transactions")), expected);
  EXPECT_EQ(computer.ledger.state()->Books.size(), 60u);
  EXPECT_EQ(computer.ledger.state()->Version, computer.ledger.currentTransactionVersion());
}

}  // namespace
}  // namespace varbo::testing
