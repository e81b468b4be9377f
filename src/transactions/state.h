#pragma once
// The catalogue as it stands after the ledger: books and users with their rights. A State is built
// whole by one thread, published once through a shared pointer and never written again; readers
// copy the pointer and read without a lock.

#include <memory>
#include <string>
#include <unordered_map>

namespace varbo {

struct Book {
  std::string Id;
  std::string Title;
  std::string Author;
  std::string Publisher;
  std::string Year;
  std::string Isbn;
  std::string Scannable;
  std::string Location;

  bool operator==(const Book&) const = default;
};

// The seven fields of a book in the order the window shows them and search scores them.
inline constexpr std::string Book::*BOOK_FIELDS[] = {&Book::Title, &Book::Author,    &Book::Publisher,
                                                     &Book::Year,  &Book::Isbn,      &Book::Scannable,
                                                     &Book::Location};

struct State {
  // The ledger's last chain hash in lower-case hexadecimal; empty for the initial state.
  std::string Version;
  // Book id to book. No fixed order: listings sort for themselves.
  std::unordered_map<std::string, Book> Books;
  // A public key in lower-case hexadecimal to true (Admin) or false (User).
  std::unordered_map<std::string, bool> Users;

  bool operator==(const State&) const = default;
};

using StatePtr = std::shared_ptr<const State>;

}  // namespace varbo
