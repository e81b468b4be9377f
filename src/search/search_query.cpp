#include "search/search_query.h"

#include "search/search_text.h"

namespace varbo {

std::vector<SearchQueryPart> parseSearchQuery(std::string_view query) {
  const std::string lowered = lowerCase(query);
  const std::string_view text = lowered;
  std::vector<SearchQueryPart> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    SearchQueryPart part{SEARCH_ALL, std::string(piece)};
    if (size_t colon = piece.find(':'); colon != std::string_view::npos) {
      std::string_view word = piece.substr(0, colon);
      for (int field = 0; field < SEARCH_FIELD_COUNT; ++field) {
        if (word == SEARCH_PREFIXES[static_cast<size_t>(field)]) {
          part = {static_cast<SearchLocation>(1 << field), std::string(piece.substr(colon + 1))};
          break;
        }
      }
    }
    parts.push_back(std::move(part));
  }
  if (parts.empty()) parts.push_back({SEARCH_ALL, ""});
  return parts;
}

}  // namespace varbo
