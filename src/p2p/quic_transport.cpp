#include "p2p/quic_transport.h"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <netinet/udp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "p2p/crypto.h"
#include "p2p/tcp_endpoint.h"
#include "p2p/tls.h"
#include "util/thread_start.h"

namespace varbo::p2p {

namespace {

using Clock = std::chrono::steady_clock;

// Our connection IDs; short-header packets carry no length, so every ID we issue has this one.
constexpr size_t CID_LENGTH = 8;
// The client's first destination ID (random, at least 8 bytes).
constexpr size_t INITIAL_DCID_LENGTH = 18;
constexpr size_t MAX_DATAGRAM = 65536;
// Datagrams read, and packets written per connection, before the thread turns to other work.
constexpr int READ_BURST = 256;
constexpr int WRITE_BURST = 128;
// Received data a reader consumes before the new credit is sent at once rather than with the next packet.
constexpr uint64_t CREDIT_WAKE = 64 * 1024;
// Packets of one connection handed to the kernel in one call (generic segmentation offload), within
// the 64 KiB a datagram call takes.
constexpr size_t GSO_MAX_BYTES = 60000;
// Bytes copied into a stream's send buffer at a time.
constexpr size_t SEND_CHUNK = 64 * 1024;
// TLS 1.3 only, and no middlebox compatibility mode (QUIC forbids it).
constexpr const char* PRIORITY =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";
constexpr unsigned char ALPN[] = {'l', 'i', 'b', 'p', '2', 'p'};
constexpr size_t PIECE_OVERHEAD = RECEIVED_PIECE_OVERHEAD<std::vector<uint8_t>>;

ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

ngtcp2_duration nanos(std::chrono::nanoseconds d) { return static_cast<ngtcp2_duration>(std::max<int64_t>(d.count(), 1)); }

std::string cidKey(const uint8_t* data, size_t length) { return {reinterpret_cast<const char*>(data), length}; }

std::string ngtcp2Error(std::string_view what, int code) { return std::string(what) + " (" + ngtcp2_strerror(code) + ")."; }

void randomCid(ngtcp2_cid& cid, size_t length) {
  cid.datalen = length;
  randomBytes(std::span(cid.data, length));
}

ngtcp2_tstamp timestampOf(Clock::time_point t) {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// A Retry token is good for this long after we sent it: the peer answers a Retry at once.
constexpr auto RETRY_TOKEN_LIFETIME = std::chrono::seconds(10);

// The key our Retry tokens are sealed with, drawn once per process: a token is worth nothing to
// anyone but the address it was sent to, and nothing after a restart.
const std::array<uint8_t, 32>& retrySecret() {
  static const std::array<uint8_t, 32> secret = [] {
    std::array<uint8_t, 32> s;
    randomBytes(s);
    return s;
  }();
  return secret;
}

}  // namespace

void setQuicCryptoCallbacks(ngtcp2_callbacks& cb) {
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) { randomBytes(std::span(dest, length)); };
}

struct QuicStreamState {
  explicit QuicStreamState(int64_t streamId) : id(streamId) {}
  const int64_t id;
  std::condition_variable cv;
  // Received and not yet read, in order.
  std::deque<std::vector<uint8_t>> recv;
  size_t recvFront = 0;  // bytes of recv.front() already read
  size_t recvBytes = 0;
  size_t recvCharged = 0;  // held in the connection's memory account: recvBytes and PIECE_OVERHEAD a piece
  bool recvFin = false;
  // Reading has stopped (or the handle is gone after closing for writing): what still arrives is dropped.
  bool discard = false;
  // Written, by absolute stream offset: [sendBase, acked) acknowledged, [acked, sent) in flight,
  // [sent, sendEnd) waiting. The chunks hold [sendBase, sendEnd); ngtcp2 needs bytes in flight kept.
  std::deque<std::vector<uint8_t>> send;
  uint64_t sendBase = 0, acked = 0, sent = 0, sendEnd = 0;
  bool finQueued = false, finSent = false;
  bool reset = false;       // both directions ended: by us, or refused for want of memory
  bool recvReset = false;   // the peer abandoned its direction (RESET_STREAM); ours goes on
  bool writeStopped = false;  // the peer asked us to stop sending
  bool closed = false;        // ngtcp2 is done with the stream
  Clock::time_point readDeadline = Clock::time_point::max();
  Clock::time_point writeDeadline = Clock::time_point::max();
  // When the handle was dropped after our FIN: the time by which the stream must have finished.
  std::optional<Clock::time_point> lingerUntil;

  bool wantsToSend() const { return !reset && !writeStopped && (sent < sendEnd || (finQueued && !finSent)); }
};

struct QuicConnState {
  QuicCore* core = nullptr;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  bool client = false;
  sockaddr_storage remote{};
  socklen_t remoteLength = 0;
  Multiaddr localAddr, remoteAddr;
  std::vector<std::string> cids;
  std::map<int64_t, std::shared_ptr<QuicStreamState>> streams;
  std::optional<PeerId> expected;
  std::optional<std::pair<PeerId, PublicKey>> peer;
  std::string verifyError;
  bool handshakeDone = false;
  // The server has completed its side too (it accepted our certificate): a dial is done.
  bool confirmed = false;
  bool dead = false;
  bool started = false;
  std::string error;
  std::optional<ResourceManager::Grant> handshakeSlot;
  // An inbound handshake whose peer has not answered our first flight by then is dropped.
  Clock::time_point openingDeadline = Clock::time_point::max();
  std::shared_ptr<MemoryAccount> memory;
  QuicSession::InboundHandler onInbound;
  QuicSession::ClosedHandler onClosed;
  std::vector<std::shared_ptr<MuxedStream>> pendingInbound;  // before start()
  std::condition_variable handshakeCv;
  size_t handles = 0;
  uint64_t pendingCredit = 0;
  // Streams dropped after our FIN and not finished yet, by the time they are reset.
  std::multimap<Clock::time_point, int64_t> lingering;

  ~QuicConnState() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }
};

