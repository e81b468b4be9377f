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

// A digest of bytes that arrive in pieces (a file that grows by appends): the digest of everything
// added so far can be read at any time and adding goes on after it.
class RunningSha256 {
 public:
  RunningSha256();
  ~RunningSha256();
  RunningSha256(const RunningSha256&) = delete;
  RunningSha256& operator=(const RunningSha256&) = delete;

  // Starts over, as if nothing had been added.
  void reset();
  void add(std::string_view bytes);
  Hash digest() const;

 private:
  void* context_;
};

}  // namespace varbo
