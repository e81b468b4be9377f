#pragma once
// What the host tests share: hosts on loopback with fresh Ed25519 identities, a collector of log lines
// and an echoing stream handler.

#include <gtest/gtest.h>

#include <asio.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "p2p/host.h"

namespace varbo::p2p::testing {

// A host listening on loopback only, with a quick ed25519 identity.
inline HostConfig loopbackConfig(std::vector<std::string> listen = {"/ip4/127.0.0.1/tcp/0"}) {
  HostConfig config;
  config.listenAddrs = std::move(listen);
  config.identity = PrivateKey::generateEd25519();
  return config;
}

inline std::unique_ptr<Host> makeHost(HostConfig config = loopbackConfig()) {
  auto host = Host::create(std::move(config));
  EXPECT_TRUE(host) << host.error().text();
  return host ? std::move(*host) : nullptr;
}

inline PeerInfo infoOf(const Host& host) { return {host.peerId(), host.listenAddrs()}; }

// Collects a host's log lines.
struct LogLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  size_t count(std::string_view part) {
    std::lock_guard lock(mutex);
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(part) != std::string::npos; }));
  }
  bool has(std::string_view part) { return count(part) > 0; }
  std::string all() {
    std::lock_guard lock(mutex);
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
  }
};

// Reads to the end of the stream (or its first error).
inline std::vector<uint8_t> readAll(ByteStream& s) {
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  for (;;) {
    auto n = s.read(buf);
    if (!n || *n == 0) break;
    out.insert(out.end(), buf, buf + *n);
  }
  return out;
}

// A stream handler that sends back all it reads, once the other side has ended its direction.
inline void echo(std::shared_ptr<Stream> s) {
  auto data = readAll(*s);
  if (s->write(data)) (void)s->close();
}

// A TCP listener on loopback that accepts one connection and never says a word; it reads until the
// dialler gives up, which the destructor waits for.
class SilentServer {
 public:
  SilentServer() {
    thread_ = std::thread([this] {
      asio::ip::tcp::socket socket(io_);
      std::error_code ec;
      acceptor_.accept(socket, ec);
      uint8_t buf[256];
      while (!ec) socket.read_some(asio::buffer(buf), ec);
    });
  }
  ~SilentServer() { thread_.join(); }
  std::string addr() const { return "/ip4/127.0.0.1/tcp/" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread_;
};

}  // namespace varbo::p2p::testing
