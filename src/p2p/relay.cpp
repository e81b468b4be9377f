/*
 * Speaks the client side of circuit relaying: it encodes and parses length-prefixed protobuf
 * messages, holds reservations on configured relays, and turns a relay stream into a raw
 * connection. RelayClient runs one keep() task per relay, which stores its reservation in held_
 * under mutex_; relayedAddrs(), hasReservation() and accept() read it from there. Outbound, dial()
 * asks a relay for a peer over a hop stream; inbound, accept() answers a stop stream from a relay
 * we have a reservation with. Both end in a RelayedConnection over that same stream, so the
 * message exchange must finish, with no byte read beyond it, before connection data flows.
 * RelayedConnection then applies the time and byte limits the relay announced.
 */
#include "p2p/relay.h"

#include <algorithm>

#include "p2p/varint.h"
#include "proto/circuit.pb.h"

namespace varbo::p2p {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int STATUS_OK = pb::OK;
// 365 days, or 31,536,000 s. An expiry 40,000,000 s ahead is stored as one 31,536,000 s ahead.
constexpr uint64_t MAX_RESERVATION_SECONDS = 365ull * 24 * 3600;

// A view, not a copy: the string must outlive every use of the span.
std::span<const uint8_t> bytesOf(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A code outside this list is given as its number, so an unfamiliar answer from a relay can still
// be told apart in the error text.
std::string statusName(int status) {
  switch (status) {
    case pb::RESERVATION_REFUSED: return "the reservation was refused";
    case pb::RESOURCE_LIMIT_EXCEEDED: return "the relay is out of resources";
    case pb::PERMISSION_DENIED: return "permission was denied";
    case pb::CONNECTION_FAILED: return "the relay could not reach the peer";
    case pb::NO_RESERVATION: return "the peer holds no reservation there";
    case pb::MALFORMED_MESSAGE: return "the relay found our message malformed";
    case pb::UNEXPECTED_MESSAGE: return "the relay did not expect our message";
    default: return "status " + std::to_string(status);
  }
}

// A malformed ID fails the whole message, and is checked before `addrs` is touched. An address
// that does not parse is merely skipped, so one unknown address form does not cost us the peer.
Result<std::optional<PeerId>> peerOf(const pb::RelayPeer& peer, std::vector<Multiaddr>& addrs) {
  auto id = PeerId::fromMultihash(bytesOf(peer.id()));
  if (!id) return fail("The relay message names a malformed peer ID.");
  for (const auto& a : peer.addrs()) {
    if (auto m = Multiaddr::fromBytes(bytesOf(a))) addrs.push_back(std::move(*m));
  }
  return std::optional<PeerId>(*id);
}

// Zero and absent both mean unlimited and leave the field empty, so a limit that is set here is
// above zero. A duration of 120 with data 0 gives a 120 s limit and no byte limit.
RelayLimit limitOf(const pb::RelayLimit& limit) {
  RelayLimit out;
  if (limit.has_duration() && limit.duration() > 0) out.duration = std::chrono::seconds(limit.duration());
  if (limit.has_data() && limit.data() > 0) out.data = limit.data();
  return out;
}

// Needs m.peer to be set, which fillCommon() checks. Peer addresses are therefore sent only along
// with an ID.
void fillPeer(pb::RelayPeer* out, const RelayMessage& m) {
  const auto& id = m.peer->bytes();
  out->set_id(id.data(), id.size());
  for (const auto& a : m.peerAddrs) {
    auto b = a.toBytes();
    out->add_addrs(b.data(), b.size());
  }
}

// An unset limit stays absent on the wire, which limitOf() on the other side reads as unlimited.
void fillLimit(pb::RelayLimit* out, const RelayLimit& limit) {
  if (limit.duration) out->set_duration(static_cast<uint32_t>(limit.duration->count()));
  if (limit.data) out->set_data(*limit.data);
}

// The varint prefix carries seven bits of the length per byte, low bits first: a 300-byte body is
// preceded by the two bytes AC 02.
std::vector<uint8_t> framed(const std::string& body) {
  std::vector<uint8_t> out;
  appendVarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Status writeFrame(ByteStream& stream, const std::vector<uint8_t>& frame) { return stream.write(frame); }

// One exchange's reply, checked for an OK status.
Result<RelayMessage> readHopStatus(ByteStream& hop) {
  auto body = readRelayFrame(hop);
  if (!body) return std::unexpected(body.error());
  auto reply = parseHopMessage(*body);
  if (!reply) return std::unexpected(reply.error());
  // parseHopMessage() maps each type it does not single out to Status, so the presence of a status
  // code is checked as well as the type.
  if (reply->type != RelayMessage::Type::Status || !reply->status) return fail("The relay answered out of turn.");
  if (*reply->status != STATUS_OK) return fail("The relay said no: " + statusName(*reply->status) + ".");
  return reply;
}

// Gives <relay address>/p2p/<relay>/p2p-circuit. Callers append a peer with withPeerId() to name
// who is reached through the relay: ourselves, a dial's target or an inbound source.
Multiaddr circuitOf(const Multiaddr& relayAddr, const PeerId& relay) {
  auto out = relayAddr.withPeerId(relay);
  return out.encapsulate(*Multiaddr::parse("/p2p-circuit"));
}

}  // namespace

// ---- messages ----

namespace {

// The fields hop and stop messages share; `Msg` is pb::HopMessage or pb::StopMessage.
template <class Msg>
Result<std::pair<Msg, RelayMessage>> parseCommon(std::span<const uint8_t> body) {
  Msg msg;
  // The size is tested first, so the cast to int cannot overflow. An empty body is refused too, as
  // it carries no type.
  if (body.size() > MAX_RELAY_MESSAGE_BYTES || !msg.ParseFromArray(body.data(), static_cast<int>(body.size())) ||
      !msg.has_type()) {
    return fail("The relay message is malformed.");
  }
  RelayMessage out;
  if (msg.has_peer()) {
    auto peer = peerOf(msg.peer(), out.peerAddrs);
    if (!peer) return std::unexpected(peer.error());
    out.peer = *peer;
  }
  if (msg.has_status()) out.status = msg.status();
  if (msg.has_limit()) out.limit = limitOf(msg.limit());
  return std::pair{std::move(msg), std::move(out)};
}

}  // namespace

// parseCommon() returns the protobuf message along with the result, so that the type and the
// reservation, which differ between hop and stop, can be read here without parsing twice.
Result<RelayMessage> parseHopMessage(std::span<const uint8_t> body) {
  auto parsed = parseCommon<pb::HopMessage>(body);
  if (!parsed) return std::unexpected(parsed.error());
  auto& [msg, out] = *parsed;
  out.type = msg.type() == pb::HopMessage::RESERVE   ? RelayMessage::Type::Reserve
             : msg.type() == pb::HopMessage::CONNECT ? RelayMessage::Type::Connect
                                                     : RelayMessage::Type::Status;
  // hasReservation records that the field was there at all; requestReservation() relies on it to
  // tell a bare OK from a grant.
  if (msg.has_reservation()) {
    const auto& r = msg.reservation();
    out.hasReservation = true;
    out.expire = r.expire();
    for (const auto& a : r.addrs()) {
      if (auto m = Multiaddr::fromBytes(bytesOf(a))) out.reservationAddrs.push_back(std::move(*m));
    }
    out.voucher.assign(r.voucher().begin(), r.voucher().end());
  }
  // `out` is a binding to part of `parsed`, not a local variable, so a plain return would copy it,
  // vectors included.
  return std::move(out);
}

// As parseHopMessage(), but with no reservation to read; any type other than CONNECT becomes
// Status.
Result<RelayMessage> parseStopMessage(std::span<const uint8_t> body) {
  auto parsed = parseCommon<pb::StopMessage>(body);
  if (!parsed) return std::unexpected(parsed.error());
  auto& [msg, out] = *parsed;
  out.type = msg.type() == pb::StopMessage::CONNECT ? RelayMessage::Type::Connect : RelayMessage::Type::Status;
  return std::move(out);
}

namespace {

template <class Msg>
void fillCommon(Msg& msg, const RelayMessage& m) {
  if (m.peer) fillPeer(msg.mutable_peer(), m);
  // A number the protobuf enum does not define is left out, and the message then goes without a
  // status.
  if (m.status && pb::RelayStatus_IsValid(*m.status)) msg.set_status(static_cast<pb::RelayStatus>(*m.status));
  if (m.limit) fillLimit(msg.mutable_limit(), *m.limit);
}

}  // namespace

// The reverse of parseHopMessage(), with the length prefix already added: the result can be
// written to the stream as it is.
std::vector<uint8_t> encodeHopMessage(const RelayMessage& m) {
  pb::HopMessage msg;
  msg.set_type(m.type == RelayMessage::Type::Reserve   ? pb::HopMessage::RESERVE
               : m.type == RelayMessage::Type::Connect ? pb::HopMessage::CONNECT
                                                       : pb::HopMessage::STATUS);
  fillCommon(msg, m);
  if (m.hasReservation) {
    auto* r = msg.mutable_reservation();
    r->set_expire(m.expire);
    for (const auto& a : m.reservationAddrs) {
      auto b = a.toBytes();
      r->add_addrs(b.data(), b.size());
    }
    // With no voucher the field stays absent instead of being sent empty.
    if (!m.voucher.empty()) r->set_voucher(m.voucher.data(), m.voucher.size());
  }
  return framed(msg.SerializeAsString());
}

// Any type but Connect, Reserve included, goes out as STATUS, and reservation fields are not sent.
std::vector<uint8_t> encodeStopMessage(const RelayMessage& m) {
  pb::StopMessage msg;
  msg.set_type(m.type == RelayMessage::Type::Connect ? pb::StopMessage::CONNECT : pb::StopMessage::STATUS);
  fillCommon(msg, m);
  return framed(msg.SerializeAsString());
}

// The length is read one byte at a time because the bytes behind the frame may already belong to
// the relayed connection. Reading ahead here would swallow the start of its handshake.
Result<std::vector<uint8_t>> readRelayFrame(ByteStream& stream) {
  VarintReader length;
  for (;;) {
    uint8_t byte;
    if (auto ok = readExact(stream, std::span(&byte, 1)); !ok) return std::unexpected(ok.error());
    if (length.feed(byte)) break;
    if (length.failed()) return fail("The relay message is malformed.");
  }
  // Checked before the buffer is allocated, so the sender's length cannot make us reserve more
  // than the message limit.
  if (length.value() > MAX_RELAY_MESSAGE_BYTES) return fail("The relay message is too large.");
  std::vector<uint8_t> body(length.value());
  if (auto ok = readExact(stream, body); !ok) return std::unexpected(ok.error());
  return body;
}

// ---- addresses ----

bool isCircuitAddr(const Multiaddr& addr) {
  // Only tells that a circuit component occurs somewhere; parseCircuitAddr() decides whether the
  // address is well formed.
  const auto& c = addr.components();
  return std::any_of(c.begin(), c.end(), [](const auto& x) { return x.code == proto::P2P_CIRCUIT; });
}

// Splits /dns4/r/tcp/4001/p2p/R/p2p-circuit/p2p/T into the relay address /dns4/r/tcp/4001, the
// relay R and the target T. The target may be missing, and the relay address is empty when only
// /p2p/R comes before the circuit.
std::optional<CircuitAddr> parseCircuitAddr(const Multiaddr& addr) {
  const auto& c = addr.components();
  auto circuit = std::find_if(c.begin(), c.end(), [](const auto& x) { return x.code == proto::P2P_CIRCUIT; });
  if (circuit == c.end()) return std::nullopt;
  // Split the text form; the component count below catches a name that merely spells "/p2p-circuit".
  std::string text = addr.toString();
  constexpr std::string_view CIRCUIT = "/p2p-circuit";
  auto at = text.find(CIRCUIT);
  // Position 0 means that no relay is named before the circuit.
  if (at == std::string::npos || at == 0) return std::nullopt;
  std::string rest = text.substr(at + CIRCUIT.size());
  if (rest.find(CIRCUIT) != std::string::npos) return std::nullopt;  // one hop only
  auto relayPart = Multiaddr::parse(text.substr(0, at));
  // In the example above the circuit component has index 3, and the text before it must parse to
  // exactly three components: dns4, tcp and p2p. A match inside a name would cut the text
  // elsewhere and give another count.
  if (!relayPart || relayPart->components().size() != static_cast<size_t>(circuit - c.begin())) return std::nullopt;
  auto relay = relayPart->peerId();
  // The relay's ID must come directly before the circuit component.
  if (!relay || relayPart->components().back().code != proto::P2P) return std::nullopt;
  CircuitAddr out{relayPart->withoutPeerId(), *relay, std::nullopt};
  if (!rest.empty()) {
    auto targetPart = Multiaddr::parse(rest);
    // After the circuit only a lone /p2p/T is accepted; further components make the address
    // invalid.
    if (!targetPart || targetPart->components().size() != 1 || !targetPart->peerId()) return std::nullopt;
    out.target = targetPart->peerId();
  }
  return out;
}


// ---- exchanges ----

Result<RelayReservation> requestReservation(ByteStream& hop) {
  RelayMessage request;
  request.type = RelayMessage::Type::Reserve;
  if (auto ok = writeFrame(hop, encodeHopMessage(request)); !ok) return std::unexpected(ok.error());
  auto reply = readHopStatus(hop);
  if (!reply) return std::unexpected(reply.error());
  if (!reply->hasReservation) return fail("The relay granted no reservation.");
  // The relay's expiry is in Unix seconds, so it is compared with the system clock and not with
  // the steady clock used for deadlines.
  auto now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  if (reply->expire <= now) return fail("The relay granted a reservation already expired.");
  RelayReservation out;
  // Renewed long before any sensible expiry anyway; the cap keeps a wild one within the clock's range.
  out.expire = std::chrono::system_clock::time_point(
      std::chrono::seconds(std::min<uint64_t>(reply->expire, now + MAX_RESERVATION_SECONDS)));
  out.addrs = std::move(reply->reservationAddrs);
  out.voucher = std::move(reply->voucher);
  out.limit = reply->limit;
  return out;
}

// On success the caller keeps `hop` open: from here on the same stream carries the bytes to and
// from `target`. A reply without a limit yields an empty RelayLimit, meaning none.
Result<RelayLimit> requestRelayedConnection(ByteStream& hop, const PeerId& target) {
  RelayMessage request;
  request.type = RelayMessage::Type::Connect;
  request.peer = target;
  if (auto ok = writeFrame(hop, encodeHopMessage(request)); !ok) return std::unexpected(ok.error());
  auto reply = readHopStatus(hop);
  if (!reply) return std::unexpected(reply.error());
  return reply->limit.value_or(RelayLimit{});
}

// The relay is answered on each path where a frame arrived. Once OK is sent, what follows on the
// stream belongs to the relayed connection.
Result<StopRequest> answerStop(ByteStream& stop) {
  auto answer = [&](int status) {
    RelayMessage m;
    m.type = RelayMessage::Type::Status;
    m.status = status;
    return writeFrame(stop, encodeStopMessage(m));
  };
  auto body = readRelayFrame(stop);
  if (!body) return std::unexpected(body.error());
  auto request = parseStopMessage(*body);
  // A message that did not parse is answered as malformed; one that parsed but is no CONNECT, or
  // names no peer, as unexpected. The answer's own failure is ignored, since the caller gets the
  // first error anyway.
  if (!request || request->type != RelayMessage::Type::Connect || !request->peer) {
    (void)answer(request ? pb::UNEXPECTED_MESSAGE : pb::MALFORMED_MESSAGE);
    return request ? fail("The relay sent an unexpected stop message.") : std::unexpected(request.error());
  }
  if (auto ok = answer(STATUS_OK); !ok) return std::unexpected(ok.error());
  return StopRequest{*request->peer, request->limit.value_or(RelayLimit{})};
}

// ---- the relayed connection ----

RelayedConnection::RelayedConnection(std::shared_ptr<Stream> stream, Multiaddr local, Multiaddr remote, PeerId peer,
                                     RelayLimit limit, std::function<void(const std::string&)> log)
    : stream_(std::move(stream)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      peer_(std::move(peer)),
      limit_(limit),
      log_(std::move(log)),
      end_(limit.duration ? Clock::now() + *limit.duration : Clock::time_point::max()) {
  // Replaces the short read deadline that dial() or accept() set for the exchange, which would
  // otherwise cut the connection later. Without a time limit end_ is the clock's maximum.
  stream_->setReadDeadline(end_);
}

RelayedConnection::~RelayedConnection() { stream_->reset(); }

void RelayedConnection::limitReached(const std::string& why) {
  // A reader and a writer may run into the limit together; the exchange lets only the first of
  // them log and reset.
  if (ended_.exchange(true)) return;
  if (log_) log_("The relayed connection with " + peer_.toString() + " ended: " + why);
  stream_->reset();
}

Result<size_t> RelayedConnection::read(std::span<uint8_t> buffer) {
  auto n = stream_->read(buffer);
  if (!n) {
    // end_ is finite only when limit_.duration is set, so the duration can be read here without a
    // check. The caller still receives the stream's own error.
    if (Clock::now() >= end_) {
      limitReached("the relay's time limit of " + std::to_string(limit_.duration->count()) + " s has passed.");
    }
    return n;
  }
  // Counted after the read, as the size is not known before. With a limit of 1000, a read that
  // brings the total to exactly 1000 is delivered; one that brings it to 1001 ends the connection
  // and its bytes are not reported.
  uint64_t total = read_ += *n;
  if (limit_.data && total > *limit_.data) {
    limitReached("the relay's limit of " + std::to_string(*limit_.data) + " bytes each way was passed.");
    return fail("The relayed connection reached the relay's limit.");
  }
  return n;
}

Status RelayedConnection::write(std::span<const uint8_t> data) {
  auto timeLimitPassed = [&] {
    limitReached("the relay's time limit of " + std::to_string(limit_.duration->count()) + " s has passed.");
    return fail("The relayed connection reached the relay's limit.");
  };
  if (Clock::now() >= end_) return timeLimitPassed();
  // Bytes beyond the limit would be cut by the relay mid-frame; end cleanly before sending them.
  // Reserved in one step, so writers racing for the last bytes cannot pass the limit together.
  if (limit_.data) {
    // With a limit of 1000 and 900 written, two writers of 80 bytes both see 900. One moves the
    // count to 980; the other's exchange fails and reloads `before`, and 980 + 80 = 1060 is
    // refused. Bytes stay counted even if the write then fails.
    uint64_t before = written_.load();
    do {
      if (before + data.size() > *limit_.data) {
        limitReached("the relay's limit of " + std::to_string(*limit_.data) + " bytes each way was reached.");
        return fail("The relayed connection reached the relay's limit.");
      }
    } while (!written_.compare_exchange_weak(before, before + data.size()));
  }
  // A relay that takes our bytes and grants no credit must not hold the writer past its time.
  auto deadline = std::min(end_, Clock::time_point(Clock::duration(deadline_.load())));
  // The timeout runs anew for each write(), and zero or less turns it off. The earliest of end_,
  // the deadline from setDeadline() and this timeout wins.
  if (auto timeout = writeTimeoutMs_.load(); timeout > 0) {
    deadline = std::min(deadline, Clock::now() + std::chrono::milliseconds(timeout));
  }
  stream_->setWriteDeadline(deadline);
  auto wrote = stream_->write(data);
  // A write that fails once end_ has passed is reported as the time limit, whatever error the
  // stream gave.
  if (!wrote && Clock::now() >= end_) return timeLimitPassed();
  return wrote;
}

Status RelayedConnection::closeWrite() { return stream_->closeWrite(); }
void RelayedConnection::reset() { stream_->reset(); }

// Reads get the new deadline at once, never later than end_. For writes it is only stored, and the
// next write() applies it.
void RelayedConnection::setDeadline(Clock::time_point deadline) {
  deadline_ = deadline.time_since_epoch().count();
  stream_->setReadDeadline(std::min(deadline, end_));
}

void RelayedConnection::setWriteTimeout(std::chrono::milliseconds timeout) { writeTimeoutMs_ = timeout.count(); }

std::function<void()> RelayedConnection::cutter() {
  // The weak pointer lets the returned function outlive the connection without keeping its stream
  // alive; once the stream is gone, calling it does nothing.
  return [weak = std::weak_ptr<Stream>(stream_)] {
    if (auto s = weak.lock()) s->reset();
  };
}

// ---- the client ----

RelayClient::RelayClient(const PeerId& self, Options options, HostOps ops)
    : self_(self), options_(std::move(options)), ops_(std::move(ops)) {
  // Each configured relay address must contain a peer ID, as it is dereferenced unchecked. The
  // methods below never add or remove entries, so an index stays valid and relay and relayAddr are
  // read without the lock; only `reservation` needs mutex_.
  for (const auto& relay : options_.relays) held_.push_back({relay.withoutPeerId(), *relay.peerId(), std::nullopt});
}

RelayClient::~RelayClient() { stop(); }

void RelayClient::start() {
  for (size_t i = 0; i < held_.size(); ++i) {
    // A task that cannot be started leaves just its own relay without a reservation; the others go
    // on.
    if (!ops_.spawn([this, i] { keep(i); }) && ops_.log) {
      ops_.log("Could not start keeping a reservation on relay " + held_[i].relay.toString() + ".");
    }
  }
}

// Signals and returns without waiting for the keep() tasks, which notice stopping_ at their next
// pause or at the top of their loop.
void RelayClient::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
}

// True when the time has passed, false when the client is stopping. The predicate covers spurious
// wake-ups and a stop() that came before the wait.
bool RelayClient::pause(Clock::time_point until) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_until(lock, until, [&] { return stopping_; });
}

// mutex_ is taken only after the network exchange, so readers of held_ do not wait for a slow
// relay. Until a renewal succeeds, the earlier reservation stays in place and its address stays on
// offer.
Status RelayClient::reserveOnce(size_t index, Clock::time_point deadline) {
  const PeerId relay = held_[index].relay;
  if (auto ok = ops_.connect(PeerInfo{relay, {held_[index].relayAddr}}, deadline); !ok) return ok;
  auto hop = ops_.newStream(relay, std::string(RELAY_HOP_PROTOCOL));
  if (!hop) return std::unexpected(hop.error());
  (*hop)->setReadDeadline(deadline);
  auto granted = requestReservation(**hop);
  (void)(*hop)->close();
  if (!granted) return std::unexpected(granted.error());
  std::lock_guard lock(mutex_);
  held_[index].reservation = std::move(*granted);
  return {};
}

// Reserves, renews halfway to expiry and, when the relay's connection drops or a renewal fails,
// reserves again after a pause that grows with each failure in a row.
void RelayClient::keep(size_t index) {
  const PeerId relay = held_[index].relay;
  const std::string relayText = relay.toString();
  auto retry = options_.retryMin;
  bool reserved = false;
  // Clears the reservation so that relayedAddrs() and accept() stop counting on this relay.
  // `reserved` pairs each protect(true) with one protect(false), however many attempts fail in a
  // row.
  auto lose = [&](const std::string& why) {
    {
      std::lock_guard lock(mutex_);
      held_[index].reservation.reset();
    }
    if (reserved) ops_.protect(relay, false);
    if (ops_.log) ops_.log("Could not reserve a slot on relay " + relayText + ": " + why);
    reserved = false;
  };
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    auto ok = reserveOnce(index, Clock::now() + options_.exchangeTimeout);
    if (!ok) {
      lose(ok.error().text());
      if (!pause(Clock::now() + retry)) break;
      // Starting from 5 s, say, failures in a row wait 5, 10, 20 s and so on, up to retryMax; a
      // success goes back to retryMin.
      retry = std::min(retry * 2, options_.retryMax);
      continue;
    }
    retry = options_.retryMin;
    // Runs on the first success after a start or a loss; renewals neither protect the connection
    // again nor log.
    if (!reserved) {
      ops_.protect(relay, true);
      reserved = true;
      if (ops_.log) {
        auto at = circuitOf(held_[index].relayAddr, relay).withPeerId(self_);
        ops_.log("Reserved a slot on relay " + relayText + ": reachable at " + at.toString() + ".");
      }
    }
    Clock::time_point renewAt;
    {
      std::lock_guard lock(mutex_);
      // The reservation is present: reserveOnce() has just set it, and only this task clears it.
      // The time left is taken on the system clock and carried over to the steady clock. With 3600
      // s left the renewal comes after 1800 s; with under 2 s left, or none, after 1 s, which
      // keeps the loop from spinning.
      auto left = held_[index].reservation->expire - std::chrono::system_clock::now();
      renewAt = Clock::now() + std::max<Clock::duration>(std::chrono::seconds(1), left / 2);
    }
    // The relay forgets a reservation with its connection: watch it while waiting to renew.
    bool stopped = false, dropped = false;
    // Waits in slices of at most 250 ms, so a lost connection is noticed soon, while stop() ends a
    // slice at once.
    while (Clock::now() < renewAt) {
      if (!pause(std::min(renewAt, Clock::now() + std::chrono::milliseconds(250)))) {
        stopped = true;
        break;
      }
      if (!ops_.isConnected(relay)) {
        dropped = true;
        break;
      }
    }
    if (stopped) break;
    // After a drop the loop tries to reserve again straight away; only a failed attempt brings a
    // pause.
    if (dropped) lose("the connection to the relay closed.");
  }
  if (reserved) ops_.protect(relay, false);
}

