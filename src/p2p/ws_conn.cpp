/*
 * Carries a byte stream inside WebSocket frames. connect and accept run the HTTP upgrade with
 * Beast through a small adapter, then hand a WsConn the bytes read beyond the header; from there
 * the framing is done here without Beast. read strips frames and unmasks payloads, and answers
 * pings and closes itself, so a reading thread also writes. Sending goes through sendFrameLocked
 * under writeMutex_, which also guards the close flags. The reading state has no lock, so there
 * must be one reader at a time.
 */
#include "p2p/ws_conn.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstring>

#include "p2p/crypto.h"

namespace varbo::p2p {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr uint8_t OP_CONTINUATION = 0x0, OP_TEXT = 0x1, OP_BINARY = 0x2, OP_CLOSE = 0x8, OP_PING = 0x9,
                  OP_PONG = 0xA;
// read sizes a stack buffer by this limit, so it must check a control frame's length before
// filling it.
constexpr size_t MAX_CONTROL_PAYLOAD = 125;
constexpr uint8_t CLOSE_NORMAL[] = {0x03, 0xe8};  // status 1000

// Beast's synchronous stream concept over our ByteStream, for the upgrade alone.
class BeastStream {
 public:
  explicit BeastStream(ByteStream& s) : s_(s) {}
  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto b : boost::beast::buffers_range_ref(buffers)) {
      // An empty buffer is skipped because a read of zero bytes would look like the end of the
      // stream.
      if (b.size() == 0) continue;
      auto n = s_.read(std::span(static_cast<uint8_t*>(b.data()), b.size()));
      if (!n) {
        // Beast gets a generic code; the real reason is kept here for failureText to prefer.
        error = n.error().text();
        ec = boost::asio::error::connection_aborted;
        return 0;
      }
      if (*n == 0) ec = boost::asio::error::eof;
      return *n;
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  // Writes all the buffers in full, not just some, so a caller's loop for short writes finishes
  // after one pass.
  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    size_t total = 0;
    for (auto b : boost::beast::buffers_range_ref(buffers)) {
      if (auto ok = s_.write(std::span(static_cast<const uint8_t*>(b.data()), b.size())); !ok) {
        error = ok.error().text();
        ec = boost::asio::error::connection_aborted;
        return total;
      }
      total += b.size();
    }
    return total;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  // Our stream's own account of a failure, clearer than the code handed to Beast.
  std::string error;

 private:
  ByteStream& s_;
};

// XORs `data` with the mask, `offset` bytes into the payload; eight bytes at a time, as bulk data
// passes here twice (our masking as client, the peer's unmasking as server).
void applyMask(std::span<uint8_t> data, const uint8_t (&mask)[4], uint64_t offset) {
  uint8_t rotated[8];
  // The mask repeats every 4 bytes and so fits twice into 8, which lets one rotated word serve all
  // the chunks.
  for (size_t i = 0; i < 8; ++i) rotated[i] = mask[(offset + i) % 4];
  uint64_t word;
  std::memcpy(&word, rotated, 8);
  size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    uint64_t chunk;
    // memcpy copes with unaligned data, and byte order does not matter, as mask and data are
    // loaded the same way.
    std::memcpy(&chunk, data.data() + i, 8);
    chunk ^= word;
    std::memcpy(data.data() + i, &chunk, 8);
  }
  // The tail starts at a multiple of 8, so i % 8 carries on in step with the rotated mask.
  for (; i < data.size(); ++i) data[i] ^= rotated[i % 8];
}

std::string base64(std::span<const uint8_t> bytes) {
  // Four characters for each started group of three bytes: 16 bytes give 24, 20 bytes give 28.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

// Turns an upgrade failure into text for the user. The stream's own error goes first, because
// Beast then knows no more than "aborted".
std::string failureText(const BeastStream& stream, const boost::system::error_code& ec, std::string_view what) {
  if (!stream.error.empty()) return stream.error;
  if (ec == boost::asio::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return "The connection ended during the WebSocket " + std::string(what) + ".";
  }
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return "The WebSocket " + std::string(what) + " is too large.";
  }
  return "The WebSocket " + std::string(what) + " is malformed.";
}

// Copies what Beast read past the HTTP header. The peer's first frames may already be in there,
// and dropping them would put the framing out of step.
std::vector<uint8_t> leftover(const boost::beast::flat_buffer& buffer) {
  auto data = buffer.data();
  auto* p = static_cast<const uint8_t*>(data.data());
  return {p, p + data.size()};
}

bool hasToken(boost::beast::string_view field, boost::beast::string_view token) {
  return http::token_list(field).exists(token);
}

}  // namespace

