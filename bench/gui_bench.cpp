// The window on a large catalogue, built as the program builds it: the longest wait of the GUI
// thread while a query is typed letter by letter, while the book list is scrolled from top to
// bottom, while the whole catalogue is sorted by author (header clicks: A to Z, Z to A, back to the
// automatic order, then A to Z again, which stays for the sync), and while a second real node syncs
// new transactions in; how long after the window maps the first books show on a warm start (state
// cache present); and how long after each header click the sorted rows show.
//
// A probe thread posts a task to the GUI thread, waits until it has run, and posts again; the time a
// task waits is how long the GUI thread was busy elsewhere. The floor is the same probe on an idle
// window, measured in the same run.
//
// Run by hand under a display, on catalogues made by bench/make_catalogue.sh and started once with
// `varbo --headless` so that each has its state cache (PEER holds CATALOGUE's ledger and more):
//   tests/e2e/with_xvfb.sh "-screen 0 1280x800x24" build/dev/bench/gui_bench CATALOGUE PEER build/dev/src/main/varbo
// or bench/gui_bench.sh, which runs it three times and prints the medians.
// Both folders are copied first; the originals stay as they are.

#include <QApplication>
#include <QEventLoop>
#include <QHeaderView>
#include <QMainWindow>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <csignal>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <execinfo.h>
#include <pthread.h>

#include "gui/book_order.h"
#include "gui/main_window.h"
#include "gui/run_gui.h"
#include "gui/theme.h"
#include "main/gui_core_binding.h"
#include "main/program.h"
#include "process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// BUILD runs until the window's first frame is drawn (the drawing that its mapping asks for is
// reported on its own): nobody can use the window before. START runs from then until the ledger
// read and the search after it have been shown.
enum Phase { BUILD, START, TYPING, SCROLLING, SORTING, SYNCING, IDLE, PHASES };
constexpr std::array<const char*, PHASES> PHASE_NAMES{"building", "start-up", "typing",  "scrolling",
                                                      "sorting",  "syncing",  "idle"};

// With GUI_BENCH_STACKS set, a probe that waits past 40 ms has the GUI thread note where it is, and
// the places are printed at the end: what to look at first.
constexpr int FRAMES = 48;
void* g_frames[FRAMES];
std::atomic<int> g_frameCount{-1};
void noteStack(int) { g_frameCount = backtrace(g_frames, FRAMES); }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class StallProbe {
 public:
  explicit StallProbe(QObject* receiver) : receiver_(receiver), gui_(pthread_self()) {
    sampling_ = std::getenv("GUI_BENCH_STACKS") != nullptr;
    if (sampling_) std::signal(SIGUSR2, noteStack);
    for (auto& longest : longestUs_) longest = 0;
    thread_ = std::thread([this] { run(); });
  }
  ~StallProbe() { stop(); }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    answered_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void setPhase(Phase phase) { phase_ = phase; }
  double longestMs(Phase phase) const { return static_cast<double>(longestUs_[phase].load()) / 1000.0; }

 private:
  void run() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        answered_ = false;
      }
      auto posted = Clock::now();
      // A stall counts where it began: the first frame's drawing is no stall of the start-up after it.
      Phase phase = phase_.load();
      QMetaObject::invokeMethod(
          receiver_,
          [this, posted, phase] {
            auto waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - posted).count();
            auto& longest = longestUs_[phase];
            int64_t seen = longest.load();
            while (waited > seen && !longest.compare_exchange_weak(seen, waited)) {
            }
            std::lock_guard lock(mutex_);
            answered_ = true;
            answered_cv_.notify_all();
          },
          Qt::QueuedConnection);
      std::unique_lock lock(mutex_);
      if (!answered_cv_.wait_for(lock, 40ms, [this] { return answered_ || stopping_; }) && sampling_) {
        g_frameCount = -1;
        pthread_kill(gui_, SIGUSR2);
        lock.unlock();
        for (int i = 0; i < 100 && g_frameCount < 0; ++i) std::this_thread::sleep_for(1ms);
        if (g_frameCount > 0) {
          char** names = backtrace_symbols(g_frames, g_frameCount);
          std::string stack = "stall in " + std::string(PHASE_NAMES[phase_.load()]) + ":\n";
          for (int i = 2; i < g_frameCount && names != nullptr; ++i) stack += std::string("  ") + names[i] + "\n";
          std::free(names);
          std::fputs(stack.c_str(), stderr);
        }
        lock.lock();
      }
      answered_cv_.wait(lock, [this] { return answered_ || stopping_; });
      lock.unlock();
      std::this_thread::sleep_for(2ms);
    }
  }

  QObject* receiver_;
  pthread_t gui_;
  bool sampling_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable answered_cv_;
  bool answered_ = false;
  bool stopping_ = false;
  std::atomic<Phase> phase_{BUILD};
  std::array<std::atomic<int64_t>, PHASES> longestUs_;
};

