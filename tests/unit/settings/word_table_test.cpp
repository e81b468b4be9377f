// The word table is frozen: computers exchange keys in word form, so any change to a single entry
// would make them read each other's keys wrongly. These tests pin the data file and the properties
// the binary search and the two-way reading of typed keys depend on.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "settings/key_text.h"
#include "settings/word_table.h"
#include "util/hex.h"

namespace varbo {
namespace {

// Reads the word file from the source tree and holds it against the table that wordAt serves, then
// tests that table by itself. The first test ties the two together by hash and by line, so the
// lengths, letters and order found by the second hold for the file as well. The third checks
// findWord as the inverse of wordAt, with -1 for strings outside the table.
constexpr char TABLE_FILE[] = VARBO_SOURCE_DIR "/data/word-table.txt";
constexpr char TABLE_SHA256[] = "2faf8f348887a7410853fd34ff1d7cab8dfe84790800f0a7f88049837912a40f";

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr), 1);
  return toHex(std::span<const uint8_t>(digest, size));
}

bool allLetters(std::string_view word, char first, char last) {
  for (char c : word) {
    if (c < first || c > last) return false;
  }
  return true;
}

TEST(WordTable, DataFileIsPinnedAndEmbeddedEntryForEntry) {
  std::string text = readFile(TABLE_FILE);
  ASSERT_FALSE(text.empty()) << TABLE_FILE;
  EXPECT_EQ(sha256Hex(text), TABLE_SHA256);

  std::istringstream lines(text);
  std::string line;
  size_t i = 0;
  while (std::getline(lines, line)) {
    // Checked before the cast: with 65536 entries, an index of 65536 would wrap to 0 and be
    // compared with the first word.
    ASSERT_LT(i, WORD_TABLE_SIZE);
    ASSERT_EQ(wordAt(static_cast<uint16_t>(i)), line) << "entry " << i;
    ++i;
  }
  EXPECT_EQ(i, WORD_TABLE_SIZE);
}

TEST(WordTable, HasEveryPropertyTheEncodingReliesOn) {
  std::map<size_t, size_t> perLength;
  std::vector<std::string_view> hexLooking;
  for (size_t i = 0; i < WORD_TABLE_SIZE; ++i) {
    std::string_view word = wordAt(static_cast<uint16_t>(i));
    ASSERT_GE(word.size(), 3u) << i;
    ASSERT_LE(word.size(), 8u) << i;
    ASSERT_TRUE(allLetters(word, 'a', 'z')) << word;
    if (i > 0) {
      // Strict order also rules out duplicates, which would give one word two indexes.
      ASSERT_LT(wordAt(static_cast<uint16_t>(i - 1)), word) << "not strictly ascending at " << i;
    }
    ++perLength[word.size()];
    // Only an even number of letters from a to f can also be read as whole hex bytes: "dead" is
    // two bytes, "facade" three.
    if (word.size() % 2 == 0 && allLetters(word, 'a', 'f')) hexLooking.push_back(word);
  }
  // The counts add up to 65536, so the indexes 0 to 65535 fill uint16_t exactly.
  EXPECT_EQ(perLength, (std::map<size_t, size_t>{
                           {3, 958}, {4, 3097}, {5, 7061}, {6, 13124}, {7, 18533}, {8, 22763}}));
  EXPECT_EQ(wordAt(0), "aal");
  EXPECT_EQ(wordAt(1), "aardwolf");
  EXPECT_EQ(wordAt(2), "aargh");
  EXPECT_EQ(wordAt(3), "aaron");
  EXPECT_EQ(wordAt(65532), "zymurgy");
  EXPECT_EQ(wordAt(65533), "zyrenian");
  EXPECT_EQ(wordAt(65534), "zyrian");
  EXPECT_EQ(wordAt(65535), "zyzzyvas");
  EXPECT_EQ(hexLooking.size(), 27u);
  for (std::string_view word : {"dead", "fade", "facade"}) {
    EXPECT_NE(std::find(hexLooking.begin(), hexLooking.end(), word), hexLooking.end()) << word;
  }
}

TEST(WordTable, BinarySearchFindsEveryEntryAndNothingElse) {
  for (size_t i = 0; i < WORD_TABLE_SIZE; ++i) {
    ASSERT_EQ(findWord(wordAt(static_cast<uint16_t>(i))), static_cast<int>(i));
  }
  using namespace std::string_view_literals;
  // Near misses: "aah" sorts before the first entry, "zyzzyvass" and "zzz" after the last. The sv
  // suffix keeps the zero byte of "aal\0", so that string has four characters and must not match
  // "aal".
  for (std::string_view absent : {""sv, "a"sv, "aah"sv, "aalx"sv, "Aal"sv, "aal "sv, "zzz"sv, "zyzzyvass"sv,
                                  "aardwolfs"sv, "aardvark"sv, "aal\0"sv}) {
    EXPECT_EQ(findWord(absent), -1) << absent;
  }
}

}  // namespace
}  // namespace varbo
