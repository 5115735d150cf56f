/*
 * Checks two pattern matchers and the character helpers for locales. MatchLike is held to a table
 * of cases and then to ModelLike, a slow but simple second implementation, on many random short
 * inputs; a disagreement prints the text, the pattern and the escape. MatchWildcard has its own
 * table, since it can switch between two wildcard styles and can ignore case. Tests that need a
 * collator skip themselves when there is none.
 */
#include "engine/core/pattern_match.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vizara {
namespace {

struct LikeCase {
  const char* Text;
  const char* Pattern;
  // Zero means the pattern has no escape character.
  char Escape;
  bool Matches;
};

class MatchLikeCases : public ::testing::TestWithParam<LikeCase> {};

TEST_P(MatchLikeCases, Locale0) {
  const LikeCase& c = GetParam();
  EXPECT_EQ(MatchLike(0, c.Text, c.Pattern, c.Escape), c.Matches)
      << "'" << c.Text << "' LIKE '" << c.Pattern << "'";
}

// A pattern has to cover the whole text, so "ab" does not match "abc". In "%iss%ppi" against
// "mississippi" the first "%" takes "m" and the second "issi". An escape that ends the pattern has
// nothing to protect and makes the match fail, whatever the text: "a\" matches neither "a" nor
// "ab".
INSTANTIATE_TEST_SUITE_P(
    Table, MatchLikeCases,
    ::testing::Values(
        LikeCase{"", "%", 0, true}, LikeCase{"abc", "%", 0, true},
        LikeCase{"xyz", "%y%", 0, true}, LikeCase{"xz", "%y%", 0, false},
        LikeCase{"y", "%y%", 0, true}, LikeCase{"abc", "abc", 0, true},
        LikeCase{"abc", "ab", 0, false}, LikeCase{"ab", "abc", 0, false},
        LikeCase{"abc", "a_c", 0, true}, LikeCase{"ac", "a_c", 0, false},
        LikeCase{"abbc", "a_c", 0, false}, LikeCase{"abc", "___", 0, true},
        LikeCase{"abc", "____", 0, false}, LikeCase{"", "", 0, true},
        LikeCase{"a", "", 0, false}, LikeCase{"", "_", 0, false},
        // A run of "%" acts as one.
        LikeCase{"abc", "abc%%", 0, true}, LikeCase{"", "%%", 0, true},
        LikeCase{"", "%%%", 0, true}, LikeCase{"axb", "a%%b", 0, true},
        LikeCase{"abc", "%%c", 0, true},
        // Backtracking to the last "%".
        LikeCase{"aab", "%ab", 0, true}, LikeCase{"abcabd", "%abd", 0, true},
        LikeCase{"abcabd", "a%b%d", 0, true}, LikeCase{"abcabe", "a%b%d", 0, false},
        LikeCase{"mississippi", "%iss%ppi", 0, true}, LikeCase{"x", "%y", 0, false},
        LikeCase{"x", "%_", 0, true}, LikeCase{"", "%_", 0, false},
        // Escapes.
        LikeCase{"%", "\\%", '\\', true}, LikeCase{"a", "\\%", '\\', false},
        LikeCase{"100%", "100\\%", '\\', true}, LikeCase{"1000", "100\\%", '\\', false},
        LikeCase{"a_b", "a\\_b", '\\', true}, LikeCase{"axb", "a\\_b", '\\', false},
        LikeCase{"a\\", "a\\\\", '\\', true}, LikeCase{"a", "a\\", '\\', false},
        LikeCase{"ab", "a\\", '\\', false}, LikeCase{"a", "%\\", '\\', false},
        LikeCase{"x%y", "%!%%", '!', true}, LikeCase{"xy", "%!%%", '!', false},
        // Without an escape the character is ordinary.
        LikeCase{"a\\%", "a\\%", 0, true},
        // Case counts.
        LikeCase{"ABC", "abc", 0, false}, LikeCase{"ABC", "A%", 0, true},
        // "%" as the escape: "%%" is a literal percent sign.
        LikeCase{"%", "%%", '%', true}, LikeCase{"x", "%%", '%', false}));

// A model of LIKE by dynamic programming over pattern tokens.
bool ModelLike(const std::string& text, const std::string& pattern, char escape) {
  // kRun stands for "%" and kOne for "_"; kNever is an escape with nothing after it, which no text
  // can satisfy.
  enum Kind { kLiteral, kOne, kRun, kNever };
  std::vector<std::pair<Kind, char>> tokens;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // The escape is tested before the wildcards, so with "%" as the escape, "%%" becomes one
    // literal percent sign and not two runs.
    if (escape != 0 && c == escape) {
      if (i + 1 == pattern.size()) {
        tokens.push_back({kNever, 0});
      } else {
        // The increment consumes the protected character, which would otherwise be read again as a
        // token of its own.
        tokens.push_back({kLiteral, pattern[++i]});
      }
    } else if (c == '%') {
      tokens.push_back({kRun, 0});
    } else if (c == '_') {
      tokens.push_back({kOne, 0});
    } else {
      tokens.push_back({kLiteral, c});
    }
  }
  // can[i][j]: text from i matches tokens from j.
  std::vector<std::vector<bool>> can(text.size() + 2, std::vector<bool>(tokens.size() + 1));
  // The empty rest of the text matches the empty rest of the pattern. The other cells of the last
  // column stay false, because text left over after the last token is no match.
  can[text.size()][tokens.size()] = true;
  // Cells depend on the next row and the next column, so both loops run backwards. The first row
  // handled is i = text.size(), where no character is left but trailing runs can still match.
  for (size_t i = text.size() + 1; i-- > 0;) {
    for (size_t j = tokens.size(); j-- > 0;) {
      bool more = i < text.size();
      switch (tokens[j].first) {
        case kLiteral: can[i][j] = more && text[i] == tokens[j].second && can[i + 1][j + 1]; break;
        case kOne: can[i][j] = more && can[i + 1][j + 1]; break;
        // A run either ends here, taking nothing more, or takes one character and stays on the
        // same token.
        case kRun: can[i][j] = can[i][j + 1] || (more && can[i + 1][j]); break;
        case kNever: can[i][j] = false; break;
      }
    }
  }
  return can[0][0];
}

