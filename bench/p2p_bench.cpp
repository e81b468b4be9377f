// The RSA identity key each start makes, ours against OpenSSL's own method of making one. Bulk
// throughput of one stream between two processes on loopback, over TCP, QUIC and WebSocket: our
// host to our host, js-libp2p to js-libp2p (needs node_modules in tests/interop), and the
// sealed-loopback limit (records of our Noise channel's largest size, sealed with ChaCha20-Poly1305
// behind its 2-byte length and sent over plain loopback TCP from one thread to another), once with the
// cipher our Noise channel uses (OpenSSL's) and once with libsodium's. Prints our
// TCP stream's ratio to each limit at the end (goal >= 0.5). Run: p2p_bench; the sink side runs as
// `p2p_bench --sink <listen address>`.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "p2p/crypto.h"
#include "p2p/host.h"
#include "p2p/noise.h"
#include "p2p/yamux.h"
#include "tests/interop/node_peer.h"

using namespace varbo;
using namespace varbo::p2p;
using varbo::p2p::testing::NodePeer;

namespace {

constexpr size_t TOTAL = 256 * 1024 * 1024;
constexpr size_t CHUNK = 1024 * 1024;
std::string selfPath;
// The best seconds per transfer of each benchmark in this run, for the ratios printed at the end.
double bestSealed = 0, bestSodium = 0, bestOurHost = 0;

void keepBest(double& best, double seconds) { best = best == 0 ? seconds : std::min(best, seconds); }
double secondsOf(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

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
    auto start = std::chrono::steady_clock::now();
    auto s = (*host)->newStream(peer->first, "/varbo/sink");
    if (!s) return state.SkipWithError(s.error().text().c_str());
    for (size_t sent = 0; sent < TOTAL; sent += CHUNK) {
      if (!(*s)->write(chunk)) return state.SkipWithError("write failed");
    }
    (void)(*s)->closeWrite();
    uint8_t reply[8];
    if (!readExact(**s, reply)) return state.SkipWithError("no count back");
    if (std::string_view(listen) == "/ip4/127.0.0.1/tcp/0") keepBest(bestOurHost, secondsOf(start));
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

// Records sealed, sent over loopback TCP, opened on the other side: the ceiling for any encrypted
// stream on this machine. Records are as our Noise channel frames them (a 2-byte length, then at most
// MAX_NOISE_PLAINTEXT bytes and the tag), sealed into one send buffer of YAMUX_WRITE_BATCH as our
// connection's writer hands it over, and read in the same pieces as our reader reads. `Cipher` seals
// and opens one record with a running nonce.
template <class Cipher>
void sealedLoopback(benchmark::State& state, double& best) {
  constexpr size_t RECORD = MAX_NOISE_PLAINTEXT;
  constexpr size_t WIRE = 2 + RECORD + ChaChaPoly::TAG_SIZE;
  constexpr size_t RECORDS = (TOTAL + RECORD - 1) / RECORD;
  constexpr size_t PER_BATCH = YAMUX_WRITE_BATCH / RECORD;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int server = accept(listener, nullptr, nullptr);
    bool opened = true;
    std::thread receiver([&] {
      Cipher cipher;
      std::vector<uint8_t> raw(PER_BATCH * WIRE), plain(RECORD);
      size_t have = 0, at = 0;
      for (uint64_t n = 0; n < RECORDS; ++n) {
        size_t size = std::min(RECORD, TOTAL - n * RECORD) + ChaChaPoly::TAG_SIZE;
        while (have - at < 2 + size) {
          std::memmove(raw.data(), raw.data() + at, have - at);
          have -= at;
          at = 0;
          ssize_t r = recv(server, raw.data() + have, raw.size() - have, 0);
          if (r <= 0) return void(opened = false);
          have += static_cast<size_t>(r);
        }
        if (!cipher.open(n, std::span(raw).subspan(at + 2, size), plain)) return void(opened = false);
        at += 2 + size;
      }
    });
    Cipher cipher;
    std::vector<uint8_t> data(RECORD, 0xab), sealed(PER_BATCH * WIRE);
    for (uint64_t n = 0; n < RECORDS;) {
      size_t out = 0;
      for (size_t k = 0; k < PER_BATCH && n < RECORDS; ++k, ++n) {
        size_t size = std::min(RECORD, TOTAL - n * RECORD);
        sealed[out] = static_cast<uint8_t>((size + ChaChaPoly::TAG_SIZE) >> 8);
        sealed[out + 1] = static_cast<uint8_t>(size + ChaChaPoly::TAG_SIZE);
        cipher.seal(n, std::span(data).first(size), std::span(sealed).subspan(out + 2));
        out += 2 + size + ChaChaPoly::TAG_SIZE;
      }
      size_t sent = 0;
      while (sent < out) {
        ssize_t w = send(client, sealed.data() + sent, out - sent, MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += static_cast<size_t>(w);
      }
    }
    receiver.join();
    close(client);
    close(server);
    if (!opened) return state.SkipWithError("a record did not open");
    keepBest(best, secondsOf(start));
  }
  close(listener);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL));
}