std::vector<Multiaddr> RelayClient::relayedAddrs() const {
  std::lock_guard lock(mutex_);
  std::vector<Multiaddr> out;
  for (const auto& h : held_) {
    // Relays known only by their ID are left out, as there is no address to give to other peers.
    if (h.reservation && !h.relayAddr.empty()) out.push_back(circuitOf(h.relayAddr, h.relay));
  }
  return out;
}

bool RelayClient::hasReservation(const PeerId& relay) const {
  std::lock_guard lock(mutex_);
  return std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.relay == relay && h.reservation; });
}

Result<std::unique_ptr<RawConnection>> RelayClient::dial(const Multiaddr& addr, const PeerId& target,
                                                         Clock::time_point deadline) {
  auto circuit = parseCircuitAddr(addr);
  if (!circuit) return fail("The relayed address " + addr.toString() + " is malformed.");
  // An address that ends at the circuit names no target and is accepted for whichever peer the
  // caller wants.
  if (circuit->target && *circuit->target != target) {
    return fail("The address " + addr.toString() + " belongs to another peer.");
  }
  if (circuit->relay == target || circuit->relay == self_) return fail("A relay cannot relay to itself.");
  PeerInfo relay{circuit->relay, {}};
  // Without an address the host is asked to connect by peer ID alone.
  if (!circuit->relayAddr.empty()) relay.addrs.push_back(circuit->relayAddr);
  if (auto ok = ops_.connect(relay, deadline); !ok) return std::unexpected(ok.error());
  auto hop = ops_.newStream(circuit->relay, std::string(RELAY_HOP_PROTOCOL));
  if (!hop) return std::unexpected(hop.error());
  (*hop)->setReadDeadline(std::min(deadline, Clock::now() + options_.exchangeTimeout));
  auto limit = requestRelayedConnection(**hop, target);
  if (!limit) {
    (*hop)->reset();
    return std::unexpected(limit.error());
  }
  Multiaddr local = circuitOf(circuit->relayAddr, circuit->relay);
  Multiaddr remote = local.withPeerId(target);
  // The connection takes over the hop stream, and with it the duty to reset it.
  return std::make_unique<RelayedConnection>(std::move(*hop), std::move(local), std::move(remote), target, *limit,
                                             ops_.log);
}

