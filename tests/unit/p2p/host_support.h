#pragma once
// Small helpers the host tests share: a collector of log lines and an echoing stream handler.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/host.h"

namespace varbo::p2p::testing {

// Collects a host's log lines.
struct LogLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  size_t count(std::string_view part) {
    std::lock_guard lock(mutex);
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(part) != std::string::npos; }));
  }
  bool has(std::string_view part) { return count(part) > 0; }
  std::string all() {
    std::lock_guard lock(mutex);
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
  }
};

// Reads to the end of the stream (or its first error).
inline std::vector<uint8_t> readAll(ByteStream& s) {
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  for (;;) {
    auto n = s.read(buf);
    if (!n || *n == 0) break;
    out.insert(out.end(), buf, buf + *n);
  }
  return out;
}

// A stream handler that sends back all it reads, once the other side has ended its direction.
inline void echo(std::shared_ptr<Stream> s) {
  auto data = readAll(*s);
  if (s->write(data)) (void)s->close();
}

}  // namespace varbo::p2p::testing
