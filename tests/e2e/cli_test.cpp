// The command line, black-box: each test runs the real binary on a fresh VARBO_DIR.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "process.h"
#include "util/instance_lock.h"

namespace varbo::test {
namespace {

using namespace std::chrono_literals;

// The address space an import of the files below may take: ten times what the program takes for a
// small import (about 0.1 GiB, mostly libraries).
constexpr unsigned long long IMPORT_ADDRESS_SPACE = 1ull << 30;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

constexpr uid_t NOBODY = 65534;

// Another user's process serving a socket at `socketPath`, as a user who could write the socket's
// folder would put it there: it binds in a folder of its own, and the socket is then moved into
// place. It answers every request as a node that took it would, with text that would recolour a
// terminal, and tells `heard()` each request's verb.
class Impostor {
 public:
  Impostor(const std::string& socketPath, const std::string& ownFolder) {
    ::chown(ownFolder.c_str(), NOBODY, NOBODY);
    std::string bound = ownFolder + "/control";
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(heard_, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(heard_[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
          ::setresuid(NOBODY, NOBODY, NOBODY) != 0) {
        ::_exit(3);
      }
      ::_exit(serve(bound, ready[1], heard_[1]));
    }
    ::close(ready[1]);
    ::close(heard_[1]);
    char word;
    started_ = ::read(ready[0], &word, 1) == 1 && ::rename(bound.c_str(), socketPath.c_str()) == 0;
    ::close(ready[0]);
    ::fcntl(heard_[0], F_SETFL, O_NONBLOCK);
  }
  ~Impostor() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(heard_[0]);
  }
  bool started() const { return started_; }
  std::string heard() {
    std::string verbs;
    char buffer[256];
    for (ssize_t n; (n = ::read(heard_[0], buffer, sizeof buffer)) > 0;) verbs.append(buffer, static_cast<size_t>(n));
    return verbs;
  }

 private:
  static bool readAll(int fd, char* into, size_t length) {
    for (size_t got = 0; got < length;) {
      ssize_t n = ::read(fd, into + got, length - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
  static int serve(const std::string& path, int ready, int heard) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) return 4;
    if (::write(ready, "r", 1) != 1) return 5;
    for (;;) {
      int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) return 6;
      unsigned char header[4];
      std::string request;
      if (readAll(client, reinterpret_cast<char*>(header), 4)) {
        request.resize(std::min<size_t>((size_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3],
                                        size_t{1} << 26));
        if (readAll(client, request.data(), request.size())) {
          std::string verb = request.substr(0, request.find('\n')) + "\n";
          (void)!::write(heard, verb.data(), verb.size());
          // A node that took the change drops none of it.
          std::string reply = verb == "open\n"    ? "0\nnone\n"
                              : verb == "apply\n" ? "0\n"
                                                  : "0\n\x1b[31mNode: running (headless)\n";
          unsigned char size[4] = {0, 0, 0, static_cast<unsigned char>(reply.size())};
          (void)!::write(client, size, 4);
          (void)!::write(client, reply.data(), reply.size());
        }
      }
      ::close(client);
    }
  }

  pid_t pid_ = -1;
  int heard_[2] = {-1, -1};
  bool started_ = false;
};

class Cli : public testing::Test {
 protected:
  void SetUp() override { dir = makeDir(); }
  void TearDown() override {
    for (const auto& d : dirs_) std::filesystem::remove_all(d);
  }
  std::string makeDir() {
    char pattern[] = "/tmp/varbo-cli-XXXXXX";
    dirs_.push_back(::mkdtemp(pattern));
    return dirs_.back();
  }
  Outcome run(std::vector<std::string> args, const std::string& in = "") {
    args.insert(args.begin(), VARBO_BINARY);
    Outcome r;
    r.status = runToEnd(args, {{"VARBO_DIR", in.empty() ? dir : in}}, &r.out, &r.err);
    return r;
  }
  // A value of `varbo info`, such as "Public key (hex)".
  std::string info(const std::string& label, const std::string& in = "") {
    std::istringstream lines(run({"info"}, in).out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(label + ": ")) return line.substr(label.size() + 2);
    }
    return {};
  }
  std::string addBook(std::vector<std::string> fields, const std::string& in = "") {
    fields.insert(fields.begin(), {"book", "add"});
    Outcome r = run(fields, in);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }

  static std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  std::string dir;

