// Initial sync between two real headless nodes over loopback TCP: a catalogue served by one
// `varbo --headless` reaches a computer that has just joined with an empty folder. The figure is the
// wall time from starting the joined node until it holds the served version, against checking every
// signature of that ledger on every core, measured in the same run. Beside it, the CPU time each node
// spent on the sync: what beyond the checks the two computers' cores had to share.
//
// Run: initial_sync_bench CATALOGUE_DIR [RUNS]
// CATALOGUE_DIR is a folder as VARBO_DIR holds it (bench/make_catalogue.sh makes one; 14,300 books
// are about 100,000 transactions). It is copied for each run and never changed.
// VARBO_BENCH_BINARIES=A:B runs binary A, then B, alternately in each run (paired figures for a
// before/after comparison on a machine whose load drifts); the default is the binary built beside.
//
// The joined node is asked for its version through its control socket, not by starting a `varbo
// status` process per question: at one every 20 ms such processes take most of a core of their own
// (the dynamic loader alone), which the sync being timed would have to share.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/control_socket.h"
#include "process.h"
#include "transactions/transaction.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using varbo::test::Process;
namespace fs = std::filesystem;

std::map<std::string, std::string> env(const fs::path& dir, const std::string& peers = "") {
  std::map<std::string, std::string> e{
      {"VARBO_DIR", dir.string()}, {"VARBO_MDNS", "off"}, {"VARBO_LISTEN", "/ip4/127.0.0.1/tcp/0"}};
  if (!peers.empty()) e["VARBO_PEERS"] = peers;
  return e;
}

std::string binary = VARBO_BINARY;

std::string run(const std::vector<std::string>& args, const fs::path& dir) {
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out, err;
  if (varbo::test::runToEnd(argv, env(dir), &out, &err) != 0) {
    std::fprintf(stderr, "varbo %s failed: %s\n", args.at(0).c_str(), err.c_str());
    std::exit(1);
  }
  return out;
}

std::string field(const std::string& text, const std::string& label) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(label + ": ")) return line.substr(label.size() + 2);
  }
  return {};
}

// The text after `mark` up to the end of its line in a started node's log, once there.
std::string logged(Process& node, const std::string& mark) {
  for (auto deadline = Clock::now() + 120s; Clock::now() < deadline;) {
    const std::string& err = node.peekErr();
    size_t at = err.find(mark);
    if (at != std::string::npos && err.find('\n', at) != std::string::npos) {
      return err.substr(at + mark.size(), err.find('\n', at) - at - mark.size());
    }
    if (::kill(node.pid(), 0) != 0) break;
    std::this_thread::sleep_for(1ms);
  }
  std::fprintf(stderr, "the node never logged '%s': %s\n", mark.c_str(), node.peekErr().c_str());
  std::exit(1);
}

// The dialable address of a started node, read from its log.
std::string address(Process& node) {
  const std::string idMark = "[NETWORKING] Initialized, my identity is ";
  const std::string addrMark = "[NETWORKING] Listening on ";
  for (auto deadline = Clock::now() + 120s; Clock::now() < deadline;) {
    const std::string& err = node.peekErr();
    size_t id = err.find(idMark), addr = err.find(addrMark);
    if (id != std::string::npos && addr != std::string::npos && err.find('\n', addr) != std::string::npos) {
      std::string peerId = err.substr(id + idMark.size(), err.find('\n', id) - id - idMark.size());
      std::string listen = err.substr(addr + addrMark.size(), err.find('\n', addr) - addr - addrMark.size());
      return listen.substr(0, listen.find(' ')) + "/p2p/" + peerId;
    }
    if (::kill(node.pid(), 0) != 0) break;
    std::this_thread::sleep_for(10ms);
  }
  std::fprintf(stderr, "the node did not come up: %s\n", node.peekErr().c_str());
  std::exit(1);
}

// The version a running node holds, asked through its control socket as `varbo status` asks it.
std::string runningVersion(const std::string& controlPath) {
  auto asked = varbo::control::ask(controlPath, {"status", ""});
  if (asked.reach != varbo::control::Reach::Answered || asked.reply.status != 0) return {};
  return field(asked.reply.body, "Ledger version");
}

