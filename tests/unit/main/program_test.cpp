#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "main/control_service.h"
#include "main/program.h"
#include "transactions/book_edits.h"
#include "transactions/bootstrap.h"
#include "util/atomic_file.h"
#include "util/hex.h"
#include "util/thread_start.h"

namespace varbo {
namespace {

using namespace std::chrono_literals;

TEST(SubsystemChangeTest, BitsAndIs) {
  EXPECT_EQ((SCBootstrapped | SCTransactions | SCSettings).bits, 7);
  EXPECT_EQ((SCTransactions | SCState).bits, 18);
  EXPECT_EQ(SCSearch.bits, 8);
  EXPECT_EQ(SCLog.bits, 32);
  SubsystemChange eighteen = SCTransactions | SCState;
  EXPECT_TRUE(eighteen.Is(SCState));
  EXPECT_TRUE(eighteen.Is(SCTransactions));
  EXPECT_FALSE(eighteen.Is(SCSearch));
  EXPECT_FALSE(SubsystemChange{}.Is(SCLog));
}

TEST(ProgramTest, UpdateRunsEveryHandlerConcurrentlyOffTheCallersThread) {
  Program program;
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  std::vector<uint8_t> seen;
  std::atomic<bool> onCaller{false};
  auto caller = std::this_thread::get_id();
  auto handler = [&](SubsystemChange change) {
    if (std::this_thread::get_id() == caller) onCaller = true;
    std::unique_lock lock(m);
    seen.push_back(change.bits);
    ++started;
    cv.notify_all();
    // Only ends if all five run side by side.
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return started == 5; }));
  };
  for (auto slot : {Program::GUI, Program::NETWORKING, Program::TRANSACTIONS, Program::SETTINGS, Program::SEARCH}) {
    program.setHandler(slot, handler);
  }
  program.update(SCTransactions | SCState);
  program.waitForHandlers();
  EXPECT_FALSE(onCaller);
  EXPECT_EQ(seen, std::vector<uint8_t>(5, 18));
}

TEST(ProgramTest, UpdateReturnsWhileAHandlerNeedsALockTheCallerHolds) {
  Program program;
  std::mutex ledgerLock;
  std::atomic<bool> handled{false};
  program.setHandler(Program::TRANSACTIONS, [&](SubsystemChange) {
    std::lock_guard lock(ledgerLock);
    handled = true;
  });
  {
    std::lock_guard lock(ledgerLock);
    program.update(SCTransactions);
    EXPECT_FALSE(handled);
  }
  program.waitForHandlers();
  EXPECT_TRUE(handled);
}

// A peer whose every refused transaction logs announces thousands of changes a second; a handler
// still running (or a worker slow to wake) must not cost a thread per change.
TEST(ProgramTest, ChangesAnnouncedWhileAHandlerRunsAreMergedIntoOneMoreRun) {
  Program program;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int running = 0, mostRunning = 0;
  std::vector<uint8_t> runs;
  program.setHandler(Program::GUI, [&](SubsystemChange change) {
    std::unique_lock lock(m);
    runs.push_back(change.bits);
    mostRunning = std::max(mostRunning, ++running);
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return release; }));
    --running;
  });
  program.update(SCTransactions);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !runs.empty(); }));
  }
  for (int i = 0; i < 200; ++i) program.update(SCLog);
  program.update(SCState);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  program.waitForHandlers();
  EXPECT_EQ(mostRunning, 1);
  EXPECT_EQ(runs, (std::vector<uint8_t>{SCTransactions.bits, (SCLog | SCState).bits}));
}

// A computer's folder (VARBO_DIR) with its settings and ledger file, as an earlier run left them.
struct Folder {
  Folder(const std::pair<PublicKey, PrivateKey>& keys, const PublicKey& root, std::vector<Transaction> ledger) {
    char pattern[] = "/tmp/varbo-program-XXXXXX";
    dir = ::mkdtemp(pattern);
    Program program;
    EXPECT_TRUE(program.startUp(env(), {.background = false}));
    program.settings.setKeys(Keys{keys.first, keys.second, root});
    EXPECT_TRUE(program.settings.writeSettings());
    program.ledger.evaluateTransactions(std::move(ledger));
    program.waitForHandlers();
  }
  ~Folder() { std::filesystem::remove_all(dir); }
  // Discovery off, loopback only, and the peers given.
  EnvLookup env(std::string peers = "") const {
    std::map<std::string, std::string> vars{
        {"VARBO_DIR", dir}, {"VARBO_MDNS", "off"}, {"VARBO_LISTEN", "/ip4/127.0.0.1/tcp/0"}, {"VARBO_PEERS", peers}};
    return [vars](std::string_view name) {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::string() : it->second;
    };
  }
  std::string ledgerFile() const {
    auto text = readWholeFile(dir + "/varbo/transactions");
    return text ? *text : std::string();
  }
  std::string dir;
};

