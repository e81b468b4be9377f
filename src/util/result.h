#pragma once
// Expected failures are values: a Result holds either the value or an Error whose text is one
// sentence, shown to users or logged as it stands.

#include <expected>
#include <string>
#include <utility>

namespace varbo {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  bool operator==(const Error&) const = default;

 private:
  std::string text_;
};

template <class T>
using Result = std::expected<T, Error>;

// A Result without a value: success or an Error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

}  // namespace varbo
