#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/core/pattern_match.h"
#include "engine/expr/like_matcher.h"
#include "platform/locale.h"
#include "tests/engine/expr/exp_eval_support.h"

namespace vizara {
namespace {

using test::Cell;
using test::Row;

// The engine's own order, three collations that rank accented letters with plain
// ones, one with a sort id, and an id no collation opens.
const LocaleId kLocales[] = {0, 0x0409, 0x0407, 0x10407, 0x041F, 0x1234};

// What the prepared matcher answers must be what MatchLike answers.
void ExpectSameAsMatchLike(LocaleId locale, const std::string& pattern, char escape,
                           const std::vector<std::string>& texts) {
  TLikeMatcher matcher;
  matcher.Prepare(locale, pattern, escape);
  ASSERT_TRUE(matcher.PreparedFor(locale, pattern, escape));
  for (const std::string& text : texts) {
    EXPECT_EQ(matcher.Matches(text.c_str(), text.size()),
              MatchLike(locale, text.c_str(), pattern.c_str(), escape))
        << "locale " << locale << " pattern '" << pattern << "' escape '" << escape << "' text '"
        << text << "'";
  }
}

// The tables below cover both ways of comparing: bytes, and the sets of bytes that a
// collation ranks equal (accents ignored, so more than the byte itself).
TEST(LikeMatcherTest, CollationsRankAccentedLettersWithPlainOnes) {
  EXPECT_EQ(LocaleEqualBytes(0, 'a').count(), 1u);
  EXPECT_TRUE(LocaleEqualBytes(0, 'a').test('a'));
  EXPECT_TRUE(LocaleEqualBytes(0x0409, 'a').test(0xE1));
  EXPECT_FALSE(LocaleEqualBytes(0x0409, 'a').test('A'));
  EXPECT_EQ(LocaleEqualBytes(0x1234, 'a').count(), 0u);
}

TEST(LikeMatcherTest, PatternsAgainstMatchLikeUnderEveryLocale) {
  const std::vector<std::string> texts = {
      "", "a", "ab", "ba", "abc", "xaby", "xxab", "abab", "aab", "AB", "Ab", "aB",
      "\xE1" "b", "a\xE2", "x\xE1" "by", "\xC4" "b", "%", "a%b", "_", "a_b", "!", "a!b",
      "\x01" "ab", "a\x01" "b", "ab\x01", "\x7F", "\xFF" "ab", "ss", "\xDF", "i", "I", "\xDD",
      "abcabcab", "cab", "bca", "aaaa", "%%", "ab%", "ab%%", "aaab", "aaaab", "xabcabcabcy",
      "abcabcabcabc", "abcabcab\xE1" "bc"};
  const char* patterns[] = {
      "",      "%",      "%%",     "%%%",   "a",      "ab",     "ab%",   "ab%%",  "%ab",
      "%%ab",  "%ab%",   "%%ab%%", "a%b",   "%a%b%",  "_",      "_b",    "a_",    "%_%",
      "a%",    "%b",     "\xE1",   "%\xE1%", "%A%",   "\xC4%",  "%\x01%", "\x01",  "ss",
      "\xDF",  "%i%",    "%I%",    "a%%",   "%a%%b%", "abc%ab", "%cab",  "a__",   "%\xFF%",
      "%aab%", "%aaab%", "%abcabcabc%", "%abcabcab%", "%bcabcabca%", "abcabcabc%", "%b%"};
  for (const LocaleId locale : kLocales) {
    for (const char* pattern : patterns) {
      ExpectSameAsMatchLike(locale, pattern, '\0', texts);
    }
  }
}

TEST(LikeMatcherTest, EscapesAgainstMatchLike) {
  const std::vector<std::string> texts = {"", "%", "_", "a%", "a_", "ab", "a!", "!", "a%b", "%%",
                                          "a", "!%", "a\xE1"};
  const struct {
    const char* Pattern;
    char Escape;
  } cases[] = {{"a!%", '!'},  {"a!_", '!'},    {"a!", '!'},   {"!!", '!'},   {"%!%%", '!'},
               {"a%", '%'},   {"%%", '%'},     {"%", '%'},    {"a%%", '%'},  {"a_", '_'},
               {"__", '_'},   {"%a%", 'a'},    {"ab%", 'x'},  {"%\xE1", '!'}, {"%!\xE1", '!'}};
  for (const LocaleId locale : kLocales) {
    for (const auto& c : cases) ExpectSameAsMatchLike(locale, c.Pattern, c.Escape, texts);
  }
}

// Random patterns and texts over letters that collations rank together, the wildcards
// and an escape.
TEST(LikeMatcherTest, RandomPatternsAgainstMatchLike) {
  const std::string alphabet = std::string("abA%_!\xE1\xC4\x01", 9);
  std::mt19937 random(72);
  auto make = [&](std::size_t most) {
    std::string text;
    const std::size_t length = random() % (most + 1);
    for (std::size_t i = 0; i < length; ++i) text.push_back(alphabet[random() % alphabet.size()]);
    return text;
  };
  for (const LocaleId locale : {LocaleId(0), LocaleId(0x0409), LocaleId(0x10407)}) {
    for (int round = 0; round < 300; ++round) {
      const std::string pattern = make(6);
      std::vector<std::string> texts;
      for (int i = 0; i < 20; ++i) texts.push_back(make(8));
      ExpectSameAsMatchLike(locale, pattern, round % 3 == 0 ? '!' : '\0', texts);
    }
  }
}

TEST(LikeMatcherTest, PreparedForNamesLocalePatternAndEscape) {
  TLikeMatcher matcher;
  EXPECT_FALSE(matcher.PreparedFor(0, "", '\0'));
  matcher.Prepare(0, "%ab%", '\0');
  EXPECT_TRUE(matcher.PreparedFor(0, "%ab%", '\0'));
  EXPECT_FALSE(matcher.PreparedFor(0x0409, "%ab%", '\0'));
  EXPECT_FALSE(matcher.PreparedFor(0, "%ab", '\0'));
  EXPECT_FALSE(matcher.PreparedFor(0, "%ab%", '!'));
}

// Through the evaluator: NULLs on either side, and a pattern that changes from one
// record to the next (as a parameter does between runs) is never answered by the
// matcher prepared for the one before.
TEST(LikeMatcherTest, EvaluatorLikeWithNullsAndChangingPatterns) {
  std::unique_ptr<TExpToken> like = test::Compile("NAME LIKE CODE");
  std::unique_ptr<TExpToken> notLike = test::Compile("NAME NOT LIKE CODE");
  ASSERT_TRUE(like && notLike);
  const struct {
    Cell Name;
    Cell Pattern;
  } rows[] = {{Cell::S("xaby"), Cell::S("%ab%")}, {Cell::S("xaby"), Cell::S("ab%")},
              {Cell::S("abxy"), Cell::S("ab%")},  {Cell::Nul(), Cell::S("%")},
              {Cell::S("abc"), Cell::Nul()},      {Cell::S("abc"), Cell::S("%c")},
              {Cell::S("abc"), Cell::S("a_c")},   {Cell::S("abc"), Cell::S("abc")},
              {Cell::S("abc"), Cell::S("%ab%")}};
  for (const LocaleId locale : {LocaleId(0), LocaleId(0x0409)}) {
    for (const auto& row : rows) {
      const Row record{{"NAME", row.Name}, {"CODE", row.Pattern}};
      const bool expected = !row.Name.Null && !row.Pattern.Null &&
                            MatchLike(locale, row.Name.Text.c_str(), row.Pattern.Text.c_str(), 0);
      EvaluateExpression(like.get(), const_cast<Row*>(&record), nullptr, test::RowCallback(), locale);
      EvaluateExpression(notLike.get(), const_cast<Row*>(&record), nullptr, test::RowCallback(),
                         locale);
      EXPECT_EQ(test::ValueText(*like), expected ? "T" : "F") << row.Name.Text << " " << row.Pattern.Text;
      EXPECT_EQ(test::ValueText(*notLike), expected ? "F" : "T") << row.Name.Text << " " << row.Pattern.Text;
    }
  }
}

}  // namespace
}  // namespace vizara
