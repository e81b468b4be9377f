// The control socket over real Unix sockets in a fresh folder: who may connect, whom a command
// trusts, the file's mode, a stale socket file, and clients that send too much or too slowly.

#include <signal.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "control/control_socket.h"

namespace varbo::control {
namespace {

using namespace std::chrono_literals;

class ControlSocket : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/varbo-control-XXXXXX";
    dir = ::mkdtemp(pattern);
    path = dir + "/control";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Echoes the verb and body back, counting the requests that reached it.
  ControlServer::Handler echo() {
    return [this](const Request& request) {
      ++handled;
      return Reply{7, request.verb + ":" + request.body};
    };
  }
  ControlServer::LogFn recorder() {
    return [this](const std::string& text) {
      std::lock_guard lock(logMutex);
      logged.push_back(text);
    };
  }
  bool loggedSomething(const std::string& part) {
    std::lock_guard lock(logMutex);
    for (const auto& line : logged) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // A raw connection, for clients that break the rules.
  int rawConnect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    return fd;
  }
  // True when the server closes the connection (within a deadline that only guards against a hang).
  static bool closedByServer(int fd) {
    timeval wait{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  std::string dir;
  std::string path;
  std::atomic<int> handled{0};
  std::mutex logMutex;
  std::vector<std::string> logged;
};

TEST(ControlPeerCheck, OnlyOurOwnUserIsServed) {
  struct Case {
    uid_t peer, own;
    bool allowed;
  };
  for (const Case& c : {Case{1000, 1000, true}, Case{0, 1000, false}, Case{1001, 1000, false}, Case{0, 0, true},
                        Case{65534, 0, false}}) {
    EXPECT_EQ(peerAllowed(c.peer, c.own), c.allowed) << c.peer << " vs " << c.own;
  }
}

TEST(ControlFraming, MalformedPayloadsAreErrors) {
  EXPECT_FALSE(decodeRequest("no verb line"));
  EXPECT_FALSE(decodeReply("\nbody"));
  EXPECT_FALSE(decodeReply("x1\nbody"));
  EXPECT_FALSE(decodeReply("1"));
  auto request = decodeRequest(encodeRequest({"apply", "line one\nline two\n"}));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->verb, "apply");
  EXPECT_EQ(request->body, "line one\nline two\n");
  auto reply = decodeReply(encodeReply({-3, ""}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, -3);
}

TEST_F(ControlSocket, AnswersOverAnOwnerOnlySocketAndRemovesItOnStop) {
  auto server = ControlServer::listen(path, echo(), recorder());
  ASSERT_TRUE(server) << server.error().text();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  Exchange exchange = ask(path, {"status", "body\nwith lines"});
  ASSERT_EQ(exchange.reach, Reach::Answered) << exchange.error;
  EXPECT_EQ(exchange.reply.status, 7);
  EXPECT_EQ(exchange.reply.body, "status:body\nwith lines");

  (*server)->stop();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(ask(path, {"status", ""}).reach, Reach::NoNode);
}

// A request whose handler is still at work when the node stops: what it did is done, so its reply
// still reaches the client. The handler goes on only once stop() has removed the socket file,
// which it does after waking every connection.
TEST_F(ControlSocket, AHandlerRunningAtStopStillDeliversItsReply) {
  std::atomic<bool> entered{false};
  auto server = ControlServer::listen(
      path,
      [&](const Request& request) {
        entered = true;
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(5ms);
        }
        return Reply{0, "applied " + request.body};
      },
      recorder());
  ASSERT_TRUE(server) << server.error().text();
  Exchange exchange;
  std::thread client([&] { exchange = ask(path, {"apply", "the change"}); });
  while (!entered) std::this_thread::sleep_for(1ms);
  (*server)->stop();
  client.join();
  ASSERT_EQ(exchange.reach, Reach::Answered) << exchange.error;
  EXPECT_EQ(exchange.reply.body, "applied the change");
}

TEST_F(ControlSocket, StaleSocketFileIsReplacedButNothingElse) {
  // A socket file that nobody listens on any more, as a crash leaves it.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  EXPECT_EQ(ask(path, {"status", ""}).reach, Reach::NoNode);
  auto server = ControlServer::listen(path, echo(), recorder());
  ASSERT_TRUE(server) << server.error().text();
  EXPECT_EQ(ask(path, {"status", ""}).reach, Reach::Answered);

  // A live socket is not taken over.
  auto second = ControlServer::listen(path, echo(), recorder());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("Another process answers"), std::string::npos);
  EXPECT_EQ(ask(path, {"status", ""}).reach, Reach::Answered);
  (*server)->stop();