struct QuicCore : std::enable_shared_from_this<QuicCore> {
  std::mutex mutex;
  int fd = -1;
  int wakeFd = -1;
  sockaddr_storage local{};
  socklen_t localLength = 0;
  asio::ip::udp::endpoint localEndpoint;
  Multiaddr localAddr;
  QuicOptions options;
  QuicEndpoint::AcceptHandler onAccept;
  gnutls_certificate_credentials_t credentials = nullptr;
  std::map<std::string, std::shared_ptr<QuicConnState>> byCid;
  std::set<std::shared_ptr<QuicConnState>> conns;
  // Callbacks to run on the endpoint's thread outside the lock (they call into the host, and what
  // they drop may take the lock).
  std::vector<std::function<void()>> deferred;
  std::thread thread;
  bool stopping = false;
  bool busy = false;  // a connection had more to write than one burst
  bool gso = true;    // false once the kernel refused segmentation offload
  // Packets of one connection waiting to go out together: equal sizes, the last one maybe shorter.
  std::vector<uint8_t> batch;
  size_t segment = 0;

  ~QuicCore() {
    conns.clear();
    byCid.clear();
    if (credentials) gnutls_certificate_free_credentials(credentials);
    if (fd >= 0) ::close(fd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void wake() {
    uint64_t one = 1;
    if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof one);
  }

  void sendDatagram(const QuicConnState& c, const uint8_t* data, size_t length) {
    if (fd < 0) return;
    // A full socket buffer drops the packet, which QUIC's loss recovery treats like any loss.
    (void)::sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&c.remote), c.remoteLength);
  }

  // Queues a packet for `c`'s batch; a batch goes out in one call, which the kernel splits.
  void queuePacket(const QuicConnState& c, const uint8_t* data, size_t length) {
    if (!gso) return sendDatagram(c, data, length);
    if (!batch.empty() && (length > segment || batch.size() + length > GSO_MAX_BYTES)) flushBatch(c);
    if (batch.empty()) segment = length;
    batch.insert(batch.end(), data, data + length);
    if (length < segment) flushBatch(c);  // only the last packet of a batch may be shorter
  }

  void flushBatch(const QuicConnState& c) {
    if (batch.empty() || fd < 0) {
      batch.clear();
      return;
    }
    if (batch.size() > segment) {
      iovec iov{batch.data(), batch.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
      msghdr msg{};
      msg.msg_name = const_cast<sockaddr_storage*>(&c.remote);
      msg.msg_namelen = c.remoteLength;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t size = static_cast<uint16_t>(segment);
      std::memcpy(CMSG_DATA(cm), &size, sizeof size);
      if (::sendmsg(fd, &msg, 0) >= 0 || (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT)) {
        batch.clear();
        return;
      }
      gso = false;  // no offload here (an old kernel or a device without it): one call per packet
    }
    for (size_t pos = 0; pos < batch.size(); pos += segment) {
      sendDatagram(c, batch.data() + pos, std::min(segment, batch.size() - pos));
    }
    batch.clear();
  }

  // ---- connection lifetime (all under `mutex`) ----

  void dieLocked(const std::shared_ptr<QuicConnState>& c, const std::string& reason) {
    if (c->dead) return;
    c->dead = true;
    c->error = c->verifyError.empty() ? reason : c->verifyError;
    for (auto& cid : c->cids) {
      auto it = byCid.find(cid);
      if (it != byCid.end() && it->second == c) byCid.erase(it);
    }
    c->cids.clear();
    c->handshakeSlot.reset();
    for (auto& [id, st] : c->streams) st->cv.notify_all();
    c->handshakeCv.notify_all();
    if (c->started && c->onClosed) {
      deferred.push_back([cb = std::move(c->onClosed), why = c->error] { cb(why); });
    }
    if (!c->pendingInbound.empty()) {
      deferred.push_back([dropped = std::move(c->pendingInbound)] {});
    }
    deferred.push_back([keep = c] {});  // the state may hold the last handles' memory; free it outside the lock
    conns.erase(c);
    wake();
  }

  // Tells the peer (once) and ends the connection.
  void closeLocked(const std::shared_ptr<QuicConnState>& c, const std::string& reason, const ngtcp2_connection_close_error* error = nullptr) {
    if (c->dead) return;
    if (!ngtcp2_conn_is_in_closing_period(c->conn) && !ngtcp2_conn_is_in_draining_period(c->conn)) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      if (error) ccerr = *error;
      uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      auto n = ngtcp2_conn_write_connection_close(c->conn, &ps.path, nullptr, buf, sizeof buf, &ccerr, timestamp());
      if (n > 0) sendDatagram(*c, buf, static_cast<size_t>(n));
    }
    dieLocked(c, reason);
  }

  // Writes what the connection has to send: stream data, acknowledgements, retransmissions.
  void writeLocked(const std::shared_ptr<QuicConnState>& c) {
    if (c->dead) return;
    reapLingeringLocked(*c);
    writePacketsLocked(c);
    flushBatch(*c);
  }

  // Resets the dropped streams whose time to finish has run out: a peer that never reads (or
  // never ends its side) cannot make us keep a stream and its unsent data for good.
  static void reapLingeringLocked(QuicConnState& c) {
    auto now = Clock::now();
    while (!c.lingering.empty() && c.lingering.begin()->first <= now) {
      int64_t id = c.lingering.begin()->second;
      c.lingering.erase(c.lingering.begin());
      auto* st = streamOf(c, id);
      // A reset from the peer ended only its direction: ours may still hold data and the FIN.
      if (!st || st->closed) continue;
      st->reset = true;
      st->lingerUntil.reset();
      ngtcp2_conn_shutdown_stream(c.conn, id, 0);
    }
  }

  // The next time the endpoint's thread must run for `c`'s lingering streams.
  static ngtcp2_tstamp lingerExpiry(const QuicConnState& c) {
    if (c.lingering.empty()) return UINT64_MAX;
    return static_cast<ngtcp2_tstamp>(std::max<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(c.lingering.begin()->first.time_since_epoch()).count(), 0));
  }

  void writePacketsLocked(const std::shared_ptr<QuicConnState>& c) {
    std::vector<uint8_t> buf(std::max<size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(c->conn), 1200));
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    std::set<int64_t> blocked;
    auto ts = timestamp();
    for (int packets = 0; packets < WRITE_BURST;) {
      QuicStreamState* st = nullptr;
      for (auto& [id, s] : c->streams) {
        if (s->wantsToSend() && !blocked.count(id)) {
          st = s.get();
          break;
        }
      }
      ngtcp2_vec vec[16];
      size_t count = 0;
      uint32_t flags = st ? NGTCP2_WRITE_STREAM_FLAG_MORE : NGTCP2_WRITE_STREAM_FLAG_NONE;
      if (st) {
        uint64_t offset = st->sendBase;
        for (auto& chunk : st->send) {
          uint64_t end = offset + chunk.size();
          if (end > st->sent && count < std::size(vec)) {
            size_t skip = st->sent > offset ? static_cast<size_t>(st->sent - offset) : 0;
            vec[count++] = {chunk.data() + skip, chunk.size() - skip};
          }
          offset = end;
        }
        bool all = count == 0 || (vec[count - 1].base + vec[count - 1].len == st->send.back().data() + st->send.back().size());
        if (st->finQueued && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize accepted = -1;
      auto n = ngtcp2_conn_writev_stream(c->conn, &ps.path, nullptr, buf.data(), buf.size(), &accepted, flags,
                                         st ? st->id : -1, count ? vec : nullptr, count, ts);
      if (st && accepted >= 0) {
        st->sent += static_cast<uint64_t>(accepted);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->sent == st->sendEnd) st->finSent = true;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        if (st && accepted <= 0 && !st->finSent) blocked.insert(st->id);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        if (st) blocked.insert(st->id);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // The peer asked us to stop sending (ngtcp2 has answered with a reset): writers fail.
        if (st) {
          st->writeStopped = true;
          st->cv.notify_all();
        }
        continue;
      }
      if (n < 0) {
        flushBatch(*c);
        closeLocked(c, ngtcp2Error("The QUIC connection failed", static_cast<int>(n)));
        return;
      }
      if (n == 0) return;
      queuePacket(*c, buf.data(), static_cast<size_t>(n));
      ++packets;
    }
    busy = true;
  }

  void expireLocked(const std::shared_ptr<QuicConnState>& c) {
    if (c->dead) return;
    if (!c->handshakeDone && Clock::now() >= c->openingDeadline) {
      // Silently: the address may be forged, and a close would go to whoever owns it.
      dieLocked(c, "The peer did not answer the start of the QUIC handshake.");
      return;
    }
    auto now = timestamp();
    if (ngtcp2_conn_get_expiry(c->conn) > now) return;
    int rv = ngtcp2_conn_handle_expiry(c->conn, now);
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      dieLocked(c, "The QUIC connection was idle too long.");
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      closeLocked(c, "The QUIC handshake timed out.");
    } else if (rv != 0) {
      closeLocked(c, ngtcp2Error("The QUIC connection failed", rv));
    }
  }

  void readPacketLocked(const uint8_t* data, size_t length, const sockaddr_storage& from, socklen_t fromLength) {
    if (length == 0) return;  // anyone can send an empty datagram, and ngtcp2 asserts on one
    ngtcp2_version_cid vc;
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, length, CID_LENGTH);
    if (rv != 0) return;  // version negotiation is not offered: version 1 is all we speak
    std::shared_ptr<QuicConnState> c;
    if (auto it = byCid.find(cidKey(vc.dcid, vc.dcidlen)); it != byCid.end()) {
      c = it->second;
    } else {
      c = acceptLocked(data, length, from, fromLength);
      if (!c) return;
    }
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), localLength},
                     {reinterpret_cast<sockaddr*>(const_cast<sockaddr_storage*>(&from)), fromLength},
                     nullptr};
    ngtcp2_pkt_info pi{};
    rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, length, timestamp());
    if (rv == 0) return;
    if (rv == NGTCP2_ERR_DRAINING) {
      dieLocked(c, "The peer closed the QUIC connection.");
    } else if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_CLOSING) {
      dieLocked(c, ngtcp2Error("The QUIC connection failed", rv));
    } else {
      ngtcp2_connection_close_error ccerr;
      if (rv == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(c->conn), nullptr, 0);
      } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      }
      closeLocked(c, ngtcp2Error("The QUIC handshake or connection failed", rv), &ccerr);
    }
  }

  std::shared_ptr<QuicConnState> acceptLocked(const uint8_t* data, size_t length, const sockaddr_storage& from,
                                              socklen_t fromLength) {
    if (!onAccept || stopping) return nullptr;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, length) != 0 || hd.version != NGTCP2_PROTO_VER_V1) return nullptr;
    // QUIC takes a sender's address on trust. Once handshakes pile up, a peer must first show that
    // it receives at the address it sends from (a Retry and its token), so that forged addresses
    // cost us one small packet each and never a slot. Tokens of other kinds we never issue.
    ngtcp2_cid originalDcid = hd.dcid;
    bool validated = false;
    if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
      const auto& secret = retrySecret();
      if (ngtcp2_crypto_verify_retry_token(&originalDcid, hd.token.base, hd.token.len, secret.data(), secret.size(),
                                           hd.version, reinterpret_cast<const sockaddr*>(&from), fromLength, &hd.dcid,
                                           nanos(RETRY_TOKEN_LIFETIME), timestamp()) != 0) {
        return nullptr;  // stale, or not ours for this address
      }
      validated = true;
    }
    if (!validated && retryDemandedLocked()) {
      sendRetryLocked(hd, from, fromLength);
      return nullptr;
    }
    auto c = std::make_shared<QuicConnState>();
    c->core = this;
    std::memcpy(&c->remote, &from, fromLength);
    c->remoteLength = fromLength;
    c->remoteAddr = quicMultiaddrOf(endpointOf(from));
    if (options.resources) {
      // A slot per handshake, and only a few per address, as for TCP.
      auto slot = options.resources->openHandshake(endpointOf(from).address().to_string());
      if (!slot) return nullptr;
      c->handshakeSlot = std::move(*slot);
    }
    c->openingDeadline = Clock::now() + options.openingTimeout;
    ngtcp2_cid scid;
    randomCid(scid, CID_LENGTH);
    if (!setUpLocked(c, &hd.scid, &scid, &originalDcid, hd.version, validated ? &hd : nullptr)) return nullptr;
    c->cids.push_back(cidKey(hd.dcid.data, hd.dcid.datalen));
    byCid[c->cids.back()] = c;
    return c;
  }

  bool retryDemandedLocked() const {
    if (options.retryFrom == 0) return true;
    size_t inProgress = 0;
    if (options.resources) {
      inProgress = options.resources->usage().handshakes;
    } else {
      for (auto& c : conns) inProgress += !c->client && !c->handshakeDone;
    }
    return inProgress >= options.retryFrom;
  }

  // Answers a client's Initial with a Retry carrying a token sealed to its address; no state is kept.
  void sendRetryLocked(const ngtcp2_pkt_hd& hd, const sockaddr_storage& from, socklen_t fromLength) {
    if (fd < 0) return;
    ngtcp2_cid retryScid;
    randomCid(retryScid, CID_LENGTH);
    const auto& secret = retrySecret();
    uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
    auto tokenLength = ngtcp2_crypto_generate_retry_token(token, secret.data(), secret.size(), hd.version,
                                                          reinterpret_cast<const sockaddr*>(&from), fromLength,
                                                          &retryScid, &hd.dcid, timestamp());
    if (tokenLength < 0) return;
    uint8_t packet[512];
    auto n = ngtcp2_crypto_write_retry(packet, sizeof packet, hd.version, &hd.scid, &retryScid, &hd.dcid, token,
                                       static_cast<size_t>(tokenLength));
    if (n > 0) (void)::sendto(fd, packet, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&from), fromLength);
  }

  static asio::ip::udp::endpoint endpointOf(const sockaddr_storage& addr) {
    asio::ip::udp::endpoint ep;
    std::memcpy(ep.data(), &addr, addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    return ep;
  }

  // Creates the ngtcp2 connection and its TLS session; registers the connection under its first ID.
  // `retried`: an accepted client's Initial that carried our valid Retry token.
  bool setUpLocked(const std::shared_ptr<QuicConnState>& c, const ngtcp2_cid* dcid, const ngtcp2_cid* scid,
                   const ngtcp2_cid* originalDcid, uint32_t version, const ngtcp2_pkt_hd* retried = nullptr) {
    c->localAddr = localAddr;
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), localLength},
                     {reinterpret_cast<sockaddr*>(&c->remote), c->remoteLength},
                     nullptr};
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = timestamp();
    settings.handshake_timeout = nanos(options.handshakeTimeout);
    settings.max_window = QUIC_MAX_CONNECTION_WINDOW;
    settings.max_stream_window = QUIC_MAX_STREAM_WINDOW;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = QUIC_MAX_STREAMS;
    params.initial_max_streams_uni = 0;
    params.initial_max_stream_data_bidi_local = QUIC_STREAM_WINDOW;
    params.initial_max_stream_data_bidi_remote = QUIC_STREAM_WINDOW;
    params.initial_max_data = QUIC_CONNECTION_WINDOW;
    params.max_idle_timeout = nanos(QUIC_IDLE_TIMEOUT);
    ngtcp2_callbacks cb{};
    setQuicCryptoCallbacks(cb);
    cb.recv_crypto_data = onCryptoData;
    cb.get_new_connection_id = onNewCid;
    cb.remove_connection_id = onRemoveCid;
    cb.handshake_completed = onHandshakeCompleted;
    cb.handshake_confirmed = onHandshakeConfirmed;
    cb.recv_stream_data = onStreamData;
    cb.acked_stream_data_offset = onAcked;
    cb.stream_open = onStreamOpen;
    cb.stream_close = onStreamClose;
    cb.stream_reset = onStreamReset;
    int rv;
    if (c->client) {
      rv = ngtcp2_conn_client_new(&c->conn, dcid, scid, &path, version, &cb, &settings, &params, nullptr, c.get());
    } else {
      params.original_dcid = *originalDcid;
      if (retried) {
        params.retry_scid = retried->dcid;
        params.retry_scid_present = 1;
        settings.token = retried->token;
      }
      rv = ngtcp2_conn_server_new(&c->conn, dcid, scid, &path, version, &cb, &settings, &params, nullptr, c.get());
    }
    if (rv != 0) {
      c->conn = nullptr;
      return false;
    }
    if (gnutls_init(&c->tls, c->client ? GNUTLS_CLIENT : GNUTLS_SERVER) != 0) {
      c->tls = nullptr;
      return false;
    }
    bool ok = gnutls_priority_set_direct(c->tls, PRIORITY, nullptr) == 0 &&
              (c->client ? ngtcp2_crypto_gnutls_configure_client_session(c->tls)
                         : ngtcp2_crypto_gnutls_configure_server_session(c->tls)) == 0 &&
              gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, credentials) == 0;
    if (!ok) return false;
    c->ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConnState*>(ref->user_data)->conn; };
    c->ref.user_data = c.get();
    gnutls_session_set_ptr(c->tls, &c->ref);
    gnutls_datum_t alpn{const_cast<unsigned char*>(ALPN), sizeof ALPN};
    gnutls_alpn_set_protocols(c->tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    if (!c->client) gnutls_certificate_server_set_request(c->tls, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_verify_function(c->tls, verifyPeer);
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
    ngtcp2_conn_set_keep_alive_timeout(c->conn, nanos(QUIC_KEEP_ALIVE));
    c->cids.push_back(cidKey(scid->data, scid->datalen));
    byCid[c->cids.back()] = c;
    conns.insert(c);
    return true;
  }

  // ---- callbacks from ngtcp2 and GnuTLS (under `mutex`, on whichever thread drove the connection) ----

  static QuicConnState& stateOf(void* userData) { return *static_cast<QuicConnState*>(userData); }

  static std::shared_ptr<QuicConnState> sharedOf(QuicConnState& c) {
    for (auto& s : c.core->conns) {
      if (s.get() == &c) return s;
    }
    return nullptr;
  }

  static int verifyPeer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto& c = stateOf(ref->user_data);
    unsigned int count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    if (!certs || count != 1) {
      c.verifyError = count > 1 ? "The peer presented more than one certificate." : "The peer presented no certificate.";
      return -1;
    }
    auto peer = verifyLibp2pCertificate(std::span<const uint8_t>(certs[0].data, certs[0].size));
    if (!peer) {
      c.verifyError = peer.error().text();
      return -1;
    }
    if (c.expected && !c.expected->matches(peer->second)) {
      c.verifyError = "The peer is " + peer->first.toString() + ", not the expected " + c.expected->toString() + ".";
      return -1;
    }
    c.peer = std::move(*peer);
    return 0;
  }

  static int onCryptoData(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t offset, const uint8_t* data,
                          size_t length, void* userData) {
    // Handshake keys come from our first flight: the peer got it, at the address it sends from.
    if (level == NGTCP2_CRYPTO_LEVEL_HANDSHAKE) stateOf(userData).openingDeadline = Clock::time_point::max();
    return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, length, userData);
  }

  static int onNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void* userData) {
    auto& c = stateOf(userData);
    randomCid(*cid, length);
    randomBytes(std::span(token, NGTCP2_STATELESS_RESET_TOKENLEN));
    auto self = sharedOf(c);
    if (!self) return NGTCP2_ERR_CALLBACK_FAILURE;
    c.cids.push_back(cidKey(cid->data, cid->datalen));
    c.core->byCid[c.cids.back()] = self;
    return 0;
  }

  static int onRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* userData) {
    auto& c = stateOf(userData);
    auto key = cidKey(cid->data, cid->datalen);
    std::erase(c.cids, key);
    c.core->byCid.erase(key);
    return 0;
  }

  static int onHandshakeCompleted(ngtcp2_conn*, void* userData) {
    auto& c = stateOf(userData);
    if (!c.peer) return NGTCP2_ERR_CALLBACK_FAILURE;  // the certificate check must have run
    c.handshakeDone = true;
    c.handshakeSlot.reset();
    if (c.core->options.resources) c.memory = c.core->options.resources->memoryAccount(c.peer->first);
    if (!c.client) {
      auto self = sharedOf(c);
      if (!self) return NGTCP2_ERR_CALLBACK_FAILURE;
      auto session = std::make_shared<QuicSession>(c.core->shared_from_this(), self);
      c.core->deferred.push_back([cb = c.core->onAccept, session] { cb(session); });
    }
    return 0;
  }

  static int onHandshakeConfirmed(ngtcp2_conn*, void* userData) {
    auto& c = stateOf(userData);
    c.confirmed = true;
    c.handshakeCv.notify_all();
    return 0;
  }

  static QuicStreamState* streamOf(QuicConnState& c, int64_t id) {
    auto it = c.streams.find(id);
    return it == c.streams.end() ? nullptr : it->second.get();
  }

  static int onStreamOpen(ngtcp2_conn* conn, int64_t id, void* userData);

  static int onStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t length,
                          void* userData, void*) {
    auto& c = stateOf(userData);
    auto* st = streamOf(c, id);
    if (!st || st->discard || st->reset || st->recvReset) {
      // Nobody reads it: give the credit back at once.
      ngtcp2_conn_extend_max_stream_offset(conn, id, length);
      ngtcp2_conn_extend_max_offset(conn, length);
      return 0;
    }
    if (length > 0) {
      if (c.memory && !c.memory->reserve(length + PIECE_OVERHEAD)) {
        ngtcp2_conn_shutdown_stream(conn, id, 0);
        st->reset = true;
        st->cv.notify_all();
        return 0;
      }
      st->recv.emplace_back(data, data + length);
      st->recvBytes += length;
      st->recvCharged += length + PIECE_OVERHEAD;
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->recvFin = true;
    st->cv.notify_all();
    return 0;
  }

  static int onAcked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t length, void* userData, void*) {
    auto* st = streamOf(stateOf(userData), id);
    if (!st) return 0;
    st->acked = std::max(st->acked, offset + length);
    while (!st->send.empty() && st->sendBase + st->send.front().size() <= st->acked) {
      st->sendBase += st->send.front().size();
      st->send.pop_front();
    }
    st->cv.notify_all();
    return 0;
  }

  static void releaseCharge(QuicConnState& c, QuicStreamState& st, size_t bytes) {
    st.recvCharged -= bytes;
    if (c.memory && bytes) c.memory->release(bytes);
  }

  static void releaseReceived(QuicConnState& c, QuicStreamState& st) {
    releaseCharge(c, st, st.recvCharged);
    st.recv.clear();
    st.recvFront = 0;
    st.recvBytes = 0;
  }

  static int onStreamClose(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* userData, void*) {
    auto& c = stateOf(userData);
    auto it = c.streams.find(id);
    if (it == c.streams.end()) return 0;
    auto& st = *it->second;
    st.closed = true;
    if (st.lingerUntil) {
      auto [from, to] = c.lingering.equal_range(*st.lingerUntil);
      for (auto l = from; l != to; ++l) {
        if (l->second == id) {
          c.lingering.erase(l);
          break;
        }
      }
      st.lingerUntil.reset();
    }
    // Nothing more goes out: a writer waiting for acknowledgements of data the peer refused
    // (it asked us to stop sending) would otherwise wait for good.
    st.writeStopped = true;
    if (!st.recvFin) st.reset = true;
    st.cv.notify_all();
    c.streams.erase(it);
    // The peer may open another in its place.
    if (!ngtcp2_conn_is_local_stream(conn, id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    return 0;
  }

  static int onStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* userData, void*) {
    auto& c = stateOf(userData);
    if (auto* st = streamOf(c, id)) {
      st->recvReset = true;
      releaseReceived(c, *st);
      st->cv.notify_all();
    }
    return 0;
  }

  // ---- the endpoint's thread ----

  void run() {
    std::vector<uint8_t> buffer(MAX_DATAGRAM);
    for (;;) {
      int timeout = -1;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        if (busy) {
          timeout = 0;
        } else {
          auto now = timestamp();
          ngtcp2_tstamp next = UINT64_MAX;
          for (auto& c : conns) {
            next = std::min({next, ngtcp2_conn_get_expiry(c->conn), lingerExpiry(*c)});
            if (c->openingDeadline != Clock::time_point::max()) next = std::min(next, timestampOf(c->openingDeadline));
          }
          if (next != UINT64_MAX) {
            timeout = next <= now ? 0 : static_cast<int>(std::min<uint64_t>((next - now + 999'999) / 1'000'000, 60'000));
          }
        }
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      ::poll(fds, 2, timeout);
      if (fds[1].revents & POLLIN) {
        uint64_t ignored;
        (void)!::read(wakeFd, &ignored, sizeof ignored);
      }
      std::vector<std::function<void()>> todo;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        busy = false;
        for (int i = 0; i < READ_BURST; ++i) {
          sockaddr_storage from{};
          iovec iov{buffer.data(), buffer.size()};
          alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
          msghdr msg{};
          msg.msg_name = &from;
          msg.msg_namelen = sizeof from;
          msg.msg_iov = &iov;
          msg.msg_iovlen = 1;
          msg.msg_control = control;
          msg.msg_controllen = sizeof control;
          auto n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
          if (n < 0) break;
          // With receive offload the kernel may hand over several datagrams of one sender at once,
          // each `segment` bytes but the last.
          size_t segment = static_cast<size_t>(n);
          for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
            if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
              int size;
              std::memcpy(&size, CMSG_DATA(cm), sizeof size);
              if (size > 0) segment = static_cast<size_t>(size);
            }
          }
          for (size_t pos = 0; pos < static_cast<size_t>(n); pos += segment) {
            readPacketLocked(buffer.data() + pos, std::min(segment, static_cast<size_t>(n) - pos), from, msg.msg_namelen);
          }
        }
        std::vector<std::shared_ptr<QuicConnState>> all(conns.begin(), conns.end());
        for (auto& c : all) expireLocked(c);
        for (auto& c : all) writeLocked(c);
        todo.swap(deferred);
      }
      for (auto& f : todo) f();
    }
  }
};

