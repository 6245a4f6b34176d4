/*
 * Tests the tokeniser through a helper that collects each token's kind and text until toEOF.
 */
#include "Parser.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace qx {
namespace {

std::vector<std::pair<char, std::string>> Tokens(std::string_view text) {
  std::vector<std::pair<char, std::string>> tokens;
  // The constructor has already read the first token, so the loop records a token before it
  // advances.
  for (TParser parser(text); parser.Token() != toEOF; parser.NextToken())
    tokens.emplace_back(parser.Token(), parser.TokenString());
  return tokens;
}

TEST(TParser, SplitsIdentifiersNumbersStringsAndSymbols) {
  using T = std::vector<std::pair<char, std::string>>;
  EXPECT_EQ((T{{toSymbol, "Font"}, {'.', "."}, {toSymbol, "Name_2"}, {',', ","}, {'*', "*"}}),
            Tokens("  Font . Name_2 ,\t*"));
  EXPECT_EQ((T{{toInteger, "12"}, {toInteger, "-3"}, {toFloat, "1.5"}, {toFloat, "2E-3"}, {toInteger, "$1F"}}),
            Tokens("12 -3 1.5 2E-3 $1F"));
  // Quoted runs and #9 join into one string: '' gives a quote and #9 a tab, so the text is it's, a
  // tab, then A.
  EXPECT_EQ((T{{toString, "it's\tA"}, {'-', "-"}, {'!', "!"}}), Tokens("'it''s'#9'A' - !"));
  // A number ending in "." keeps the dot as a symbol of its own.
  EXPECT_EQ((T{{toInteger, "7"}, {'.', "."}, {toSymbol, "X"}}), Tokens("7.X"));
  EXPECT_TRUE(Tokens(" \n ").empty());
}

}  // namespace
}  // namespace qx
