/*
 * Runs multicast DNS discovery on one I/O thread and hands the peers it finds to the caller's
 * callback on a second thread. start() binds the sockets and joins the groups on the calling
 * thread, then posts the first engine call; from there on the engine, timer and sockets are used
 * on the I/O thread. Datagrams and timer expiries go into the engine, which gives back packets for
 * send() and peers for the Notifier's bounded queue. stop() unwinds in a fixed order: goodbye,
 * close, join the I/O thread, then drain the Notifier.
 */
#include "p2p/mdns/mdns_service.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <condition_variable>
#include <deque>

#include "util/mutex.h"

namespace varbo::mdns {
namespace {

const asio::ip::address_v4 GROUP_V4 = asio::ip::make_address_v4("224.0.0.251");
const asio::ip::address_v6 GROUP_V6 = asio::ip::make_address_v6("ff02::fb");
constexpr int MULTICAST_HOPS = 255;
// Reports wait here while the callback is busy (it may block on its caller's locks for a long time).
// Forged announcements can make new peers faster than any callback takes them, so the queue is
// bounded; a report that finds it full is dropped, and that peer is reported again after it expires.
constexpr size_t MAX_PENDING_REPORTS = MAX_KNOWN_PEERS;

// One thread that hands reports to the callback in order, so a blocked callback costs one thread
// however many peers are found meanwhile.
class Notifier {
 public:
  // The thread starts running inside this constructor, so each member run() touches has to be
  // built before it. That holds because thread_ is declared last.
  explicit Notifier(PeerFoundFn fn) : fn_(std::move(fn)), thread_([this] { run(); }) {}
  ~Notifier() { finish(); }

  // False when the queue is full or finishing.
  bool push(FoundPeer peer) {
    LockGuard lock(mutex_);
    // Refusing instead of waiting keeps the I/O thread, which calls this, from blocking on a slow
    // callback.
    if (finishing_ || pending_.size() >= MAX_PENDING_REPORTS) return false;
    pending_.push_back(std::move(peer));
    wake_.notify_one();
    return true;
  }

  // Delivers what is queued, then joins the thread.
  void finish() {
    {
      LockGuard lock(mutex_);
      finishing_ = true;
      wake_.notify_one();
    }
    // The joinable() test makes a second call harmless: stop() calls finish() and the destructor
    // calls it again. The lock is released before the join, because run() needs it to drain the
    // queue.
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    for (;;) {
      FoundPeer peer;
      {
        LockGuard lock(mutex_);
        while (!finishing_ && pending_.empty()) wake_.wait(mutex_);
        // Reached with an empty queue only when finishing_ is set. Testing the queue and not the
        // flag is what delivers the remaining reports first: with three queued at finish(), three
        // more callbacks run before the return.
        if (pending_.empty()) return;
        peer = std::move(pending_.front());
        pending_.pop_front();
      }
      // Called with the mutex released, so push() can go on queueing while the callback blocks.
      fn_(peer);
    }
  }

  PeerFoundFn fn_;
  Mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<FoundPeer> pending_ GUARDED_BY(mutex_);
  bool finishing_ GUARDED_BY(mutex_) = false;
  // Must stay the last member; see the constructor.
  std::thread thread_;
};

}  // namespace

// Holds the state shared by the caller's thread and the I/O thread. Member order matters: engine
// is built from options, and the sockets and timer are built on io, so those come first and are
// destroyed later.
struct MdnsService::Impl {
  Impl(MdnsOptions opts, PeerFoundFn found, uint64_t seed)
      : options(std::move(opts)),
        notifier(std::move(found)),
        engine(EngineConfig{options.serviceTag, options.peerId, options.listenAddrs}, seed),
        socketV4(io),
        socketV6(io),
        timer(io) {}

  void warn(const std::string& text) {
    if (options.onWarning) options.onWarning(text);
  }

  // A list of names replaces the multicast test altogether, so a named interface is tried even
  // without the multicast flag. If it cannot join, open() warns and goes on.
  bool chosen(const InterfaceAddress& i) const {
    if (!options.interfaceNames.empty()) {
      return std::find(options.interfaceNames.begin(), options.interfaceNames.end(), i.name) !=
             options.interfaceNames.end();
    }
    // Loopback too when it carries multicast, as other libp2p nodes do: several nodes on one
    // computer without a network meet there.
    return i.multicast;
  }