// ---- streams ----

namespace {

class QuicStream : public MuxedStream {
 public:
  QuicStream(std::shared_ptr<QuicCore> core, std::shared_ptr<QuicConnState> conn, std::shared_ptr<QuicStreamState> st)
      : core_(std::move(core)), conn_(std::move(conn)), st_(std::move(st)) {
    ++conn_->handles;
  }

  ~QuicStream() override {
    std::lock_guard lock(core_->mutex);
    --conn_->handles;
    QuicCore::releaseReceived(*conn_, *st_);  // unread data is dropped
    if (conn_->dead || st_->closed) return;
    if (!st_->finQueued) {
      // Both directions end, ours included even where the peer has reset its own.
      st_->reset = true;
      st_->cv.notify_all();
      ngtcp2_conn_shutdown_stream(conn_->conn, st_->id, 0);
      core_->wake();
      return;
    }
    // Closed for writing: let our side finish, and stop the peer's, until the write deadline.
    stopReadingLocked();
    st_->lingerUntil = st_->writeDeadline != Clock::time_point::max() ? st_->writeDeadline : Clock::now() + STREAM_LINGER;
    conn_->lingering.emplace(*st_->lingerUntil, st_->id);
    core_->wake();
  }

  Result<size_t> read(std::span<uint8_t> buffer) override {
    std::unique_lock lock(core_->mutex);
    for (;;) {
      if (st_->recvBytes > 0 && !buffer.empty()) {
        size_t copied = 0;
        size_t emptied = 0;
        while (copied < buffer.size() && !st_->recv.empty()) {
          auto& front = st_->recv.front();
          size_t n = std::min(buffer.size() - copied, front.size() - st_->recvFront);
          std::memcpy(buffer.data() + copied, front.data() + st_->recvFront, n);
          copied += n;
          st_->recvFront += n;
          if (st_->recvFront == front.size()) {
            st_->recv.pop_front();
            st_->recvFront = 0;
            ++emptied;
          }
        }
        st_->recvBytes -= copied;
        QuicCore::releaseCharge(*conn_, *st_, copied + emptied * PIECE_OVERHEAD);
        if (!conn_->dead) {
          ngtcp2_conn_extend_max_stream_offset(conn_->conn, st_->id, copied);
          ngtcp2_conn_extend_max_offset(conn_->conn, copied);
          conn_->pendingCredit += copied;
          if (conn_->pendingCredit >= CREDIT_WAKE || st_->recvBytes == 0) {
            conn_->pendingCredit = 0;
            core_->wake();
          }
        }
        return copied;
      }
      if (st_->discard) return fail("The stream is closed for reading.");
      if (st_->recvFin && st_->recvBytes == 0) return 0;
      if (st_->reset || st_->recvReset) return fail("The stream was reset.");
      if (conn_->dead) return fail(conn_->error);
      if (Clock::now() >= st_->readDeadline) return fail("Reading the stream timed out.");
      if (st_->readDeadline == Clock::time_point::max()) {
        st_->cv.wait(lock);
      } else {
        st_->cv.wait_until(lock, st_->readDeadline);
      }
    }
  }