std::string ring(const Program& program) {
  std::string all;
  for (int i = 0; i < logEntriesKept; ++i) all += program.logging.logEntryAt(i);
  return all;
}

std::string ringWith(const Program& program, const std::string& text) {
  for (int i = 0; i < logEntriesKept; ++i) {
    std::string entry = program.logging.logEntryAt(i);
    if (entry.find(text) != std::string::npos) return entry;
  }
  return {};
}

template <class F>
bool eventually(F condition) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Networking starts before the ledger file is read (the window builds itself in between). A peer
// admitted meanwhile must not get its transactions evaluated into the empty ledger: the write that
// follows would replace the file, and this computer's edits that never reached a peer, before it
// was read.
TEST(ProgramTest, PeerPushingBeforeTheLedgerReadLeavesTheLocalEditsOnDisk) {
  auto root = *generateKeyPair();
  auto own = *generateKeyPair();
  auto sign = [](const std::pair<PublicKey, PrivateKey>& key, std::string subject, std::string field,
                 std::string value, int64_t time) {
    return signedTransaction(std::move(subject), std::move(field), std::move(value), key.first, time, key.second);
  };
  Transaction founded = sign(root, toHex(root.first), "", "au", 1000);
  Transaction joined = sign(root, toHex(own.first), "", "au", 1001);
  Transaction localEdit = sign(own, toHex(own.first) + "-1", "title", "Never synced", 2000);
  Transaction peerEdit = sign(root, toHex(root.first) + "-1", "title", "From the peer", 3000);
  // The peer runs on the root key, which an empty ledger admits.
  Folder here(own, root.first, {founded, joined, localEdit});
  Folder peer(root, root.first, {founded, joined, peerEdit});
  ASSERT_NE(here.ledgerFile().find(localEdit.signatureHex()), std::string::npos);

  Program a;
  ASSERT_TRUE(a.startUp(here.env(), {.background = false, .networking = true}));
  a.switches.logNetworking = true;
  a.switches.logTransactions = true;
  Program b;
  ASSERT_TRUE(b.startUp(peer.env(a.peerNode.dialAddresses().at(0)), {.background = false, .networking = true}));
  // The peer's read announces its ledger, and its pass opens an exchange here.
  ASSERT_TRUE(b.readLedgerAtStart());
  ASSERT_TRUE(eventually([&] {
    return !ringWith(a, "Waiting for the ledger file to be read before syncing with").empty() ||
           !ringWith(a, "sync with").empty();
  }));
  a.waitForHandlers();
  // The read at start, late as on a busy machine.
  ASSERT_TRUE(a.readLedgerAtStart());
  ASSERT_TRUE(eventually([&] {
    return a.ledger.currentTransactionVersion() == b.ledger.currentTransactionVersion() &&
           a.ledger.state()->Books.size() == 2;
  })) << ring(a) << ring(b);
  ASSERT_TRUE(a.peerNode.waitForIdle(30s));
  a.waitForHandlers();
  std::string file = here.ledgerFile();
  for (const Transaction& t : {founded, joined, localEdit, peerEdit}) {
    EXPECT_NE(file.find(t.signatureHex()), std::string::npos) << t.subject;
  }
  EXPECT_EQ(a.ledger.state()->Books.count(localEdit.subject), 1u);
}

// While set, the system "refuses" every thread the program asks for.
struct RefusedThreads {
  RefusedThreads() { refuseThreadStarts(true); }
  ~RefusedThreads() { refuseThreadStarts(false); }
};