  // Runs on the thread calling start(), before the I/O thread exists, so it may use the engine and
  // sockets directly. One family failing is a warning; the call fails only when neither socket is
  // open. A socket that joined no group still counts as open.
  Status open() {
    auto all = listInterfaces();
    std::vector<InterfaceAddress> used;
    for (const auto& i : all) {
      if (chosen(i)) used.push_back(i);
    }
    // The subnet rule looks at every interface, not only those we multicast on.
    engine.setInterfaces(all);
    asio::error_code error;
    if (options.useIpv4) {
      if (auto s = openSocket(socketV4, asio::ip::udp::v4(), error); s) {
        std::vector<std::string> joined;
        for (const auto& i : used) {
          // One membership per interface: a second address on the same link would join it twice.
          if (!i.address.is_v4() || std::find(joined.begin(), joined.end(), i.name) != joined.end()) continue;
          socketV4.set_option(asio::ip::multicast::join_group(GROUP_V4, i.address.to_v4()), error);
          if (error) {
            warn("Could not join the IPv4 multicast group on " + i.name + ": " + error.message() + ".");
            continue;
          }
          joined.push_back(i.name);
          // Filled only after a successful join, so send() multicasts on just the interfaces we
          // also listen on.
          sendV4.push_back(i.address.to_v4());
        }
      } else {
        warn(s.error().text());
      }
    }
    if (options.useIpv6) {
      if (auto s = openSocket(socketV6, asio::ip::udp::v6(), error); s) {
        std::vector<unsigned> joined;
        for (const auto& i : used) {
          // IPv6 joins go by interface index, so an address without one (index 0) is skipped, and
          // several addresses on one interface lead to one join.
          if (!i.address.is_v6() || i.index == 0 || std::find(joined.begin(), joined.end(), i.index) != joined.end()) {
            continue;
          }
          socketV6.set_option(asio::ip::multicast::join_group(GROUP_V6, i.index), error);
          if (error) {
            warn("Could not join the IPv6 multicast group on " + i.name + ": " + error.message() + ".");
            continue;
          }
          joined.push_back(i.index);
        }
        sendV6 = joined;
      } else {
        warn(s.error().text());
      }
    }
    // openSocket() closes a socket it could not set up, so is_open() here means bound and
    // configured.
    if (!socketV4.is_open() && !socketV6.is_open()) {
      return fail("Multicast DNS discovery could not bind UDP port 5353.");
    }
    return {};
  }

  // Each step runs only if the ones before it succeeded, so error keeps the first failure for the
  // message. Address reuse and v6_only have to be set before bind(): the first lets other
  // responders share the port, the second keeps the IPv6 socket from claiming the IPv4 side that
  // socketV4 binds.
  Status openSocket(asio::ip::udp::socket& socket, asio::ip::udp protocol, asio::error_code& error) {
    socket.open(protocol, error);
    if (!error && protocol == asio::ip::udp::v6()) socket.set_option(asio::ip::v6_only(true), error);
    if (!error) socket.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) {
      asio::ip::address any = protocol == asio::ip::udp::v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                              : asio::ip::address(asio::ip::address_v6::any());
      socket.bind(asio::ip::udp::endpoint(any, MDNS_PORT), error);
    }
    if (!error) socket.set_option(asio::ip::multicast::hops(MULTICAST_HOPS), error);
    if (!error) socket.set_option(asio::ip::multicast::enable_loopback(true), error);
    if (error) {
      std::string text = "Could not open the multicast DNS socket: " + error.message() + ".";
      // A separate code for close(), so it cannot overwrite the failure being reported.
      asio::error_code ignored;
      socket.close(ignored);
      return fail(text);
    }
    return {};
  }

  // Sends one packet, to a single endpoint or to the group on each joined interface. A closed
  // socket is skipped without a warning, and a failure on one interface does not stop the others.
  void send(const Outgoing& out) {
    asio::error_code error;
    if (out.unicastTo) {
      auto& socket = out.unicastTo->address().is_v4() ? socketV4 : socketV6;
      if (socket.is_open()) socket.send_to(asio::buffer(out.bytes), *out.unicastTo, 0, error);
      if (error) warn("Multicast DNS unicast reply failed: " + error.message() + ".");
      return;
    }
    // With no family set, value_or() yields the family being tested in both conditions, so the
    // packet goes out on IPv4 and IPv6. With V4 set, the second condition compares V4 to V6 and is
    // skipped.
    if (socketV4.is_open() && out.family.value_or(Family::V4) == Family::V4) {
      for (const auto& local : sendV4) {
        // The outgoing interface is a setting of the socket, not of the datagram, so it is set
        // again before each send.
        socketV4.set_option(asio::ip::multicast::outbound_interface(local), error);
        if (!error) socketV4.send_to(asio::buffer(out.bytes), asio::ip::udp::endpoint(GROUP_V4, MDNS_PORT), 0, error);
        if (error) warn("Multicast DNS send on " + local.to_string() + " failed: " + error.message() + ".");
      }
    }
    if (socketV6.is_open() && out.family.value_or(Family::V6) == Family::V6) {
      for (unsigned index : sendV6) {
        socketV6.set_option(asio::ip::multicast::outbound_interface(index), error);
        // ff02::fb is link-local and exists on every link; the scope index says which one is
        // meant.
        asio::ip::address_v6 group(GROUP_V6.to_bytes(), index);
        if (!error) socketV6.send_to(asio::buffer(out.bytes), asio::ip::udp::endpoint(group, MDNS_PORT), 0, error);
        if (error) warn("Multicast DNS send on interface " + std::to_string(index) + " failed: " + error.message() + ".");
      }
    }
  }