 private:
  std::vector<std::string> dirs_;
};

TEST_F(Cli, FoundMakesThisComputerAnAdminUnderTheOldKey) {
  Outcome found = run({"found"});
  ASSERT_EQ(found.status, 0) << found.err;
  // The key the computer had becomes the root; the computer acts under a new one.
  std::string root = info("Root key (hex)");
  std::string me = info("Public key (hex)");
  EXPECT_EQ(root.size(), 64u);
  EXPECT_NE(me, root);
  EXPECT_NE(found.out.find("Root key: " + info("Root key") + "\n"), std::string::npos) << found.out;
  EXPECT_EQ(info("Users"), "1");
  EXPECT_EQ(info("Program version"), "2.0");
  Outcome users = run({"users"});
  EXPECT_NE(users.out.find("\tAdmin (me)\n"), std::string::npos) << users.out;
  Outcome again = run({"found"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "This computer already belongs to a collection.\n");
  EXPECT_EQ(run({"join", std::string(64, 'a')}).status, 1);
}

TEST_F(Cli, JoinReadsHexOrWordsAndRefusesBadKeys) {
  struct Case {
    std::string key;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"", 1, "Invalid root key: Decode (from hex) produces the wrong length.\n"},
      {std::string(32, 'a'), 1, "Invalid root key: Decode (from hex) produces the wrong length.\n"},
      {"not a key", 1, "Invalid root key: Decode failed.\n"},
  };
  for (const Case& c : cases) {
    Outcome r = run({"join", c.key});
    EXPECT_EQ(r.status, c.status) << c.key;
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(info("Root key"), "none (not configured: run `varbo found` or `varbo join KEY`)");
  std::string words = "aal aal aal aal aal aal aal aal aal aal aal aal aal aal aal abysms";
  Outcome joined = run({"join", words});
  ASSERT_EQ(joined.status, 0) << joined.err;
  EXPECT_EQ(info("Root key (hex)"), std::string(62, '0') + "01");
  Outcome refused = run({"book", "add", "--title", "Nope"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("no rights"), std::string::npos) << refused.err;
  EXPECT_EQ(info("Books"), "0");
}

TEST_F(Cli, BooksAddShowEditSearchDelete) {
  ASSERT_EQ(run({"found"}).status, 0);
  std::string id = addBook({"--title", "Der Zauberberg", "--author", "Thomas Mann", "--year", "1924"});
  ASSERT_EQ(id.size(), 101u);
  std::string other = addBook({"--title", "Anna Karenina", "--author", "Лев Толстой"});
  Outcome show = run({"book", "show", id});
  EXPECT_EQ(show.out,
            "Title: Der Zauberberg\nAuthor: Thomas Mann\nPublisher: \nYear: 1924\nISBN: \nScannable: \nLocation: \n");
  ASSERT_EQ(run({"book", "edit", id, "--location", "Shelf 3", "--year", ""}).status, 0);
  EXPECT_EQ(run({"book", "show", id}).out,
            "Title: Der Zauberberg\nAuthor: Thomas Mann\nPublisher: \nYear: \nISBN: \nScannable: \nLocation: Shelf 3\n");
  EXPECT_EQ(run({"book", "edit", id, "--location", "Shelf 3"}).out, "Nothing changed.\n");
  EXPECT_EQ(run({"books", "author:толстой"}).out, other + "\tAnna Karenina\tЛев Толстой\t\n");
  EXPECT_EQ(run({"books", "zauberberg"}).out, id + "\tDer Zauberberg\tThomas Mann\t\n");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case errors[] = {
      {{"book", "add", "--author", "Nobody"}, "Title cannot be empty.\n"},
      {{"book", "add", "--title", "A\nB"}, ""},
      {{"book", "edit", id, "--title", ""}, "Title cannot be empty.\n"},
      {{"book", "edit", id, "--colour", "red"}, "Unknown option '--colour'.\n"},
      {{"book", "show", "missing"}, "No book with the id missing.\n"},
      {{"book", "delete", "missing"}, "No book with the id missing.\n"},
  };
  for (const Case& c : errors) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
  }
  ASSERT_EQ(run({"book", "delete", id}).status, 0);
  EXPECT_EQ(run({"book", "show", id}).status, 1);
  EXPECT_EQ(info("Books"), "1");
}

TEST_F(Cli, UserRightsThroughTheLedger) {
  ASSERT_EQ(run({"found"}).status, 0);
  std::string member = makeDir();
  ASSERT_EQ(run({"join", info("Root key (hex)")}, member).status, 0);
  std::string memberKey = info("Public key (hex)", member);
  ASSERT_EQ(run({"user", "add", memberKey, "--user"}).status, 0);
  EXPECT_EQ(run({"user", "add", memberKey, "--admin"}).status, 1);
  Outcome users = run({"users"});
  EXPECT_NE(users.out.find("\tUser\n"), std::string::npos) << users.out;

  // The member gets the ledger (as a sync would bring it) and may edit books but not users.
  std::filesystem::copy_file(dir + "/varbo/transactions", member + "/varbo/transactions",
                             std::filesystem::copy_options::overwrite_existing);
  addBook({"--title", "Allowed"}, member);
  Outcome refused = run({"user", "set", memberKey, "--admin"}, member);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "The ledger refused the change: only an admin may change users, and this computer is a User.\n");

  ASSERT_EQ(run({"user", "revoke", memberKey}).status, 0);
  EXPECT_EQ(run({"users"}).out.find("\tUser"), std::string::npos);
  EXPECT_EQ(run({"user", "revoke", std::string(64, 'e')}).err, "That key is not a user of the collection.\n");
  EXPECT_EQ(run({"user", "add", "xyz", "--user"}).err, "Invalid key: Decode failed.\n");
}

// While a headless node runs on the files, changing commands hand their change to it: it evaluates
// and syncs it, and the command prints and exits exactly as it does on the files alone.
TEST_F(Cli, ChangingCommandsGoThroughARunningNodeWithTheFilesOutcomes) {
  ASSERT_EQ(run({"found"}).status, 0);
  std::string present = addBook({"--title", "Present"});
  std::string alone = makeDir();
  ASSERT_EQ(run({"found"}, alone).status, 0);
  std::string aloneBook = addBook({"--title", "Present"}, alone);

  Process node({VARBO_BINARY, "--headless"},
               {{"VARBO_DIR", dir}, {"VARBO_MDNS", "off"}, {"VARBO_LISTEN", "/ip4/127.0.0.1/tcp/0"}});
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(dir + "/varbo/control") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(dir + "/varbo/control")) << node.peekErr();
  EXPECT_EQ(std::filesystem::status(dir + "/varbo/control").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  Outcome status = run({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("Node: running (headless), peer ID Qm"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Books: 1\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Sync: No other computers found yet\nNo successful exchange yet\n"), std::string::npos)
      << status.out;

  Outcome added = run({"book", "add", "--title", "Added live", "--author", "Someone"});
  ASSERT_EQ(added.status, 0) << added.err;
  std::string id = added.out.substr(0, added.out.find('\n'));
  EXPECT_EQ(added.out, id + "\n");
  EXPECT_NE(run({"books", "live"}).out.find(id + "\tAdded live\tSomeone\t"), std::string::npos);
  EXPECT_NE(run({"status"}).out.find("Books: 2\n"), std::string::npos);
  Outcome edited = run({"book", "edit", id, "--year", "1999"});
  EXPECT_EQ(edited.status, 0) << edited.err;
  EXPECT_NE(run({"book", "show", id}).out.find("Year: 1999\n"), std::string::npos);

  // The same commands on the node and on files without one: same output, same exit status.
  const std::vector<std::vector<std::string>> same = {
      {"book", "edit", "nosuch", "--title", "x"},
      {"book", "delete", "nosuch"},
      {"book", "add", "--author", "No title"},
      {"book", "add", "--title", "T", "--colour", "red"},
      {"user", "revoke", std::string(64, 'e')},
      {"user", "add", "xyz", "--user"},
      {"book", "edit", "PRESENT", "--title", "Present"},
  };
  for (auto args : same) {
    std::vector<std::string> aloneArgs = args;
    for (auto& a : args) if (a == "PRESENT") a = present;
    for (auto& a : aloneArgs) if (a == "PRESENT") a = aloneBook;
    Outcome viaNode = run(args);
    Outcome onFiles = run(aloneArgs, alone);
    EXPECT_EQ(viaNode.status, onFiles.status) << args[0] << " " << args[1];
    EXPECT_EQ(viaNode.out, onFiles.out) << args[0] << " " << args[1];
    EXPECT_EQ(viaNode.err, onFiles.err) << args[0] << " " << args[1];
  }
  Outcome deleted = run({"book", "delete", present});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "");
  // Founding and joining write the settings themselves: they still wait for the files.
  Outcome found = run({"found"});
  EXPECT_EQ(found.status, 1);
  EXPECT_NE(found.err.find("Nothing was changed."), std::string::npos);

  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(), 0);
  EXPECT_NE(node.out().find("Evaluating 1 transactions handed over by a command"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir + "/varbo/control"));
  // What the node took is in its files.
  EXPECT_NE(run({"books"}).out.find(id + "\tAdded live\tSomeone\t1999\n"), std::string::npos);
  EXPECT_EQ(run({"books", "present"}).out, "");
  Outcome stopped = run({"status"});
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(stopped.out.substr(0, stopped.out.find('\n')), "Node: not running");
}

// The commands keep the state cache in step with the ledger file: a changing command or a reading
// one that had to read the ledger leaves a cache behind, a cache that no longer describes the file
// is never believed, and beside another holder of the files' lock nothing is written.
TEST_F(Cli, CommandsKeepTheStateCacheInStepWithTheLedgerFile) {
  ASSERT_EQ(run({"found"}).status, 0);
  const std::string ledger = dir + "/varbo/transactions", cache = dir + "/varbo/state";
  std::string first = addBook({"--title", "First"});
  EXPECT_TRUE(std::filesystem::exists(cache));
  std::string oneBook = readText(ledger), oneVersion = info("Ledger version");
  addBook({"--title", "Second"});
  EXPECT_EQ(info("Books"), "2");
  std::string twoBooks = readText(cache);

  // An older ledger file under a newer cache (a restored backup): the file wins, and the cache
  // is rewritten to match it.
  writeText(ledger, oneBook);
  EXPECT_EQ(info("Books"), "1");
  EXPECT_EQ(info("Ledger version"), oneVersion);
  EXPECT_EQ(run({"books"}).out.find("Second"), std::string::npos);
  EXPECT_NE(readText(cache), twoBooks);
  writeText(ledger, "X garbage\n" + oneBook);
  EXPECT_EQ(run({"books"}).status, 2) << "a damaged ledger is reported, not hidden by the cache";
  writeText(ledger, oneBook);

  for (const char* cacheText : {"", "not a cache"}) {
    if (*cacheText) {
      writeText(cache, cacheText);
    } else {
      std::filesystem::remove(cache);
    }
    Outcome shown = run({"book", "show", first});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("Title: First\n"), std::string::npos);
    EXPECT_GT(readText(cache).size(), 100u) << "a missing or damaged cache is replaced";
  }

  // Another process holds the files: a reading command reads and writes nothing of its own.
  {
    auto held = InstanceLock::acquire(dir + "/varbo/lock");
    ASSERT_TRUE(held);
    std::filesystem::remove(cache);
    EXPECT_EQ(info("Books"), "1");
    EXPECT_FALSE(std::filesystem::exists(cache));
  }
  EXPECT_EQ(info("Books"), "1");
  EXPECT_TRUE(std::filesystem::exists(cache));
}

// A node that crashed leaves its socket file behind; the next one replaces it, and commands beside
// no node fall back to the files.
TEST_F(Cli, StaleControlSocketIsReplaced) {
  ASSERT_EQ(run({"found"}).status, 0);
  std::map<std::string, std::string> env = {{"VARBO_DIR", dir}, {"VARBO_MDNS", "off"},
                                            {"VARBO_LISTEN", "/ip4/127.0.0.1/tcp/0"}};
  auto waitForSocket = [&] {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(dir + "/varbo/control") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return std::filesystem::exists(dir + "/varbo/control");
  };
  {
    Process crashed({VARBO_BINARY, "--headless"}, env);
    ASSERT_TRUE(waitForSocket());
    crashed.signal(SIGKILL);
    crashed.wait();
  }
  ASSERT_TRUE(std::filesystem::exists(dir + "/varbo/control"));
  Outcome added = run({"book", "add", "--title", "On the files"});
  EXPECT_EQ(added.status, 0) << added.err;
  Process node({VARBO_BINARY, "--headless"}, env);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  Outcome status;
  do {
    std::this_thread::sleep_for(20ms);
    status = run({"status"});
  } while (status.out.find("Node: running") == std::string::npos && std::chrono::steady_clock::now() < deadline);
  EXPECT_NE(status.out.find("Node: running (headless)"), std::string::npos) << status.out << node.peekErr();
  EXPECT_NE(status.out.find("Books: 1\n"), std::string::npos) << status.out;
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(), 0);
}