TEST(MatchLike, AgreesWithAModel) {
  std::mt19937 rng(1212);
  // Few letters together with both wildcards and the escape, at lengths 0 to 6, make matches, near
  // misses and dangling escapes all frequent.
  const std::string textChars = "ab%_!";
  const std::string patternChars = "ab%_!";
  for (int round = 0; round < 200000; ++round) {
    std::string text, pattern;
    int tl = static_cast<int>(rng() % 7), pl = static_cast<int>(rng() % 7);
    for (int i = 0; i < tl; ++i) text += textChars[rng() % textChars.size()];
    for (int i = 0; i < pl; ++i) pattern += patternChars[rng() % patternChars.size()];
    // Odd rounds use "!" as the escape; in even rounds the same character is an ordinary one.
    char escape = round % 2 ? '!' : 0;
    ASSERT_EQ(MatchLike(0, text.c_str(), pattern.c_str(), escape), ModelLike(text, pattern, escape))
        << "'" << text << "' LIKE '" << pattern << "' escape " << (escape ? "!" : "none");
  }
}

// The collator route must keep the rules of locale 0: case counts, a run of "%" acts as one and a
// dangling escape never matches.
TEST(MatchLike, UnderALocaleComparesCaseSensitively) {
  const LocaleId english = MakeLocaleId(0x0409, 0);
  if (!IsValidLocaleId(english)) GTEST_SKIP() << "no collator for 0x0409";
  EXPECT_TRUE(MatchLike(english, "Hello", "H%o", 0));
  EXPECT_TRUE(MatchLike(english, "Hello", "H_llo", 0));
  EXPECT_FALSE(MatchLike(english, "Hello", "h%", 0));
  EXPECT_TRUE(MatchLike(english, "abc", "abc%%", 0));
  EXPECT_TRUE(MatchLike(english, "", "%", 0));
  EXPECT_FALSE(MatchLike(english, "a", "a\\", '\\'));
}

TEST(StepChar, Locale0MovesOneByte) {
  const char text[] = "ab";
  const char* p = text;
  StepChar(0, p);
  EXPECT_EQ(p, text + 1);
}

TEST(StepChar, WithALocaleStopsAtTheTerminator) {
  const char text[] = "a";
  const char* p = text;
  StepChar(0x0409, p);
  EXPECT_EQ(p, text + 1);
  // A second step from the terminator must not move, so a loop that steps once too often stays
  // inside the string.
  StepChar(0x0409, p);
  EXPECT_EQ(p, text + 1);
}