// No thread can be started from start-up on: the handlers (the ledger write among them), the search
// worker, the cache load and the signature checks of a large batch. Nothing may end the program or
// leave a cut ledger; the work runs on threads that exist, and the refusals are logged. Once threads
// start again, the waiting work runs.
TEST(ProgramTest, RefusedThreadsNeitherEndTheProgramNorCutTheLedger) {
  char pattern[] = "/tmp/varbo-program-XXXXXX";
  std::string dir = ::mkdtemp(pattern);
  auto env = [dir](std::string_view name) { return name == "VARBO_DIR" ? dir : std::string(); };
  for (bool threadsComeBack : {false, true}) {
    SCOPED_TRACE(threadsComeBack ? "threads come back" : "threads never come back");
    std::filesystem::remove_all(dir + "/varbo");
    std::optional<RefusedThreads> refused(std::in_place);
    Program program;
    ASSERT_TRUE(program.startUp(env, {.background = true}));
    program.settings.setRootKey(*program.settings.publicKey());
    auto founding = makeUserChange(program.settings, toHex(*program.settings.publicKey()), true, true);
    ASSERT_TRUE(founding);
    program.ledger.evaluateTransactions(*founding);
    // A title made in the founding's millisecond would come before it and be refused.
    std::this_thread::sleep_for(5ms);
    std::vector<Transaction> batch;
    for (int i = 0; i < 150; ++i) {
      std::optional<Book> book = Book{};
      book->Title = "Book " + std::to_string(i);
      auto made = diffBooks(program.settings, std::nullopt, book);
      ASSERT_TRUE(made);
      batch.insert(batch.end(), made->begin(), made->end());
    }
    program.ledger.evaluateTransactions(batch);
    ASSERT_EQ(program.ledger.blocksSnapshot().size(), 151u);
    if (threadsComeBack) {
      refused.reset();
      program.search.requestSearch();
      program.update(SCLog);
      program.waitForHandlers();
      auto deadline = std::chrono::steady_clock::now() + 20s;
      while (program.search.lookupSearchCount() != 150 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(program.search.lookupSearchCount(), 150u);
    }
    ASSERT_TRUE(program.shutDown());
    std::string expected;
    for (const Transaction& t : program.ledger.blocksSnapshot()) expected += t.canonicalRepresentation();
    auto file = readWholeFile(program.settings.transactionsFile());
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, expected);
    std::string log = ring(program);
    EXPECT_NE(log.find("[TRANSACTIONS] Failed to start a handler thread: Cannot start a thread: Resource "
                        "temporarily unavailable.\n"),
              std::string::npos)
        << log;
  }
  std::filesystem::remove_all(dir);
}

// The system's file operations, except that while `on`, writing a file whose path holds `failing`
// fails at its first step with a full disk.
struct FailingWrites final : FileOps {
  explicit FailingWrites(std::string failing) : failing(std::move(failing)) { setFileOps(this); }
  ~FailingWrites() override { setFileOps(nullptr); }
  bool refused(const std::string& path) {
    if (!on || path.find(failing) == std::string::npos) return false;
    errno = ENOSPC;
    return true;
  }
  int makeTemporary(std::string& t) override { return refused(t) ? -1 : systemFileOps().makeTemporary(t); }
  int createNew(const std::string& p) override { return refused(p) ? -1 : systemFileOps().createNew(p); }
  int openForAppend(const std::string& p) override { return refused(p) ? -1 : systemFileOps().openForAppend(p); }
  ssize_t write(int fd, const void* d, size_t n) override { return systemFileOps().write(fd, d, n); }
  int fsync(int fd) override { return systemFileOps().fsync(fd); }
  int close(int fd) override { return systemFileOps().close(fd); }
  int rename(const std::string& f, const std::string& t) override { return systemFileOps().rename(f, t); }
  int unlink(const std::string& p) override { return systemFileOps().unlink(p); }
  int syncFolder(const std::string& f) override { return systemFileOps().syncFolder(f); }
  std::expected<std::string, ReadFailure> readWholeFile(const std::string& p) override {
    return systemFileOps().readWholeFile(p);
  }
  std::optional<ReadFailure> readPieces(const std::string& p, const std::function<bool(std::string_view)>& c) override {
    return systemFileOps().readPieces(p, c);
  }
  std::atomic<bool> on{false};
  std::string failing;
};

