// The ledger's costs on a deterministic workload of 100,000 transactions (10,000 books of seven
// fields, 29,994 later edits, five users granted and one revoked), each against the baseline it
// must stay within: loading against checking every signature on every core, one edit against the
// plain replay-everything evaluation, an early insertion against one hashing and one replay.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "ledger_test_util.h"
#include "reference_ledger.h"
#include "transactions/permissions.h"
#include "transactions/sha256.h"

namespace varbo::testing {
namespace {

constexpr int BOOKS = 10'000;
// This total includes the five grants and the one revocation, and the edits fill what the books
// leave. BOOKS * 7 + 6 must therefore stay well below it: with 15,000 books the edit count would
// be negative, and neither edits nor the revocation would be added.
constexpr int TOTAL = 100'000;
constexpr int64_t START = 1'700'000'000'000;

// Everything here is derived from fixed key seeds and counters. users[0] is granted by the root
// and grants the other four; users[4] is the one revoked.
struct Workload {
  KeyPair root = keyFromSeed(1);
  std::vector<KeyPair> users;
  std::vector<Transaction> ledger;  // in ledger order
  std::string fileText;
  int64_t lastTime = 0;
};

// Signs in parallel: the workload is built once per run and signing is not what is measured.
void signAll(std::vector<Transaction>& list, const std::vector<const PrivateKey*>& keys) {
  // The shared counter hands each index to exactly one thread, so the threads write different
  // elements and need no lock. The list must not change size while they run.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < list.size();) list[i] = signTransaction(std::move(list[i]), *keys[i]);
  };
  std::vector<std::thread> threads;
  // Counting starts at 1 because the calling thread works too. hardware_concurrency() may return
  // 0, which max turns into 1, meaning no extra threads.
  for (unsigned i = 1; i < std::max(1u, std::thread::hardware_concurrency()); ++i) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
}

// Built on the first call and shared read-only from then on. The benchmarks fetch it outside their
// timed sections, so building and signing never count.
const Workload& workload() {
  static const Workload w = [] {
    Workload w;
    for (uint8_t i = 0; i < 5; ++i) w.users.push_back(keyFromSeed(static_cast<uint8_t>(20 + i)));
    std::vector<Transaction> list;
    std::vector<const PrivateKey*> keys;
    // Appends to both lists in step, so that keys[i] signs list[i]. The keys are kept as pointers
    // into w.root and w.users, so w.users must not grow after the first add.
    auto add = [&](const KeyPair& key, std::string subject, std::string field, std::string value, int64_t time) {
      Transaction t;
      t.subject = std::move(subject);
      t.field = std::move(field);
      t.value = std::move(value);
      t.hasActor = true;
      t.actor = key.publicKey;
      t.time = time;
      list.push_back(std::move(t));
      keys.push_back(&key.privateKey);
    };
    // The grants form a chain in time: the root's comes first, then users[0] grants users[1], then
    // the other three. Each granter thus has its own grant at an earlier time.
    add(w.root, w.users[0].hex(), "", "au", START);
    add(w.users[0], w.users[1].hex(), "", "au", START + 1);
    for (int u = 2; u < 5; ++u) add(w.users[0], w.users[static_cast<size_t>(u)].hex(), "", "u", START + 2);
    static const char* FIELDS[] = {"title", "author", "publisher", "year", "isbn", "scannable", "location"};
    std::vector<std::string> ids;
    int64_t time = START + 10;
    for (int b = 0; b < BOOKS; ++b) {
      // Only users 0 to 3 create books, so the user revoked later owns none.
      const KeyPair& actor = w.users[static_cast<size_t>(b % 4)];
      char uuid[40];
      // The text takes 36 characters and a terminator, which fits the 40 bytes. Book 1 gives
      // 00000001-0000-4000-8000-000000001eef. The product b * 7919 stays within int up to about
      // 271,000 books.
      std::snprintf(uuid, sizeof uuid, "%08x-0000-4000-8000-%012x", b, b * 7919);
      ids.push_back(actor.hex() + "-" + uuid);
      // All seven fields of a book carry the same time; the next book's is 3 higher. After 10,000
      // books the time is START + 30,010.
      add(actor, ids.back(), "title", "Book title number " + std::to_string(b), time);
      add(actor, ids.back(), "author", "Author " + std::to_string(b % 997), time);
      add(actor, ids.back(), "publisher", "Publisher " + std::to_string(b % 101), time);
      add(actor, ids.back(), "year", std::to_string(1900 + b % 120), time);
      add(actor, ids.back(), "isbn", "978" + std::to_string(1000000000 + b), time);
      add(actor, ids.back(), "scannable", b % 2 ? "yes" : "no", time);
      add(actor, ids.back(), "location", "Shelf " + std::to_string(b % 50), time);
      time += 3;
    }
    // The last user is revoked half-way through the edits; it edits only before that.
    int edits = TOTAL - static_cast<int>(list.size()) - 1;
    // The count is 100,000 - 70,005 - 1 = 29,994, the 1 being the revocation added inside this
    // loop at e = 14,997.
    for (int e = 0; e < edits; ++e) {
      if (e == edits / 2) add(w.users[0], w.users[4].hex(), "", "", time++);
      // The first half rotates over all five users, the second over the four that remain, so no
      // edit by users[4] follows its revocation.
      size_t actor = e < edits / 2 ? static_cast<size_t>(e % 5) : static_cast<size_t>(e % 4);
      // 37 shares no factor with 10,000, so any 10,000 consecutive edits touch each book once.
      // Index 1 + e % 6 runs from 1 to 6 and leaves the title alone.
      add(w.users[actor], ids[static_cast<size_t>((e * 37) % BOOKS)], FIELDS[1 + e % 6], "Edit " + std::to_string(e),
          time++);
    }
    signAll(list, keys);
    // The stable sort keeps transactions that lessThan treats as equal in the order they were
    // added.
    std::stable_sort(list.begin(), list.end(), lessThan);
    w.ledger = std::move(list);
    for (const Transaction& t : w.ledger) w.fileText += t.canonicalRepresentation();
    // This is one past the newest transaction's time, START + 60,005, so anything signed at this
    // time or later is newer than the whole ledger.
    w.lastTime = time;
    return w;
  }();
  return w;
}

// Best or median times in seconds, filled by the benchmarks and printed by main. Zero means not
// measured yet, which is why each best is set directly the first time and by min afterwards.
struct Figures {
  double verifyAll = 0, coldLoad = 0, coldRatioMedian = 0, warmLoad = 0, appendMedian = 0, literalAppend = 0, insert = 0,
         hashReplay = 0;
} figures;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <class F>
double timed(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return seconds(std::chrono::steady_clock::now() - start);
}

// The stream closes on return, so a caller that times this call also times the flush to the file.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Returns the wall time in seconds, including starting and joining the threads.
double verifyAllOnAllCores(benchmark::State& state) {
  const Workload& w = workload();
  return timed([&] {
    std::atomic<size_t> next{0};
    std::atomic<size_t> good{0};
    auto work = [&] {
      size_t mine = 0;
      // Threads take 64 entries at a time to touch the shared counter less often. The inner bound
      // clips the last batch: 1,562 full batches cover 99,968 entries and the final one has 32.
      for (size_t i; (i = next.fetch_add(64)) < w.ledger.size();) {
        for (size_t j = i; j < std::min(w.ledger.size(), i + 64); ++j) mine += verifySignature(w.ledger[j]);
      }
      // Each thread counts locally and adds its sum once, so the threads do not contend for this
      // counter on every signature.
      good += mine;
    };
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < std::max(1u, std::thread::hardware_concurrency()); ++i) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
    if (good != w.ledger.size()) state.SkipWithError("a workload signature failed");
  });
}

