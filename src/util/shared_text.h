#pragma once
// An immutable text whose copies share one heap block. Every transaction of a book names the same
// book id of about a hundred bytes; shared, a catalogue holds it once per book instead of once per
// transaction. Copies may be made and dropped on any thread.

#include <atomic>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace varbo {

class SharedText {
 public:
  SharedText() noexcept = default;
  explicit SharedText(std::string text) {
    if (!text.empty()) block_ = new Block{{1}, std::move(text)};
  }
  SharedText(const SharedText& other) noexcept : block_(other.block_) {
    if (block_ != nullptr) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedText(SharedText&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SharedText& operator=(const SharedText& other) noexcept {
    SharedText(other).swap(*this);
    return *this;
  }
  SharedText& operator=(SharedText&& other) noexcept {
    SharedText(std::move(other)).swap(*this);
    return *this;
  }
  SharedText& operator=(std::string text) {
    SharedText(std::move(text)).swap(*this);
    return *this;
  }
  ~SharedText() {
    if (block_ != nullptr && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
  }

  const std::string& str() const noexcept { return block_ != nullptr ? block_->text : emptyText(); }
  operator const std::string&() const noexcept { return str(); }
  size_t size() const noexcept { return str().size(); }
  bool empty() const noexcept { return block_ == nullptr; }
  char operator[](size_t i) const noexcept { return str()[i]; }
  void swap(SharedText& other) noexcept { std::swap(block_, other.block_); }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    return a.block_ == b.block_ || a.str() == b.str();
  }
  friend bool operator==(const SharedText& a, std::string_view b) noexcept { return std::string_view(a.str()) == b; }

 private:
  struct Block {
    std::atomic<size_t> refs;
    std::string text;
  };
  static const std::string& emptyText() noexcept;

  Block* block_ = nullptr;
};

std::ostream& operator<<(std::ostream& out, const SharedText& text);

}  // namespace varbo