  // Nor is a file of another kind.
  std::ofstream(path) << "mine";
  auto third = ControlServer::listen(path, echo(), recorder());
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().text().find("is not a socket"), std::string::npos);
  std::ifstream in(path);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "mine");
}

TEST_F(ControlSocket, OversizedAndSlowRequestsAreDroppedUnanswered) {
  ServerOptions options;
  options.maxMessageBytes = 1024;
  options.requestDeadline = 300ms;
  auto server = ControlServer::listen(path, echo(), recorder(), options);
  ASSERT_TRUE(server) << server.error().text();

  // A length over the limit: refused before the body is read (none is sent).
  int big = rawConnect();
  const unsigned char header[4] = {0x7f, 0xff, 0xff, 0xff};
  ASSERT_EQ(::send(big, header, 4, MSG_NOSIGNAL), 4);
  EXPECT_TRUE(closedByServer(big));
  ::close(big);

  // Half a request, then silence: the deadline ends it.
  int slow = rawConnect();
  const unsigned char partial[6] = {0, 0, 0, 20, 's', 't'};
  ASSERT_EQ(::send(slow, partial, sizeof partial, MSG_NOSIGNAL), 6);
  EXPECT_TRUE(closedByServer(slow));
  ::close(slow);

  EXPECT_EQ(handled.load(), 0);
  EXPECT_TRUE(loggedSomething("over the limit"));
  EXPECT_TRUE(loggedSomething("took too long"));
  // Just within the limit is served.
  Exchange fits = ask(path, {"v", std::string(1024 - 2, 'x')});
  EXPECT_EQ(fits.reach, Reach::Answered) << fits.error;
  EXPECT_EQ(handled.load(), 1);
}

TEST_F(ControlSocket, ConnectionsBeyondTheCapAreClosedAtOnceAndStopEndsWaitingOnes) {
  ServerOptions options;
  options.maxConnections = 1;
  auto server = ControlServer::listen(path, echo(), recorder(), options);
  ASSERT_TRUE(server) << server.error().text();
  // The first holds the only slot by saying nothing (within the default ten seconds).
  int holder = rawConnect();
  // Served in order of arrival: the holder is counted before the next is accepted.
  int extra = rawConnect();
  EXPECT_TRUE(closedByServer(extra));
  ::close(extra);
  EXPECT_TRUE(loggedSomething("already served"));
  // Stopping does not wait out the silent client's deadline.
  (*server)->stop();
  EXPECT_TRUE(closedByServer(holder));
  ::close(holder);
  EXPECT_EQ(handled.load(), 0);
}

// Another user's process: run as root, a child takes the nobody user's id and connects through a
// folder and socket opened to everyone, so only the peer check stands in its way.
TEST_F(ControlSocket, AnotherUsersProcessIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // The child is made before the server's threads exist and waits for the word to connect.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    char word;
    if (::read(go[0], &word, 1) != 1) ::_exit(4);
    // By hand: our own client would not even connect to a socket in another user's folder.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    bool answered = writeFrame(fd, encodeRequest({"status", ""}), deadline) && readFrame(fd, 1024, deadline);
    // Connected but unanswered: 0; answered: 1; could not connect at all: 2.
    ::_exit(answered ? 1 : 0);
  }
  ::close(go[0]);
  auto server = ControlServer::listen(path, echo(), recorder());
  ASSERT_TRUE(server) << server.error().text();
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(handled.load(), 0);
  EXPECT_TRUE(loggedSomething("Refused a control connection from user 65534"));
  // Our own user is still served.
  EXPECT_EQ(ask(path, {"status", ""}).reach, Reach::Answered);
}