// The cipher our Noise channel uses.
struct OurCipher {
  ChaChaPoly cipher{Hash32{}};
  void seal(uint64_t n, std::span<const uint8_t> plain, std::span<uint8_t> out) { cipher.sealInto(n, {}, plain, out.data()); }
  bool open(uint64_t n, std::span<const uint8_t> sealed, std::span<uint8_t> out) {
    return cipher.openInto(n, {}, sealed, out.data());
  }
};

struct SodiumCipher {
  uint8_t key[crypto_aead_chacha20poly1305_ietf_KEYBYTES] = {};
  static void nonce(uint64_t n, uint8_t out[crypto_aead_chacha20poly1305_ietf_NPUBBYTES]) {
    std::memset(out, 0, 4);
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  }
  void seal(uint64_t n, std::span<const uint8_t> plain, std::span<uint8_t> out) {
    uint8_t iv[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
    nonce(n, iv);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + plain.size(), nullptr, plain.data(),
                                                       plain.size(), nullptr, 0, nullptr, iv, key);
  }
  bool open(uint64_t n, std::span<const uint8_t> sealed, std::span<uint8_t> out) {
    uint8_t iv[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
    nonce(n, iv);
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, sealed.data(), sealed.size() - 16,
                                                              sealed.data() + sealed.size() - 16, nullptr, 0, iv,
                                                              key) == 0;
  }
};

void BM_SealedLoopback(benchmark::State& state) { sealedLoopback<OurCipher>(state, bestSealed); }
void BM_SealedLoopbackSodium(benchmark::State& state) { sealedLoopback<SodiumCipher>(state, bestSodium); }

// The identity key every start makes before it can dial: ours, and OpenSSL's own way of making one of
// that size (its FIPS 186-4 method, one core), for comparison. Both vary with the primes' luck.
void BM_RsaIdentity(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(p2p::PrivateKey::generateRsa(2048));
}
void BM_RsaIdentityOpenSslMethod(benchmark::State& state) {
  for (auto _ : state) EVP_PKEY_free(EVP_RSA_gen(2048));
}

BENCHMARK(BM_RsaIdentity)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();
BENCHMARK(BM_RsaIdentityOpenSslMethod)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();
BENCHMARK(BM_SealedLoopback)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SealedLoopbackSodium)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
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
  if (sodium_init() < 0) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::ifstream loadavg("/proc/loadavg");
  std::string load;
  std::getline(loadavg, load);
  if (bestOurHost > 0 && bestSealed > 0 && bestSodium > 0) {
    std::printf("\nour host, one stream / sealed loopback, best to best: %.2f with our cipher (OpenSSL), %.2f with "
                "libsodium's (goal >= 0.5); load %s\n",
                bestSealed / bestOurHost, bestSodium / bestOurHost, load.c_str());
  }
  return 0;
}
