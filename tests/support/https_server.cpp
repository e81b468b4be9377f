/*
 * Runs a loopback TLS endpoint that gives HTTP clients canned replies. The constructor opens the
 * sockets and starts one thread, where serve() accepts a connection and handle() carries it
 * through handshake, request and reply before the next accept. The answers, the recorded request
 * lines and openFds_ are shared with the test's thread under mutex_. The destructor wakes and
 * joins that thread before it frees what the thread uses.
 */
#include "support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <stdexcept>

namespace varbo::test {
namespace {

// A request head larger than this is not one our clients send.
constexpr size_t MAX_REQUEST_HEAD = 64 * 1024;

// A status not listed still gives a well-formed status line: 503 is sent as "HTTP/1.1 503 Status".
const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

void fail(const char* what) { throw std::runtime_error(std::string("test HTTPS server: ") + what); }

}  // namespace

HttpsServer::HttpsServer(const TlsIdentity& identity, CannedAnswer answer) : answer_(std::move(answer)) {
  // A client that hangs up mid-answer must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) fail("SSL_CTX_new");
  BIO* certBio = BIO_new_mem_buf(identity.certificatePem.data(), static_cast<int>(identity.certificatePem.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  BIO_free(certBio);
  BIO* keyBio = BIO_new_mem_buf(identity.keyPem.data(), static_cast<int>(identity.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  // The certificate goes in first, so that OpenSSL checks the key against it. The context takes
  // its own references, so ours are freed whether or not loading succeeded.
  bool loaded = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx_, cert) == 1 &&
                SSL_CTX_use_PrivateKey(ctx_, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!loaded) fail("loading the identity");

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    fail("listen");
  }
  socklen_t length = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.sin_port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) fail("eventfd");
  // Started last, since serve() uses the context and both descriptors without a lock.
  thread_ = std::thread([this] { serve(); });
}

HttpsServer::~HttpsServer() {
  // Set before openFds_ is walked: a connection listed earlier is shut down below, and one listed
  // later finds the flag set in serve().
  stopping_ = true;
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  {
    std::lock_guard lock(mutex_);
    // shutdown() ends a blocked read or write but keeps the descriptor number reserved while
    // handle() may still use it.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  thread_.join();
  // SSL_free leaves the descriptor open, because SSL_set_fd does not hand over ownership; a
  // stalled connection's descriptor is closed by the next loop.
  for (SSL* ssl : heldSessions_) SSL_free(ssl);
  for (int fd : openFds_) ::close(fd);
  ::close(listenFd_);
  ::close(wakeFd_);
  SSL_CTX_free(ctx_);
}

std::string HttpsServer::baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

void HttpsServer::setAnswer(CannedAnswer answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

void HttpsServer::setAnswerFor(std::string pathPrefix, CannedAnswer answer) {
  std::lock_guard lock(mutex_);
  // A known prefix keeps its place in the list, which matters because handle() lets the last match
  // win.
  for (auto& [prefix, canned] : answersByPath_) {
    if (prefix == pathPrefix) {
      canned = std::move(answer);
      return;
    }
  }
  answersByPath_.emplace_back(std::move(pathPrefix), std::move(answer));
}

std::vector<std::string> HttpsServer::requestLines() const {
  std::lock_guard lock(mutex_);
  return requestLines_;
}

void HttpsServer::serve() {
  while (!stopping_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0 || stopping_) break;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      openFds_.insert(fd);
    }
    // The destructor's shutdown() may have run before this fd was listed.
    if (stopping_) break;
    handle(fd);
  }
}

void HttpsServer::handle(int fd) {
  CannedAnswer answer;
  {
    std::lock_guard lock(mutex_);
    answer = answer_;
  }
  // Erasing and closing under one lock keeps the destructor from shutting down a number that has
  // been reused.
  auto close = [&] {
    std::lock_guard lock(mutex_);
    openFds_.erase(fd);
    ::close(fd);
  };
  if (answer.mode == CannedAnswer::Mode::SilentAccept) return;  // kept open until the destructor

  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    // A client that refuses our certificate ends here.
    ERR_clear_error();
    SSL_free(ssl);
    close();
    return;
  }
  std::string head;
  char buffer[4096];
  // The limit is tested before each read, so the head can reach 65535 + 4096 = 69631 bytes.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < MAX_REQUEST_HEAD) {
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  if (size_t end = head.find("\r\n"); end != std::string::npos) {
    std::lock_guard lock(mutex_);
    std::string line = head.substr(0, end);
    requestLines_.push_back(line);
    // "GET /path?query HTTP/1.1": the target is the second word.
    size_t targetStart = line.find(' ');
    if (targetStart != std::string::npos) {
      std::string target = line.substr(targetStart + 1);
      // With "/api" set before "/api/books", a request for "/api/books?q=1" gets the second
      // answer; set the other way round, it gets the first.
      for (const auto& [prefix, canned] : answersByPath_) {
        if (target.starts_with(prefix)) answer = canned;
      }
    }
  }
  if (answer.mode == CannedAnswer::Mode::StallAfterRequest) {
    heldSessions_.push_back(ssl);  // kept open until the destructor
    return;
  }
  std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonPhrase(answer.status) + "\r\n";
  response += "Content-Type: application/json; charset=UTF-8\r\nConnection: close\r\n";
  if (answer.contentLength) response += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  for (const auto& [name, value] : answer.headers) response += name + ": " + value + "\r\n";
  response += "\r\n";
  response += answer.body;
  size_t sent = 0;
  while (sent < response.size()) {
    // Pieces of at most 65536 bytes keep the length within an int: 150000 bytes go as 65536, 65536
    // and 18928.
    int n = SSL_write(ssl, response.data() + sent, static_cast<int>(std::min<size_t>(response.size() - sent, 1 << 16)));
    if (n <= 0) break;  // the client hung up, as it may when it stops reading
    sent += static_cast<size_t>(n);
  }
  // Sends the TLS close notice before the socket closes, so a body without Content-Length ends
  // cleanly rather than looking cut off.
  SSL_shutdown(ssl);
  ERR_clear_error();
  SSL_free(ssl);
  close();
}

}  // namespace varbo::test
