// Runs discovery inside a test network namespace until it has found the expected peers, printing each
// report with the time since start. Refuses to run outside a namespace made by `ip netns add`, so it can
// never multicast on real interfaces.
//
//   mdns_probe --peer-id ID [--addr MULTIADDR]... [--expect ID]... [--family v4|v6|both]
//              [--timeout-ms N] [--done-dir DIR --done-count N]
//
// With --done-dir it writes DIR/<peer id> once it has found everyone, then keeps answering until DIR
// holds --done-count files, so that it does not leave before the others have found it.

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "p2p/mdns/mdns_service.h"

namespace {

// True when this process runs in a namespace made by `ip netns add` (one of those under /run/netns).
bool inOwnNetworkNamespace() {
  struct stat self {};
  if (stat("/proc/self/ns/net", &self) != 0) return false;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/run/netns", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    struct stat named {};
    if (stat(it->path().c_str(), &named) == 0 && named.st_ino == self.st_ino && named.st_dev == self.st_dev) return true;
  }
  return false;
}

size_t filesIn(const std::filesystem::path& dir) {
  size_t n = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(dir, error); !error && it != std::filesystem::directory_iterator();
       it.increment(error)) {
    ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace varbo::mdns;
  MdnsOptions options;
  std::set<std::string> expected;
  long timeoutMs = 20000;
  std::string doneDir;
  size_t doneCount = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--peer-id") options.peerId = value;
    else if (flag == "--addr") options.listenAddrs.push_back(value);
    else if (flag == "--expect") expected.insert(value);
    else if (flag == "--timeout-ms") timeoutMs = std::stol(value);
    else if (flag == "--done-dir") doneDir = value;
    else if (flag == "--done-count") doneCount = std::stoul(value);
    else if (flag == "--family") {
      options.useIpv4 = value != "v6";
      options.useIpv6 = value != "v4";
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 64;
    }
  }
  if (!inOwnNetworkNamespace()) {
    std::fprintf(stderr, "mdns_probe runs only inside a network namespace of its own (see scripts/netns-harness)\n");
    return 64;
  }
  expected.erase(options.peerId);

  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> found;
  bool duplicate = false;
  auto started = std::chrono::steady_clock::now();
  options.onWarning = [](const std::string& text) { std::printf("warning %s\n", text.c_str()); };
  auto service = MdnsService::start(options, [&](const FoundPeer& peer) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::string line = "found " + peer.peerId + " after " + std::to_string(ms.count()) + " ms:";
    for (const auto& a : peer.addrs) line += " " + a;
    std::lock_guard lock(mutex);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (!found.insert(peer.peerId).second) duplicate = true;
    changed.notify_all();
  });
  if (!service) {
    std::fprintf(stderr, "%s\n", service.error().text().c_str());
    return 1;
  }
  auto deadline = started + std::chrono::milliseconds(timeoutMs);
  bool ok;
  {
    std::unique_lock lock(mutex);
    ok = changed.wait_until(lock, deadline, [&] {
      for (const auto& id : expected) {
        if (!found.contains(id)) return false;
      }
      return true;
    });
  }
  if (ok && !doneDir.empty()) {
    std::ofstream(std::filesystem::path(doneDir) / options.peerId) << "done\n";
    while (filesIn(doneDir) < doneCount && std::chrono::steady_clock::now() < deadline) {
      // Polls a shared folder written by other processes; there is no event to wait on across them.
      std::unique_lock lock(mutex);
      changed.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  (*service)->stop();
  std::lock_guard lock(mutex);
  if (duplicate) {
    std::printf("FAIL: a peer was reported twice\n");
    return 1;
  }
  for (const auto& id : expected) {
    if (!found.contains(id)) {
      std::printf("FAIL: %s not found within %ld ms\n", id.c_str(), timeoutMs);
      return 1;
    }
  }
  std::printf("all %zu expected peers found\n", expected.size());
  return 0;
}