// Hashes the key as the text it arrived in, not as the bytes it encodes, followed by the fixed
// GUID. The result has 28 characters.
std::string wsAcceptKey(std::string_view key) {
  std::string joined = std::string(key) + std::string(WS_GUID);
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(joined.data()), joined.size(), digest);
  return base64(digest);
}

// io_ is chosen from the members, as the parameters have been moved from by then. This needs raw_
// and ownedIo_ declared before io_ in the class.
WsConn::WsConn(std::unique_ptr<RawConnection> raw, std::unique_ptr<ByteStream> io, bool client, Multiaddr local,
               Multiaddr remote, std::vector<uint8_t> early)
    : raw_(std::move(raw)),
      ownedIo_(std::move(io)),
      io_(ownedIo_ ? ownedIo_.get() : raw_.get()),
      client_(client),
      local_(std::move(local)),
      remote_(std::move(remote)),
      early_(std::move(early)) {}

// The client's side of the upgrade. It talks through `io` when given and through `raw` otherwise,
// but `raw` must be there in both cases, since the local address comes from it.
Result<std::unique_ptr<WsConn>> WsConn::connect(std::unique_ptr<RawConnection> raw, std::unique_ptr<ByteStream> io,
                                                const std::string& host, Multiaddr remote) {
  ByteStream& stream = io ? *io : *raw;
  uint8_t nonce[16];
  randomBytes(nonce);
  std::string key = base64(nonce);
  BeastStream beast(stream);
  boost::system::error_code ec;
  {
    http::request<http::empty_body> request(http::verb::get, "/", 11);
    request.set(http::field::host, host);
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_key, key);
    request.set(http::field::sec_websocket_version, "13");
    http::write(beast, request, ec);
    if (ec) return fail(failureText(beast, ec, "request"));
  }
  // The buffer's cap makes an endless header fail with an error that failureText reports as too
  // large.
  boost::beast::flat_buffer buffer(MAX_WS_UPGRADE_BYTES);
  http::response_parser<http::empty_body> parser;
  parser.header_limit(MAX_WS_UPGRADE_BYTES);
  parser.body_limit(0);
  // A 101 answer has no body; another status is refused whatever its body holds.
  parser.skip(true);
  http::read_header(beast, buffer, parser, ec);
  if (ec) return fail(failureText(beast, ec, "answer"));
  const auto& response = parser.get();
  if (response.result() != http::status::switching_protocols) {
    return fail("The peer refused the WebSocket upgrade: " + std::to_string(response.result_int()) + " " +
                std::string(response.reason()) + ".");
  }
  // Tokens compare without regard to case, but the accept value must match exactly. It depends on
  // this request's random key, so a canned or cached answer fails here.
  if (!hasToken(response[http::field::upgrade], "websocket") ||
      !hasToken(response[http::field::connection], "upgrade") ||
      response[http::field::sec_websocket_accept] != wsAcceptKey(key)) {
    return fail("The peer's WebSocket upgrade answer is malformed.");
  }
  // The address must be taken before `raw` is moved into the connection below.
  Multiaddr local = raw->localAddr().encapsulate(*Multiaddr::parse("/ws"));
  return std::make_unique<WsConn>(std::move(raw), std::move(io), true, std::move(local), std::move(remote),
                                  leftover(buffer));
}

Result<std::unique_ptr<WsConn>> WsConn::accept(std::unique_ptr<RawConnection> raw, Multiaddr local) {
  BeastStream beast(*raw);
  boost::system::error_code ec;
  boost::beast::flat_buffer buffer(MAX_WS_UPGRADE_BYTES);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(MAX_WS_UPGRADE_BYTES);
  parser.body_limit(0);
  http::read(beast, buffer, parser, ec);
  // Sends a 400 and ends our writing when the stream itself has not failed; after a stream error
  // there is nobody to answer. Failures of the answer are ignored, as the caller gets `why` either
  // way.
  auto refuse = [&](std::string why) -> Result<std::unique_ptr<WsConn>> {
    if (beast.error.empty()) {
      http::response<http::empty_body> answer(http::status::bad_request, 11);
      answer.set(http::field::connection, "close");
      boost::system::error_code ignored;
      http::write(beast, answer, ignored);
      (void)raw->closeWrite();
    }
    return fail(std::move(why));
  };
  if (ec) return refuse(failureText(beast, ec, "request"));
  const auto& request = parser.get();
  auto key = request[http::field::sec_websocket_key];
  if (request.method() != http::verb::get || !boost::beast::websocket::is_upgrade(request) ||
      request[http::field::sec_websocket_version] != "13" || key.empty() || key.size() > 64) {
    return refuse("The WebSocket upgrade request is malformed.");
  }
  http::response<http::empty_body> answer(http::status::switching_protocols, 11);
  answer.set(http::field::upgrade, "websocket");
  answer.set(http::field::connection, "Upgrade");
  answer.set(http::field::sec_websocket_accept, wsAcceptKey(std::string_view(key.data(), key.size())));
  http::write(beast, answer, ec);
  // Plain fail, not refuse: part of the 101 answer may be out already, so a 400 could not follow
  // it.
  if (ec) return fail(failureText(beast, ec, "answer"));
  Multiaddr remote = raw->remoteAddr().encapsulate(*Multiaddr::parse("/ws"));
  return std::make_unique<WsConn>(std::move(raw), nullptr, false, std::move(local), std::move(remote),
                                  leftover(buffer));
}