// The high-water mark of this process's resident memory, in bytes, since the last reset.
size_t residentPeak() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

bool resetResidentPeak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

TEST(ControlFraming, AnnouncedSizeCostsOnlyWhatArrives) {
  // A frame that claims the whole limit and sends a few bytes, as a client that wants to fill the
  // node's memory would.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const uint32_t claimed = MAX_MESSAGE_BYTES;
  const unsigned char frame[8] = {static_cast<unsigned char>(claimed >> 24), static_cast<unsigned char>(claimed >> 16),
                                  static_cast<unsigned char>(claimed >> 8), static_cast<unsigned char>(claimed),
                                  's', 't', 'a', 't'};
  ASSERT_EQ(::send(fds[1], frame, sizeof frame, MSG_NOSIGNAL), 8);
  ::shutdown(fds[1], SHUT_WR);
  ASSERT_TRUE(resetResidentPeak());
  size_t before = residentPeak();
  auto payload = readFrame(fds[0], MAX_MESSAGE_BYTES, std::chrono::steady_clock::now() + 10s);
  size_t grown = residentPeak() - before;
  ASSERT_FALSE(payload);
  EXPECT_NE(payload.error().text().find("closed the connection early"), std::string::npos) << payload.error().text();
  EXPECT_LT(grown, MAX_MESSAGE_BYTES / 16) << "bytes of memory for 4 bytes of a 64 MiB frame";
  ::close(fds[0]);
  ::close(fds[1]);

  // What does arrive is read whole, across many reads, as the buffer grows.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::string big(3'000'017, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  std::thread writer([&] { EXPECT_TRUE(writeFrame(fds[1], big, std::chrono::steady_clock::now() + 30s)); });
  auto read = readFrame(fds[0], MAX_MESSAGE_BYTES, std::chrono::steady_clock::now() + 30s);
  writer.join();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(*read == big);
  ::close(fds[0]);
  ::close(fds[1]);
}

// Runs `body` in a child that has taken the nobody user's ids; returns its exit status (or -1).
// The child is made before the test starts any thread.
template <class Body>
pid_t asNobody(Body body) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(3);
    }
    ::_exit(body());
  }
  return child;
}

int exitStatus(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Another user's process serving a socket where our node's would be: the command must not send it
// our request (a signed change, for `apply`), nor take its reply for the node's.
TEST_F(ControlSocket, ACommandSendsNothingToAnotherUsersSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The impostor binds in a folder of its own; the socket is then moved into ours, as a user who
  // could write our folder would have put it there.
  std::string theirs = dir + "-theirs";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  std::string theirPath = theirs + "/control";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t impostor = asNobody([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, theirPath.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) return 5;
    if (::write(ready[1], "r", 1) != 1) return 6;
    int client = ::accept(fd, nullptr, nullptr);
    if (client < 0) return 7;
    // Whatever comes is answered as a node would; a client that sends nothing just goes away.
    auto request = readFrame(client, MAX_MESSAGE_BYTES, std::chrono::steady_clock::now() + 30s);
    if (!request) return 0;
    (void)writeFrame(client, encodeReply({0, "\x1b]0;owned\x07Node: running\n"}), std::chrono::steady_clock::now() + 30s);
    return 1;
  });
  ASSERT_GT(impostor, 0);
  ::close(ready[1]);
  char word;
  ASSERT_EQ(::read(ready[0], &word, 1), 1) << "the impostor did not start";
  ::close(ready[0]);
  ASSERT_EQ(::rename(theirPath.c_str(), path.c_str()), 0) << std::strerror(errno);

  Exchange exchange = ask(path, {"apply", "a signed change\n"});
  EXPECT_EQ(exchange.reach, Reach::Failed);
  EXPECT_TRUE(exchange.untrusted);
  EXPECT_EQ(exchange.error, "The control socket " + path +
                                " is served by a process of user 65534, not of this user; nothing was sent to it.");
  EXPECT_EQ(exchange.reply.body, "");
  EXPECT_EQ(exitStatus(impostor), 0) << "the impostor received the request";
  std::filesystem::remove_all(theirs);
}