// Each iteration checks every signature on all cores, then loads the file into a new ledger, so
// that both see the same load of the machine; the iteration's time is the load's.
void BM_ColdLoadAgainstVerifyAll(benchmark::State& state) {
  const Workload& w = workload();
  TempDir dir;
  writeText(dir.file("transactions"), w.fileText);
  std::vector<double> ratios;
  for (auto _ : state) {
    double verify = verifyAllOnAllCores(state);
    // A new Computer for each iteration starts with an empty ledger; constructing it is outside
    // the timed part.
    Computer computer(dir.path(), w.users[0], w.root.publicKey);
    double s = timed([&] {
      if (!computer.ledger.readTransactions()) state.SkipWithError("load failed");
    });
    // A load that dropped transactions would look fast, so its time only counts if all 100,000 are
    // there.
    if (computer.ledger.blocksSnapshot().size() != w.ledger.size()) state.SkipWithError("ledger lost entries");
    state.SetIterationTime(s);
    ratios.push_back(s / verify);
    figures.verifyAll = figures.verifyAll == 0 ? verify : std::min(figures.verifyAll, verify);
    figures.coldLoad = figures.coldLoad == 0 ? s : std::min(figures.coldLoad, s);
  }
  std::sort(ratios.begin(), ratios.end());
  // With three iterations this is the middle ratio. Pairing each load with the check just before
  // it keeps a slow spell of the machine from distorting the result.
  figures.coldRatioMedian = ratios[ratios.size() / 2];
  state.counters["verify_all_ms"] = figures.verifyAll * 1e3;
  state.counters["ratio_median"] = figures.coldRatioMedian;
}
// Manual time makes the library report what SetIterationTime was given, so the signature check in
// the same iteration stays out of the load's time.
BENCHMARK(BM_ColdLoadAgainstVerifyAll)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_WarmLoad(benchmark::State& state) {
  const Workload& w = workload();
  TempDir dir;
  writeText(dir.file("transactions"), w.fileText);
  {
    // An earlier run that loads the file and leaves its state cache in the directory. The block
    // ends its life before the first timed load.
    Computer previous(dir.path(), w.users[0], w.root.publicKey);
    (void)previous.ledger.readTransactions();
    previous.ledger.writeStateCache();
  }
  for (auto _ : state) {
    Computer computer(dir.path(), w.users[0], w.root.publicKey);
    double s = timed([&] {
      // The cache has to be read before the transactions for the load to profit from it, and
      // reading it is part of the measured time.
      computer.ledger.readStateCache();
      if (!computer.ledger.readTransactions()) state.SkipWithError("load failed");
    });
    // A count of zero shows that the load relied on the cache; otherwise this would be another
    // cold load.
    if (computer.ledger.signaturesVerified() != 0) state.SkipWithError("signatures were checked");
    state.SetIterationTime(s);
    figures.warmLoad = figures.warmLoad == 0 ? s : std::min(figures.warmLoad, s);
  }
}
BENCHMARK(BM_WarmLoad)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_AppendOneEdit(benchmark::State& state) {
  const Workload& w = workload();
  TempDir dir;
  writeText(dir.file("transactions"), w.fileText);
  Computer computer(dir.path(), w.users[1], w.root.publicKey);
  (void)computer.ledger.readTransactions();
  (void)computer.ledger.writeTransactions();
  // The newest transaction is an edit, so its subject is an existing book.
  const std::string id = w.ledger.back().subject;
  std::vector<double> times;
  int64_t time = w.lastTime + 1000;
  for (auto _ : state) {
    // Signed before the clock starts. The time rises by one per iteration, so every edit goes to
    // the end of the ledger.
    Transaction edit = signedAt(w.users[1], id, "location", "Moved " + std::to_string(time), time);
    ++time;
    double s = timed([&] {
      computer.ledger.evaluateTransactions({edit});
      if (!computer.ledger.writeTransactions()) state.SkipWithError("write failed");
    });
    state.SetIterationTime(s);
    times.push_back(s);
  }
  std::sort(times.begin(), times.end());
  // With 200 iterations this is index 100, the upper of the two middle values.
  figures.appendMedian = times[times.size() / 2];
  state.counters["median_ms"] = figures.appendMedian * 1e3;
  if (readFile(computer.settings.transactionsFile()).size() <= w.fileText.size()) state.SkipWithError("not written");
}
BENCHMARK(BM_AppendOneEdit)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_LiteralAppendOneEdit(benchmark::State& state) {
  const Workload& w = workload();
  TempDir dir;
  ReferenceLedger literal(w.root.publicKey);
  // The sorted ledger is put in place directly instead of being evaluated, and the hash list must
  // be given the same length.
  literal.blocks = w.ledger;
  literal.blocksHashes.resize(w.ledger.size());
  literal.evaluateTransactions({w.ledger.front()});  // computes every hash once
  int64_t time = w.lastTime + 100000;
  for (auto _ : state) {
    Transaction edit = signedAt(w.users[1], w.ledger.back().subject, "location", "Literal", time++);
    double s = timed([&] {
      literal.evaluateTransactions({edit});
      // The baseline writes the complete ledger text again for a single edit, and that is part of
      // its cost.
      writeText(dir.file("transactions"), literal.file());
    });
    state.SetIterationTime(s);
    figures.literalAppend = figures.literalAppend == 0 ? s : std::min(figures.literalAppend, s);
  }
}
BENCHMARK(BM_LiteralAppendOneEdit)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_InsertBeforeAll(benchmark::State& state) {
  const Workload& w = workload();
  TempDir dir;
  writeText(dir.file("transactions"), w.fileText);
  Computer computer(dir.path(), w.users[1], w.root.publicKey);
  (void)computer.ledger.readTransactions();
  // The time falls by one per iteration, START - 1, START - 2 and so on, so each grant sorts
  // before the one inserted last.
  int64_t time = START - 1;
  for (auto _ : state) {
    // The root's grant again, older than everything: it takes the first place and the former first
    // entry, no longer the first, is removed; the rest is replayed and rehashed.
    Transaction early = signedAt(w.root, w.users[0].hex(), "", "au", time--);
    uint64_t before = computer.ledger.signaturesVerified();
    double s = timed([&] { computer.ledger.evaluateTransactions({early}); });
    // Only the new grant may be verified; the replay must not check the other signatures again.
    if (computer.ledger.signaturesVerified() != before + 1) state.SkipWithError("a signature was checked twice");
    if (computer.ledger.blocksSnapshot().size() != w.ledger.size()) state.SkipWithError("ledger changed size");
    state.SetIterationTime(s);
    figures.insert = figures.insert == 0 ? s : std::min(figures.insert, s);
  }
}
BENCHMARK(BM_InsertBeforeAll)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_HashWholeLedgerAndReplayUnverified(benchmark::State& state) {
  const Workload& w = workload();
  std::optional<PublicKey> root = w.root.publicKey;
  Sha256 sha;
  std::vector<Hash> hashes(w.ledger.size());
  std::string buffer;
  for (auto _ : state) {
    double s = timed([&] {
      // The chain starts from the digest of the root key's hex. Each hash covers an entry's text
      // plus the previous hash, so a new first entry changes every hash after it.
      Hash previous = sha.digest(w.root.hex());
      for (size_t i = 0; i < w.ledger.size(); ++i) {
        // Clearing keeps the capacity, so the buffer is not allocated anew for each entry.
        buffer.clear();
        w.ledger[i].appendCanonical(buffer);
        buffer += "LH " + toHex(previous) + "\n";
        previous = hashes[i] = sha.digest(buffer);
      }
      State replayed;
      for (size_t i = 0; i < w.ledger.size(); ++i) (void)maybeApplyChecked(replayed, w.ledger[i], i == 0, root, true);
      // Nothing reads the replayed state, so without this the compiler could drop work that the
      // benchmark is meant to time.
      benchmark::DoNotOptimize(replayed);
    });
    state.SetIterationTime(s);
    figures.hashReplay = figures.hashReplay == 0 ? s : std::min(figures.hashReplay, s);
  }
}
BENCHMARK(BM_HashWholeLedgerAndReplayUnverified)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Peak memory of a fresh process that only loads the workload's file and writes it back, so that
// the benchmark's own copies of the workload do not count.
long peakMemoryOfColdLoadKiB() {
  const Workload& w = workload();
  TempDir dir;
  writeText(dir.file("transactions"), w.fileText);
  // The path names this process's ID because popen runs the command through a shell, where
  // /proc/self would no longer mean this process.
  std::string command = "/proc/" + std::to_string(::getpid()) + "/exe --load-only " + dir.path();
  FILE* child = ::popen(command.c_str(), "r");
  if (child == nullptr) return -1;
  long kib = -1;
  // A child that fails to load or write exits without printing, so no number is read and the
  // result is -1.
  if (std::fscanf(child, "%ld", &kib) != 1) kib = -1;
  ::pclose(child);
  return kib;
}

