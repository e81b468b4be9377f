// WebSocket: our hosts over real loopback TCP with the HTTP upgrade and frames between them, and the
// frame reader and upgrade met by malformed, oversized and silent peers.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <csignal>
#include <filesystem>
#include <thread>

#include "p2p/host.h"
#include "p2p/tcp_conn.h"
#include "p2p/ws_conn.h"
#include "p2p/ws_transport.h"
#include "support/test_ca.h"
#include "tests/unit/p2p/host_support.h"

namespace varbo::p2p {
namespace {

using namespace std::chrono_literals;

using testing::echo;
using testing::loopbackConfig;
using testing::makeHost;
using testing::readAll;
using testing::SilentServer;

// Drives the WebSocket transport at three levels. Whole hosts connect and stream over loopback,
// FramePair puts a WsConn on a socket pair so that exact frame bytes can be sent and compared, and
// plain sockets play the badly behaved client or server. RawClient, upgradeRequest and frame
// supply the bytes of the raw side. The deadline tests set the timeout under test short and those
// that could hide it long, so just one thing can end the connection. The last part places a TLS
// proxy before a host to check certificates on dialling.
bool isWs(const Multiaddr& a) { return a.toString().ends_with("/ws"); }

// A plain client socket whose reads give up after a while, so a peer that never closes fails the
// test instead of hanging it.
struct RawClient {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  // `source`: the loopback address it connects from (another one stands for another machine).
  explicit RawClient(const Multiaddr& addr, const char* source = "127.0.0.1") {
    const auto& c = addr.components();
    // The second address component is the TCP port, stored as two bytes with the high one first:
    // 0x0f and 0xa1 give 15 * 256 + 161 = 4001.
    uint16_t port = static_cast<uint16_t>((c[1].value[0] << 8) | c[1].value[1]);
    socket.open(asio::ip::tcp::v4());
    // Port 0 leaves the choice of local port to the system. Just the address matters, as the host
    // under test counts and sorts callers by it.
    socket.bind({asio::ip::make_address(source), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval limit{60, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  void send(std::string_view bytes) { asio::write(socket, asio::buffer(bytes.data(), bytes.size())); }
  // Everything until the peer closes; "TIMEOUT" appended when it never does.
  std::string readToEnd() {
    std::string out;
    char buf[4096];
    for (;;) {
      std::error_code ec;
      size_t n = socket.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return out + "TIMEOUT";
      // A clean end and a reset both count as closed. A listener that drops a peer with bytes
      // still unread may cause a reset, so the tests must not tell the two apart.
      if (ec) return out;
    }
  }
};

std::string upgradeRequest(std::string_view extra = "", std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==") {
  // extra goes in before the empty line that ends the request, so each header in it must bring its
  // own line ending. What follows that empty line is no longer header, which is how the body case
  // adds its five bytes.
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: " + std::string(key) + "\r\nSec-WebSocket-Version: 13\r\n" + std::string(extra) + "\r\n";
}

// A frame as a client sends it (masked unless told otherwise).
std::string frame(uint8_t first, std::string_view payload, bool masked = true) {
  std::string out(1, static_cast<char>(first));
  uint8_t maskBit = masked ? 0x80 : 0;
  // A payload under 126 bytes has its length in the second byte itself. From 126 up that byte
  // holds 126 and two more follow, high byte first: 300 becomes 0x01 0x2c. Lengths above 65535 do
  // not fit this form, so the tests that need them write the header by hand.
  if (payload.size() < 126) {
    out += static_cast<char>(maskBit | payload.size());
  } else {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xff);
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) out.append(mask, 4);
  // Payload byte i is combined with mask byte i mod 4, and the receiver does the same to undo it.
  // The first byte 'x' (0x78) goes out as 0x78 ^ 0x12 = 0x6a. Unmasked frames use 0 and stay as
  // they are.
  for (size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ (masked ? mask[i % 4] : 0));
  return out;
}

// A WebSocket over one end of a socket pair, the other end left to the test.
struct FramePair {
  std::unique_ptr<WsConn> conn;
  int peer = -1;
  // client says which part conn plays, so the test plays the other one and must mask its frames
  // just when client is false. early holds bytes that arrived together with the upgrade and so
  // must be read before anything on the socket.
  explicit FramePair(bool client, std::string early = "") {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer = fds[1];
    auto raw = std::make_unique<TcpConn>(fds[0], Multiaddr{}, Multiaddr{});
    // A frame reader that waits for bytes which never come then fails after a minute instead of
    // hanging the test.
    raw->setDeadline(std::chrono::steady_clock::now() + 60s);
    conn = std::make_unique<WsConn>(std::move(raw), nullptr, client, Multiaddr{}, Multiaddr{},
                                    std::vector<uint8_t>(early.begin(), early.end()));
  }
  // Closes the test's end alone; the other descriptor was handed to the TcpConn.
  ~FramePair() { ::close(peer); }
  void send(std::string_view bytes) { ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
  // Blocks until n bytes have come or the connection ends, and returns fewer only in the second
  // case. Asking for more than is expected is thus a way to wait for the close.
  std::string receive(size_t n) {
    std::string out(n, '\0');
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::recv(peer, out.data() + done, n - done, 0);
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
    out.resize(done);
    return out;
  }
};

TEST(WebSocket, HostsConnectAndStreamBothWays) {
  auto a = makeHost(loopbackConfig({"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/tcp/0/ws"}));
  auto b = makeHost(loopbackConfig({"/ip4/127.0.0.1/tcp/0/ws"}));
  ASSERT_TRUE(a && b);
  auto aAddrs = a->listenAddrs();
  ASSERT_EQ(aAddrs.size(), 2u);
  // The two listen addresses differ in kind, and just one may carry the /ws ending.
  EXPECT_EQ(std::count_if(aAddrs.begin(), aAddrs.end(), isWs), 1);
  for (auto& addr : b->listenAddrs()) EXPECT_TRUE(addr.toString().starts_with("/ip4/127.0.0.1/tcp/") && isWs(addr));
  for (auto* h : {a.get(), b.get()}) h->setStreamHandler("/echo/1", echo);

  std::vector<Multiaddr> wsOnly;
  std::copy_if(aAddrs.begin(), aAddrs.end(), std::back_inserter(wsOnly), isWs);
  // b is given a's WebSocket address and not the plain TCP one, so the connection can come about
  // in no other way.
  ASSERT_TRUE(b->connect({a->peerId(), wsOnly}));
  std::vector<uint8_t> data(3 * 1024 * 1024 + 17);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  // Both directions of one connection, each with its writer and reader at once.
  for (auto [from, to] : {std::pair{b.get(), a.get()}, std::pair{a.get(), b.get()}}) {
    auto s = from->newStream(to->peerId(), "/echo/1");
    ASSERT_TRUE(s) << s.error().text();
    // Writing happens beside the reading below: an echo of 3 MiB would otherwise fill the buffers
    // both ways, with each side waiting for the other to read.
    std::thread writer([&] { ASSERT_TRUE((*s)->write(data)); ASSERT_TRUE((*s)->closeWrite()); });
    EXPECT_EQ(readAll(**s), data);
    writer.join();
  }
  // The streams a opened towards b went over the connection b had made; a did not dial a second
  // one.
  EXPECT_EQ(a->connectionCount(), 1u);
  auto info = b->identify(a->peerId());
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->listenAddrs, aAddrs);
  // This is b's own address as a saw it. It has to keep the /ws ending, or it would describe a
  // plain TCP endpoint.
  ASSERT_TRUE(info->observedAddr);
  EXPECT_TRUE(info->observedAddr->toString().starts_with("/ip4/127.0.0.1/tcp/") && isWs(*info->observedAddr))
      << info->observedAddr->toString();
  auto back = a->identify(b->peerId());
  ASSERT_TRUE(back && back->observedAddr);
  EXPECT_TRUE(isWs(*back->observedAddr)) << back->observedAddr->toString();
  EXPECT_TRUE(a->ping(b->peerId()));
}

TEST(WebSocket, DefaultListenSetCarriesWebSocket) {
  HostConfig config;
  config.identity = PrivateKey::generateEd25519();
  auto host = makeHost(config);
  ASSERT_TRUE(host);
  bool tcp4 = false, ws4 = false;
  for (const auto& a : host->listenAddrs()) {
    auto text = a.toString();
    // Port 0 merely asks for any free port, so an address that still showed it could not be
    // dialled.
    EXPECT_EQ(text.find("/tcp/0/"), std::string::npos) << text;
    // The conditional picks which of the two flags is set, so each address counts for one kind.
    if (text.starts_with("/ip4/127.0.0.1/tcp/")) (isWs(a) ? ws4 : tcp4) = true;
  }
  EXPECT_TRUE(tcp4 && ws4);
}

TEST(WebSocket, AddressForms) {
  struct Case {
    std::string addr;
    // Not dialable are addresses without ws, with ws twice, over UDP, with TLS but no ws, or with
    // dnsaddr in place of a host.
    bool dialable;
    std::string host;
    uint16_t port;
    bool tls;
    // Filled only from an explicit sni part. An address with a DNS name and TLS leaves it empty,
    // and the name is then found in host.
    std::string sni;
  };
  auto id = PeerId::fromPublicKey(PrivateKey::generateEd25519().publicKey()).toString();
  const Case cases[] = {
      {"/ip4/10.0.0.1/tcp/4001/ws", true, "10.0.0.1", 4001, false, ""},
      {"/ip6/::1/tcp/443/wss/p2p/" + id, true, "::1", 443, true, ""},
      {"/dns4/example.org/tcp/443/tls/ws", true, "example.org", 443, true, ""},
      {"/ip4/10.0.0.1/tcp/443/tls/sni/example.org/ws", true, "10.0.0.1", 443, true, "example.org"},
      {"/ip4/10.0.0.1/tcp/4001", false, "", 0, false, ""},
      {"/ip4/10.0.0.1/udp/4001/ws", false, "", 0, false, ""},
      {"/ip4/10.0.0.1/tcp/4001/ws/ws", false, "", 0, false, ""},
      {"/ip4/10.0.0.1/tcp/4001/tls", false, "", 0, false, ""},
      {"/dnsaddr/example.org/tcp/4001/ws", false, "", 0, false, ""},
  };
  for (const auto& c : cases) {
    auto addr = Multiaddr::parse(c.addr);
    ASSERT_TRUE(addr) << c.addr;
    auto target = wsTarget(*addr);
    ASSERT_EQ(target.has_value(), c.dialable) << c.addr;
    if (!target) continue;
    EXPECT_EQ(target->host, c.host) << c.addr;
    EXPECT_EQ(target->port, c.port) << c.addr;
    EXPECT_EQ(target->tls, c.tls) << c.addr;
    EXPECT_EQ(target->sni, c.sni) << c.addr;
    EXPECT_EQ(target->tcp.components().size(), 2u) << c.addr;
    EXPECT_EQ(target->tcp.encapsulate(target->suffix), addr->withoutPeerId()) << c.addr;
  }
}

TEST(WebSocket, FramesBetweenDataAndControl) {
  FramePair server(false, frame(0x02, "hel"));  // the first frame came in with the upgrade
  // A ping between two fragments is answered at once; the message reads as one stream of bytes.
  server.send(frame(0x89, "p!") + frame(0x00, "lo ") + frame(0x80, "world"));
  std::string got;
  // A read may return any part of the message, so the pieces are gathered until the 11 bytes of
  // "hello world" are there.
  while (got.size() < 11) {
    uint8_t buf[64];
    auto n = server.conn->read(buf);
    ASSERT_TRUE(n && *n > 0) << (n ? "end" : n.error().text());
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, "hello world");
  // The pong returns the ping's payload, unmasked because this end is the server.
  EXPECT_EQ(server.receive(4), "\x8a\x02p!");
  std::string big(300, 'x');
  ASSERT_TRUE(server.conn->write(std::span(reinterpret_cast<const uint8_t*>(big.data()), big.size())));
  // 300 bytes no longer fit the short length, so the header is four bytes: the marker 0x7e and
  // then 0x012c, which is 300.
  EXPECT_EQ(server.receive(4 + 300), "\x82\x7e\x01\x2c" + big);
  // The peer's close is answered with ours, then the connection ends our way.
  server.send(frame(0x88, "\x03\xe8"));
  uint8_t buf[8];
  auto end = server.conn->read(buf);
  ASSERT_TRUE(end) << end.error().text();
  EXPECT_EQ(*end, 0u);
  // Asks for far more than the four bytes expected, so it returns only when the connection has
  // been closed, and shows that nothing else was sent after the close frame.
  EXPECT_EQ(server.receive(100), "\x88\x02\x03\xe8");
  // Once the close has been exchanged no more data may follow it, so the write has to fail.
  EXPECT_FALSE(server.conn->write(std::span(buf, 1)));

  // A client masks what it sends, each frame with its own mask.
  FramePair client(true);
  ASSERT_TRUE(client.conn->write(std::span(reinterpret_cast<const uint8_t*>("abc"), 3)));
  // Two bytes of header, four of mask and three of payload. 0x83 in the second byte is the mask
  // bit together with the length 3.
  auto sent = client.receive(2 + 4 + 3);
  ASSERT_EQ(sent.size(), 9u);
  EXPECT_EQ(sent.substr(0, 2), "\x82\x83");
  // The mask is not known beforehand, so it is taken from the frame itself, bytes 2 to 5, to
  // uncover the payload from byte 6 on.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(sent[6 + i] ^ sent[2 + i], "abc"[i]);
  client.send(frame(0x82, "ok", false));
  auto n = client.conn->read(buf);
  ASSERT_TRUE(n && *n == 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "ok");
}

TEST(WebSocket, MalformedFramesFailTheConnection) {
  std::string huge = "\x82\xff";
  // The 0xff above is the mask bit with length 127, which means that eight length bytes follow.
  // Their value is 4 * 2^32, or 16 GiB. The size 8 is given because the literal has zero bytes in
  // it and would otherwise stop at the first.
  huge += std::string("\x00\x00\x00\x04\x00\x00\x00\x00", 8) + "\x12\x34\x56\x78";  // 16 GiB announced
  std::string justOver = "\x82\xff";
  // 0x01000001 is 16777217, one byte more than 16 MiB, to catch a comparison that is off by one.
  justOver += std::string("\x00\x00\x00\x00\x01\x00\x00\x01", 8) + "\x12\x34\x56\x78";
  struct Case {
    std::string name;
    // The part the connection under test plays. The same masked frame is right for a server to
    // receive and wrong for a client, so the masking rule is tried from both sides.
    bool client;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"reserved bits", false, frame(0xc2, "x"), "The WebSocket frame uses reserved bits."},
      {"unmasked from a client", false, frame(0x82, "x", false), "masking is wrong"},
      {"masked from a server", true, frame(0x82, "x", true), "masking is wrong"},
      {"long control frame", false, frame(0x89, std::string(126, 'p')), "control frame is malformed"},
      {"fragmented control frame", false, frame(0x09, "p"), "control frame is malformed"},
      {"unknown data opcode", false, frame(0x83, "x"), "unknown opcode"},
      {"unknown control opcode", false, frame(0x8b, "x"), "unknown opcode"},
      {"oversized frame", false, huge, "The WebSocket frame is too large."},
      {"frame just over the cap", false, justOver, "The WebSocket frame is too large."},
      {"ends within a header", false, "\x82\xfe\x01", "ended within a frame"},
      {"ends within a payload", false, frame(0x82, "abcdef").substr(0, 8), "ended within a frame"},
  };
  for (const auto& c : cases) {
    FramePair pair(c.client);
    // The write side is shut down right after this, so a frame cut short is seen as ended instead
    // of being waited for. The last case keeps 8 of 12 bytes: the header, the mask and two bytes
    // of payload.
    pair.send(c.bytes);
    ::shutdown(pair.peer, SHUT_WR);
    uint8_t buf[256];
    // Starts as a success so that the variable has a value to be assigned over; the loop always
    // replaces it.
    Result<size_t> n = size_t{0};
    // Whatever data comes before the fault may be read first.
    do n = pair.conn->read(buf); while (n && *n > 0);
    ASSERT_FALSE(n) << c.name;
    EXPECT_NE(n.error().text().find(c.error), std::string::npos) << c.name << ": " << n.error().text();
  }
}

TEST(WebSocket, ListenerRefusesBadUpgradesAndDropsBadPeers) {
  auto config = loopbackConfig({"/ip4/127.0.0.1/tcp/0/ws"});
  config.handshakeTimeout = std::chrono::hours(1);  // only a refusal can end these connections
  auto host = makeHost(config);
  ASSERT_TRUE(host);
  auto addr = host->listenAddrs().at(0);
  struct Case {
    std::string name;
    std::string request;
    bool answered = true;  // false: a refusal may come as a bare close (we stop reading mid-request)
  };
  // The last of these is the opening of the protocol that plain TCP connections speak, sent to a
  // port that expects HTTP. The oversized one has a padding header that alone is as long as the
  // whole upgrade may be.
  const Case refused[] = {
      {"not a GET", "POST" + upgradeRequest().substr(3)},
      {"no Upgrade header", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nSec-WebSocket-Key: a2V5\r\nSec-WebSocket-Version: 13\r\n\r\n"},
      {"old version", upgradeRequest().replace(upgradeRequest().find("13\r\n"), 2, "8")},
      {"no key", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n"},
      {"a body", upgradeRequest("Content-Length: 5\r\n") + "hello"},
      {"oversized header", upgradeRequest("X-Padding: " + std::string(MAX_WS_UPGRADE_BYTES, 'a') + "\r\n"), false},
      {"not HTTP", "\x13/multistream/1.0.0\n"},
  };
  for (const auto& c : refused) {
    RawClient client(addr);
    client.send(c.request);
    auto answer = client.readToEnd();
    if (c.answered) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.name << ": " << answer;
    }
    // Holds for every case, answered or not: a refused client must not be left connected.
    EXPECT_FALSE(answer.ends_with("TIMEOUT")) << c.name;
  }

  // A good upgrade, answered as the example of RFC 6455 has it, then a frame beyond the cap.
  RawClient client(addr);
  client.send(upgradeRequest());
  std::string answer;
  // The answer may come in pieces. This read throws when the host closes, so a refusal fails the
  // test instead of looping.
  while (answer.find("\r\n\r\n") == std::string::npos) {
    char buf[512];
    size_t n = client.socket.read_some(asio::buffer(buf));
    answer.append(buf, n);
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << answer;
  EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << answer;
  // 14 bytes: two of header, eight of length announcing 16 GiB, four of mask. No payload follows,
  // so the host has to act on the announced length alone.
  client.send(std::string("\x82\xff\x00\x00\x00\x04\x00\x00\x00\x00\x12\x34\x56\x78", 14));
  // The host may already have sent data of its own after the upgrade. What it sent does not
  // matter, just that the connection ends although the handshake timeout is an hour.
  auto rest = client.readToEnd();
  EXPECT_FALSE(rest.ends_with("TIMEOUT"));
}

TEST(WebSocket, SilentPeersMeetTheDeadlines) {
  auto config = loopbackConfig({"/ip4/127.0.0.1/tcp/0/ws"});
  config.handshakeTimeout = 300ms;
  auto host = makeHost(config);
  ASSERT_TRUE(host);
  // Inbound: one says nothing, one stops halfway through its request.
  for (std::string said : {"", "GET / HTTP/1.1\r\nHost: x\r\n"}) {
    RawClient client(host->listenAddrs().at(0));
    if (!said.empty()) client.send(said);
    // Nothing more is sent, so it is the 300 ms handshake timeout that has to close the
    // connection, both before the first byte and in the middle of the headers.
    EXPECT_FALSE(client.readToEnd().ends_with("TIMEOUT")) << said;
  }

  // Outbound: a server that accepts and never answers the upgrade.
  SilentServer server;
  auto dialConfig = loopbackConfig({});
  dialConfig.dialTimeout = 300ms;
  auto dialler = makeHost(dialConfig);
  ASSERT_TRUE(dialler);
  auto someone = PeerId::fromPublicKey(PrivateKey::generateEd25519().publicKey());
  // The TCP connection succeeds, so the deadline has to cover the wait for the upgrade answer as
  // well and not just the connecting.
  auto result = dialler->connect({someone, {*Multiaddr::parse(server.addr() + "/ws")}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "The connection timed out.");
}

// The upgrade request comes at once from a computer that means to connect: one still unfinished
// after the opening time gives its slot back, long before the handshake's own deadline.
TEST(WebSocket, AnUpgradeRequestNotFinishedInTimeIsCut) {
  auto config = loopbackConfig({"/ip4/127.0.0.1/tcp/0/ws"});
  // An hour here and half a second below: a cut within the test can come from the opening timeout
  // alone.
  config.handshakeTimeout = std::chrono::hours(1);
  config.openingTimeout = 500ms;
  auto host = makeHost(config);
  ASSERT_TRUE(host);
  RawClient slow(host->listenAddrs().at(0));
  slow.send("GET / HTTP/1.1\r\nHost: x\r\n");
  // Asks to be woken when the host closes its side, without reading anything. The wait is at most
  // 30 seconds, and a result of 0 would mean that nothing happened.
  pollfd hangUp{slow.socket.native_handle(), POLLRDHUP, 0};
  EXPECT_EQ(::poll(&hangUp, 1, 30000), 1) << "the slow upgrade is still open";
  // The client can see the close before the host has given the slot back, so the count is polled
  // for a while instead of read once.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until && host->stats().resources.handshakes > 0;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(host->stats().resources.handshakes, 0u);

  // A finished upgrade has the rest of the handshake's time.
  RawClient upgraded(host->listenAddrs().at(0));
  upgraded.send(upgradeRequest());
  std::string answer;
  while (answer.find("\r\n\r\n") == std::string::npos) {
    char buf[512];
    size_t n = upgraded.socket.read_some(asio::buffer(buf));
    answer.append(buf, n);
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << answer;
  // Four times the opening timeout. The client has finished its upgrade but says nothing more, so
  // the handshake is still going on and must still hold its slot.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(host->stats().resources.handshakes, 1u);
}

// Slow upgrades from many addresses off our subnets fill only their share of the handshake slots:
// a computer of our own network still gets in.
TEST(WebSocket, SlowUpgradesFromStrangersLeaveRoomForOurSubnet) {
  auto config = loopbackConfig({"/ip4/127.0.0.1/tcp/0/ws"});
  config.handshakeTimeout = std::chrono::hours(1);
  config.openingTimeout = std::chrono::hours(1);  // only the share can help here
  config.isLocalAddress = [](const std::string& address) { return address == "127.0.0.1"; };
  auto host = makeHost(config);
  ASSERT_TRUE(host);
  const std::string sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                 "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"};
  std::vector<std::unique_ptr<RawClient>> slow;
  for (const auto& source : sources) {
    // Each source opens as many as one address may have and no more, so the refusals come from the
    // strangers' shared part and not from the limit per address.
    for (size_t i = 0; i < RM_ADDR_HANDSHAKES; ++i) {
      // The clients are kept in the vector because a closed socket would give its slot back and
      // spoil the count.
      slow.push_back(std::make_unique<RawClient>(host->listenAddrs().at(0), source.c_str()));
      slow.back()->send("GET / HTTP/1.1\r\n");
    }
  }
  // What is left for strangers once the slots set aside for our subnets are taken off the total.
  const size_t strangers = RM_HANDSHAKES - RM_LOCAL_HANDSHAKES;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until && host->stats().resources.refusals < slow.size() - strangers;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(host->stats().resources.handshakes, strangers);
  EXPECT_EQ(host->stats().resources.refusals, slow.size() - strangers);

  host->setStreamHandler("/echo/1", echo);
  auto honest = makeHost(loopbackConfig({}));
  ASSERT_TRUE(honest);
  ASSERT_TRUE(honest->connect(testing::infoOf(*host)));
  auto s = honest->newStream(host->peerId(), "/echo/1");
  ASSERT_TRUE(s) << s.error().text();
}

TEST(WebSocket, DiallerChecksTheUpgradeAnswer) {
  struct Case {
    std::string name;
    std::string answer;  // "{ACCEPT}" stands for the right Sec-WebSocket-Accept value
    std::string error;
  };
  // The wrong accept key is a correct answer to some other key, so a dialler that just looks for a
  // well-formed value would take it. The answer that lacks the Upgrade header has the right key,
  // so the missing header is its only fault.
  const Case cases[] = {
      {"refusal", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!", "refused the WebSocket upgrade: 404 Not Found"},
      {"wrong accept key", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n", "answer is malformed"},
      {"no upgrade", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {ACCEPT}\r\n\r\n",
       "answer is malformed"},
      {"oversized", "HTTP/1.1 101 Switching Protocols\r\nX: " + std::string(MAX_WS_UPGRADE_BYTES, 'a') + "\r\n\r\n",
       "answer is too large"},
      {"not HTTP", "\x13/multistream/1.0.0\n\r\n\r\n", "answer is malformed"},
      {"closed", "", "ended during the WebSocket answer"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acceptor.local_endpoint().port();
    std::thread server([&] {
      asio::ip::tcp::socket socket(io);
      acceptor.accept(socket);
      asio::streambuf request;
      asio::read_until(socket, request, "\r\n\r\n");
      std::string text(asio::buffers_begin(request.data()), asio::buffers_end(request.data()));
      // "Sec-WebSocket-Key: " is 19 characters long, so this is where the value starts; it runs to
      // the end of that line.
      auto keyAt = text.find("Sec-WebSocket-Key: ") + 19;
      std::string answer = c.answer;
      if (auto at = answer.find("{ACCEPT}"); at != std::string::npos) {
        // Replaces the eight characters of {ACCEPT}. The value depends on the key the dialler
        // chose for this connection, so it cannot stand in the table.
        answer.replace(at, 8, wsAcceptKey(text.substr(keyAt, text.find("\r\n", keyAt) - keyAt)));
      }
      std::error_code ec;
      // Errors are taken as a code because an exception leaving a thread ends the whole program,
      // and the dialler may hang up before an oversized answer is fully written.
      asio::write(socket, asio::buffer(answer), ec);
      // Ends the sending side alone. In the case with the empty answer this is what the dialler
      // sees; the thread then keeps reading until the dialler closes.
      socket.shutdown(asio::socket_base::shutdown_send, ec);
      char buf[256];
      while (!ec) socket.read_some(asio::buffer(buf), ec);
    });
    asio::io_context dialIo;
    // Without this guard run would return at once for want of work, and the dial below would have
    // nobody to carry out its operations.
    auto work = asio::make_work_guard(dialIo);
    std::thread runner([&] { dialIo.run(); });
    WsTransport transport(dialIo, "");
    auto conn = transport.dial(*Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port) + "/ws"),
                               std::chrono::steady_clock::now() + 60s);
    EXPECT_FALSE(conn) << c.name;
    if (!conn) {
      EXPECT_NE(conn.error().text().find(c.error), std::string::npos) << c.name << ": " << conn.error().text();
    }
    conn = fail("done");  // closes our side, so the server's drain ends
    server.join();
    // With the guard gone, run can return when nothing is left to do, so the thread can be joined.
    work.reset();
    runner.join();
  }
}

// Ends TLS for a WebSocket listener behind it, as a reverse proxy in front of a host does: each
// connection is taken one at a time, its TLS handshake done with `identity`, then bytes pumped both ways.
class TlsProxy {
 public:
  TlsProxy(const test::TlsIdentity& identity, uint16_t upstream) : upstream_(upstream) {
    // OpenSSL writes to the socket with plain write(): a dialler that refused our certificate and
    // hung up would end the test binary with SIGPIPE, which the program itself ignores.
    std::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* certBio = BIO_new_mem_buf(identity.certificatePem.data(), static_cast<int>(identity.certificatePem.size()));
    BIO* keyBio = BIO_new_mem_buf(identity.keyPem.data(), static_cast<int>(identity.keyPem.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The context holds its own references to the certificate and the key, so ours can be given up
    // here.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    // Started last: the thread uses the context set up above, and the acceptor was already
    // listening before the constructor's body began.
    thread_ = std::thread([this] { run(); });
  }
  ~TlsProxy() {
    // Wakes the blocked accept; closing alone would not.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    // After the join, as the thread makes its SSL objects from this context.
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void run() {
    for (;;) {
      asio::ip::tcp::socket client(io_);
      std::error_code ec;
      acceptor_.accept(client, ec);
      if (ec) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, client.native_handle());
      // A dialler that does not accept the certificate makes this fail. The proxy then drops that
      // connection and goes on to the next one. While pump runs, further callers wait in the
      // listen queue.
      if (SSL_accept(ssl) == 1) pump(ssl, client.native_handle());
      // OpenSSL keeps errors in a queue for each thread. Emptying it keeps a failed handshake from
      // showing up in the connection after it.
      ERR_clear_error();
      SSL_free(ssl);
    }
  }
  void pump(SSL* ssl, int clientFd) {
    asio::ip::tcp::socket upstream(io_);
    std::error_code ec;
    upstream.connect({asio::ip::make_address("127.0.0.1"), upstream_}, ec);
    if (ec) return;
    char buf[16384];
    for (;;) {
      pollfd fds[2] = {{clientFd, POLLIN, 0}, {upstream.native_handle(), POLLIN, 0}};
      // OpenSSL may hold decrypted bytes that the socket no longer shows as readable, and polling
      // then could wait for data already here. When poll is skipped, revents keeps the 0 it was
      // set to, so the upstream is not read in that round.
      if (SSL_pending(ssl) == 0 && ::poll(fds, 2, 60000) <= 0) return;
      if (SSL_pending(ssl) > 0 || fds[0].revents) {
        int n = SSL_read(ssl, buf, sizeof buf);
        // The end or failure of either side ends the whole pump. The caller then frees the TLS
        // state, and both sockets close as they go out of scope.
        if (n <= 0 || !asio::write(upstream, asio::buffer(buf, static_cast<size_t>(n)), ec) || ec) return;
      }
      if (fds[1].revents) {
        size_t n = upstream.read_some(asio::buffer(buf), ec);
        if (ec || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) return;
      }
    }
  }

  uint16_t upstream_;
  SSL_CTX* ctx_;
  asio::io_context io_;
  // Listens from construction on, so port can be asked right away. It has to stay below io_, which
  // must exist before it.
  asio::ip::tcp::acceptor acceptor_{io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread_;
};

TEST(WebSocket, SecureWebSocketDialsOnlyAVerifiedServer) {
  test::TestCertificateAuthority ca("Varbo Test CA");
  // The process ID in the name keeps test runs side by side from sharing a directory.
  auto dir = std::filesystem::temp_directory_path() / ("varbo-wss-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto caFile = (dir / "ca.pem").string();
  ca.writeCertificate(caFile);
  auto server = makeHost(loopbackConfig({"/ip4/127.0.0.1/tcp/0/ws"}));
  ASSERT_TRUE(server);
  auto wsPort = server->listenAddrs().at(0).components().at(1).value;
  // The certificate covers one name and one address, and the cases dial by both. The proxy passes
  // everything on to the plain WebSocket listener, whose port is again two bytes with the high one
  // first.
  TlsProxy proxy(ca.issueServer({"localhost"}, {"127.0.0.1"}), static_cast<uint16_t>((wsPort[0] << 8) | wsPort[1]));
  auto port = std::to_string(proxy.port());

  struct Case {
    std::string addr;
    // The same address appears once with the CA trusted and once without, so the difference in
    // outcome is due to the CA file alone. The case with a foreign sni trusts the CA and still
    // fails, because the certificate does not name that host.
    bool trusted;  // the dialler trusts the test CA
    std::string error;  // empty: connects
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/" + port + "/wss", true, ""},
      {"/dns4/localhost/tcp/" + port + "/tls/ws", true, ""},
      {"/ip4/127.0.0.1/tcp/" + port + "/tls/sni/localhost/ws", true, ""},
      {"/ip4/127.0.0.1/tcp/" + port + "/tls/sni/elsewhere.example/ws", true, "The server's certificate is not trusted"},
      {"/ip4/127.0.0.1/tcp/" + port + "/wss", false, "The server's certificate is not trusted"},
  };
  for (const auto& c : cases) {
    auto config = loopbackConfig({});
    if (c.trusted) config.caFile = caFile;
    auto client = makeHost(config);
    ASSERT_TRUE(client);
    auto result = client->connect({server->peerId(), {*Multiaddr::parse(c.addr)}});
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.addr << ": " << result.error().text();
      // The peer ID dialled is that of the host behind the proxy, so a ping shows that the
      // connection reaches through the TLS layer in both directions.
      EXPECT_TRUE(client->ping(server->peerId())) << c.addr;
    } else {
      ASSERT_FALSE(result) << c.addr;
      EXPECT_TRUE(result.error().text().starts_with(c.error)) << c.addr << ": " << result.error().text();
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varbo::p2p