  // Arms the one timer for the engine's next deadline. Calling it again is how the deadline is
  // moved: expires_at() cancels the pending wait, whose handler then sees an error and returns
  // without polling.
  void schedule() {
    auto next = engine.nextWakeup();
    timer.expires_at(next);
    timer.async_wait([this](const asio::error_code& error) {
      if (error || stopping) return;
      for (const auto& out : engine.poll(Clock::now())) send(out);
      schedule();
    });
  }

  // Keeps one receive outstanding per socket by starting the next at the end of each handler. The
  // buffer and endpoint are captured by reference and written while the receive is pending, so
  // they must be members of Impl and not shared between sockets.
  void receive(asio::ip::udp::socket& socket, std::vector<uint8_t>& buffer, asio::ip::udp::endpoint& from) {
    socket.async_receive_from(asio::buffer(buffer), from, [this, &socket, &buffer, &from](const asio::error_code& error,
                                                                                           size_t size) {
      // Closing a socket cannot recall a handler that is already queued, so stopping is tested as
      // well as the abort. Any other error skips the datagram and listens again.
      if (stopping || error == asio::error::operation_aborted) return;
      // A datagram that fills the buffer may have been cut short; it is not ours either way.
      if (!error && size <= MAX_PACKET_SIZE) {
        auto outcome = engine.receive(std::span<const uint8_t>(buffer.data(), size), from, Clock::now());
        for (const auto& out : outcome.replies) send(out);
        bool rescheduled = false;
        for (auto& peer : outcome.found) {
          if (!notifier.push(std::move(peer))) warn("Multicast DNS dropped a peer report: too many are waiting.");
          rescheduled = true;
        }
        // A new peer brings an expiry that may come before the current wake-up.
        if (rescheduled) schedule();
      }
      receive(socket, buffer, from);
    });
  }

  MdnsOptions options;
  Notifier notifier;
  asio::io_context io;
  DiscoveryEngine engine;  // I/O thread only, once started
  asio::ip::udp::socket socketV4;
  asio::ip::udp::socket socketV6;
  asio::steady_timer timer;
  std::vector<asio::ip::address_v4> sendV4;
  std::vector<unsigned> sendV6;
  // One byte over the limit makes an oversized datagram visible: 9000 bytes is accepted, while
  // anything longer reports 9001 and is ignored.
  std::vector<uint8_t> bufferV4 = std::vector<uint8_t>(MAX_PACKET_SIZE + 1);
  std::vector<uint8_t> bufferV6 = std::vector<uint8_t>(MAX_PACKET_SIZE + 1);
  asio::ip::udp::endpoint fromV4, fromV6;
  bool stopping = false;  // I/O thread only
  std::string label;
  std::thread thread;
  std::mutex stopMutex;
  bool stopped = false;
};

Result<std::unique_ptr<MdnsService>> MdnsService::start(MdnsOptions options, PeerFoundFn onPeerFound) {
  std::random_device device;
  uint64_t seed = (static_cast<uint64_t>(device()) << 32) ^ device();
  auto impl = std::make_unique<Impl>(std::move(options), std::move(onPeerFound), seed);
  if (auto s = impl->open(); !s) return std::unexpected(s.error());
  // Copied before the I/O thread starts and not changed afterwards, which lets instanceLabel()
  // read it from any thread without a lock.
  impl->label = impl->engine.instanceLabel();
  Impl* p = impl.get();
  // Posted before the thread is created because run() returns at once when the context has no
  // work. The pending receives and timer then keep it running.
  asio::post(p->io, [p] {
    p->engine.start(Clock::now());
    if (p->socketV4.is_open()) p->receive(p->socketV4, p->bufferV4, p->fromV4);
    if (p->socketV6.is_open()) p->receive(p->socketV6, p->bufferV6, p->fromV6);
    p->schedule();
  });
  p->thread = std::thread([p] { p->io.run(); });
  return std::unique_ptr<MdnsService>(new MdnsService(std::move(impl)));
}

MdnsService::MdnsService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MdnsService::~MdnsService() { stop(); }

void MdnsService::stop() {
  // Held until the end, so a second caller arriving during shutdown waits for it to finish and
  // then returns through the stopped test.
  std::lock_guard lock(impl_->stopMutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  Impl* p = impl_.get();
  // Done on the I/O thread, which owns these objects. The goodbye has to go out before the sockets
  // close; once they are closed and the timer is cancelled, run() has nothing left to wait for and
  // returns.
  asio::post(p->io, [p] {
    p->stopping = true;
    for (const auto& out : p->engine.goodbye()) p->send(out);
    asio::error_code ignored;
    p->timer.cancel();
    p->socketV4.close(ignored);
    p->socketV6.close(ignored);
  });
  p->thread.join();
  // After the join no more reports can be pushed, so this drains a queue that can only shrink.
  p->notifier.finish();
}

std::string MdnsService::instanceLabel() const { return impl_->label; }

}  // namespace varbo::mdns