// Serves the bytes left from the upgrade before touching io_, which keeps the stream in order. One
// call does not mix the two sources, so it may return less than asked.
Result<size_t> WsConn::readSome(std::span<uint8_t> buffer) {
  if (earlyPos_ < early_.size()) {
    size_t n = std::min(buffer.size(), early_.size() - earlyPos_);
    std::memcpy(buffer.data(), early_.data() + earlyPos_, n);
    earlyPos_ += n;
    if (earlyPos_ == early_.size()) {
      // Swapping with an empty vector frees the memory, which clear() would keep for the life of
      // the connection.
      std::vector<uint8_t>().swap(early_);
      earlyPos_ = 0;
    }
    return n;
  }
  return io_->read(buffer);
}

// Fills `out` or fails. An end of stream is an error here, because the callers are already inside
// a frame.
Status WsConn::readFull(std::span<uint8_t> out) {
  for (size_t done = 0; done < out.size();) {
    auto n = readSome(out.subspan(done));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return fail("The WebSocket connection ended within a frame.");
    done += *n;
  }
  return {};
}

// Returns payload bytes, or 0 at the end. payloadLeft_, mask_ and maskPos_ last between calls, so
// a frame can be read in pieces: a 10000-byte payload read into 4096 bytes leaves payloadLeft_ at
// 5904.
Result<size_t> WsConn::read(std::span<uint8_t> buffer) {
  if (buffer.empty()) return size_t{0};
  while (payloadLeft_ == 0) {
    if (ended_) return size_t{0};
    uint8_t head[2];
    // The first byte is read alone to tell an end between frames, which is a normal end, from one
    // within a frame, which is an error.
    auto first = readSome(std::span(head, 1));
    if (!first) return std::unexpected(first.error());
    if (*first == 0) {
      // A peer gone without a close frame: an end all the same, as on TCP.
      ended_ = true;
      return size_t{0};
    }
    if (auto ok = readFull(std::span(head + 1, 1)); !ok) return std::unexpected(ok.error());
    uint8_t opcode = head[0] & 0x0f;
    bool fin = head[0] & 0x80;
    bool masked = head[1] & 0x80;
    uint64_t length = head[1] & 0x7f;
    if (head[0] & 0x70) return fail("The WebSocket frame uses reserved bits.");
    // Each side masks what it sends exactly when it is the client.
    if (masked == client_) return fail("The WebSocket frame's masking is wrong for its direction.");
    // 126 announces a 2-byte length and 127 an 8-byte one, high byte first: 0x01 0x2c gives 300.
    if (length >= 126) {
      uint8_t ext[8];
      size_t size = length == 126 ? 2 : 8;
      if (auto ok = readFull(std::span(ext, size)); !ok) return std::unexpected(ok.error());
      length = 0;
      for (size_t i = 0; i < size; ++i) length = (length << 8) | ext[i];
    }
    if (masked) {
      if (auto ok = readFull(mask_); !ok) return std::unexpected(ok.error());
    }
    masked_ = masked;
    maskPos_ = 0;
    // Opcodes from 8 up are control frames. They may come between the fragments of a message and
    // are dealt with whole here, so the caller does not see them.
    bool control = opcode & 0x08;
    if (control) {
      if (!fin || length > MAX_CONTROL_PAYLOAD) return fail("The WebSocket control frame is malformed.");
      uint8_t payload[MAX_CONTROL_PAYLOAD];
      std::span<uint8_t> body(payload, length);
      if (auto ok = readFull(body); !ok) return std::unexpected(ok.error());
      if (masked) applyMask(body, mask_, 0);
      if (opcode == OP_PING) {
        // The pong returns the ping's payload, unmasked above and masked afresh if we are the
        // client.
        if (auto ok = sendFrame(OP_PONG, body); !ok) return std::unexpected(ok.error());
      } else if (opcode == OP_CLOSE) {
        ended_ = true;
        if (auto ok = finishClose(); !ok) return std::unexpected(ok.error());
        return size_t{0};
      } else if (opcode != OP_PONG) {
        return fail("The WebSocket frame has an unknown opcode.");
      }
      continue;
    }
    // `fin` is not consulted for data frames: message borders mean nothing to a byte stream, so
    // payloads are simply joined.
    if (opcode != OP_BINARY && opcode != OP_TEXT && opcode != OP_CONTINUATION) {
      return fail("The WebSocket frame has an unknown opcode.");
    }
    if (length > MAX_WS_FRAME_BYTES) return fail("The WebSocket frame is too large.");
    // An empty data frame leaves this at 0, and the loop goes on to the next header instead of
    // returning a false end.
    payloadLeft_ = length;
  }
  auto n = readSome(buffer.first(static_cast<size_t>(std::min<uint64_t>(buffer.size(), payloadLeft_))));
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return fail("The WebSocket connection ended within a frame.");
  if (masked_) {
    applyMask(buffer.first(*n), mask_, maskPos_);
    // Without this, a second read of the same frame would start again at mask[0] and garble the
    // data.
    maskPos_ += *n;
  }
  payloadLeft_ -= *n;
  return *n;
}