  Status write(std::span<const uint8_t> data) override {
    std::unique_lock lock(core_->mutex);
    size_t pos = 0;
    while (pos < data.size()) {
      if (st_->reset || st_->writeStopped) return fail("The stream was reset.");
      if (conn_->dead) return fail(conn_->error);
      if (st_->finQueued) return fail("The stream is closed for writing.");
      uint64_t held = st_->sendEnd - st_->sendBase;
      if (held >= QUIC_SEND_BUFFER) {
        // The peer takes nothing more (it grants no credit, or acknowledges nothing) until the deadline.
        if (st_->writeDeadline == Clock::time_point::max()) {
          st_->cv.wait(lock);
        } else if (Clock::now() >= st_->writeDeadline) {
          return fail("Writing the stream timed out.");
        } else {
          st_->cv.wait_until(lock, st_->writeDeadline);
        }
        continue;
      }
      size_t n = std::min({data.size() - pos, static_cast<size_t>(QUIC_SEND_BUFFER - held), SEND_CHUNK});
      st_->send.emplace_back(data.begin() + static_cast<ptrdiff_t>(pos), data.begin() + static_cast<ptrdiff_t>(pos + n));
      st_->sendEnd += n;
      pos += n;
      core_->wake();
    }
    return {};
  }

  Status closeWrite() override {
    std::lock_guard lock(core_->mutex);
    if (st_->reset) return fail("The stream was reset.");
    if (conn_->dead) return fail(conn_->error);
    st_->finQueued = true;
    st_->cv.notify_all();  // a writer on another thread fails rather than write past the end
    core_->wake();
    return {};
  }

