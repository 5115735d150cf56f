#include "engine/core/pattern_match.h"

#include <gtest/gtest.h>

#include <string>

namespace vizara {
namespace {

struct LikeCase {
  const char* Text;
  const char* Pattern;
  char Escape;
  bool Matches;
};

class MatchLikeCases : public ::testing::TestWithParam<LikeCase> {};

TEST_P(MatchLikeCases, Locale0) {
  const LikeCase& c = GetParam();
  EXPECT_EQ(MatchLike(0, c.Text, c.Pattern, c.Escape), c.Matches)
      << "'" << c.Text << "' LIKE '" << c.Pattern << "'";
}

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
  StepChar(0x0409, p);
  EXPECT_EQ(p, text + 1);
}

TEST(LocaleCompareCharAt, Locale0IsByteOrder) {
  EXPECT_EQ(LocaleCompareCharAt(0, "a", "a"), 0);
  EXPECT_LT(LocaleCompareCharAt(0, "A", "a"), 0);
  EXPECT_GT(LocaleCompareCharAt(0, "\x80", "\x7F"), 0);
  EXPECT_EQ(CompareLocaleChars(0, 'x', 'x'), 0);
}

struct WildcardCase {
  const char* Text;
  const char* Pattern;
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

TEST(MatchWildcard, ManyStarsStayFast) {
  std::string text(255, 'a');
  std::string pattern = "*a*a*a*a*a*a*a*a*a*a*b";
  EXPECT_FALSE(MatchWildcard(text, pattern, false, "", true));
}

}  // namespace
}  // namespace vizara