Status WsConn::sendFrame(uint8_t opcode, std::span<const uint8_t> payload) {
  std::lock_guard lock(writeMutex_);
  return sendFrameLocked(opcode, payload);
}

// Expects writeMutex_ to be held, so that checking closeSent_ and sending are one step.
Status WsConn::sendFrameLocked(uint8_t opcode, std::span<const uint8_t> payload) {
  // After our close frame a pong is dropped without error, as the peer may still be sending and
  // read must be able to go on.
  if (closeSent_) return opcode == OP_PONG ? Status{} : fail("The WebSocket connection is closed for writing.");
  // Set before the write, so a close frame that fails is not tried again.
  if (opcode == OP_CLOSE) closeSent_ = true;
  std::vector<uint8_t> frame;
  // 14 is the largest header: 2 bytes, 8 of length and 4 of mask.
  frame.reserve(payload.size() + 14);
  // The 0x80 bit marks the frame as final, so what we send is not fragmented.
  frame.push_back(static_cast<uint8_t>(0x80 | opcode));
  uint8_t maskBit = client_ ? 0x80 : 0;
  if (payload.size() < 126) {
    frame.push_back(static_cast<uint8_t>(maskBit | payload.size()));
  } else if (payload.size() <= 0xffff) {
    // A payload of 300 bytes is written as 126, 0x01, 0x2c, with the mask bit added to the 126 for
    // a client.
    frame.push_back(maskBit | 126);
    frame.push_back(static_cast<uint8_t>(payload.size() >> 8));
    frame.push_back(static_cast<uint8_t>(payload.size()));
  } else {
    frame.push_back(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(uint64_t{payload.size()} >> shift));
  }
  uint8_t mask[4];
  if (client_) {
    randomBytes(mask);
    frame.insert(frame.end(), mask, mask + 4);
  }
  size_t start = frame.size();
  frame.insert(frame.end(), payload.begin(), payload.end());
  // Masks the copy in `frame`; the caller's data stays as it was.
  if (client_) applyMask(std::span(frame).subspan(start), mask, 0);
  return io_->write(frame);
}

// The lock is taken per chunk, so a pong or close can slip in between the frames of a long write.
// Two concurrent writers could likewise interleave their chunks. Empty data sends nothing.
Status WsConn::write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    auto chunk = data.first(std::min(data.size(), WS_WRITE_FRAME_BYTES));
    if (auto ok = sendFrame(OP_BINARY, chunk); !ok) return ok;
    data = data.subspan(chunk.size());
  }
  return {};
}

// Ends our direction alone: the peer's data can still be read afterwards. A second call does
// nothing.
Status WsConn::closeWrite() {
  std::lock_guard lock(writeMutex_);
  if (closeSent_) return {};
  if (auto ok = sendFrameLocked(OP_CLOSE, CLOSE_NORMAL); !ok) return ok;
  // Both close frames have crossed: the TCP connection has nothing more to carry our way.
  return closeReceived_ ? io_->closeWrite() : Status{};
}

// Called by read on the peer's close frame. If closeWrite has already sent ours, no second one
// goes out and just the stream below is ended.
Status WsConn::finishClose() {
  std::lock_guard lock(writeMutex_);
  closeReceived_ = true;
  // The peer closed first: answer before our side of the connection ends.
  if (!closeSent_) {
    if (auto ok = sendFrameLocked(OP_CLOSE, CLOSE_NORMAL); !ok) return ok;
  }
  return io_->closeWrite();
}

}  // namespace varbo::p2p
