#include "search/search_query.h"

#include <gtest/gtest.h>

namespace varbo {
namespace {

struct QueryCase {
  const char* name;
  std::string query;
  std::vector<SearchQueryPart> parts;
};

class ParseSearchQueryTest : public testing::TestWithParam<QueryCase> {};

TEST_P(ParseSearchQueryTest, MakesParts) { EXPECT_EQ(parseSearchQuery(GetParam().query), GetParam().parts); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSearchQueryTest,
    testing::Values(
        QueryCase{"Empty", "", {{SEARCH_ALL, ""}}},
        QueryCase{"SpacesOnly", "    ", {{SEARCH_ALL, ""}}},
        QueryCase{"OneTerm", "Tolkien", {{SEARCH_ALL, "tolkien"}}},
        QueryCase{"SpacesAroundAndBetween", "  lord   of rings ", {{SEARCH_ALL, "lord"}, {SEARCH_ALL, "of"}, {SEARCH_ALL, "rings"}}},
        QueryCase{"RepeatedTerm", "x x", {{SEARCH_ALL, "x"}, {SEARCH_ALL, "x"}}},
        QueryCase{"EveryPrefix",
                  "title:a author:b publisher:c year:d isbn:e scannable:f location:g",
                  {{SEARCH_TITLE, "a"}, {SEARCH_AUTHOR, "b"}, {SEARCH_PUBLISHER, "c"}, {SEARCH_YEAR, "d"},
                   {SEARCH_ISBN, "e"}, {SEARCH_SCANNABLE, "f"}, {SEARCH_LOCATION, "g"}}},
        QueryCase{"PrefixInAnyCase", "Title:Dune AUTHOR:Herbert iSbN:978", {{SEARCH_TITLE, "dune"}, {SEARCH_AUTHOR, "herbert"}, {SEARCH_ISBN, "978"}}},
        // İ lower-cases to a plain i, so this is the title prefix too.
        QueryCase{"PrefixThroughUnicodeLowering", "TİTLE:x", {{SEARCH_TITLE, "x"}}},
        QueryCase{"PrefixWithoutValue", "title:", {{SEARCH_TITLE, ""}}},
        QueryCase{"UnknownPrefix", "foo:bar", {{SEARCH_ALL, "foo:bar"}}},
        QueryCase{"FurtherColonsBelongToValue", "title:a:b", {{SEARCH_TITLE, "a:b"}}},
        QueryCase{"PrefixWordAlone", "title", {{SEARCH_ALL, "title"}}},
        QueryCase{"PrefixWordLonger", "titles:x", {{SEARCH_ALL, "titles:x"}}},
        QueryCase{"ColonFirst", ":title", {{SEARCH_ALL, ":title"}}},
        QueryCase{"TabDoesNotSeparate", "a\tb", {{SEARCH_ALL, "a\tb"}}},
        QueryCase{"OtherWhiteSpaceDoesNotSeparate", "a\u00A0b\nc", {{SEARCH_ALL, "a\u00A0b\nc"}}},
        QueryCase{"PrefixBeforeTab", "title:\tx", {{SEARCH_TITLE, "\tx"}}},
        QueryCase{"NonAscii", "ÉCOLE author:ТОЛСТОЙ", {{SEARCH_ALL, "école"}, {SEARCH_AUTHOR, "толстой"}}},
        QueryCase{"Malformed", "\xC3 TITLE:\xFF" "A", {{SEARCH_ALL, "\xC3"}, {SEARCH_TITLE, "\xFF" "a"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varbo