// Uses the same seeds as the workload's root and users[0] but never calls workload(), which would
// add its memory to the peak.
int loadOnly(const std::string& dirPath) {
  const KeyPair root = keyFromSeed(1);
  Computer computer(dirPath, keyFromSeed(20), root.publicKey);
  if (!computer.ledger.readTransactions() || !computer.ledger.writeTransactions()) return 1;
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB. The parent reads the first number on standard output, so nothing
  // may be printed before it.
  std::printf("%ld\n", usage.ru_maxrss);
  return 0;
}

}  // namespace
}  // namespace varbo::testing

int main(int argc, char** argv) {
  using varbo::testing::figures;
  // Handled before anything else, so the child neither builds the workload nor starts the
  // benchmark library.
  if (argc == 3 && std::string(argv[1]) == "--load-only") return varbo::testing::loadOnly(argv[2]);
  benchmark::Initialize(&argc, argv);
  varbo::testing::workload();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Gives 0 when the divisor was not measured, for instance because a filter left that benchmark
  // out.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("\nverify all on all cores: best %.0f ms; cold load: best %.0f ms\n", figures.verifyAll * 1e3,
              figures.coldLoad * 1e3);
  std::printf("cold load / verify all on all cores: median of paired runs %.3f, best to best %.3f (goal <= 1.2)\n",
              figures.coldRatioMedian, ratio(figures.coldLoad, figures.verifyAll));
  std::printf("warm load: best %.0f ms; warm load / cold load: %.3f (goal <= 0.2)\n", figures.warmLoad * 1e3,
              ratio(figures.warmLoad, figures.coldLoad));
  std::printf("one edit appended: median %.3f ms (goal < 5 ms), literal %.1f ms, %.0fx faster (goal >= 500x)\n",
              figures.appendMedian * 1e3, figures.literalAppend * 1e3, ratio(figures.literalAppend, figures.appendMedian));
  std::printf("insert before all: best %.1f ms; hash all + replay unverified: best %.1f ms; ratio %.3f (goal <= 2)\n",
              figures.insert * 1e3, figures.hashReplay * 1e3, ratio(figures.insert, figures.hashReplay));
  std::printf("peak memory of a process that loads the workload and writes it back: %ld KiB\n",
              varbo::testing::peakMemoryOfColdLoadKiB());
  return 0;
}