// The socket's folder decides who could have put a socket there: both ends refuse one that another
// user owns or may write, or that is a link to somewhere else.
TEST_F(ControlSocket, FoldersNotOursAloneAreRefusedByBothEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string why;
  };
  const std::string privateFolder = dir + "/private";
  ASSERT_EQ(::mkdir(privateFolder.c_str(), 0700), 0);
  const Case cases[] = {
      {"another user's", [](const std::string& f) { ::mkdir(f.c_str(), 0700); (void)!::chown(f.c_str(), 65534, 65534); },
       "belongs to user 65534, not to this user; not using it."},
      {"open to everyone", [](const std::string& f) { ::mkdir(f.c_str(), 0700); ::chmod(f.c_str(), 0777); },
       "may be written by other users (mode 0777); not using it."},
      {"sticky but open to everyone", [](const std::string& f) { ::mkdir(f.c_str(), 0700); ::chmod(f.c_str(), 01777); },
       "may be written by other users (mode 1777); not using it."},
      {"open to the group", [](const std::string& f) { ::mkdir(f.c_str(), 0700); ::chmod(f.c_str(), 0770); },
       "may be written by other users (mode 0770); not using it."},
      {"a link to our own", [&](const std::string& f) { (void)!::symlink(privateFolder.c_str(), f.c_str()); },
       "is a symbolic link; not using it."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = dir + "/f" + std::to_string(n++);
    c.make(folder);
    std::string socketPath = folder + "/control";
    std::string expected = "The control socket's folder " + folder + " " + c.why;
    auto server = ControlServer::listen(socketPath, echo(), recorder());
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().text(), expected);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socketPath)));
    Exchange exchange = ask(socketPath, {"status", ""});
    EXPECT_EQ(exchange.reach, Reach::Failed);
    EXPECT_TRUE(exchange.untrusted);
    EXPECT_EQ(exchange.error, expected);
  }
  // Narrowed to us alone, the same folders serve.
  std::string folder = dir + "/f1";
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  auto server = ControlServer::listen(folder + "/control", echo(), recorder());
  ASSERT_TRUE(server) << server.error().text();
  EXPECT_EQ(ask(folder + "/control", {"status", ""}).reach, Reach::Answered);
  EXPECT_EQ(handled.load(), 1);
}

// A symbolic link at the socket's path is reported by both ends, even when it leads to a live
// socket of ours or nowhere at all; a command does not take it for "no node".
TEST_F(ControlSocket, SymbolicLinkAtTheSocketPathIsReported) {
  const std::string elsewhere = dir + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  auto real = ControlServer::listen(elsewhere + "/control", echo(), recorder());
  ASSERT_TRUE(real) << real.error().text();
  for (const std::string& target : {elsewhere + "/control", elsewhere + "/nothing"}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    Exchange exchange = ask(path, {"status", ""});
    EXPECT_EQ(exchange.reach, Reach::Failed);
    EXPECT_TRUE(exchange.untrusted);
    EXPECT_EQ(exchange.error, path + " is a symbolic link, not the control socket; not using it.");
    auto server = ControlServer::listen(path, echo(), recorder());
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().text(), path + " is a symbolic link, not the control socket; not replacing it.");
    ::unlink(path.c_str());
  }
  EXPECT_EQ(handled.load(), 0);
}

}  // namespace
}  // namespace varbo::control
