/*
 * Agrees on the protocol a byte stream will carry by exchanging length-prefixed text messages. The
 * initiator sends its header with one proposal and moves down its list each time the peer answers
 * "na"; the responder sends its header, then echoes the first proposal its callback accepts. Both
 * sides read through readMultistreamMessage, which stops exactly at the end of a message, so the
 * caller can hand the same stream to the agreed protocol.
 */
#include "p2p/multistream.h"

#include "p2p/varint.h"

namespace varbo::p2p {

// Loops because one read may return fewer bytes than asked for. A read of 0 counts as the end of
// the stream and fails even when part of the data has arrived; an empty out succeeds without
// touching the stream.
Status readExact(ByteStream& stream, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    auto n = stream.read(out.subspan(done));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return fail("The stream ended early.");
    done += *n;
  }
  return {};
}

Status ByteStream::writePieces(std::span<const std::span<const uint8_t>> pieces) {
  // A single piece needs no joining copy. Several are joined so that they still reach the stream
  // as one write.
  if (pieces.size() == 1) return write(pieces.front());
  size_t size = 0;
  for (auto piece : pieces) size += piece.size();
  std::vector<uint8_t> joined;
  joined.reserve(size);
  for (auto piece : pieces) joined.insert(joined.end(), piece.begin(), piece.end());
  return write(joined);
}

Status writeMultistreamMessages(ByteStream& stream, const std::vector<std::string_view>& messages) {
  std::vector<uint8_t> out;
  for (auto m : messages) {
    // The length counts the newline: "na" goes out as 3, 'n', 'a', '\n'.
    appendVarint(out, m.size() + 1);
    out.insert(out.end(), m.begin(), m.end());
    out.push_back('\n');
  }
  return stream.write(out);
}

Result<std::string> readMultistreamMessage(ByteStream& stream) {
  // One byte at a time: whatever follows the message belongs to the negotiated protocol.
  VarintReader length;
  uint8_t byte = 0;
  for (;;) {
    if (auto ok = readExact(stream, std::span(&byte, 1)); !ok) return std::unexpected(ok.error());
    if (length.feed(byte)) break;
    // Checked after each byte, so an oversized length is refused before more of it is awaited or a
    // buffer is allocated.
    if (length.failed() || length.value() > MAX_MULTISTREAM_MESSAGE) break;
  }
  if (length.failed() || length.value() > MAX_MULTISTREAM_MESSAGE) {
    return fail("The peer sent an oversized protocol negotiation message.");
  }
  // The newline alone makes 1 the smallest valid length. A 0 let through would call back() on an
  // empty string.
  if (length.value() == 0) return fail("The peer sent an empty protocol negotiation message.");
  std::string text(length.value(), '\0');
  if (auto ok = readExact(stream, std::span(reinterpret_cast<uint8_t*>(text.data()), text.size())); !ok) {
    return std::unexpected(ok.error());
  }
  if (text.back() != '\n') return fail("The peer sent a protocol negotiation message without its newline.");
  text.pop_back();
  return text;
}

Result<std::string> multistreamSelect(ByteStream& stream, const std::vector<std::string>& protocols) {
  if (protocols.empty()) return fail("No protocol to propose.");
  // Header and first proposal go out together: many responders wait for our header before speaking.
  if (auto ok = writeMultistreamMessages(stream, {MULTISTREAM_HEADER, protocols[0]}); !ok) {
    return std::unexpected(ok.error());
  }
  auto header = readMultistreamMessage(stream);
  if (!header) return std::unexpected(header.error());
  if (*header != MULTISTREAM_HEADER) return fail("The peer does not speak multistream-select 1.0.0.");
  // One proposal is open at a time, so each answer belongs to protocols[i]. With two protocols,
  // "na" at i = 0 sends protocols[1], and "na" at i = 1 ends the loop.
  for (size_t i = 0;; ++i) {
    auto answer = readMultistreamMessage(stream);
    if (!answer) return std::unexpected(answer.error());
    if (*answer == protocols[i]) return *answer;
    if (*answer != "na") return fail("The peer answered protocol negotiation with something unexpected.");
    if (i + 1 == protocols.size()) break;
    if (auto ok = writeMultistreamMessages(stream, {protocols[i + 1]}); !ok) return std::unexpected(ok.error());
  }
  std::string list;
  for (const auto& p : protocols) list += (list.empty() ? "" : ", ") + p;
  return fail("The peer supports none of the protocols " + list + ".");
}

Result<std::string> multistreamHandle(ByteStream& stream, const std::function<bool(std::string_view)>& supported) {
  // Our header goes out at once; initiators never wait for it before proposing.
  if (auto ok = writeMultistreamMessages(stream, {MULTISTREAM_HEADER}); !ok) return std::unexpected(ok.error());
  auto header = readMultistreamMessage(stream);
  if (!header) return std::unexpected(header.error());
  if (*header != MULTISTREAM_HEADER) return fail("The peer does not speak multistream-select 1.0.0.");
  for (int round = 0; round < MAX_MULTISTREAM_ROUNDS; ++round) {
    auto proposal = readMultistreamMessage(stream);
    if (!proposal) return std::unexpected(proposal.error());
    // "ls" is answered "na" without asking the callback, and uses up a round like a refused
    // proposal.
    if (*proposal != "ls" && supported(*proposal)) {
      if (auto ok = writeMultistreamMessages(stream, {*proposal}); !ok) return std::unexpected(ok.error());
      return *proposal;
    }
    if (auto ok = writeMultistreamMessages(stream, {"na"}); !ok) return std::unexpected(ok.error());
  }
  return fail("The peer proposed too many protocols.");
}

}  // namespace varbo::p2p