// Settings that name a root key make every later start read the ledger file. At the end of the
// bootstrap the ledger file is written first: while it cannot be, the settings wait (a power cut
// then leaves a first start again), and the next change writes both.
TEST(ProgramTest, TheBootstrapWritesTheLedgerFileBeforeSettingsThatNameTheRootKey) {
  char pattern[] = "/tmp/varbo-program-XXXXXX";
  std::string dir = ::mkdtemp(pattern);
  auto env = [dir](std::string_view name) { return name == "VARBO_DIR" ? dir : std::string(); };
  FailingWrites disk("/transactions");
  {
    Program program;
    ASSERT_TRUE(program.startUp(env, {.background = false}));
    ASSERT_TRUE(program.needsBootstrapping());
    disk.on = true;
    ASSERT_TRUE(foundCollection(program.settings, program.ledger));
    program.update(SCBootstrapped | SCTransactions | SCSettings);
    program.waitForHandlers();
    EXPECT_FALSE(readWholeFile(program.settings.settingsFile())) << "settings written without a ledger file";
    EXPECT_FALSE(readWholeFile(program.settings.transactionsFile()));
    disk.on = false;
    program.update(SCLog | SCSettings);
    program.waitForHandlers();
    ASSERT_TRUE(readWholeFile(program.settings.transactionsFile()));
    auto settings = readWholeFile(program.settings.settingsFile());
    ASSERT_TRUE(settings);
    EXPECT_NE(settings->find("root-key=" + toHex(*program.settings.rootKey())), std::string::npos);
  }
  Program again;
  ASSERT_TRUE(again.startUp(env, {.background = false}));
  EXPECT_FALSE(again.needsBootstrapping());
  ASSERT_TRUE(again.readLedgerAtStart());
  EXPECT_EQ(again.ledger.blocksSnapshot().size(), 1u);
  std::filesystem::remove_all(dir);
}

// What cut writes leave: temporaries beside the three files, named as writes name them. A start
// that holds the files' lock removes those, and nothing else of a like name; a process beside the
// one holding the lock (whose write may be under way) touches none.
TEST(ProgramTest, AStartHoldingTheLockRemovesOnlyTheTemporariesOfCutWrites) {
  char pattern[] = "/tmp/varbo-program-XXXXXX";
  std::string dir = ::mkdtemp(pattern);
  auto env = [dir](std::string_view name) { return name == "VARBO_DIR" ? dir : std::string(); };
  const std::string folder = dir + "/varbo/";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_TRUE(writeFileAtomically(dir + "/outside", "not ours to remove"));
  const std::vector<std::string> stale = {"transactions.tmp-Ab12Cd", "settings.tmp-000000", "state.tmp-zZ9zZ9"};
  const std::vector<std::string> others = {"transactions.tmp-Ab12C", "transactions.tmp-Ab12Cd7", "notes.tmp-Ab12Cd",
                                           "transactions.tmp-Ab-2Cd", "transactions.unfinished"};
  auto makeAll = [&] {
    for (const auto& name : stale) ASSERT_TRUE(writeFileAtomically(folder + name, "cut"));
    for (const auto& name : others) ASSERT_TRUE(writeFileAtomically(folder + name, "kept"));
    std::filesystem::create_symlink(dir + "/outside", folder + "settings.tmp-linked");
    std::filesystem::create_directory(folder + "state.tmp-folder");
  };
  makeAll();
  {
    Program holder;
    ASSERT_TRUE(holder.startUp(env, {.background = false}));
    ASSERT_TRUE(holder.holdsLock());
    for (const auto& name : stale) {
      EXPECT_FALSE(std::filesystem::exists(folder + name)) << name;
      EXPECT_NE(ringWith(holder, folder + name).find("left by a write that was cut short"), std::string::npos) << name;
    }
    for (const auto& name : others) EXPECT_TRUE(std::filesystem::exists(folder + name)) << name;
    EXPECT_TRUE(std::filesystem::is_symlink(folder + "settings.tmp-linked"));
    EXPECT_TRUE(std::filesystem::is_directory(folder + "state.tmp-folder"));
    EXPECT_EQ(*readWholeFile(dir + "/outside"), "not ours to remove");

    // A command beside the process that holds the lock.
    for (const auto& name : stale) ASSERT_TRUE(writeFileAtomically(folder + name, "being written"));
    Program beside;
    ASSERT_TRUE(beside.startUp(env, {.requireLock = false, .background = false}));
    ASSERT_FALSE(beside.holdsLock());
    for (const auto& name : stale) EXPECT_TRUE(std::filesystem::exists(folder + name)) << name;
  }
  std::filesystem::remove_all(dir);
}

