#pragma once
// One signed change of the catalogue and its canonical text form: the one form in which a
// transaction is stored, hashed and sent. A transaction is a plain value; once made or parsed it is
// never changed. Every function here is pure (makeTransaction also reads the clock and the keys)
// and may be called from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"
#include "util/result.h"
#include "util/shared_text.h"

namespace varbo {

using Signature = std::array<uint8_t, 64>;

// The milliseconds of the zero time point (year 1), which a parsed transaction without a T line keeps.
inline constexpr int64_t ZERO_TIME_MILLISECONDS = -62135596800000;

// Each line of the canonical form, line feed included, must fit in this many bytes; readers stop
// there so that a damaged file or a peer cannot make them buffer without end.
inline constexpr size_t MAX_LINE_LENGTH = 65536;

struct Transaction {
  // Shared by the copies of a transaction and, where a reader sees them, by a book's transactions.
  SharedText subject;
  std::string field;
  std::string value;
  // Absent only for a parsed text without an A line; such a transaction is never valid.
  bool hasActor = false;
  PublicKey actor{};
  // Milliseconds since 1970-01-01 00:00:00 UTC.
  int64_t time = ZERO_TIME_MILLISECONDS;
  Signature signature{};

  // The D, F, V, A and T lines: the exact bytes that are signed and verified.
  std::string bodyRepresentation() const;
  // The body followed by the S line.
  std::string canonicalRepresentation() const;
  // Appends the canonical text to out without building temporaries (hot paths reuse one buffer).
  void appendCanonical(std::string& out) const;
  void appendBody(std::string& out) const;

  // The signature in lower-case hexadecimal, which identifies the transaction everywhere.
  std::string signatureHex() const;

  bool operator==(const Transaction&) const = default;
};

struct ParsedTransaction {
  Transaction t;
  // Bytes the transaction's lines took, line feeds included; the next transaction starts there.
  size_t parsedLength = 0;
};

// Reads one transaction from the start of `representation`. Never reads past its end. A last line
// without its line feed counts only the bytes present; a carriage return before a line feed is
// part of the line's value (the form has no other line ending). Errors: "No signature in buffer.",
// "Unknown field '%s'.", "Public key is of invalid size.", "Signature if of invalid size.", the
// hexadecimal decoder's and the number parser's errors, and "Line too short for a tag." for a line
// of fewer than two bytes.
[[nodiscard]] Result<ParsedTransaction> parseCanonicalRepresentation(std::string_view representation);

// Reads a whole ledger file's text: transactions one after another until the text is used up.
// Fails with the first transaction's parse error; never reads past the text.
[[nodiscard]] Result<std::vector<Transaction>> parseLedgerText(std::string_view text);

// A ledger file's text read as far as it was finished. A write cut short (a crash or power cut
// during an append) leaves a last entry without its S line or without the line feed after it; such
// an entry at the very end is not an error: `entries` holds the complete ones before it and
// `completeLength` is where it starts (the text's length when nothing is unfinished). Damage
// anywhere else fails with the parser's error, as parseLedgerText does.
struct LedgerText {
  std::vector<Transaction> entries;
  size_t completeLength = 0;
};
[[nodiscard]] Result<LedgerText> parseLedgerFile(std::string_view text);

// parseLedgerFile over a text that arrives in pieces, so that a large file is never held whole
// beside its entries. Gives the same entries, length and errors as parseLedgerFile on the joined text.
class LedgerTextReader {
 public:
  // `expectedEntries` is reserved up front; a generous guess costs address space, not memory.
  explicit LedgerTextReader(size_t expectedEntries = 0);
  // Takes the next piece and parses the entries it completes. Fails with the parser's error on
  // damage, after which the reader must not be used again.
  [[nodiscard]] Status add(std::string_view piece);
  // The end of the text: the last entries, and an unfinished one set apart as parseLedgerFile does.
  [[nodiscard]] Result<LedgerText> finish();

 private:
  LedgerText out_;
  // Text after the last entry taken: at most one entry and a piece.
  std::string pending_;
};

// The ledger order: time, then a title before other fields, then the longer value, then the
// smaller signature.
bool lessThan(const Transaction& i, const Transaction& j);

// The ed25519 check of the signature over the body (pure Ed25519). False without an actor.
bool verifySignature(const Transaction& t);
// The outcome of verifySignature for a transaction, when it is already known.
enum class SignatureCheck : uint8_t { Unchecked, Verifies, Fails };

// Makes and signs a transaction with the key pair of `settings`, read at the moment of the call.
// Fails, signing nothing, when a text holds a line feed or would make a line too long to read back,
// or when the settings hold no key pair.
[[nodiscard]] Result<Transaction> makeTransaction(const Settings& settings, std::string subject, std::string field,
                                                  std::string value);

// Signs t's body with `privateKey` (seed and public key) and stores the signature. For callers that
// supply the fields and time themselves (makeTransaction, tools, tests).
Transaction signTransaction(Transaction t, const PrivateKey& privateKey);
// A transaction by `actor` at `time` (milliseconds since the epoch), signed with the actor's private
// key. No checks on the texts: text from outside goes through makeTransaction.
Transaction signedTransaction(std::string subject, std::string field, std::string value, const PublicKey& actor,
                              int64_t time, const PrivateKey& privateKey);

// Prepares the cryptography library once per process; every function here calls it itself.
void initCrypto();

// The current time of the system clock in whole milliseconds, rounded down.
int64_t currentMilliseconds();

}  // namespace varbo
