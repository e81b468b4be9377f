// Peak memory of one exchange against a peer that makes it hold a huge pending list: as captain,
// a list of 2,000,000 signatures it lacks; as the other side, 200,000 transactions of 2 KB each
// with no flush. Each scenario runs in a child process of its own, whose peak resident size is
// printed beside the error that ended the exchange. Figures only: nothing is asserted.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "protocol/ledger_binding.h"
#include "protocol/memory_pipe.h"
#include "protocol/protocol.h"
#include "transactions/ledger.h"

namespace {

using namespace varbo;

long peakKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Computer {
  Computer() {
    auto root = generateKeyPair().value();
    auto own = generateKeyPair().value();
    settings.setKeys(Keys{own.first, own.second, root.first});
    protocol = std::make_unique<SyncProtocol>(settings, binding, logging.protocolLogger);
  }
  LogSwitches switches;
  UpdateFn update = [](SubsystemChange) {};
  Logging logging{switches, update};
  Settings settings{switches, logging.settingsLogger};
  Ledger ledger{settings, logging.transactionsLogger, update};
  LedgerBinding binding{ledger};
  std::unique_ptr<SyncProtocol> protocol;
};

// Runs our side against `hostile`, which writes to the other end until it is told to stop.
void run(bool captain, const std::function<void(MemoryPipeEnd&)>& hostile) {
  Computer ours;
  auto [a, b] = makeMemoryPipe();
  long before = peakKib();
  std::thread peer([&, end = b.get()] {
    hostile(*end);
    end->shutdownWrite();
  });
  BufferedStream stream(*a, IDLE_LIMIT, STREAM_BUFFER_SIZE);
  Status status = ours.protocol->reconcileForTesting(stream, captain, "peer");
  a->close();
  peer.join();
  std::printf("  peak %ld MiB (%ld MiB before the exchange), ended with: %s\n", peakKib() / 1024, before / 1024,
              status ? "no error" : status.error().text().c_str());
}

bool send(MemoryPipeEnd& end, std::string& chunk) {
  bool ok = static_cast<bool>(
      end.write(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()), IDLE_LIMIT));
  chunk.clear();
  return ok;
}

void hugeList(MemoryPipeEnd& end) {
  constexpr size_t LISTED = 2'000'000;
  std::string chunk = "x\n" + std::to_string(LISTED) + "\n";
  char hex[129];
  for (size_t i = 0; i < LISTED; ++i) {
    std::snprintf(hex, sizeof hex, "%0128zx", i);
    chunk.append(hex).append("\n");
    if (chunk.size() > 60'000 && !send(end, chunk)) return;
  }
  (void)send(end, chunk);
  // Then answers nothing: the captain holds what it was told to fetch until the stream ends.
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

void hugeCache(MemoryPipeEnd& end) {
  constexpr size_t SENT = 200'000;
  const std::string value(2000, 'v');
  std::string chunk;
  char hex[129];
  for (size_t i = 0; i < SENT; ++i) {
    std::snprintf(hex, sizeof hex, "%0128zx", i);
    chunk += "new-transaction\nD book" + std::to_string(i) + "\nF title\nV " + value + "\nA " + std::string(64, '0') +
             "\nT 5\nS " + hex + "\nover\n";
    if (chunk.size() > 60'000 && !send(end, chunk)) return;
  }
  (void)send(end, chunk);
}

void scenario(const char* name, bool captain, void (*hostile)(MemoryPipeEnd&)) {
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    std::printf("%s\n", name);
    run(captain, hostile);
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
}

}  // namespace

int main() {
  scenario("captain, peer lists 2,000,000 signatures it lacks", true, hugeList);
  scenario("other side, peer sends 200,000 transactions of 2 KB without a flush", false, hugeCache);
}
