// Decoding a typed key: 16 words (the common case) and 64 hexadecimal digits. The word lookup is a
// binary search over the constant table; the only allocation should be the result.
#include <benchmark/benchmark.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "settings/key_text.h"

namespace varbo {
namespace {

std::vector<std::string> randomKeyTexts(bool words, size_t count) {
  std::mt19937 random(7);
  std::atomic<bool> encodeWordsOverHex{words};
  std::vector<std::string> texts;
  for (size_t i = 0; i < count; ++i) {
    std::vector<uint8_t> key(32);
    for (auto& b : key) b = static_cast<uint8_t>(random());
    texts.push_back(encodeBinaryByPreference(encodeWordsOverHex, key).value());
  }
  return texts;
}

void decodeKeys(benchmark::State& state, bool words) {
  const auto texts = randomKeyTexts(words, 1024);
  size_t i = 0;
  for (auto _ : state) {
    auto bytes = decodeEncodedBinary(texts[i++ % texts.size()], 32);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DecodeSixteenWordKey(benchmark::State& state) { decodeKeys(state, true); }
void BM_DecodeHexKey(benchmark::State& state) { decodeKeys(state, false); }

BENCHMARK(BM_DecodeSixteenWordKey);
BENCHMARK(BM_DecodeHexKey);

}  // namespace
}  // namespace varbo

BENCHMARK_MAIN();