  void reset() override {
    std::lock_guard lock(core_->mutex);
    resetLocked();
  }

  void setReadDeadline(Clock::time_point deadline) override {
    std::lock_guard lock(core_->mutex);
    st_->readDeadline = deadline;
    st_->cv.notify_all();
  }

  void setWriteDeadline(Clock::time_point deadline) override {
    std::lock_guard lock(core_->mutex);
    st_->writeDeadline = deadline;
    st_->cv.notify_all();
  }

  void closeRead() override {
    std::lock_guard lock(core_->mutex);
    stopReadingLocked();
    core_->wake();
  }

 private:
  // Drops what arrived unread and asks the peer to stop sending; what still arrives is dropped too.
  void stopReadingLocked() {
    if (st_->discard) return;
    st_->discard = true;
    QuicCore::releaseReceived(*conn_, *st_);
    st_->cv.notify_all();
    if (!conn_->dead && !st_->closed && !st_->recvFin && !st_->reset && !st_->recvReset) {
      ngtcp2_conn_shutdown_stream_read(conn_->conn, st_->id, 0);
    }
  }

  void resetLocked() {
    if (st_->reset) return;
    st_->reset = true;
    QuicCore::releaseReceived(*conn_, *st_);
    st_->cv.notify_all();
    if (!conn_->dead && !st_->closed) {
      ngtcp2_conn_shutdown_stream(conn_->conn, st_->id, 0);
      core_->wake();
    }
  }

