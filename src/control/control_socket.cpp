/*
 * Lets one process serve requests on a Unix socket and another process of the same user put a
 * request to it; both ends share the framing, the folder check and the peer check. On the serving
 * side one thread accepts and gives each admitted connection a detached thread, which reads a
 * frame, decodes it, runs the handler and writes the reply. These threads meet in a shared block,
 * where a mutex guards the count of running connections and a condition variable reports its fall
 * to zero. The byte that stop puts in the wake pipe is not read back, so a single write reaches
 * the accept loop and the connections still reading. The asking side checks folder, file and peer
 * in that order before it writes.
 */
#include "control/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "util/thread_start.h"

namespace varbo::control {

using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t HEADER_BYTES = 4;
constexpr int LISTEN_BACKLOG = 16;

// Reads errno as it stands, so the text must be built before a close or unlink can overwrite it.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno) + "."; }

// A passed deadline gives 0, never a negative number, which poll would take as no limit at all.
// The cap of 1 << 30 ms, about 12 days, keeps the value within an int.
int remainingMs(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until `fd` is ready for `events`; an error when the deadline passes or the wake pipe fires.
Status waitReady(int fd, short events, Deadline deadline, int wakeFd) {
  // An interrupted poll goes round again with the time left worked out afresh, so signals cannot
  // stretch the deadline.
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    // Without a wake pipe only the first entry is passed, and the second, with its fd of -1, is
    // not looked at.
    int ready = ::poll(fds, wakeFd >= 0 ? 2 : 1, remainingMs(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(errnoText("Waiting on the control socket failed"));
    }
    if (ready == 0) return fail("The control socket's peer took too long.");
    // Checked before the socket's own readiness, so a stop wins even when data is waiting. An
    // error or hang-up on `fd` counts as ready; the send or recv that follows reports it.
    if (wakeFd >= 0 && fds[1].revents) return fail("The node is stopping.");
    return {};
  }
}

bool makeAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The path must be shorter than the array, so that one of the zeros set above remains as its
  // terminator.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// "/run/x/sock" gives "/run/x", "/sock" gives "/", and a bare "sock" gives ".".
std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The mask drops the file type and leaves at most four digits: 040775 becomes "0775".
std::string octalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why the file at `path` cannot be the control socket (it exists); empty when it is a socket.
std::string notASocket(const std::string& path, const struct stat& st) {
  // `st` must come from lstat; stat would follow a link and hide it from this test.
  if (S_ISSOCK(st.st_mode)) return {};
  return path + (S_ISLNK(st.st_mode) ? " is a symbolic link, not the control socket" : " is not a socket");
}

// A connected socket to `path`, or -1 with errno set.
int connectTo(const std::string& path) {
  sockaddr_un addr;
  if (!makeAddress(path, addr)) {
    // Callers read errno after a -1, so this failure sets one too.
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The close may change errno, and ask tells an absent node from other failures by the value
    // connect left.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

// Equality alone decides, with no exception for root: user 0 is refused by a node of user 1000.
bool peerAllowed(uid_t peer, uid_t own) { return peer == own; }

// The kernel supplies the credentials, so the peer cannot claim another id in what it sends.
Result<uid_t> peerUid(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) {
    return fail(errnoText("Cannot tell who is at the other end of the control socket"));
  }
  return cred.uid;
}

Status checkSocketFolder(const std::string& folder) {
  struct stat st {};
  // lstat looks at the entry itself, so a link to a good folder is still seen as a link.
  if (::lstat(folder.c_str(), &st) != 0) return fail(errnoText("Cannot look at the control socket's folder " + folder));
  const std::string what = "The control socket's folder " + folder;
  if (S_ISLNK(st.st_mode)) return fail(what + " is a symbolic link; not using it.");
  if (!S_ISDIR(st.st_mode)) return fail(what + " is not a folder; not using it.");
  if (st.st_uid != ::geteuid()) {
    return fail(what + " belongs to user " + std::to_string(st.st_uid) + ", not to this user; not using it.");
  }
  // Whoever may write a folder can remove or replace the entries in it, whatever mode the socket
  // has. So 0700 and 0755 pass, 0775 does not, and neither does 1777 with its sticky bit.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return fail(what + " may be written by other users (mode " + octalMode(st.st_mode) + "); not using it.");
  }
  return {};
}

Status writeFrame(int fd, std::string_view payload, Deadline deadline, int wakeFd) {
  // Has to come before the cast below, which would silently cut a longer size down to 32 bits.
  if (payload.size() > UINT32_MAX) return fail("A control message is too long.");
  uint32_t size = static_cast<uint32_t>(payload.size());
  // The highest byte goes first: a payload of 300 bytes has the header 0, 0, 1, 44.
  unsigned char header[HEADER_BYTES] = {static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
                                        static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
  // Header and payload share one buffer, so a single offset tracks a send that stops anywhere,
  // even inside the header.
  std::string frame(reinterpret_cast<const char*>(header), HEADER_BYTES);
  frame.append(payload);
  size_t sent = 0;
  while (sent < frame.size()) {
    if (auto ready = waitReady(fd, POLLOUT, deadline, wakeFd); !ready) return ready;
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end the
    // process. MSG_DONTWAIT keeps a blocking socket, such as the one ask uses, from waiting past
    // the deadline here.
    ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(errnoText("Writing to the control socket failed"));
    }
    sent += static_cast<size_t>(n);
  }
  return {};
}

namespace {

// The first read of a frame's body; later ones grow with what has arrived, never with what the
// header announces.
constexpr size_t FIRST_READ_BYTES = 64 * 1024;

Status readExactly(int fd, char* into, size_t length, Deadline deadline, int wakeFd) {
  size_t got = 0;
  while (got < length) {
    if (auto ready = waitReady(fd, POLLIN, deadline, wakeFd); !ready) return ready;
    ssize_t n = ::recv(fd, into + got, length - got, MSG_DONTWAIT);
    if (n < 0) {
      // Readiness may be gone by the time of the read; going back to waitReady applies the
      // deadline and the wake again.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(errnoText("Reading from the control socket failed"));
    }
    // At least one byte is always asked for, so zero can only mean that the peer has closed its
    // side.
    if (n == 0) return fail("The control socket's peer closed the connection early.");
    got += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Result<std::string> readFrame(int fd, size_t maxBytes, Deadline deadline, int wakeFd) {
  unsigned char header[HEADER_BYTES];
  if (auto status = readExactly(fd, reinterpret_cast<char*>(header), HEADER_BYTES, deadline, wakeFd); !status) {
    return std::unexpected(status.error());
  }
  // Each shifted byte is widened first, since an int could not hold a top byte of 128 or more
  // shifted by 24. The bytes 0, 0, 1, 44 give 300.
  size_t size = (size_t{header[0]} << 24) | (size_t{header[1]} << 16) | (size_t{header[2]} << 8) | header[3];
  if (size > maxBytes) return fail("A control message of " + std::to_string(size) + " bytes is over the limit.");
  // The announced size is only a claim: a client that announces the limit and sends a few bytes
  // must not cost the limit. The buffer at most doubles what has arrived.
  std::string payload;
  // A frame of 200 KiB is read in steps of 64, 64 and 72 KiB. An announced size of zero skips the
  // loop and gives an empty payload.
  while (payload.size() < size) {
    size_t room = std::min(size - payload.size(), std::max(payload.size(), FIRST_READ_BYTES));
    size_t at = payload.size();
    payload.resize(at + room);
    if (auto status = readExactly(fd, payload.data() + at, room, deadline, wakeFd); !status) {
      return std::unexpected(status.error());
    }
  }
  return payload;
}

// The verb must hold no line feed, because decoding splits at the first one; the body may hold any
// number.
std::string encodeRequest(const Request& request) { return request.verb + "\n" + request.body; }

Result<Request> decodeRequest(std::string_view payload) {
  // "a\nb\nc" gives the verb "a" and the body "b\nc". An empty verb is let through to the handler.
  size_t end = payload.find('\n');
  if (end == std::string_view::npos) return fail("A control request has no verb line.");
  return Request{std::string(payload.substr(0, end)), std::string(payload.substr(end + 1))};
}

std::string encodeReply(const Reply& reply) { return std::to_string(reply.status) + "\n" + reply.body; }

Result<Reply> decodeReply(std::string_view payload) {
  size_t end = payload.find('\n');
  Reply reply;
  if (end == std::string_view::npos || end == 0) return fail("A control reply has no status line.");
  auto [ptr, ec] = std::from_chars(payload.data(), payload.data() + end, reply.status);
  // The number must fill the whole line: "1" and "-1" pass, while "1x" and a value too large for
  // an int are errors.
  if (ec != std::errc() || ptr != payload.data() + end) return fail("A control reply's status does not parse.");
  reply.body = std::string(payload.substr(end + 1));
  return reply;
}

// ---- the server ----

// What the accept thread and the connection threads share; each connection thread holds a
// reference, so it outlives whichever ends last.
struct ControlServer::Shared {
  Handler handler;
  LogFn log;
  ServerOptions options;
  int wakeRead = -1;
  int wakeWrite = -1;
  // Guards `running`; the other members are set before the accept thread starts and stay unchanged
  // while threads run.
  std::mutex mutex;
  std::condition_variable done;
  // Connections admitted and not yet finished, counted from before their thread starts until their
  // descriptor is closed.
  size_t running = 0;

  // Runs when the last holder lets go, so no thread can be polling the pipe when it closes.
  ~Shared() {
    if (wakeRead >= 0) ::close(wakeRead);
    if (wakeWrite >= 0) ::close(wakeWrite);
  }
  void note(const std::string& text) {
    if (log) log(text);
  }
  void serve(int fd) {
    // One deadline covers header and body together, so a client sending a byte at a time gains no
    // extra time.
    auto deadline = Clock::now() + options.requestDeadline;
    auto payload = readFrame(fd, options.maxMessageBytes, deadline, wakeRead);
    if (!payload) {
      note("Control connection dropped: " + payload.error().text());
      return;
    }
    auto request = decodeRequest(*payload);
    // A request that does not decode never reaches the handler; its sender gets status 1 and the
    // reason as the reply.
    Reply reply = request ? handler(*request) : Reply{1, request.error().text() + "\n"};
    // The reply gets its own allowance: the handler may have waited long for the ledger. A stop does
    // not cut it: what the handler did is done, and the command must learn of it.
    if (auto sent = writeFrame(fd, encodeReply(reply), Clock::now() + options.requestDeadline); !sent) {
      note("Control reply not delivered: " + sent.error().text());
    }
  }
};

Result<std::unique_ptr<ControlServer>> ControlServer::listen(const std::string& path, Handler handler, LogFn log,
                                                             ServerOptions options) {
  sockaddr_un addr;
  if (!makeAddress(path, addr)) return fail("The control socket's path " + path + " is too long for a socket.");
  if (auto folder = checkSocketFolder(folderOf(path)); !folder) return std::unexpected(folder.error());
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (auto why = notASocket(path, st); !why.empty()) return fail(why + "; not replacing it.");
    int probe = connectTo(path);
    if (probe >= 0) {
      ::close(probe);
      return fail("Another process answers on the control socket " + path + ".");
    }
    // Nobody listens: a crashed run left it behind.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errnoText("Cannot remove the stale socket " + path));
  }
  // Non-blocking, so that accept cannot hang the loop when a client leaves between the poll and
  // the accept.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errnoText("Cannot make the control socket"));
  // The file is made with the socket's own mode (less the umask), so it is never open to others,
  // and nothing is changed by path afterwards, where a link could have taken the socket's place.
  if (::fchmod(fd, 0600) != 0) {
    Error error(errnoText("Cannot narrow the control socket's mode"));
    ::close(fd);
    return std::unexpected(error);
  }
  // bind fails if anything has appeared at the path since the check above; it does not replace it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Error error(errnoText("Cannot bind the control socket " + path));
    ::close(fd);
    return std::unexpected(error);
  }
  // Looks at what bind really left at the path. Until listen is called below connections are
  // refused, so no client gets in before this check.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || (st.st_mode & 077) != 0) {
    ::close(fd);
    return fail("The control socket " + path + " was not made for this user alone; not using it.");
  }
  if (::listen(fd, LISTEN_BACKLOG) != 0) {
    Error error(errnoText("Cannot set up the control socket " + path));
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(error);
  }
  auto shared = std::make_shared<Shared>();
  shared->handler = std::move(handler);
  shared->log = std::move(log);
  shared->options = options;
  // The default of -1 stands for this process's own effective user.
  if (shared->options.allowedUid == static_cast<uid_t>(-1)) shared->options.allowedUid = ::geteuid();
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    Error error(errnoText("Cannot make the control socket's wake pipe"));
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(error);
  }
  shared->wakeRead = pipeFds[0];
  shared->wakeWrite = pipeFds[1];
  // From here the server owns `fd` and the socket file, and its stop releases both.
  std::unique_ptr<ControlServer> server(new ControlServer(path, fd, shared));
  // The raw pointer stays good because stop joins this thread before the object goes, and moving
  // the unique_ptr does not move the object.
  auto thread = startThread([raw = server.get()] { raw->acceptLoop(); });
  if (!thread) {
    // No accept thread is set yet, so stop has nothing to join; it closes the socket and removes
    // the file. The destructor's second stop then does nothing.
    server->stop();
    return std::unexpected(thread.error());
  }
  server->acceptThread_ = std::make_unique<std::thread>(std::move(*thread));
  return server;
}

ControlServer::ControlServer(std::string path, int listenFd, std::shared_ptr<Shared> shared)
    : path_(std::move(path)), listenFd_(listenFd), shared_(std::move(shared)) {}

ControlServer::~ControlServer() { stop(); }

void ControlServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {shared_->wakeRead, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      shared_->note(errnoText("Control socket stopped accepting"));
      return;
    }
    // Tested before accepting, so clients queued at a stop are not taken on.
    if (fds[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    auto uid = peerUid(fd);
    if (!uid || !peerAllowed(*uid, shared_->options.allowedUid)) {
      shared_->note(uid ? "Refused a control connection from user " + std::to_string(*uid) : uid.error().text());
      ::close(fd);
      continue;
    }
    {
      std::lock_guard lock(shared_->mutex);
      // Test and increment share one lock with the threads' decrements. With a limit of 4, a fifth
      // connection is closed at once rather than queued.
      if (shared_->running >= shared_->options.maxConnections) {
        shared_->note("Refused a control connection: " + std::to_string(shared_->running) + " already served");
        ::close(fd);
        continue;
      }
      ++shared_->running;
    }
    // The thread holds `shared` rather than the server: stop may return as soon as the count is
    // zero, while this thread still has to release the mutex.
    auto connection = startThread([shared = shared_, fd] {
      shared->serve(fd);
      ::close(fd);
      std::lock_guard lock(shared->mutex);
      if (--shared->running == 0) shared->done.notify_all();
    });
    if (connection) {
      connection->detach();
    } else {
      ::close(fd);
      // No thread took the connection over, so its place in the count is given back here;
      // otherwise stop would wait forever.
      std::lock_guard lock(shared_->mutex);
      if (--shared_->running == 0) shared_->done.notify_all();
    }
  }
}

void ControlServer::stop() {
  // listenFd_ doubles as the mark of a finished stop. A handler must not call stop: its own
  // connection is counted in `running`, so the wait below would never end.
  if (listenFd_ < 0) return;
  char byte = 1;
  (void)!::write(shared_->wakeWrite, &byte, 1);
  // The join comes before the close, so the loop cannot poll a descriptor that is closed or
  // already reused. After it no new connection can be counted, and `running` can only fall.
  if (acceptThread_ && acceptThread_->joinable()) acceptThread_->join();
  acceptThread_.reset();
  ::close(listenFd_);
  listenFd_ = -1;
  ::unlink(path_.c_str());
  // Connections still reading end at the wake; a handler that runs is waited for.
  std::unique_lock lock(shared_->mutex);
  shared_->done.wait(lock, [&] { return shared_->running == 0; });
}

// ---- the client ----

Exchange ask(const std::string& path, const Request& request, std::chrono::milliseconds replyWait) {
  // Starts out as NoNode, which the early returns below rely on when nothing is there.
  Exchange out;
  auto untrusted = [&out](std::string why) {
    out.reach = Reach::Failed;
    out.untrusted = true;
    out.error = std::move(why);
    return out;
  };
  // No folder: no node has run here. A folder that is not ours alone is reported even without a
  // socket in it: our node would not have opened one there either.
  struct stat st {};
  // Just a missing folder ends here; other lstat errors come up again in checkSocketFolder and are
  // reported by it.
  if (::lstat(folderOf(path).c_str(), &st) != 0 && errno == ENOENT) return out;
  if (auto folder = checkSocketFolder(folderOf(path)); !folder) return untrusted(folder.error().text());
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    out.reach = Reach::Failed;
    out.error = errnoText("Cannot reach the running node at " + path);
    return out;
  }
  if (auto why = notASocket(path, st); !why.empty()) return untrusted(why + "; not using it.");
  int fd = connectTo(path);
  if (fd < 0) {
    // ECONNREFUSED: a socket file with nobody behind it.
    if (errno == ENOENT || errno == ECONNREFUSED) return out;
    out.reach = Reach::Failed;
    out.error = errnoText("Cannot reach the running node at " + path);
    return out;
  }
  // The request carries signed changes, and the reply is printed: both only with our own node.
  auto uid = peerUid(fd);
  if (!uid || !peerAllowed(*uid, ::geteuid())) {
    ::close(fd);
    return untrusted(uid ? "The control socket " + path + " is served by a process of user " + std::to_string(*uid) +
                               ", not of this user; nothing was sent to it."
                         : uid.error().text());
  }
  // Set before the exchange, so each failing branch only has to add its text. A failure from here
  // on does not tell whether the node carried the request out, since the reply alone may have been
  // lost.
  out.reach = Reach::Failed;
  // Sending and waiting for the reply have separate deadlines, so a slow send takes nothing from
  // `replyWait`.
  auto status = writeFrame(fd, encodeRequest(request), Clock::now() + REQUEST_DEADLINE);
  if (!status) {
    out.error = status.error().text();
  } else if (auto payload = readFrame(fd, MAX_MESSAGE_BYTES, Clock::now() + replyWait); !payload) {
    out.error = payload.error().text();
  } else if (auto reply = decodeReply(*payload); !reply) {
    out.error = reply.error().text();
  } else {
    out.reach = Reach::Answered;
    out.reply = std::move(*reply);
  }
  ::close(fd);
  return out;
}

}  // namespace varbo::control
