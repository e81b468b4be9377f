// What a hostile peer costs us, over real loopback TCP. Run: p2p_hostile_bench ping | close
//   ping:  the peer floods yamux pings for 10 s and never reads; prints our memory growth and whether
//          the session ended.
//   close: the peer grants a 64 MiB window, never reads, and we write to it until our writer blocks;
//          prints how long YamuxSession::close takes (given up after 15 s).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "p2p/tcp_conn.h"
#include "p2p/yamux.h"

using namespace varbo::p2p;
using Clock = std::chrono::steady_clock;

namespace {

// Skips the six characters of "VmRSS:"; stol then passes over the blanks and stops at the unit.
// Returns -1 if there is no such line.
long rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A connected loopback pair: {ours, the peer's}.
std::pair<int, int> tcpPair() {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one, and getsockname reads it back for the
  // connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int peer = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before connecting so that it also limits the window the peer advertises. A peer that does
  // not read then stalls our sender after little data.
  int small = 4096;
  ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int ours = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  return {ours, peer};
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed connection
// into a false result instead of a SIGPIPE that would end the process.
bool sendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The callback keeps a reference to `ended`, so the caller's flag must outlive the session.
// Streams opened by the peer are reset at once.
std::shared_ptr<YamuxSession> serve(int fd, std::atomic<bool>& ended) {
  auto session = YamuxSession::create(std::make_unique<TcpConn>(fd, Multiaddr{}, Multiaddr{}), false);
  (void)session->start([](std::shared_ptr<YamuxStream> s) { s->reset(); }, [&ended](const std::string&) { ended = true; });
  return session;
}

int pingFlood() {
  auto [ours, peer] = tcpPair();
  std::atomic<bool> ended{false};
  auto session = serve(ours, ended);
  std::vector<uint8_t> burst;
  // 4096 pings with different values are encoded once and sent again and again, so the flood costs
  // the sender little.
  for (uint32_t i = 0; i < 4096; ++i) {
    auto h = encodeYamuxHeader({YamuxType::Ping, yamux_flag::SYN, 0, i});
    burst.insert(burst.end(), h.begin(), h.end());
  }
  long before = rssKiB();
  auto start = Clock::now();
  uint64_t pings = 0;
  // Stops after 10 s, at 1 GiB of growth (1024 * 1024 KiB), or when a send fails. The limits are
  // checked between bursts only.
  while (Clock::now() - start < std::chrono::seconds(10) && rssKiB() - before < 1024 * 1024) {
    if (!sendAll(peer, burst)) break;
    pings += 4096;
  }
  // Gives the session time to process what is still in flight and report its end.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long after = rssKiB();
  std::printf("ping flood: %llu pings sent in %.1f s, memory growth %ld KiB, session ended: %s\n",
              static_cast<unsigned long long>(pings),
              std::chrono::duration<double>(Clock::now() - start).count(), after - before, ended ? "yes" : "no");
  ::close(peer);
  session->close();
  return 0;
}

int closeStalled() {
  auto [ours, peer] = tcpPair();
  std::atomic<bool> ended{false};
  auto session = serve(ours, ended);
  auto stream = session->openStream();
  if (!stream) return 1;
  // The peer acknowledges our stream with a 64 MiB window and then reads nothing.
  auto grant = encodeYamuxHeader({YamuxType::WindowUpdate, yamux_flag::ACK, (*stream)->id(), 64u << 20});
  (void)sendAll(peer, std::vector<uint8_t>(grant.begin(), grant.end()));
  // The data is as large as the granted window, 64 MiB, so flow control on the stream does not
  // hold the writer back; the full TCP buffers do.
  std::thread writer([s = *stream] {
    std::vector<uint8_t> data(64 << 20, 0x42);
    (void)s->write(data);
  });
  // Time for the writer to fill those buffers and block before close is called.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (ended) std::printf("the session ended before close\n");
  auto start = Clock::now();
  // Runs close on its own thread so that the wait can be given up.
  auto done = std::async(std::launch::async, [session] { session->close(); });
  if (done.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
    std::printf("close with a peer that never reads: did not finish within 15 s\n");
    // _exit does not flush stdio. It is used because a normal return would wait in the future's
    // destructor for the close that is stuck.
    std::fflush(stdout);
    ::_exit(0);
  }
  std::printf("close with a peer that never reads: %.1f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  // Reached only once close has returned; the join then needs the blocked write to have ended as
  // well.
  writer.join();
  ::close(peer);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument the mode is empty, matches neither name, and leads to the usage text and
  // exit code 2.
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "ping") return pingFlood();
  if (what == "close") return closeStalled();
  std::fprintf(stderr, "usage: p2p_hostile_bench ping | close\n");
  return 2;
}
