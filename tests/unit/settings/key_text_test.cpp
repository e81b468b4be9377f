/*
 * Tests the two text forms of binary values, hexadecimal and words. Encoding follows a preference
 * flag; in words, each pair of bytes is an index into the word table and gives one word. Decoding
 * is told nothing about the form: it tries both readings and uses the expected length, if given,
 * to choose between them. When both readings remain possible it reports an error instead of
 * picking one.
 */
#include "settings/key_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "settings/word_table.h"
#include "util/hex.h"

namespace varbo {
namespace {

using Bytes = std::vector<uint8_t>;

// The separator goes only between the copies, so no trailing space can spoil a text meant to be
// decoded.
std::string repeated(const std::string& part, int times, const std::string& separator) {
  std::string out;
  for (int i = 0; i < times; ++i) out += (i > 0 ? separator : "") + part;
  return out;
}

// The result is unwrapped unchecked, so this is for valid hexadecimal only.
Bytes bytesOf(const std::string& hex) { return fromHex(hex).value(); }

TEST(KeyText, RandomKeysRoundTripInBothForms) {
  std::mt19937 random(20261215);
  for (bool words : {true, false}) {
    // The encoder takes its preference as an atomic flag, so a plain bool from the loop has to be
    // wrapped first.
    std::atomic<bool> encodeWordsOverHex{words};
    for (int round = 0; round < 200; ++round) {
      Bytes key(32);
      for (auto& b : key) b = static_cast<uint8_t>(random());
      auto text = encodeBinaryByPreference(encodeWordsOverHex, key);
      ASSERT_TRUE(text) << text.error().text();
      if (words) {
        // 32 bytes make 16 words, which need 15 spaces between them.
        EXPECT_EQ(std::count(text->begin(), text->end(), ' '), 15) << *text;
      } else {
        EXPECT_EQ(*text, toHex(key));
      }
      auto back = decodeEncodedBinary(*text, 32);
      ASSERT_TRUE(back) << *text << ": " << back.error().text();
      EXPECT_EQ(*back, key) << *text;
    }
  }
}

TEST(KeyText, EncodesInTheChosenForm) {
  struct Case {
    std::string bytes;  // hexadecimal
    bool words;
    std::string text;   // or the error
    bool ok;
  };
  const std::string odd = "Can only encode even-length byte sequences, odd length given.";
  // The low byte comes first: 2b37 is index 0x372b, or 14123, the word "dead", and feff is 0xfffe,
  // the last word but one. An odd number of bytes is refused in hexadecimal too, although that
  // form could express it, so both forms accept the same input.
  const Case cases[] = {
      {"0000", true, "aal", true},
      {"ffff", true, "zyzzyvas", true},
      {"0100", true, "aardwolf", true},  // the first byte is the low half of the index
      {"0001", true, "abysms", true},    // index 256
      {"2b37feff", true, "dead zyrian", true},
      {"", true, "", true},
      {"", false, "", true},
      {"00ABff01", false, "00abff01", true},
      {"000000", true, odd, false},
      {"000000", false, odd, false},
      {"ff", true, odd, false},
  };
  for (const auto& c : cases) {
    std::atomic<bool> encodeWordsOverHex{c.words};
    auto text = encodeBinaryByPreference(encodeWordsOverHex, bytesOf(c.bytes));
    if (c.ok) {
      ASSERT_TRUE(text) << c.bytes << ": " << text.error().text();
      EXPECT_EQ(*text, c.text) << c.bytes;
    } else {
      ASSERT_FALSE(text) << c.bytes << " gave " << *text;
      EXPECT_EQ(text.error().text(), c.text) << c.bytes;
    }
  }
}

// Expected bytes are written as lower-case hexadecimal, which is also how the result is compared,
// so upper-case input must come back in lower case.
TEST(KeyText, DecodesEitherFormAndTheHintDecides) {
  struct Case {
    std::string text;
    int hint;
    std::string result;  // hexadecimal bytes, or the error text
    bool ok;
  };
  const std::string failed = "Decode failed.";
  const std::string hexLength = "Decode (from hex) produces the wrong length.";
  const std::string wordLength = "Decode (from word) produces the wrong length.";
  const std::string ambiguous = "Ambiguous decode.";
  // Sixteen words of two bytes each, which makes the 32 bytes of a key.
  const std::string hexWords = repeated("dead beef face fade", 4, " ");
  const std::string hexWordsBytes = repeated("2b37b812344c684c", 4, "");
  const std::string key = repeated("0123456789abcdef", 4, "");
  std::string upperKey = key;
  std::transform(upperKey.begin(), upperKey.end(), upperKey.begin(), ::toupper);
  // "facade" is three bytes as hexadecimal but one word of two bytes, so the hint 3 or 2 picks the
  // reading, and without a hint it stays ambiguous. For "dead" both readings give two bytes, so no
  // hint can help, and even the unfitting 3 reports ambiguity rather than a wrong length. Words
  // must be in lower case, which leaves "Dead" only its hexadecimal reading.
  const Case cases[] = {
      {"aal", NO_LENGTH_HINT, "0000", true},
      {"zyzzyvas", 2, "ffff", true},
      {"aardwolf", 2, "0100", true},
      {"abysms", 2, "0001", true},
      {"aal zyzzyvas aardwolf", NO_LENGTH_HINT, "0000ffff0100", true},
      {"aal", 4, wordLength, false},
      // One hexadecimal-looking word reads both ways as two bytes.
      {"dead", 2, ambiguous, false},
      {"dead", NO_LENGTH_HINT, ambiguous, false},
      {"dead", 3, ambiguous, false},
      {"facade", 3, "facade", true},
      {"facade", 2, "324c", true},
      {"facade", NO_LENGTH_HINT, ambiguous, false},
      // Typing slips fail both readings, unless the text happens to be hexadecimal.
      {"Aal", 2, failed, false},
      {"aal  zyrian", NO_LENGTH_HINT, failed, false},
      {"aal ", NO_LENGTH_HINT, failed, false},
      {" aal", NO_LENGTH_HINT, failed, false},
      {"aal notaword", NO_LENGTH_HINT, failed, false},
      {"Dead", 2, "dead", true},
      {"DEAD", NO_LENGTH_HINT, "dead", true},
      {"abc", NO_LENGTH_HINT, failed, false},
      {"", 0, "", true},
      {"", NO_LENGTH_HINT, "", true},
      {"", 32, hexLength, false},
      {key, 32, key, true},
      {upperKey, 32, key, true},
      {key, NO_LENGTH_HINT, key, true},
      {key, 16, hexLength, false},
      // The spaces keep sixteen hexadecimal-looking words from reading as hexadecimal.
      {hexWords, 32, hexWordsBytes, true},
      {hexWords, 16, wordLength, false},
  };
  for (const auto& c : cases) {
    auto bytes = decodeEncodedBinary(c.text, c.hint);
    if (c.ok) {
      ASSERT_TRUE(bytes) << "'" << c.text << "' hint " << c.hint << ": " << bytes.error().text();
      EXPECT_EQ(toHex(*bytes), c.result) << "'" << c.text << "' hint " << c.hint;
    } else {
      ASSERT_FALSE(bytes) << "'" << c.text << "' hint " << c.hint << " gave " << toHex(*bytes);
      EXPECT_EQ(bytes.error().text(), c.result) << "'" << c.text << "' hint " << c.hint;
    }
  }
}

}  // namespace
}  // namespace varbo