// A change a command hands to the running node is kept whole or not at all, and the command is
// told which: a write of the ledger file that fails leaves the node as it was (the next change does
// not bring it back); a change sent in pieces is applied only when its last piece has come, so a
// command that dies before leaves nothing; what is reported as kept is what the ledger holds as
// sent, not only under the same signature.
TEST(ProgramTest, ACommandsChangeThroughTheNodeIsKeptWholeOrNotAtAll) {
  auto root = *generateKeyPair();
  auto own = *generateKeyPair();
  Transaction founded = signedTransaction(toHex(root.first), "", "au", root.first, 1000, root.second);
  Transaction joined = signedTransaction(toHex(own.first), "", "au", root.first, 1001, root.second);
  Folder here(own, root.first, {founded, joined});
  FailingWrites disk("/transactions");
  Program node;
  ASSERT_TRUE(node.startUp(here.env(), {.background = false, .networking = true, .controlMode = "headless"}));
  ASSERT_TRUE(node.readLedgerAtStart());
  const std::string path = node.controlPath();
  ASSERT_FALSE(path.empty());
  auto books = [&](const std::string& prefix, int count) {
    std::vector<Transaction> batch;
    for (int i = 0; i < count; ++i) {
      std::optional<Book> book = Book{};
      book->Title = prefix + " " + std::to_string(i);
      book->Author = "Someone";
      auto made = diffBooks(node.settings, std::nullopt, book);
      EXPECT_TRUE(made);
      batch.insert(batch.end(), made->begin(), made->end());
    }
    return batch;
  };
  const ChangeRoute route = ChangeRoute::node(path);

  // The file cannot be written.
  const std::string before = node.ledger.currentTransactionVersion();
  disk.on = true;
  auto refused = route.apply(node, books("Lost", 1));
  disk.on = false;
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("Could not write the ledger file"), std::string::npos)
      << refused.error().text();
  EXPECT_EQ(node.ledger.currentTransactionVersion(), before);
  EXPECT_EQ(node.ledger.state()->Books.size(), 0u);
  EXPECT_EQ(node.ledger.blocksSnapshot().size(), 2u);
  auto kept = route.apply(node, books("Kept", 1));
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_TRUE(kept->empty());
  node.waitForHandlers();
  EXPECT_EQ(here.ledgerFile().find("Lost"), std::string::npos);
  EXPECT_NE(here.ledgerFile().find("Kept 0"), std::string::npos);
  EXPECT_EQ(node.ledger.state()->Books.size(), 1u);

  // A body changed under a kept signature.
  Transaction tampered = node.ledger.blocksSnapshot().back();
  tampered.value = "Tampered";
  auto reported = route.apply(node, {tampered});
  ASSERT_TRUE(reported) << reported.error().text();
  EXPECT_EQ(*reported, std::vector<std::string>{tampered.signatureHex()});

  // In pieces: whole, and a command that stops after its first piece.
  auto whole = ChangeRoute::node(path, 2048).apply(node, books("Piece", 40));
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_TRUE(whole->empty());
  EXPECT_EQ(node.ledger.state()->Books.size(), 41u);
  EXPECT_NE(ringWith(node, "transactions of a change handed over in pieces"), "");
  std::string piece;
  for (const Transaction& t : books("Cut", 5)) t.appendCanonical(piece);
  const std::string token(32, 'a');
  control::Exchange staged = control::ask(path, {"stage", token + "\n" + piece});
  ASSERT_EQ(staged.reach, control::Reach::Answered) << staged.error;
  EXPECT_EQ(staged.reply.status, 0) << staged.reply.body;
  EXPECT_EQ(node.ledger.state()->Books.size(), 41u);
  control::Exchange other = control::ask(path, {"commit", std::string(32, 'b')});
  EXPECT_EQ(other.reply.status, 1);
  EXPECT_EQ(node.ledger.state()->Books.size(), 41u);
  control::Exchange unnamed = control::ask(path, {"stage", "no name\n" + piece});
  EXPECT_EQ(unnamed.reply.status, 1);
  ASSERT_TRUE(node.shutDown());
}

}  // namespace
}  // namespace varbo
