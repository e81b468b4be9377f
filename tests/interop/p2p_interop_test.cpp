// Our host against js-libp2p from npm (tests/interop/package-lock.json): dialling both ways over
// loopback TCP with Noise and yamux, a "/varbo/1" stream carrying 16 MiB each way, identify and ping.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "p2p/host.h"

extern char** environ;

namespace varbo::p2p {
namespace {

constexpr size_t TRANSFER_BYTES = 16 * 1024 * 1024;
constexpr auto LINE_TIMEOUT = std::chrono::seconds(120);

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + 7);
  return out;
}

// One node process running peer.mjs, with its stdin and stdout piped to us.
class NodePeer {
 public:
  explicit NodePeer(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addchdir_np(&actions, VARBO_INTEROP_DIR);
    std::vector<std::string> argv{"node", "peer.mjs"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    if (posix_spawnp(&pid_, "node", &actions, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~NodePeer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }
  bool started() const { return pid_ > 0; }
  void send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(write(stdin_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The next line the peer prints, or nothing at its end or after LINE_TIMEOUT.
  std::optional<std::string> readLine() {
    auto deadline = std::chrono::steady_clock::now() + LINE_TIMEOUT;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
};

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(std::filesystem::path(VARBO_INTEROP_DIR) / "node_modules")) {
      GTEST_SKIP() << "js-libp2p is not installed: run `npm ci` in tests/interop (scripts/test does).";
    }
    HostConfig config;  // a fresh RSA-2048 identity, as the program runs
    config.listenAddrs = {"/ip4/127.0.0.1/tcp/0"};
    auto host = Host::create(config);
    ASSERT_TRUE(host) << host.error().text();
    host_ = std::move(*host);
    host_->setStreamHandler("/varbo/1", [](std::shared_ptr<Stream> s) {
      std::vector<uint8_t> all;
      uint8_t buf[65536];
      for (;;) {
        auto n = s->read(buf);
        if (!n || *n == 0) break;
        all.insert(all.end(), buf, buf + *n);
      }
      if (s->write(all)) (void)s->close();
    });
  }

  // Starts a listening js peer and returns its ID and address.
  std::optional<std::pair<PeerId, Multiaddr>> startListener(NodePeer& js) {
    EXPECT_TRUE(js.started());
    auto ready = js.readLine();
    EXPECT_TRUE(ready && ready->starts_with("READY ")) << (ready ? *ready : "no output");
    if (!ready || !ready->starts_with("READY ")) return std::nullopt;
    auto space = ready->find(' ', 6);
    auto id = PeerId::parse(ready->substr(6, space - 6));
    auto addr = Multiaddr::parse(ready->substr(space + 1));
    EXPECT_TRUE(id && addr);
    if (!id || !addr) return std::nullopt;
    return std::pair{*id, *addr};
  }

  std::unique_ptr<Host> host_;
};

TEST_F(Interop, WeDialJsOverNoise) {
  NodePeer js({"listen", "noise"});
  auto peer = startListener(js);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(host_->connect({peer->first, {peer->second}}));

  auto stream = host_->newStream(peer->first, "/varbo/1");
  ASSERT_TRUE(stream) << stream.error().text();
  auto data = pattern(TRANSFER_BYTES);
  std::thread writer([&] {
    EXPECT_TRUE((*stream)->write(data));
    EXPECT_TRUE((*stream)->closeWrite());
  });
  std::vector<uint8_t> back;
  uint8_t buf[65536];
  for (;;) {
    auto n = (*stream)->read(buf);
    ASSERT_TRUE(n) << n.error().text();
    if (*n == 0) break;
    back.insert(back.end(), buf, buf + *n);
  }
  writer.join();
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);

  auto info = host_->identify(peer->first);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_NE(std::find(info->protocols.begin(), info->protocols.end(), "/varbo/1"), info->protocols.end());
  EXPECT_FALSE(info->agentVersion.empty());
  auto rtt = host_->ping(peer->first);
  EXPECT_TRUE(rtt) << rtt.error().text();

  // And js identified us on the same connection.
  js.send("peerinfo " + host_->peerId().toString());
  auto line = js.readLine();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("/varbo/1"), std::string::npos) << *line;
  EXPECT_NE(line->find("agent=varbo/2.0"), std::string::npos) << *line;
}

TEST_F(Interop, JsDialsUsOverNoise) {
  auto addr = host_->listenAddrs().at(0).withPeerId(host_->peerId());
  NodePeer js({"dial", "noise", addr.toString(), std::to_string(TRANSFER_BYTES)});
  ASSERT_TRUE(js.started());
  auto echo = js.readLine();
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, "ECHO OK " + std::to_string(TRANSFER_BYTES));
  auto ping = js.readLine();
  ASSERT_TRUE(ping);
  EXPECT_TRUE(ping->starts_with("PING OK")) << *ping;
  auto info = js.readLine();
  ASSERT_TRUE(info);
  EXPECT_NE(info->find("/varbo/1"), std::string::npos) << *info;
  EXPECT_NE(info->find("/ipfs/id/1.0.0"), std::string::npos) << *info;
}

TEST_F(Interop, WrongPeerIdIsRefused) {
  NodePeer js({"listen", "noise"});
  auto peer = startListener(js);
  ASSERT_TRUE(peer);
  auto impostor = PeerId::fromPublicKey(PrivateKey::generateEd25519().publicKey());
  auto result = host_->connect({impostor, {peer->second.withoutPeerId()}});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("not the expected"), std::string::npos) << result.error().text();
  EXPECT_FALSE(host_->isConnected(peer->first));
}

}  // namespace
}  // namespace varbo::p2p
