#pragma once
// WebSocket (RFC 6455) as a raw connection: the HTTP upgrade in either role, then binary frames
// carrying the byte stream. The upgrade goes through Boost.Beast's HTTP parser, bounded in size; the
// frames are ours, so one reader and one writer thread can use the connection at once (as they do
// on TCP) and a frame's payload streams straight into the reader's buffer, never held whole.
// Deadlines, write timeouts and the cutter are those of the TCP connection underneath.

#include <memory>
#include <mutex>
#include <vector>

#include "p2p/transport.h"

namespace varbo::p2p {

// The HTTP request or response of an upgrade is refused beyond this size.
inline constexpr size_t MAX_WS_UPGRADE_BYTES = 8 * 1024;
// A frame announcing a larger payload fails the connection. Senders cut their data far finer.
inline constexpr uint64_t MAX_WS_FRAME_BYTES = 16 * 1024 * 1024;
// Data frames we send carry at most this much.
inline constexpr size_t WS_WRITE_FRAME_BYTES = 256 * 1024;

class WsConn : public RawConnection {
 public:
  // The dialler's side: sends the upgrade request for `host` (the Host header) and checks the answer.
  // `raw` carries deadlines and addresses; `io` is the byte stream the WebSocket runs on: `raw`
  // itself (nullptr) or a TLS channel over it. Bounded by the deadline already set on `raw`.
  [[nodiscard]] static Result<std::unique_ptr<WsConn>> connect(std::unique_ptr<RawConnection> raw,
                                                               std::unique_ptr<ByteStream> io, const std::string& host,
                                                               Multiaddr remote);
  // The listener's side: reads the upgrade request and answers it (refusing a malformed one with 400).
  [[nodiscard]] static Result<std::unique_ptr<WsConn>> accept(std::unique_ptr<RawConnection> raw, Multiaddr local);

  Result<size_t> read(std::span<uint8_t> buffer) override;
  Status write(std::span<const uint8_t> data) override;
  // Sends the close frame; the peer answers with its own, which ends our reading.
  Status closeWrite() override;
  void reset() override { raw_->reset(); }
  void setDeadline(std::chrono::steady_clock::time_point deadline) override { raw_->setDeadline(deadline); }
  void setWriteTimeout(std::chrono::milliseconds timeout) override { raw_->setWriteTimeout(timeout); }
  std::function<void()> cutter() override { return raw_->cutter(); }
  const Multiaddr& localAddr() const override { return local_; }
  const Multiaddr& remoteAddr() const override { return remote_; }

  WsConn(std::unique_ptr<RawConnection> raw, std::unique_ptr<ByteStream> io, bool client, Multiaddr local,
         Multiaddr remote, std::vector<uint8_t> early);

 private:
  // Reads from what the upgrade read ahead, then from the stream.
  Result<size_t> readSome(std::span<uint8_t> buffer);
  Status readFull(std::span<uint8_t> out);
  // Sends one frame; any thread (the reader answers pings and close frames).
  Status sendFrame(uint8_t opcode, std::span<const uint8_t> payload);
  Status sendFrameLocked(uint8_t opcode, std::span<const uint8_t> payload);
  Status finishClose();

  std::unique_ptr<RawConnection> raw_;
  std::unique_ptr<ByteStream> ownedIo_;
  ByteStream* io_;
  bool client_;
  Multiaddr local_;
  Multiaddr remote_;
  // Reader's state.
  std::vector<uint8_t> early_;
  size_t earlyPos_ = 0;
  uint64_t payloadLeft_ = 0;
  uint8_t mask_[4] = {};
  bool masked_ = false;
  uint64_t maskPos_ = 0;
  bool ended_ = false;
  // Writer's state, shared with the reader's answers.
  std::mutex writeMutex_;
  bool closeSent_ = false;      // guarded by writeMutex_
  bool closeReceived_ = false;  // guarded by writeMutex_
};

// The Sec-WebSocket-Accept value answering `key`.
std::string wsAcceptKey(std::string_view key);

}  // namespace varbo::p2p
