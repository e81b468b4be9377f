// Initial sync of a whole ledger between two in-process computers over the in-memory pipe, against
// the cost of verifying as many signatures on all cores, and with one request at a time.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "protocol/ledger_binding.h"
#include "protocol/memory_pipe.h"
#include "protocol/protocol.h"
#include "transactions/ledger.h"
#include "util/hex.h"

namespace {

using namespace varbo;

struct KeyPair {
  PublicKey publicKey;
  PrivateKey privateKey;
};

KeyPair newKeyPair() {
  auto pair = generateKeyPair().value();
  return {pair.first, pair.second};
}

Transaction signedAt(const KeyPair& key, std::string subject, std::string field, std::string value, int64_t time) {
  return signedTransaction(std::move(subject), std::move(field), std::move(value), key.publicKey, time,
                           key.privateKey);
}

struct Computer {
  Computer(const KeyPair& root, const KeyPair& own, size_t getWindow) {
    settings.setKeys(Keys{own.publicKey, own.privateKey, root.publicKey});
    protocol = std::make_unique<SyncProtocol>(settings, binding, logging.protocolLogger,
                                              ProtocolLimits{.getWindow = getWindow});
  }
  LogSwitches switches;
  UpdateFn update = [](SubsystemChange) {};
  Logging logging{switches, update};
  Settings settings{switches, logging.settingsLogger};
  Ledger ledger{settings, logging.transactionsLogger, update};
  LedgerBinding binding{ledger};
  std::unique_ptr<SyncProtocol> protocol;
};

// One collection per size: a computer holding the founding entries and `n` book changes.
struct World {
  KeyPair root = newKeyPair();
  KeyPair a = newKeyPair();
  KeyPair b = newKeyPair();
  std::vector<Transaction> all;
  std::unique_ptr<Computer> full;

  explicit World(size_t n) {
    std::string aHex = toHex(a.publicKey);
    all = {signedAt(root, toHex(root.publicKey), "", "au", 1000), signedAt(root, aHex, "", "au", 1001),
           signedAt(root, toHex(b.publicKey), "", "au", 1002)};
    all.resize(3 + n);
    // Signing is setup, not measured; spread it over the cores.
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < threads; ++w) {
      workers.emplace_back([&, w] {
        for (size_t i = w; i < n; i += threads) {
          all[3 + i] = signedAt(a, aHex + "-book" + std::to_string(i / 4), i % 4 == 0 ? "title" : "location",
                                "value " + std::to_string(i), 2000 + static_cast<int64_t>(i));
        }
      });
    }
    for (auto& w : workers) w.join();
    full = std::make_unique<Computer>(root, a, GET_WINDOW);
    full->ledger.evaluateTransactions(all);
  }
};

World& world(size_t n) {
  static std::map<size_t, std::unique_ptr<World>> worlds;
  auto& w = worlds[n];
  if (!w) w = std::make_unique<World>(n);
  return *w;
}

// One exchange over an in-memory pipe opened by `captain`: whether both sides ended well and agree.
bool exchangeAgrees(Computer& captain, Computer& other) {
  auto [endA, endB] = makeMemoryPipe();
  auto answered = std::async(std::launch::async, [&, end = endB.get()] {
    BufferedStream s(*end, IDLE_LIMIT, STREAM_BUFFER_SIZE);
    return other.protocol->runProtocolV1(s, false);
  });
  BufferedStream s(*endA, IDLE_LIMIT, STREAM_BUFFER_SIZE);
  Status ran = captain.protocol->runProtocolV1(s, true);
  endA->shutdownWrite();
  bool agree = answered.get() && ran &&
               captain.ledger.currentTransactionVersion() == other.ledger.currentTransactionVersion();
  endA->close();
  endB->close();
  return agree;
}

// The empty computer opens the stream and fetches everything, as a computer that has just joined.
void BM_InitialSync(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  size_t window = static_cast<size_t>(state.range(1));
  World& w = world(n);
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = std::make_unique<Computer>(w.root, w.b, window);
    state.ResumeTiming();
    if (!exchangeAgrees(*fresh, *w.full)) state.SkipWithError("sync did not converge");
    state.PauseTiming();
    fresh.reset();
    state.ResumeTiming();
  }
  state.counters["transactions"] = static_cast<double>(n);
}

// One exchange between two computers holding the same large ledger but for one new transaction,
// as every change costs each pair of computers: the captain reads the other's whole list against
// its own and fetches the one it lacks.
void BM_OneNewTransaction(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  World& w = world(n);
  static std::map<size_t, std::unique_ptr<Computer>> captains;
  auto& captain = captains[n];
  if (!captain) {
    captain = std::make_unique<Computer>(w.root, w.b, GET_WINDOW);
    captain->ledger.evaluateTransactions(w.all);
  }
  static int64_t made = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++made;
    w.full->ledger.evaluateTransactions(
        {signedAt(w.a, toHex(w.a.publicKey) + "-new" + std::to_string(made), "title", "new", 1'000'000 + made)});
    state.ResumeTiming();
    if (!exchangeAgrees(*captain, *w.full)) state.SkipWithError("the exchange did not converge");
  }
}

// The floor of any initial sync: every received signature is checked once, on all cores.
void BM_VerifyAllOnAllCores(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  World& w = world(n);
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (auto _ : state) {
    std::atomic<size_t> valid{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        size_t ok = 0;
        for (size_t i = t; i < w.all.size(); i += threads) ok += verifySignature(w.all[i]);
        valid += ok;
      });
    }
    for (auto& worker : workers) worker.join();
    if (valid != w.all.size()) state.SkipWithError("a signature did not verify");
  }
}

// What the receiving ledger does with the whole batch: verification, ordering, chain, state.
void BM_EvaluateAllIntoEmptyLedger(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  World& w = world(n);
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = std::make_unique<Computer>(w.root, w.b, GET_WINDOW);
    std::vector<Transaction> batch = w.all;
    state.ResumeTiming();
    fresh->ledger.evaluateTransactions(std::move(batch));
    state.PauseTiming();
    fresh.reset();
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_VerifyAllOnAllCores)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EvaluateAllIntoEmptyLedger)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OneNewTransaction)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_InitialSync)->Args({100000, GET_WINDOW})->Args({100000, 1})->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
