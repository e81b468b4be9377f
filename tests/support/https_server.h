#pragma once
// A small HTTPS server on 127.0.0.1 for tests: one thread, one connection at a time, a canned answer
// for every request. It records each request line, so that tests can check what a client sent.

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_ca.h"

namespace varbo::test {

struct CannedAnswer {
  enum class Mode {
    // TLS handshake, read the request, answer, close.
    Answer,
    // Accept the TCP connection and never say a word (not even the TLS handshake).
    SilentAccept,
    // Finish the handshake and read the request, then never answer.
    StallAfterRequest,
  };
  Mode mode = Mode::Answer;
  int status = 200;
  std::string body;
  // Sent besides Content-Type, Connection: close and (when contentLength) Content-Length.
  std::vector<std::pair<std::string, std::string>> headers;
  // Without Content-Length, the body ends when the connection closes.
  bool contentLength = true;
};

class HttpsServer {
 public:
  // Listens on 127.0.0.1 on a free port with `identity` and starts serving.
  explicit HttpsServer(const TlsIdentity& identity, CannedAnswer answer = {});
  // Stops serving and closes every connection, also those left silent.
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  uint16_t port() const { return port_; }
  // "https://127.0.0.1:PORT"
  std::string baseUrl() const;
  // The answer to every later request.
  void setAnswer(CannedAnswer answer);
  // The answer to later requests whose target starts with `pathPrefix` (such as "/api/books"), in
  // place of the general one, so that one server can stand in for several services. The mode
  // SilentAccept is not available per path: the path is known only once the request is read.
  void setAnswerFor(std::string pathPrefix, CannedAnswer answer);
  // Each request line received so far, such as "GET /x?q=1 HTTP/1.1", in order.
  std::vector<std::string> requestLines() const;

 private:
  void serve();
  void handle(int fd);

  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  CannedAnswer answer_;
  std::vector<std::pair<std::string, CannedAnswer>> answersByPath_;
  std::vector<std::string> requestLines_;
  // Connections still open: closed by the destructor, which also unblocks a read in progress.
  std::set<int> openFds_;
  std::vector<SSL*> heldSessions_;
  std::thread thread_;
};

}  // namespace varbo::test