Result<std::unique_ptr<RawConnection>> RelayClient::accept(std::shared_ptr<Stream> stop) {
  const PeerId relay = stop->remotePeer();
  // Checked before anything is read or answered: only a relay we hold a reservation with may bring
  // us connections.
  if (!hasReservation(relay)) {
    stop->reset();
    return fail("Relay " + relay.toString() + " holds no reservation of ours.");
  }
  stop->setReadDeadline(Clock::now() + options_.exchangeTimeout);
  auto request = answerStop(*stop);
  if (!request) {
    stop->reset();
    return std::unexpected(request.error());
  }
  // answerStop() has already told the relay OK by now, so this refusal can only be a reset.
  if (request->source == self_ || request->source == relay) {
    stop->reset();
    return fail("The relay offered a connection from itself.");
  }
  Multiaddr local;
  {
    // The reservation may have been lost since the check above, but the entry and its address
    // remain, so `local` is still found.
    std::lock_guard lock(mutex_);
    for (const auto& h : held_) {
      if (h.relay == relay) local = circuitOf(h.relayAddr, relay);
    }
  }
  Multiaddr remote = local.withPeerId(request->source);
  return std::make_unique<RelayedConnection>(std::move(stop), std::move(local), std::move(remote), request->source,
                                             request->limit, ops_.log);
}

}  // namespace varbo::p2p