  std::shared_ptr<QuicCore> core_;
  std::shared_ptr<QuicConnState> conn_;
  std::shared_ptr<QuicStreamState> st_;
};

}  // namespace

int QuicCore::onStreamOpen(ngtcp2_conn* conn, int64_t id, void* userData) {
  auto& c = stateOf(userData);
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto self = sharedOf(c);
  if (!self) return NGTCP2_ERR_CALLBACK_FAILURE;
  auto st = std::make_shared<QuicStreamState>(id);
  c.streams[id] = st;
  (void)conn;
  auto handle = std::make_shared<QuicStream>(c.core->shared_from_this(), self, st);
  if (c.started) {
    c.core->deferred.push_back([cb = c.onInbound, handle]() mutable {
      if (cb) {
        cb(std::move(handle));
      } else {
        handle->reset();
      }
    });
  } else {
    c.pendingInbound.push_back(std::move(handle));
  }
  return 0;
}

// ---- sessions ----

QuicSession::QuicSession(std::shared_ptr<QuicCore> core, std::shared_ptr<QuicConnState> conn)
    : core_(std::move(core)), conn_(std::move(conn)) {}

QuicSession::~QuicSession() { close(); }

Status QuicSession::start(InboundHandler onInbound, ClosedHandler onClosed) {
  std::vector<std::shared_ptr<MuxedStream>> waiting;
  {
    std::lock_guard lock(core_->mutex);
    if (conn_->dead) return fail(conn_->error);
    conn_->onInbound = onInbound;
    conn_->onClosed = std::move(onClosed);
    conn_->started = true;
    waiting.swap(conn_->pendingInbound);
  }
  for (auto& s : waiting) {
    if (onInbound) {
      onInbound(std::move(s));
    } else {
      s->reset();
    }
  }
  return {};
}

