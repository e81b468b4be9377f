#pragma once
// multistream-select 1.0.0: protocol negotiation on a fresh connection or stream. Messages are a
// varint length and text ending in "\n".

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/byte_stream.h"
#include "util/result.h"

namespace varbo::p2p {

inline constexpr std::string_view MULTISTREAM_HEADER = "/multistream/1.0.0";
// Longest message accepted, "\n" included: protocol ids are short, and what every other
// implementation accepts.
inline constexpr size_t MAX_MULTISTREAM_MESSAGE = 1024;
// Proposals a responder answers before giving up on an initiator that never finds a common protocol.
inline constexpr int MAX_MULTISTREAM_ROUNDS = 32;

// Writes the messages in one write.
[[nodiscard]] Status writeMultistreamMessages(ByteStream& stream, const std::vector<std::string_view>& messages);
// Reads one message and returns its text without the final "\n". Fails on oversize messages and a
// missing "\n". Reads no byte beyond the message.
[[nodiscard]] Result<std::string> readMultistreamMessage(ByteStream& stream);
// Initiator: proposes `protocols` in order and returns the one the peer accepted.
[[nodiscard]] Result<std::string> multistreamSelect(ByteStream& stream, const std::vector<std::string>& protocols);
// Responder: answers proposals, accepting the first for which `supported` is true, and returns it.
[[nodiscard]] Result<std::string> multistreamHandle(ByteStream& stream,
                                                   const std::function<bool(std::string_view)>& supported);

}  // namespace varbo::p2p