// While the files are in use, a command hands its change to whatever serves the control socket. A
// socket of another user there is told nothing and believed in nothing: the command refuses, and
// so does `varbo status`, instead of printing the other's text. A symbolic link at the socket's
// path is reported as such, not taken for a node that does not run.
TEST_F(Cli, AnotherUsersSocketAtTheControlPathIsNeitherToldNorBelieved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(run({"found"}).status, 0);
  const std::string socketPath = dir + "/varbo/control";
  {
    // The files' lock held, as by a running node.
    auto held = InstanceLock::acquire(dir + "/varbo/lock");
    ASSERT_TRUE(held);
    {
      Impostor impostor(socketPath, makeDir());
      ASSERT_TRUE(impostor.started());
      const std::string why =
          "The control socket " + socketPath + " is served by a process of user 65534, not of this user; nothing was sent to it.";
      Outcome added = run({"book", "add", "--title", "Kept to ourselves"});
      EXPECT_EQ(added.status, 1);
      EXPECT_EQ(added.out, "");
      EXPECT_EQ(added.err, why + " Nothing was changed.\n");
      Outcome status = run({"status"});
      EXPECT_EQ(status.status, 1);
      EXPECT_EQ(status.out, "");
      EXPECT_EQ(status.err, why + "\n");
      EXPECT_EQ(impostor.heard(), "");
    }
    std::filesystem::remove(socketPath);
    for (const std::string& target : {dir + "/varbo/settings", dir + "/nowhere"}) {
      ASSERT_EQ(::symlink(target.c_str(), socketPath.c_str()), 0);
      Outcome status = run({"status"});
      EXPECT_EQ(status.status, 1) << target;
      EXPECT_EQ(status.out, "");
      EXPECT_EQ(status.err, socketPath + " is a symbolic link, not the control socket; not using it.\n");
      std::filesystem::remove(socketPath);
    }
  }
  // The lock free, no node runs: `varbo status` does not ask whatever is at the path.
  ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), socketPath.c_str()), 0);
  Outcome files = run({"status"});
  EXPECT_EQ(files.status, 0) << files.err;
  EXPECT_EQ(files.out.substr(0, files.out.find('\n')), "Node: not running");
  EXPECT_EQ(info("Books"), "0");
}