Result<std::shared_ptr<MuxedStream>> QuicSession::newStream() {
  std::lock_guard lock(core_->mutex);
  if (conn_->dead) return fail(conn_->error);
  int64_t id;
  int rv = ngtcp2_conn_open_bidi_stream(conn_->conn, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return fail("The peer allows no more streams on this connection.");
  if (rv != 0) return fail(ngtcp2Error("Could not open a QUIC stream", rv));
  auto st = std::make_shared<QuicStreamState>(id);
  conn_->streams[id] = st;
  return std::shared_ptr<MuxedStream>(std::make_shared<QuicStream>(core_, conn_, st));
}

void QuicSession::goAway() { close(); }

void QuicSession::close() {
  std::lock_guard lock(core_->mutex);
  if (!conn_->dead) core_->closeLocked(conn_, "The QUIC connection was closed.");
}

bool QuicSession::isClosed() const {
  std::lock_guard lock(core_->mutex);
  return conn_->dead;
}

size_t QuicSession::streamCount() const {
  std::lock_guard lock(core_->mutex);
  return conn_->handles;
}

const PeerId& QuicSession::remotePeer() const { return conn_->peer->first; }
const PublicKey& QuicSession::remoteKey() const { return conn_->peer->second; }
const Multiaddr& QuicSession::localAddr() const { return conn_->localAddr; }
const Multiaddr& QuicSession::remoteAddr() const { return conn_->remoteAddr; }

// ---- endpoints ----

std::optional<asio::ip::udp::endpoint> quicEndpoint(const Multiaddr& addr) {
  return ipEndpoint<asio::ip::udp::endpoint>(addr, proto::UDP, {proto::QUIC_V1});
}

Multiaddr quicMultiaddrOf(const asio::ip::udp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v4()) return Multiaddr::fromIpQuic(addr.to_v4().to_bytes(), ep.port());
  return Multiaddr::fromIpQuic(addr.to_v6().to_bytes(), ep.port());
}