double verifyAllOnAllCores(const std::vector<varbo::Transaction>& ledger) {
  auto start = Clock::now();
  std::atomic<size_t> next{0}, good{0};
  auto work = [&] {
    size_t mine = 0;
    for (size_t i; (i = next.fetch_add(64)) < ledger.size();) {
      for (size_t j = i; j < std::min(ledger.size(), i + 64); ++j) mine += varbo::verifySignature(ledger[j]);
    }
    good += mine;
  };
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < std::max(1u, std::thread::hardware_concurrency()); ++i) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  if (good != ledger.size()) {
    std::fprintf(stderr, "%zu of %zu signatures failed\n", ledger.size() - good, ledger.size());
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds (user and system, all threads) a process has used so far.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// With VARBO_BENCH_TIMELINE set, both nodes' log lines are printed as they are seen, with the
// milliseconds since the joined node's start (to within the 5 ms between looks): where the time goes.
class Timeline {
 public:
  explicit Timeline(Clock::time_point start) : start_(start), on_(std::getenv("VARBO_BENCH_TIMELINE") != nullptr) {}
  void take(const std::string& who, const std::string& log) {
    if (!on_) return;
    size_t& seen = seen_[who];
    for (size_t nl; (nl = log.find('\n', seen)) != std::string::npos; seen = nl + 1) {
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
      std::printf("%8.0f ms %s %s\n", ms, who.c_str(), log.substr(seen, nl - seen).c_str());
    }
  }

 private:
  Clock::time_point start_;
  bool on_;
  std::map<std::string, size_t> seen_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CATALOGUE_DIR [RUNS]\n", argv[0]);
    return 2;
  }
  const fs::path catalogue = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::ifstream file(catalogue / "varbo" / "transactions", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto parsed = varbo::parseLedgerFile(text);
  if (!parsed || parsed->entries.empty()) {
    std::fprintf(stderr, "no ledger in %s\n", catalogue.c_str());
    return 1;
  }
  std::printf("ledger: %zu transactions, %zu bytes; %u cores\n", parsed->entries.size(), text.size(),
              std::thread::hardware_concurrency());

  std::vector<std::string> binaries;
  if (const char* list = std::getenv("VARBO_BENCH_BINARIES"); list && *list) {
    std::istringstream names(list);
    for (std::string name; std::getline(names, name, ':');) binaries.push_back(name);
  } else {
    binaries.push_back(VARBO_BINARY);
  }

  char pattern[] = "/tmp/varbo-initial-sync-XXXXXX";
  const fs::path work = ::mkdtemp(pattern);
  struct Figures {
    std::vector<double> syncs, floors, ratios, joinedCpu, servedCpu;
  };
  std::vector<Figures> figures(binaries.size());
  for (int r = 0; r < runs; ++r) {
    for (size_t b = 0; b < binaries.size(); ++b) {
      binary = binaries[b];
      const std::string tag = std::to_string(r) + "-" + std::to_string(b);
      const fs::path served = work / ("served" + tag), joined = work / ("joined" + tag);
      fs::copy(catalogue, served, fs::copy_options::recursive);
      fs::create_directories(joined);
      const std::string root = field(run({"info"}, served), "Root key (hex)");
      run({"join", root}, joined);
      run({"user", "add", field(run({"info"}, joined), "Public key (hex)"), "--user"}, served);

      Process server({binary, "--headless", "--verbose"}, env(served));
      const std::string serverAddress = address(server);
      const std::string serverControl = logged(server, "[NETWORKING] Commands are taken on ");
      std::string want;
      for (auto deadline = Clock::now() + 120s; want.empty() || want == "none";) {
        if (Clock::now() > deadline) return std::fprintf(stderr, "the served node never answered\n"), 1;
        std::this_thread::sleep_for(50ms);
        want = runningVersion(serverControl);
      }

      const double floor = verifyAllOnAllCores(parsed->entries);
      const std::string load = loadAverage();
      const double servedCpuBefore = cpuSeconds(server.pid());
      auto start = Clock::now();
      Process client({binary, "--headless", "--verbose"}, env(joined, serverAddress));
      const std::string clientControl = logged(client, "[NETWORKING] Commands are taken on ");
      double seconds = 0, joinedCpu = 0, servedCpu = 0;
      Timeline timeline(start);
      for (auto deadline = start + 600s;;) {
        timeline.take("joined", client.peekErr());
        timeline.take("served", server.peekErr());
        if (runningVersion(clientControl) == want) {
          seconds = std::chrono::duration<double>(Clock::now() - start).count();
          joinedCpu = cpuSeconds(client.pid());
          servedCpu = cpuSeconds(server.pid()) - servedCpuBefore;
          break;
        }
        if (Clock::now() > deadline || ::kill(client.pid(), 0) != 0) {
          std::fprintf(stderr, "the joined node did not catch up:\n%s\n", client.peekErr().c_str());
          return 1;
        }
        std::this_thread::sleep_for(5ms);
      }
      for (Process* p : {&client, &server}) {
        p->signal(SIGTERM);
        p->wait();
      }
      Figures& f = figures[b];
      f.syncs.push_back(seconds);
      f.floors.push_back(floor);
      f.ratios.push_back(seconds / floor);
      f.joinedCpu.push_back(joinedCpu);
      f.servedCpu.push_back(servedCpu);
      std::printf("run %d %s: initial sync %.2f s, verify all on all cores %.2f s, ratio %.2f; CPU joined %.2f s, "
                  "served %.2f s (load %s)\n",
                  r + 1, binary.c_str(), seconds, floor, seconds / floor, joinedCpu, servedCpu, load.c_str());
      std::fflush(stdout);
      fs::remove_all(served);
      fs::remove_all(joined);
    }
  }
  fs::remove_all(work);
  for (size_t b = 0; b < binaries.size(); ++b) {
    std::printf("median %s: initial sync %.2f s, verify all on all cores %.2f s, ratio %.2f (goal <= 1.3); CPU "
                "joined %.2f s, served %.2f s\n",
                binaries[b].c_str(), median(figures[b].syncs), median(figures[b].floors), median(figures[b].ratios),
                median(figures[b].joinedCpu), median(figures[b].servedCpu));
  }
  return 0;
}