// Notes when the window first maps and when the list first paints with rows.
class FirstBooks : public QObject {
 public:
  explicit FirstBooks(StallProbe& probe) : probe_(probe) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Expose && !mapped && watched->isWindowType() &&
        static_cast<QWindow*>(watched)->isExposed()) {
      mapped = Clock::now();
      // Runs once the mapping's drawing is done.
      QTimer::singleShot(0, this, [this] {
        firstFrame = Clock::now();
        probe_.setPhase(START);
      });
    }
    if (event->type() == QEvent::Paint && viewport != nullptr && watched == viewport && !shown && model != nullptr &&
        model->rowCount() > 0) {
      shown = Clock::now();
    }
    return false;
  }
  QWidget* viewport = nullptr;
  QAbstractItemModel* model = nullptr;
  std::optional<Clock::time_point> mapped, firstFrame, shown;

 private:
  StallProbe& probe_;
};

std::string ledgerVersion(const std::string& varbo, const std::string& dir) {
  std::string out;
  varbo::test::runToEnd({varbo, "info"}, {{"VARBO_DIR", dir}, {"VARBO_MDNS", "off"}}, &out);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Ledger version: ")) return line.substr(16);
  }
  return {};
}

std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Runs the event loop for `ms` milliseconds. (QTest::qWait sleeps between its rounds of events,
// which the probe would see as stalls of its own making.)
void pause(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    pause(20);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: gui_bench CATALOGUE PEER VARBO_BINARY (under a display)\n");
    return 2;
  }
  std::string varboBinary = fs::absolute(argv[3]).string();
  fs::path work = fs::temp_directory_path() / ("gui_bench." + std::to_string(::getpid()));
  fs::path dirA = work / "window", dirB = work / "peer";
  fs::create_directories(work);
  fs::copy(argv[1], dirA, fs::copy_options::recursive);
  fs::copy(argv[2], dirB, fs::copy_options::recursive);
  if (!fs::exists(dirA / "varbo" / "state")) {
    std::fprintf(stderr, "gui_bench: %s has no state cache; run varbo --headless on it once first\n", argv[1]);
    return 2;
  }
  std::string peerVersion = ledgerVersion(varboBinary, dirB.string());
  std::string loadBefore = loadAverage();

  ::setenv("VARBO_DIR", dirA.c_str(), 1);
  ::setenv("VARBO_MDNS", "off", 1);
  ::setenv("VARBO_LISTEN", "/ip4/127.0.0.1/tcp/0", 1);
  ::unsetenv("VARBO_PEERS");

  auto begin = Clock::now();
  varbo::GuiRelay relay;
  varbo::Program program;
  program.setHandler(varbo::Program::GUI, [&relay](varbo::SubsystemChange change) { relay.updateGUI(change); });
  if (auto status = program.startUp(varbo::processEnvironment(), {.networking = true, .controlMode = "window", .lowerBackgroundBy = varbo::WINDOW_BACKGROUND_NICE});
      !status) {
    std::fprintf(stderr, "gui_bench: %s\n", status.error().text().c_str());
    return 2;
  }
  varbo::GuiCore core = varbo::bindGuiCore(program);
  std::atomic<int64_t> readEndedNs{0};
  core.readTransactions = [&program, &readEndedNs, inner = core.readTransactions] {
    auto status = inner();
    readEndedNs = (Clock::now().time_since_epoch()).count();
    return status;
  };

  // As runGui does, with the probe and the driver beside it.
  QApplication app(argc, argv);
  varbo::Theme().apply(app);
  QObject probeTarget;
  StallProbe probe(&probeTarget);
  FirstBooks firstBooks(probe);
  app.installEventFilter(&firstBooks);
  double firstBooksMs = -1, readEndMs = -1, mappedMs = -1, firstFrameMs = -1, syncMs = -1;
  // Click to rows shown: by author A to Z (first: its keys are made), Z to A, back to the automatic
  // order (by title), by author again (its keys kept).
  std::array<double, 4> sortMs{-1, -1, -1, -1};
  int sortedRows = 0;
  bool synced = false;
  std::unique_ptr<varbo::test::Process> peer;
  {
    varbo::MainWindow window(std::move(core), program.settings, program.logging.guiLogger, program.updateFn);
    window.initGUI(program.needsBootstrapping());
    firstBooks.viewport = window.bookList()->viewport();
    firstBooks.model = window.bookList()->model();
    relay.attach(&window);
    window.refreshBookList();

    QTimer::singleShot(0, [&] {
      // Start-up: until the ledger read has ended and the search it caused has been shown.
      waitFor([&] { return readEndedNs.load() != 0 && firstBooks.shown; }, 120s);
      pause(1500);
      if (firstBooks.mapped && firstBooks.shown) {
        mappedMs = ms(*firstBooks.mapped - begin);
        if (firstBooks.firstFrame) firstFrameMs = ms(*firstBooks.firstFrame - *firstBooks.mapped);
        firstBooksMs = ms(*firstBooks.shown - *firstBooks.mapped);
        readEndMs = ms(Clock::time_point(Clock::duration(readEndedNs.load())) - *firstBooks.mapped);
      }

      probe.setPhase(TYPING);
      window.searchField()->setFocus();
      for (QChar c : QStringLiteral("winter orchard")) {
        QTest::keyClick(window.searchField(), c.toLatin1());
        pause(120);
      }
      pause(1000);
      while (!window.searchField()->text().isEmpty()) {
        QTest::keyClick(window.searchField(), Qt::Key_Backspace);
        pause(120);
      }
      pause(1500);

      probe.setPhase(SCROLLING);
      QScrollBar* bar = window.bookList()->verticalScrollBar();
      constexpr int STEPS = 300;
      for (int i = 0; i <= STEPS; ++i) {
        bar->setValue(static_cast<int>(static_cast<int64_t>(bar->maximum()) * i / STEPS));
        pause(16);
      }
      for (int i = 0; i < 30; ++i) {
        QTest::keyClick(window.bookList(), Qt::Key_PageUp);
        pause(16);
      }
      pause(500);

      // Sorting: each click's rows are ordered off the GUI thread; the time until they show.
      probe.setPhase(SORTING);
      QHeaderView* header = window.bookList()->horizontalHeader();
      auto click = [&](int column) {
        int x = header->sectionViewportPosition(column) + header->sectionSize(column) / 2;
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
      };
      auto shownIn = [&](varbo::BookSort wanted) {
        auto clicked = Clock::now();
        bool done = waitFor(
            [&] {
              const auto& rows = window.bookListModel()->rows();
              return rows && rows->effective == wanted && window.bookListModel()->rowCount() > 0;
            },
            60s);
        return done ? ms(Clock::now() - clicked) : -1.0;
      };
      click(varbo::COLUMN_AUTHOR);
      sortMs[0] = shownIn({varbo::COLUMN_AUTHOR, false});
      pause(500);
      click(varbo::COLUMN_AUTHOR);
      sortMs[1] = shownIn({varbo::COLUMN_AUTHOR, true});
      pause(500);
      click(varbo::COLUMN_AUTHOR);
      sortMs[2] = shownIn({varbo::COLUMN_TITLE, false});
      pause(500);
      click(varbo::COLUMN_AUTHOR);
      sortMs[3] = shownIn({varbo::COLUMN_AUTHOR, false});
      sortedRows = window.bookListModel()->rowCount();
      pause(500);

      // A book is open while the sync arrives, as when a user looks one up.
      probe.setPhase(SYNCING);
      window.bookList()->setCurrentIndex(window.bookList()->model()->index(0, 0));
      std::vector<std::string> addrs = program.peerNode.dialAddresses();
      auto syncStart = Clock::now();
      peer = std::make_unique<varbo::test::Process>(
          std::vector<std::string>{varboBinary, "--headless"},
          std::map<std::string, std::string>{{"VARBO_DIR", dirB.string()},
                                             {"VARBO_MDNS", "off"},
                                             {"VARBO_LISTEN", "/ip4/127.0.0.1/tcp/0"},
                                             {"VARBO_PEERS", addrs.empty() ? "" : addrs.front()}});
      synced = waitFor([&] { return program.ledger.state()->Version == peerVersion; }, 180s);
      syncMs = ms(Clock::now() - syncStart);
      // The searches and pages that the last changes cause.
      pause(3000);

      probe.setPhase(IDLE);
      pause(2000);
      probe.stop();
      window.mainWindow()->close();
    });
    app.exec();
    relay.attach(nullptr);
  }
  if (peer) {
    peer->signal(SIGTERM);
    peer->wait();
    if (!synced) std::fprintf(stderr, "the peer's log:\n%s%s", peer->out().c_str(), peer->err().c_str());
  }
  (void)program.shutDown();

  // The probe rests 2 ms between its tasks, so it tells nothing finer than a millisecond.
  double floor = std::max(probe.longestMs(IDLE), 1.0);
  std::printf("gui_bench: load average %s before, %s after\n", loadBefore.c_str(), loadAverage().c_str());
  std::printf("window mapped %.0f ms after start; first frame drawn %.0f ms and ledger read ended %.0f ms after mapping\n",
              mappedMs, firstFrameMs, readEndMs);
  std::printf("first books shown %.0f ms after mapping (goal <= 500)\n", firstBooksMs);
  for (int phase = BUILD; phase < IDLE; ++phase) {
    std::printf("longest stall %-9s %7.1f ms = %6.1f x idle floor %s\n", PHASE_NAMES[phase],
                probe.longestMs(static_cast<Phase>(phase)), probe.longestMs(static_cast<Phase>(phase)) / floor,
                phase == BUILD ? "(until the first frame)" : "(goal <= 50 ms)");
  }
  std::printf("sort %d books by author: shown %.0f ms after the click; Z to A %.0f ms; back to by title %.0f ms; "
              "by author again %.0f ms\n",
              sortedRows, sortMs[0], sortMs[1], sortMs[2], sortMs[3]);
  std::printf("idle floor %.1f ms; sync of the peer's ledger %s in %.0f ms\n", probe.longestMs(IDLE),
              synced ? "done" : "NOT done", syncMs);
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return synced && firstBooksMs >= 0 ? 0 : 1;
}
