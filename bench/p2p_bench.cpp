// Bulk throughput of one stream between two processes on loopback, over TCP, QUIC and WebSocket: our
// host to our host, js-libp2p to js-libp2p (needs node_modules in tests/interop), and the
// sealed-loopback limit (64 KiB frames sealed with ChaCha20-Poly1305 and sent over plain loopback
// TCP). Run: p2p_bench; the sink side runs as `p2p_bench --sink <listen address>`.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "p2p/crypto.h"
#include "p2p/host.h"
#include "tests/interop/node_peer.h"

using namespace varbo;
using namespace varbo::p2p;
using varbo::p2p::testing::NodePeer;

namespace {

constexpr size_t TOTAL = 256 * 1024 * 1024;
constexpr size_t CHUNK = 1024 * 1024;
std::string selfPath;

// Counts a "/varbo/sink" stream's bytes and answers with the count (8 bytes, big-endian).
void sinkHandler(std::shared_ptr<Stream> s) {
  std::vector<uint8_t> buf(CHUNK);
  uint64_t total = 0;
  for (;;) {
    auto n = s->read(buf);
    if (!n || *n == 0) break;
    total += *n;
  }
  uint8_t reply[8];
  for (int i = 0; i < 8; ++i) reply[i] = static_cast<uint8_t>(total >> (56 - 8 * i));
  if (s->write(reply)) (void)s->close();
}

int runSink(const std::string& listen) {
  HostConfig config;
  config.listenAddrs = {listen};
  auto host = Host::create(config);
  if (!host) return 1;
  (*host)->setStreamHandler("/varbo/sink", sinkHandler);
  std::cout << "READY " << (*host)->peerId().toString();
  for (const auto& addr : (*host)->listenAddrs()) std::cout << " " << addr.toString();
  std::cout << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

// The peer's ID and its (only) address, from "READY <id> <addr>".
std::optional<std::pair<PeerId, Multiaddr>> ready(NodePeer& peer) {
  auto line = peer.readLine();
  if (!line || !line->starts_with("READY ")) return std::nullopt;
  auto space = line->find(' ', 6);
  if (space == std::string::npos) return std::nullopt;
  auto id = PeerId::parse(line->substr(6, space - 6));
  auto next = line->find(' ', space + 1);
  auto addr = Multiaddr::parse(line->substr(space + 1, next == std::string::npos ? next : next - space - 1));
  if (!id || !addr) return std::nullopt;
  return std::pair{*id, addr->withoutPeerId()};
}

// `listen`: the sink's address, TCP, QUIC or WebSocket.
void BM_OurHostOneStream(benchmark::State& state, const char* listen) {
  NodePeer sink(".", {"--sink", listen}, selfPath);
  auto peer = ready(sink);
  if (!peer) return state.SkipWithError("the sink process did not start");
  HostConfig config;
  config.listenAddrs = {listen};
  auto host = Host::create(config);
  if (!host || !(*host)->connect({peer->first, {peer->second}})) return state.SkipWithError("could not connect");
  std::vector<uint8_t> chunk(CHUNK, 0xab);
  for (auto _ : state) {
    auto s = (*host)->newStream(peer->first, "/varbo/sink");
    if (!s) return state.SkipWithError(s.error().text().c_str());
    for (size_t sent = 0; sent < TOTAL; sent += CHUNK) {
      if (!(*s)->write(chunk)) return state.SkipWithError("write failed");
    }
    (void)(*s)->closeWrite();
    uint8_t reply[8];
    if (!readExact(**s, reply)) return state.SkipWithError("no count back");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL));
}

// `transport`: "noise" (TCP), "quic" or "ws" (WebSocket with Noise), for both js peers.
void BM_JsLibp2pOneStream(benchmark::State& state, const char* transport) {
  if (!std::filesystem::exists(std::filesystem::path(VARBO_INTEROP_DIR) / "node_modules")) {
    return state.SkipWithError("js-libp2p is not installed (npm ci in tests/interop)");
  }
  std::string security = std::string(transport) == "quic" ? "quic" : "noise";
  std::vector<std::string> env;
  if (std::string(transport) == "ws") env.push_back("PEER_TRANSPORT=ws");
  NodePeer listener(VARBO_INTEROP_DIR, {"listen", security}, "", env);
  auto peer = ready(listener);
  if (!peer) return state.SkipWithError("the js listener did not start");
  auto target = peer->second.withPeerId(peer->first).toString();
  for (auto _ : state) {
    NodePeer dialler(VARBO_INTEROP_DIR, {"bench", security, target, std::to_string(TOTAL)}, "", env);
    auto line = dialler.readLine(std::chrono::seconds(600));
    if (!line || !line->starts_with("BENCH ") || line->starts_with("BENCH FAIL")) {
      return state.SkipWithError("the js transfer failed");
    }
    state.SetIterationTime(std::stod(line->substr(6)) / 1000.0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL));
}

// 64 KiB frames sealed, sent over loopback TCP, opened on the other side: the ceiling for any
// encrypted stream on this machine.
void BM_SealedLoopback(benchmark::State& state) {
  constexpr size_t FRAME = 64 * 1024;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  Hash32 key{};
  for (auto _ : state) {
    int client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int server = accept(listener, nullptr, nullptr);
    std::thread receiver([&] {
      ChaChaPoly cipher(key);
      std::vector<uint8_t> frame(FRAME + ChaChaPoly::TAG_SIZE), plain;
      for (uint64_t n = 0; n < TOTAL / FRAME; ++n) {
        size_t got = 0;
        while (got < frame.size()) {
          ssize_t r = recv(server, frame.data() + got, frame.size() - got, 0);
          if (r <= 0) return;
          got += static_cast<size_t>(r);
        }
        plain.clear();
        if (!cipher.open(n, {}, frame, plain)) return;
      }
    });
    ChaChaPoly cipher(key);
    std::vector<uint8_t> data(FRAME, 0xab), sealed;
    for (uint64_t n = 0; n < TOTAL / FRAME; ++n) {
      sealed.clear();
      cipher.seal(n, {}, data, sealed);
      size_t sent = 0;
      while (sent < sealed.size()) {
        ssize_t w = send(client, sealed.data() + sent, sealed.size() - sent, MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += static_cast<size_t>(w);
      }
    }
    receiver.join();
    close(client);
    close(server);
  }
  close(listener);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL));
}

BENCHMARK(BM_SealedLoopback)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_OurHostOneStream, tcp, "/ip4/127.0.0.1/tcp/0")
    ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_OurHostOneStream, quic, "/ip4/127.0.0.1/udp/0/quic-v1")
    ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_OurHostOneStream, ws, "/ip4/127.0.0.1/tcp/0/ws")
    ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_JsLibp2pOneStream, tcp, "noise")->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_JsLibp2pOneStream, quic, "quic")->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_JsLibp2pOneStream, ws, "ws")->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  selfPath = std::filesystem::canonical("/proc/self/exe").string();
  if (argc > 2 && std::string(argv[1]) == "--sink") return runSink(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