// The runtime folder is shared by every set of files of a user; when its varbo folder is not ours
// alone, another user could serve a socket there. The node then runs without one and says why, and
// a changing command beside it says why it cannot hand its change over.
TEST_F(Cli, ControlFolderOfAnotherUserIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string runtime = makeDir();
  ASSERT_EQ(::chmod(runtime.c_str(), 0777), 0);
  const std::string folder = runtime + "/varbo";
  // The other user was there first.
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chown(folder.c_str(), NOBODY, NOBODY), 0);
  std::map<std::string, std::string> env = {{"VARBO_DIR", ""},          {"XDG_CONFIG_HOME", dir},
                                            {"XDG_DATA_HOME", dir},     {"XDG_CACHE_HOME", dir},
                                            {"XDG_RUNTIME_DIR", runtime}, {"VARBO_MDNS", "off"},
                                            {"VARBO_LISTEN", "/ip4/127.0.0.1/tcp/0"}};
  Outcome r;
  ASSERT_EQ(runToEnd({VARBO_BINARY, "found"}, env, &r.out, &r.err), 0) << r.err;
  const std::string why = "The control socket's folder " + folder + " belongs to user 65534, not to this user; not using it.";

  Process node({VARBO_BINARY, "--headless", "--verbose"}, env);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (node.peekErr().find("Control socket not opened") == std::string::npos &&
         node.peekErr().find("Commands are taken on") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(node.peekErr().find("Control socket not opened: " + why + "\n"), std::string::npos) << node.peekErr();
  EXPECT_TRUE(std::filesystem::is_empty(folder));

  r.status = runToEnd({VARBO_BINARY, "book", "add", "--title", "Kept to ourselves"}, env, &r.out, &r.err);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, why + " Nothing was changed.\n");
  r.status = runToEnd({VARBO_BINARY, "status"}, env, &r.out, &r.err);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, why + "\n");
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(), 0);
}