Result<std::unique_ptr<QuicEndpoint>> QuicEndpoint::create(const asio::ip::udp::endpoint& bind, QuicOptions options,
                                                           AcceptHandler onAccept) {
  auto core = std::make_shared<QuicCore>();
  core->options = std::move(options);
  core->onAccept = std::move(onAccept);
  auto cert = makeLibp2pCertificate(core->options.identity);
  if (!cert) return std::unexpected(cert.error());
  gnutls_datum_t certDatum{cert->certificate.data(), static_cast<unsigned>(cert->certificate.size())};
  gnutls_datum_t keyDatum{cert->privateKey.data(), static_cast<unsigned>(cert->privateKey.size())};
  if (gnutls_certificate_allocate_credentials(&core->credentials) != 0 ||
      gnutls_certificate_set_x509_key_mem2(core->credentials, &certDatum, &keyDatum, GNUTLS_X509_FMT_DER, nullptr, 0) < 0) {
    std::fill(cert->privateKey.begin(), cert->privateKey.end(), 0);
    return fail("Could not load the QUIC certificate.");
  }
  std::fill(cert->privateKey.begin(), cert->privateKey.end(), 0);

  bool v6 = bind.address().is_v6();
  core->fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (core->fd < 0) return fail(std::string("Could not open a UDP socket: ") + std::strerror(errno) + ".");
  int on = 1;
  // Separate IPv4 and IPv6 sockets may then share a port number.
  if (v6) (void)::setsockopt(core->fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  // Room for a burst of packets; the kernel caps it at its own maximum.
  int size = 4 * 1024 * 1024;
  (void)::setsockopt(core->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)::setsockopt(core->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  (void)::setsockopt(core->fd, SOL_UDP, UDP_GRO, &on, sizeof on);
  if (::bind(core->fd, static_cast<const sockaddr*>(bind.data()), static_cast<socklen_t>(bind.size())) != 0) {
    return fail(std::string(std::strerror(errno)));
  }
  core->localLength = sizeof core->local;
  ::getsockname(core->fd, reinterpret_cast<sockaddr*>(&core->local), &core->localLength);
  core->localEndpoint = QuicCore::endpointOf(core->local);
  core->localAddr = quicMultiaddrOf(core->localEndpoint);
  core->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (core->wakeFd < 0) return fail(std::string("Could not make an event descriptor: ") + std::strerror(errno) + ".");
  auto thread = startThread([core] { core->run(); });
  if (!thread) return std::unexpected(thread.error());
  core->thread = std::move(*thread);
  return std::unique_ptr<QuicEndpoint>(new QuicEndpoint(std::move(core)));
}

QuicEndpoint::~QuicEndpoint() { close(); }

asio::ip::udp::endpoint QuicEndpoint::localEndpoint() const { return core_->localEndpoint; }

Result<std::shared_ptr<QuicSession>> QuicEndpoint::dial(const asio::ip::udp::endpoint& remote, const PeerId& expected,
                                                        Clock::time_point deadline) {
  if (remote.address().is_v6() != core_->localEndpoint.address().is_v6()) {
    return fail("This QUIC endpoint cannot reach " + quicMultiaddrOf(remote).toString() + ".");
  }
  auto c = std::make_shared<QuicConnState>();
  std::unique_lock lock(core_->mutex);
  if (core_->stopping) return fail("The QUIC endpoint is closed.");
  c->core = core_.get();
  c->client = true;
  c->expected = expected;
  std::memcpy(&c->remote, remote.data(), remote.size());
  c->remoteLength = static_cast<socklen_t>(remote.size());
  c->remoteAddr = quicMultiaddrOf(remote);
  ngtcp2_cid dcid, scid;
  randomCid(dcid, INITIAL_DCID_LENGTH);
  randomCid(scid, CID_LENGTH);
  if (!core_->setUpLocked(c, &dcid, &scid, nullptr, NGTCP2_PROTO_VER_V1)) {
    core_->conns.erase(c);
    return fail("Could not start a QUIC connection.");
  }
  core_->wake();
  c->handshakeCv.wait_until(lock, deadline, [&] { return c->confirmed || c->dead; });
  if (c->confirmed && c->handshakeDone && !c->dead) {
    lock.unlock();
    return std::make_shared<QuicSession>(core_, c);
  }
  std::string error = c->dead ? c->error : "Connecting timed out.";
  core_->closeLocked(c, error);
  return fail(error);
}

void QuicEndpoint::receiveDatagram(std::span<const uint8_t> datagram, const asio::ip::udp::endpoint& from) {
  sockaddr_storage addr{};
  std::memcpy(&addr, from.data(), from.size());
  std::vector<std::function<void()>> todo;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopping) return;
    core_->readPacketLocked(datagram.data(), datagram.size(), addr, static_cast<socklen_t>(from.size()));
    std::vector<std::shared_ptr<QuicConnState>> all(core_->conns.begin(), core_->conns.end());
    for (auto& c : all) core_->writeLocked(c);
    todo.swap(core_->deferred);
  }
  for (auto& f : todo) f();
}

void QuicEndpoint::close() {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopping) return;
    std::vector<std::shared_ptr<QuicConnState>> all(core_->conns.begin(), core_->conns.end());
    for (auto& c : all) core_->closeLocked(c, "The QUIC endpoint is closing.");
    core_->stopping = true;
    core_->wake();
  }
  if (core_->thread.joinable()) {
    // Not from the endpoint's own thread (a callback dropping the last owner): it ends by itself.
    if (core_->thread.get_id() == std::this_thread::get_id()) {
      core_->thread.detach();
    } else {
      core_->thread.join();
    }
  }
  std::vector<std::function<void()>> todo;
  {
    std::lock_guard lock(core_->mutex);
    todo.swap(core_->deferred);
  }
  for (auto& f : todo) f();
}

}  // namespace varbo::p2p