TEST(LocaleCompareCharAt, Locale0IsByteOrder) {
  EXPECT_EQ(LocaleCompareCharAt(0, "a", "a"), 0);
  EXPECT_LT(LocaleCompareCharAt(0, "A", "a"), 0);
  // Bytes have to compare as unsigned: as signed chars, 0x80 would be negative and sort before
  // 0x7F.
  EXPECT_GT(LocaleCompareCharAt(0, "\x80", "\x7F"), 0);
  EXPECT_EQ(CompareLocaleChars(0, 'x', 'x'), 0);
}

struct WildcardCase {
  const char* Text;
  const char* Pattern;
  // True makes "%" and "_" the wildcards, false makes "*" the wildcard; the characters of the
  // other style are then ordinary text.
  bool SqlStyle;
  const char* Escape;
  bool CaseSensitive;
  bool Matches;
};

class MatchWildcardCases : public ::testing::TestWithParam<WildcardCase> {};

TEST_P(MatchWildcardCases, Matches) {
  const WildcardCase& c = GetParam();
  EXPECT_EQ(MatchWildcard(c.Text, c.Pattern, c.SqlStyle, c.Escape, c.CaseSensitive), c.Matches)
      << "'" << c.Text << "' against '" << c.Pattern << "'";
}

// An escape before an ordinary letter leaves the case rule in force: "a!b*" matches "aBc" only
// while case is ignored. The last row expects case folding beyond ASCII, since 0xE9 and 0xC9 are
// the small and capital form of one letter in Latin-1.
INSTANTIATE_TEST_SUITE_P(
    Table, MatchWildcardCases,
    ::testing::Values(
        WildcardCase{"", "*", false, "", false, true},
        WildcardCase{"anything", "*", false, "", false, true},
        WildcardCase{"", "%", true, "", false, true},
        WildcardCase{"abc", "%", true, "", false, true},
        WildcardCase{"abc", "%", false, "", false, false},
        WildcardCase{"%", "%", false, "", false, true},
        WildcardCase{"abc", "*", true, "", false, false},
        WildcardCase{"", "", false, "", false, true},
        WildcardCase{"a", "", false, "", false, false},
        WildcardCase{"", "a", false, "", false, false},
        WildcardCase{"Orders.dat", "*.dat", false, "", false, true},
        WildcardCase{"Orders.DAT", "*.dat", false, "", false, true},
        WildcardCase{"Orders.DAT", "*.dat", false, "", true, false},
        WildcardCase{"Orders.idx", "*.dat", false, "", false, false},
        WildcardCase{"Ord", "Ord*", false, "", false, true},
        WildcardCase{"Ord", "Ord**", false, "", false, true},
        WildcardCase{"", "**", false, "", false, true},
        WildcardCase{"abc", "a_c", true, "", false, true},
        WildcardCase{"abc", "a_c", false, "", false, false},
        WildcardCase{"a_c", "a_c", false, "", false, true},
        WildcardCase{"ab", "a_c", true, "", false, false},
        WildcardCase{"a%c", "a\\%c", true, "\\", false, true},
        WildcardCase{"abc", "a\\%c", true, "\\", false, false},
        WildcardCase{"a*c", "a!*c", false, "!", false, true},
        WildcardCase{"abc", "a!*c", false, "!", false, false},
        WildcardCase{"aBc", "a!b*", false, "!", false, true},
        WildcardCase{"aBc", "a!b*", false, "!", true, false},
        WildcardCase{"mississippi", "*iss*ppi", false, "", false, true},
        WildcardCase{"\xE9t\xE9", "\xC9T\xC9", false, "", false, true}));

// The text has no "b", so the match must fail. A matcher that retries every star would go through
// the ways to place ten letters among 255 before giving up; going back to the latest star alone is
// enough. No time is measured, so a slow matcher shows as a test that does not finish.
TEST(MatchWildcard, ManyStarsStayFast) {
  std::string text(255, 'a');
  std::string pattern = "*a*a*a*a*a*a*a*a*a*a*b";
  EXPECT_FALSE(MatchWildcard(text, pattern, false, "", true));
}

}  // namespace
}  // namespace vizara