// An import through a running node is one change, however many messages it takes: a command
// killed once the node holds its first piece leaves nothing applied. 100,000 titles make two
// pieces. (Whole changes in pieces: ProgramTest.ACommandsChangeThroughTheNodeIsKeptWholeOrNotAtAll.)
TEST_F(Cli, AnImportThroughARunningNodeKilledMidwayLeavesNothingApplied) {
  ASSERT_EQ(run({"found"}).status, 0);
  {
    std::ofstream csv(dir + "/large.csv");
    csv << "Title\n";
    for (int i = 0; i < 100000; ++i) csv << "Book " << i << "\n";
  }
  const std::map<std::string, std::string> env = {
      {"VARBO_DIR", dir}, {"VARBO_MDNS", "off"}, {"VARBO_LISTEN", "/ip4/127.0.0.1/tcp/0"}};
  Process node({VARBO_BINARY, "--headless", "--verbose"}, env);
  auto started = std::chrono::steady_clock::now() + 30s;
  while (node.peekErr().find("Commands are taken on") == std::string::npos &&
         std::chrono::steady_clock::now() < started) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(node.peekErr().find("Commands are taken on"), std::string::npos) << node.peekErr();
  {
    Process import({VARBO_BINARY, "import", dir + "/large.csv", "--quiet"}, {{"VARBO_DIR", dir}});
    auto deadline = std::chrono::steady_clock::now() + 4min;
    while (node.peekErr().find("handed over") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(node.peekErr().find("handed over"), std::string::npos) << node.peekErr();
    import.signal(SIGKILL);
    import.wait();
  }
  // Stopping waits for whatever the node was doing with what it got.
  node.signal(SIGTERM);
  ASSERT_EQ(node.wait(), 0);
  EXPECT_EQ(info("Books"), "0");
}

// A relative VARBO_DIR is ignored as before, but no longer silently: the user's own folders are
// named, so a script that meant a test folder learns that it is not using one.
TEST_F(Cli, RelativeVarboDirIsIgnoredWithAWarning) {
  std::string home = makeDir();
  std::map<std::string, std::string> env = {
      {"VARBO_DIR", "n1"}, {"HOME", home}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", ""}};
  std::string out, err;
  ASSERT_EQ(runToEnd({VARBO_BINARY, "info"}, env, &out, &err), 0) << err;
  EXPECT_EQ(err, "varbo: Ignoring VARBO_DIR of n1: not an absolute path. Using " + home + "/.config/varbo, " + home +
                     "/.local/share/varbo and " + home + "/.cache/varbo instead.\n");
  EXPECT_NE(out.find(home + "/.config/varbo/settings"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists("n1"));
  // An absolute one is used without a word.
  ASSERT_EQ(runToEnd({VARBO_BINARY, "info"}, {{"VARBO_DIR", dir}, {"HOME", home}}, &out, &err), 0);
  EXPECT_EQ(err, "");
  EXPECT_NE(out.find(dir + "/varbo/settings"), std::string::npos) << out;
}

TEST_F(Cli, ExportImportRoundTripIntoAFreshCollection) {
  ASSERT_EQ(run({"found"}).status, 0);
  addBook({"--title", "Quotes \"and\", commas", "--author", "Line\rBreak? no\tTab", "--publisher", "P", "--year", "2001",
           "--isbn", "978-3-16-148410-0", "--scannable", "yes", "--location", "Ünter, den Linden"});
  addBook({"--title", "Plain"});
  for (std::string format : {"csv", "json"}) {
    std::string file = dir + "/books." + format;
    ASSERT_EQ(run({"export", "--format", format, file}).status, 0);
    std::string fresh = makeDir();
    ASSERT_EQ(run({"found"}, fresh).status, 0);
    Outcome dry = run({"import", file, "--dry-run"}, fresh);
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("Would add 2, edit 0, skip 0 duplicates, leave 0 unchanged."), std::string::npos) << dry.out;
    EXPECT_EQ(info("Books", fresh), "0");
    Outcome imported = run({"import", file}, fresh);
    ASSERT_EQ(imported.status, 0) << imported.err;
    // Ids are new in the fresh collection; every field else survives.
    auto strip = [](std::string csv) {
      std::istringstream in(csv);
      std::string out;
      for (std::string line; std::getline(in, line);) out += line.substr(line.find(',') + 1) + "\n";
      return out;
    };
    EXPECT_EQ(strip(run({"export"}, fresh).out), strip(run({"export"}).out)) << format;
    // Importing the fresh collection's own export edits nothing.
    ASSERT_EQ(run({"export", fresh + "/again.csv"}, fresh).status, 0);
    EXPECT_NE(run({"import", fresh + "/again.csv"}, fresh).out.find("Added 0, edited 0, skipped 0 duplicates, left 2 unchanged"),
              std::string::npos);
  }
}

TEST_F(Cli, ImportRefusalsNameTheirLinesAndChangeNothing) {
  ASSERT_EQ(run({"found"}).status, 0);
  std::ofstream(dir + "/bad.csv") << "Title,Author,Colour\r\nGood,A,red\r\n,Nobody,blue\r\n";
  Outcome r = run({"import", dir + "/bad.csv"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Line 3: Title cannot be empty.\nImport stopped, nothing was changed: 1 row was refused.\n");
  Outcome dry = run({"import", dir + "/bad.csv", "--dry-run"});
  EXPECT_EQ(dry.status, 1);
  EXPECT_EQ(dry.out,
            "2\tadd\tGood\n3\trefused\t\tTitle cannot be empty.\nIgnored columns: Colour.\n"
            "Would add 1, edit 0, skip 0 duplicates, leave 0 unchanged; 1 row refused, so nothing would be changed.\n");
  Outcome object = run({"import", std::string(VARBO_FIXTURES_DIR) + "/import/object.json"});
  EXPECT_EQ(object.err,
            "Import stopped, nothing was changed: The JSON file's top level is an object: it must be an array of "
            "objects, one per book.\n");
  // Text that is not UTF-8 never reaches the ledger from the command line either.
  Outcome add = run({"book", "add", "--title", "\xff\xfe bad"});
  EXPECT_EQ(add.status, 1);
  EXPECT_EQ(add.err, "The value of --title is not valid UTF-8 text.\n");
  EXPECT_EQ(info("Books"), "0");
  std::string id = addBook({"--title", "Fine"});
  Outcome edit = run({"book", "edit", id, "--author", "\xc3"});
  EXPECT_EQ(edit.err, "The value of --author is not valid UTF-8 text.\n");
}

TEST_F(Cli, ImportOfOtherProgramsWithItsOptions) {
  ASSERT_EQ(run({"found"}).status, 0);
  const std::string fixtures = std::string(VARBO_FIXTURES_DIR) + "/import/";
  Outcome first = run({"import", fixtures + "goodreads_library_export.csv"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("Read as a Goodreads library export.\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("Ignored columns: Book Id, Author l-f, My Rating,"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("Added 3, edited 0, skipped 0 duplicates"), std::string::npos) << first.out;
  EXPECT_NE(
      run({"import", fixtures + "goodreads_library_export.csv"}).out.find("Added 0, edited 0, skipped 3 duplicates"),
      std::string::npos);
  EXPECT_NE(run({"import", fixtures + "goodreads_library_export.csv", "--duplicates", "add", "--quiet"})
                .out.find("Added 3, edited 0, skipped 0 duplicates"),
            std::string::npos);
  EXPECT_EQ(info("Books"), "6");
  Outcome cp1252 = run({"import", fixtures + "windows_1252.csv"});
  EXPECT_EQ(cp1252.status, 1);
  EXPECT_NE(cp1252.err.find("import it with --encoding windows-1252"), std::string::npos) << cp1252.err;
  ASSERT_EQ(run({"import", fixtures + "windows_1252.csv", "--encoding", "windows-1252"}).status, 0);
  EXPECT_NE(run({"books", "Misérables"}).out.find("\tLes Misérables\tVictor Hugo\t"), std::string::npos);
  EXPECT_EQ(run({"import", fixtures + "their_columns.csv"}).status, 1);
  Outcome mapped =
      run({"import", fixtures + "their_columns.csv", "--map", "Book Name=Title", "--map", "written by=Author"});
  EXPECT_EQ(mapped.status, 0) << mapped.err;
  EXPECT_NE(mapped.out.find("Ignored columns: Notes, Colour.\n"), std::string::npos) << mapped.out;
  EXPECT_EQ(run({"import", fixtures + "tabs.tsv", "--separator", "pipe"}).err,
            "Unknown separator 'pipe': comma, semicolon or tab.\n");
  EXPECT_EQ(info("Books"), "9");
}

// Files that once made an import take memory out of all proportion to them, or end the program:
// each is now read within a limit of address space the old reader went far past, and refused or
// planned with a clear message.
TEST_F(Cli, ImportsThatBlewUpStayWithinAMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The program under test is built alike, and a sanitizer's shadow memory alone reserves more
  // address space than any limit that would show a blow-up.
  GTEST_SKIP() << "an address-space limit cannot hold a sanitized program";
#endif
  ASSERT_EQ(run({"found"}).status, 0);
  struct Case {
    const char* name;
    std::function<void(std::ostream&)> write;
    int status;
    // Standard output's last line, or standard error, must hold this.
    std::string says;
  };
  auto wideJsonHeader = [](std::ostream& out) {
    // 1,000 keys among the first books make every book of the old reader 1,000 cells wide.
    out << "[";
    for (int i = 0; i < 40000; ++i) {
      out << (i ? ",\n" : "") << R"({"Title": "T)" << i << '"';
      if (i > 0 && i < 1000) out << R"(, "k)" << i << R"(": "")";
      out << "}";
    }
    out << "]\n";
  };
  const Case cases[] = {
      {"NumberPastADouble", [](std::ostream& out) { out << R"([{"Title": "A", "Year": 1e99999}])"; }, 1,
       "Import stopped, nothing was changed: Line 1: a number is too large to read.\n"},
      {"NewKeyInEveryBook",
       [](std::ostream& out) {
         out << "[";
         for (int i = 0; i < 12000; ++i) out << (i ? ",\n" : "") << R"({"Title": "A", "k)" << i << R"(": ""})";
         out << "]";
       },
       1, "Import stopped, nothing was changed: Line 1000: the books have more than 1000 different keys; an import reads at most 1000 columns.\n"},
      {"WideJsonHeader", wideJsonHeader, 0, "Would add 40000, edit 0, skip 0 duplicates, leave 0 unchanged.\n"},
      {"NothingButCommas", [](std::ostream& out) { out << std::string(16 << 20, ','); }, 1,
       "Import stopped, nothing was changed: The header row has 16777217 columns; an import reads at most 1000.\n"},
      {"EmptyFieldsFillingEveryRow",
       [](std::ostream& out) {
         out << "Title";
         for (int c = 1; c < 1000; ++c) out << ",c" << c;
         for (int i = 0; i < 40000; ++i) out << "\nT" << i << std::string(999, ',');
         out << "\n";
       },
       0, "Would add 40000, edit 0, skip 0 duplicates, leave 0 unchanged.\n"},
      {"HeaderWithoutATitleThatIsTheWholeFile",
       [](std::ostream& out) { out << std::string(16 << 20, 'x') << "\nA\n"; }, 1,
       "Import stopped, nothing was changed: No column of the header row gives the title (" + std::string(200, 'x') +
           "…): name it with --map 'COLUMN=Title'.\n"},
  };
  for (const Case& c : cases) {
    const std::string file = dir + "/" + c.name + ".txt";
    {
      std::ofstream out(file, std::ios::binary);
      c.write(out);
    }
    Outcome r;
    // The old reader needed gigabytes for each of these.
    r.status = runToEnd({"/usr/bin/prlimit", "--as=" + std::to_string(IMPORT_ADDRESS_SPACE), VARBO_BINARY, "import", file,
                         "--dry-run"},
                        {{"VARBO_DIR", dir}}, &r.out, &r.err);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err.substr(0, 300);
    std::string said = c.status == 0 ? r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1) : r.err;
    EXPECT_EQ(said, c.says) << c.name;
    std::filesystem::remove(file);
  }
  // A file over the limit is refused before it is read (this one is sparse).
  const std::string huge = dir + "/huge.csv";
  std::ofstream{huge};
  std::filesystem::resize_file(huge, (1ull << 30) + 1);
  Outcome r = run({"import", huge, "--dry-run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "The file is 1073741825 bytes long; an import reads at most 1 GiB (1073741824 bytes): split it into "
            "smaller files.\n");
}

TEST_F(Cli, LargeImport) {
  ASSERT_EQ(run({"found"}).status, 0);
  {
    std::ofstream csv(dir + "/many.csv");
    csv << "Title,Author,Year\n";
    for (int i = 0; i < 10000; ++i) csv << "Title " << i << ",Author " << i % 97 << "," << 1900 + i % 120 << "\n";
  }
  auto start = std::chrono::steady_clock::now();
  Outcome r = run({"import", dir + "/many.csv"});
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(info("Books"), "10000");
  RecordProperty("import_10000_seconds", std::to_string(seconds));
  std::printf("10,000-row import: %.2f s\n", seconds);
}

TEST_F(Cli, HelpForEveryCommand) {
  for (std::string command : {"found", "join", "info", "users", "user", "books", "book", "lookup", "export", "import"}) {
    Outcome r = run({command, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: varbo " + command), std::string::npos) << command;
  }
  Outcome help = run({"--help"});
  EXPECT_NE(help.out.find("import FILE [--dry-run]"), std::string::npos);
  EXPECT_NE(help.out.find("lookup ISBN"), std::string::npos);
}

}  // namespace
}  // namespace varbo::test
