#pragma once
// SHA-256 through OpenSSL with the digest fetched once per process and a context reused by its
// owner: the one-shot call fetches the algorithm every time and contends on a lock across threads.
// One Sha256 object per thread.

#include <array>
#include <cstdint>
#include <string_view>

namespace varbo {

using Hash = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Hash digest(std::string_view bytes);

 private:
  void* context_;
};

}  // namespace varbo
