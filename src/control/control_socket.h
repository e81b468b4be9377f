#pragma once
// The local control socket of a running node (window or headless): a Unix stream socket through
// which commands of the same user hand their requests to that process. Never a network port.
//
// One request and one reply per connection. Each is a frame: 4 bytes of big-endian length, then
// that many bytes; a request's bytes are its verb, a line feed and its body, a reply's its exit
// status in decimal, a line feed and its body. What a verb means is the caller's business.
//
// Limits: a peer whose user id differs from ours is closed before a byte is read; a frame longer
// than maxMessageBytes is refused unread, and a shorter one is held only as far as its bytes have
// arrived; the whole request must arrive within requestDeadline and the reply be taken within the
// same time again; at most maxConnections connections are served at once (further ones are closed
// at once). So no local client can hang the node or fill its memory.
//
// Trust, both ways: the socket lives in a folder that is ours and that no other user may write,
// else neither end uses it; and a command sends nothing until it has seen that the process serving
// the socket runs as our user. A user who could put a socket of their own in its place would
// otherwise receive our signed changes and answer for the node.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "util/result.h"

namespace varbo::control {

// Far above the largest batch a command sends (an import of tens of thousands of books is a few
// megabytes of signed transactions); the client splits anything larger.
inline constexpr size_t MAX_MESSAGE_BYTES = size_t{64} << 20;
// A command writes its request in one go; a client that dawdles longer holds a connection slot.
inline constexpr std::chrono::milliseconds REQUEST_DEADLINE{10000};
// Commands run one at a time in practice; a few spare slots for a status read beside an import.
inline constexpr size_t MAX_CONNECTIONS = 4;
// How long a command waits for the node's reply: an evaluation waits for the ledger lock, which a
// large sync holds for seconds.
inline constexpr std::chrono::milliseconds REPLY_WAIT{120000};

struct Request {
  std::string verb;
  std::string body;
};

struct Reply {
  int status = 0;
  std::string body;
};

// Whether a connection from the process of user `peer` may be served by a node of user `own`.
bool peerAllowed(uid_t peer, uid_t own);
// The user id of the process at the other end of a connected Unix socket (SO_PEERCRED).
[[nodiscard]] Result<uid_t> peerUid(int fd);
// Whether `folder` may hold a control socket: a folder (not a link to one) of our user that no
// other user may write. The error says what is wrong with it.
[[nodiscard]] Status checkSocketFolder(const std::string& folder);

// Frames on a non-blocking or blocking socket, each call bounded by `deadline`.
using Deadline = std::chrono::steady_clock::time_point;
[[nodiscard]] Status writeFrame(int fd, std::string_view payload, Deadline deadline, int wakeFd = -1);
[[nodiscard]] Result<std::string> readFrame(int fd, size_t maxBytes, Deadline deadline, int wakeFd = -1);

std::string encodeRequest(const Request& request);
[[nodiscard]] Result<Request> decodeRequest(std::string_view payload);
std::string encodeReply(const Reply& reply);
[[nodiscard]] Result<Reply> decodeReply(std::string_view payload);

struct ServerOptions {
  size_t maxMessageBytes = MAX_MESSAGE_BYTES;
  std::chrono::milliseconds requestDeadline = REQUEST_DEADLINE;
  size_t maxConnections = MAX_CONNECTIONS;
  // The user id a peer must have; ours unless a test says otherwise.
  uid_t allowedUid = static_cast<uid_t>(-1);
};

class ControlServer {
 public:
  // Runs on a connection's own thread, one at a time per connection, possibly several at once.
  using Handler = std::function<Reply(const Request&)>;
  // Gets one sentence per refused or failed connection; any thread.
  using LogFn = std::function<void(const std::string&)>;

  // Binds `path` as a socket of mode 0600 and starts accepting. Its folder must pass
  // checkSocketFolder. A socket file left behind by a process that is gone is replaced; a path that
  // holds something other than a socket (a symbolic link too), or a socket that a live process
  // answers on, is an error.
  [[nodiscard]] static Result<std::unique_ptr<ControlServer>> listen(const std::string& path, Handler handler,
                                                                     LogFn log, ServerOptions options = {});
  // stop().
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Stops accepting, ends the connections waiting for a request, waits for the handlers running
  // and removes the socket file. Idempotent.
  void stop();
  const std::string& path() const { return path_; }

 private:
  struct Shared;
  ControlServer(std::string path, int listenFd, std::shared_ptr<Shared> shared);
  void acceptLoop();

  std::string path_;
  int listenFd_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<std::thread> acceptThread_;
};

// The outcome of asking a running node.
enum class Reach { Answered, NoNode, Failed };
struct Exchange {
  Reach reach = Reach::NoNode;
  Reply reply;
  // Why it failed, when reach is Failed.
  std::string error;
  // With Failed: nothing was sent, because the socket's folder, the file at its path or the process
  // serving it is not this user's own. The error says which.
  bool untrusted = false;
};

// Connects to `path`, sends the request and waits up to `replyWait` for the reply. NoNode when
// nothing listens there (no folder, no file, or a socket file left by a process that is gone).
Exchange ask(const std::string& path, const Request& request, std::chrono::milliseconds replyWait = REPLY_WAIT);

}  // namespace varbo::control
