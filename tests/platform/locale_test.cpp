/*
 * Checks locale ids, locale conventions, text comparison, case mapping and conversion to UTF-8,
 * mostly by running tables of inputs with fixed results. Texts are bytes in the code page of the
 * locale under test, so the same byte can be a different letter in another row. Locale 0 is a case
 * of its own with plain byte order and a fixed case table, while the other locales follow the
 * linguistic rules of ICU. An unknown locale gives no text or the result -2, depending on the
 * call. The tests share only the id constants and can run in any order.
 */
#include "platform/locale.h"

#include <gtest/gtest.h>

#include <memory>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace vizara {
namespace {

constexpr LocaleId kEnglishUS = 0x0409;
constexpr LocaleId kGerman = 0x0407;
// The same language as kGerman with sort order 1 in the bits above the language, which changes how
// umlauts are ordered.
constexpr LocaleId kGermanPhoneBook = 0x10407;
constexpr LocaleId kTurkish = 0x041F;

// The low 10 bits hold the primary language, the next 6 the sublanguage, and the sort order starts
// at bit 16. So 7 and 1 give 7 + 1024 = 0x0407, and 0x0C0A splits into 0x0A and 3. 63 is the
// highest sublanguage that fits.
TEST(LocaleIdTest, PartsOfIds) {
  EXPECT_EQ(MakeLanguageId(7, 1), 0x0407);
  EXPECT_EQ(MakeLocaleId(MakeLanguageId(7, 1), 1), 0x10407u);
  EXPECT_EQ(PrimaryLanguageId(0x0C0A), 0x0A);
  EXPECT_EQ(SubLanguageId(0x0C0A), 3);
  EXPECT_EQ(SubLanguageId(0xFC00), 63);
}

TEST(LocaleIdTest, ValidIds) {
  // Locale 0 is valid as an argument, though the enumeration tested below does not list it.
  EXPECT_TRUE(IsValidLocaleId(0));
  EXPECT_TRUE(IsValidLocaleId(kEnglishUS));
  EXPECT_TRUE(IsValidLocaleId(kGerman));
  EXPECT_TRUE(IsValidLocaleId(kGermanPhoneBook));
  EXPECT_TRUE(IsValidLocaleId(kTurkish));
  EXPECT_FALSE(IsValidLocaleId(0x1234));    // no such language
  EXPECT_FALSE(IsValidLocaleId(0x20409));   // no such sort order for English
  EXPECT_FALSE(IsValidLocaleId(0x0400));    // no primary language
}

TEST(LocaleIdTest, EnumerationHoldsSpecificLocalesOnly) {
  const std::vector<LocaleId> ids = EnumerateSystemLocales();
  EXPECT_GT(ids.size(), 50u);
  // The binary searches below depend on this order.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  for (LocaleId id : {kEnglishUS, kGerman, kTurkish, LocaleId(0x0809), LocaleId(0x0C0A)})
    EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), id)) << std::hex << id;
  EXPECT_FALSE(std::binary_search(ids.begin(), ids.end(), kGermanPhoneBook));
  for (LocaleId id : ids) {
    // Listed ids have the default sort order and a real sublanguage, which is why the phone book
    // variant is absent although it is a valid id.
    EXPECT_EQ(SortIdOf(id), 0) << std::hex << id;
    EXPECT_NE(SubLanguageId(LanguageIdOf(id)), 0) << std::hex << id;
  }
}

TEST(LocaleIdTest, OneLocaleIsCheckedAsTheEnumerationChecksIt) {
  const std::vector<LocaleId> ids = EnumerateSystemLocales();
  for (LocaleId id : ids) EXPECT_TRUE(IsSystemLocale(id)) << std::hex << id;
  // Ids the enumeration leaves out must fail here too, among them 0, the phone book order, and
  // 0x0007, a language without a sublanguage.
  for (LocaleId id : {LocaleId(0), kGermanPhoneBook, LocaleId(0x0007), LocaleId(0x1234),
                      LocaleId(0x0400), LocaleId(0x20409), LocaleId(0xDEAD0000)})
    EXPECT_FALSE(IsSystemLocale(id)) << std::hex << id;
}

TEST(LocaleIdTest, NamesAndCodePages) {
  EXPECT_EQ(GetLocaleName(kEnglishUS), "English (United States)");
  EXPECT_EQ(GetLocaleName(kGerman), "German (Germany)");
  EXPECT_EQ(GetLocaleName(0), "ANSI Standard");
  // An unknown locale has an empty name; no error is raised.
  EXPECT_EQ(GetLocaleName(0x1234), "");
  EXPECT_EQ(GetLocaleAbbreviation(kEnglishUS), "ENU");
  EXPECT_EQ(GetLocaleAbbreviation(0x0809), "ENG");
  EXPECT_EQ(GetLocaleCodePage(0), 1252);
  EXPECT_EQ(GetLocaleCodePage(kGerman), 1252);
  EXPECT_EQ(GetLocaleCodePage(kTurkish), 1254);
  EXPECT_EQ(GetLocaleCodePage(0x0419), 1251);
  EXPECT_EQ(GetLocaleCodePage(0x0415), 1250);
  EXPECT_EQ(GetLocaleCodePage(0x0411), 932);
  // The sort order turns into ICU's collation keyword; without it ICU would use the dictionary
  // order.
  EXPECT_EQ(GetICULocaleName(kGermanPhoneBook), "de_DE@collation=phonebook");
  EXPECT_EQ(GetLocaleSortVersion(0), "0");
  // Only locale 0 has a fixed version. For the others the text comes with the collation data, so
  // the test asks only that there is one.
  EXPECT_FALSE(GetLocaleSortVersion(kGerman).empty());
}

struct InfoCase {
  LocaleId locale;
  uint32_t item;
  std::string expected;
};

TEST(LocaleInfoTest, Conventions) {
  // Items for days and months are numbered in a row from the first: the week starts on Monday, so
  // +6 is Sunday, and +2 from January is March. Locale 0, an unknown locale and an unknown item
  // all give empty text.
  const InfoCase cases[] = {
      {kEnglishUS, LOCALE_SLANGUAGE, "English (United States)"},
      {kEnglishUS, LOCALE_SDECIMAL, "."},
      {kEnglishUS, LOCALE_STHOUSAND, ","},
      {kEnglishUS, LOCALE_SCURRENCY, "$"},
      {kEnglishUS, LOCALE_ICURRDIGITS, "2"},
      {kEnglishUS, LOCALE_ICURRENCY, "0"},
      {kEnglishUS, LOCALE_SDATE, "/"},
      {kEnglishUS, LOCALE_STIME, ":"},
      {kEnglishUS, LOCALE_ITIME, "0"},
      {kEnglishUS, LOCALE_S1159, "AM"},
      {kEnglishUS, LOCALE_S2359, "PM"},
      {kEnglishUS, LOCALE_SDAYNAME1, "Monday"},
      {kEnglishUS, LOCALE_SDAYNAME1 + 6, "Sunday"},
      {kEnglishUS, LOCALE_SABBREVDAYNAME1 + 6, "Sun"},
      {kEnglishUS, LOCALE_SMONTHNAME1, "January"},
      {kEnglishUS, LOCALE_SABBREVMONTHNAME1 + 11, "Dec"},
      {kEnglishUS, LOCALE_SLONGDATE, "dddd, MMMM d, yyyy"},
      {kGerman, LOCALE_SDECIMAL, ","},
      {kGerman, LOCALE_STHOUSAND, "."},
      {kGerman, LOCALE_SCURRENCY, "\x80"},  // the euro sign of the code page
      {kGerman, LOCALE_ICURRENCY, "3"},
      {kGerman, LOCALE_SDATE, "."},
      {kGerman, LOCALE_ITIME, "1"},
      {kGerman, LOCALE_ITLZERO, "1"},
      {kGerman, LOCALE_SMONTHNAME1 + 2, "M\xE4rz"},
      {0x0411, LOCALE_ICURRDIGITS, "0"},  // yen
      {0, LOCALE_SDECIMAL, ""},
      {0x1234, LOCALE_SDECIMAL, ""},
      {kEnglishUS, 0x9999, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReadLocaleInfo(c.locale, c.item), c.expected)
        << std::hex << c.locale << " item " << c.item;
  // A sign the code page cannot hold is never a question mark.
  EXPECT_EQ(ReadLocaleInfo(kTurkish, LOCALE_SCURRENCY).find('?'), std::string::npos);
  // Something must still stand in for the sign: dropping it altogether would also pass the check
  // above.
  EXPECT_FALSE(ReadLocaleInfo(kTurkish, LOCALE_SCURRENCY).empty());
}

// ---- CompareBytes ----

struct BytesCase {
  // The sides are std::string so that the bytes come with their length; count says how many of
  // them take part.
  std::string left, right;
  std::size_t count;
  bool descending;
  int expected;
};

TEST(CompareBytesTest, Table) {
  // Bytes compare as unsigned: 0x80 is above 0x7F, while as signed chars it would be -128 and sort
  // below. Descending turns the sign round, and a count of 0 makes any two texts equal.
  const BytesCase cases[] = {
      {"abc", "abc", 3, false, 0},   {"abc", "abd", 3, false, -1},
      {"abd", "abc", 3, false, 1},   {"abd", "abc", 3, true, -1},
      {"abc", "abd", 2, false, 0},   {"x", "y", 0, false, 0},
      {"\x80", "\x7F", 1, false, 1}, {"\x80", "\x7F", 1, true, -1},
      {"\xFF", "\x01", 1, false, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CompareBytes(c.left.data(), c.right.data(), c.count, c.descending), c.expected)
        << c.left << " / " << c.right;
}

TEST(CompareBytesTest, NullLeftGivesOneWithoutReading) {
  // The answer for a null left side comes before everything else: descending does not turn it into
  // -1, and two nulls with count 0 do not count as equal.
  EXPECT_EQ(CompareBytes(nullptr, "abc", 3, false), 1);
  EXPECT_EQ(CompareBytes(nullptr, nullptr, 0, true), 1);
}

TEST(CompareBytesTest, StopsAtFirstDifference) {
  // The right side is shorter than the count; reading must stop at its terminator.
  const char left[] = "abcdefgh";
  // The count is 9, but this array has 3 bytes. The third byte differs, 'c' against the
  // terminator, and settles the result before the end is passed.
  const char right[] = "ab";
  EXPECT_EQ(CompareBytes(left, right, sizeof left, false), 1);
}

// ---- Locale 0 ----

struct CompareCase {
  // A length of 0 means the whole texts, up to their terminators.
  const char* text1;
  const char* text2;
  std::size_t length;
  bool ignoreCase;
  int expected;
};

TEST(AnsiCompareTest, Table) {
  // Without ignoreCase plain byte values decide, so capitals sort before small letters and "Z"
  // before "a". With it, bytes are folded one by one: 0xE4 meets 0xC4 and 0xFF meets 0x9F, but
  // 0xDF is not expanded and so differs from "SS".
  const CompareCase cases[] = {
      {"ABC", "abc", 0, false, -1},      {"ABC", "abc", 0, true, 0},
      {"abc", "abcd", 0, false, -1},     {"abcd", "abc", 0, false, 1},
      {"abc", "abcd", 0, true, -1},      {"abX", "abY", 2, false, 0},
      {"abX", "abY", 3, false, -1},      {"", "", 0, false, 0},
      {"", "a", 0, false, -1},           {"a", "", 0, false, 1},
      {"\xE4x", "\xC4X", 0, true, 0},    {"\xE4x", "\xC4x", 0, false, 1},
      {"\x80", "\x7F", 0, false, 1},     {"Z", "a", 0, false, -1},
      {"Z", "a", 0, true, 1},            {"\xDF", "SS", 0, true, 1},
      {"a", "B", 0, false, 1},           {"\xFF", "\x9F", 0, true, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LocaleCompareStr(0, c.text1, c.text2, c.length, c.ignoreCase), c.expected)
        << c.text1 << " / " << c.text2 << " length " << c.length << " ic " << c.ignoreCase;
}

TEST(AnsiCompareTest, LongTextsUseTheFullLength) {
  // A 16-bit count would wrap to 0 here and call the texts equal.
  const std::string a(65535, 'a');
  // The texts differ only in their last character, and with its terminator each takes 65536 bytes,
  // exactly one more than 16 bits can count.
  const std::string b = std::string(65534, 'a') + "b";
  EXPECT_EQ(LocaleCompareStr(0, a.c_str(), b.c_str(), 0, false), -1);
  EXPECT_EQ(LocaleCompareStr(0, a.c_str(), b.c_str(), 0, true), -1);
  EXPECT_EQ(LocaleCompareStr(0, b.c_str(), a.c_str(), 65535, false), 1);
}

// Texts that are equal up to their shared terminator are equal under any longer
// count, and nothing past either terminator is read (heap blocks of exact size).
TEST(AnsiCompareTest, AGivenLengthNeverReadsPastEitherText) {
  const std::unique_ptr<char[]> ab(new char[3]{'a', 'b', '\0'});
  const std::unique_ptr<char[]> ab2(new char[3]{'a', 'b', '\0'});
  const std::unique_ptr<char[]> ac(new char[3]{'a', 'c', '\0'});
  const std::unique_ptr<char[]> a(new char[2]{'a', '\0'});
  for (const bool ignoreCase : {false, true}) {
    EXPECT_EQ(LocaleCompareStr(0, ab.get(), ab2.get(), 100, ignoreCase), 0);
    EXPECT_EQ(LocaleCompareStr(0, ab.get(), ac.get(), 100, ignoreCase), -1);
    // The terminator of "a" is compared with 'b' and is lower, so the shorter text sorts first
    // even though the count is far larger.
    EXPECT_EQ(LocaleCompareStr(0, ab.get(), a.get(), 100, ignoreCase), 1);
    EXPECT_EQ(LocaleCompareStr(0, a.get(), ab.get(), 100, ignoreCase), -1);
  }
}

TEST(AnsiCompareTest, NegativeCountMeansWholeTexts) {
  const int negative = -1;
  // As std::size_t, -1 becomes the largest value, so code that adds to the count or to a pointer
  // before it looks for the terminator would overflow.
  EXPECT_EQ(LocaleCompareStr(0, "abc", "abc", std::size_t(negative), false), 0);
  EXPECT_EQ(LocaleCompareStr(0, "abc", "abd", std::size_t(negative), true), -1);
  EXPECT_EQ(LocaleCompareStr(kEnglishUS, "abc", "abc", std::size_t(negative), false), 0);
}

TEST(AnsiCompareTest, CharComparison) {
  // Only the sign is checked here, unlike the exact -1, 0 and 1 expected of LocaleCompareStr.
  EXPECT_GT(LocaleCompareChar(0, 'a', 'B'), 0);
  EXPECT_LT(LocaleCompareChar(0, 'A', 'a'), 0);
  EXPECT_EQ(LocaleCompareChar(0, 'x', 'x'), 0);
  EXPECT_GT(LocaleCompareChar(0, '\x80', '\x7F'), 0);
}

TEST(AnsiCompareTest, ShortTextIgnoresCase) {
  EXPECT_EQ(CompareShortText("Staffs.DAT", "staffs.dat"), 0);
  EXPECT_EQ(CompareShortText("abc", "ABD"), -1);
  EXPECT_EQ(CompareShortText("abc", "ab"), 1);
  EXPECT_EQ(CompareShortText("", ""), 0);
  // Umlauts fold as well, so this comparison uses the ANSI case table and not just the letters A
  // to Z.
  EXPECT_EQ(CompareShortText("\xC4rger", "\xE4RGER"), 0);
}

struct CasePair {
  uint8_t small, big;
};

TEST(AnsiCaseTest, LettersMapBothWays) {
  // These four pairs do not lie 32 apart and must be listed; the loops add the regular ones. 0xF7
  // is left out because it is the division sign, not a letter.
  std::vector<CasePair> pairs = {{0x9A, 0x8A}, {0x9C, 0x8C}, {0x9E, 0x8E}, {0xFF, 0x9F}};
  for (int c = 'a'; c <= 'z'; ++c) pairs.push_back({uint8_t(c), uint8_t(c - 32)});
  for (int c = 0xE0; c <= 0xFE; ++c)
    if (c != 0xF7) pairs.push_back({uint8_t(c), uint8_t(c - 32)});
  for (const auto& p : pairs) {
    EXPECT_EQ(uint8_t(AnsiUpperChar(char(p.small))), p.big) << int(p.small);
    EXPECT_EQ(uint8_t(AnsiLowerChar(char(p.big))), p.small) << int(p.big);
  }
}

TEST(AnsiCaseTest, EverythingElseStays) {
  // 0xD7 and 0xF7 lie 32 apart like a pair of letters but are the signs for times and divided by.
  // 0xDF and 0xB5 are small letters without a capital in this code page.
  for (uint8_t c : {uint8_t(0xDF), uint8_t(0xB5), uint8_t(0xF7), uint8_t(0xD7), uint8_t('1'),
                    uint8_t('@'), uint8_t('['), uint8_t(0x80), uint8_t(0xAA), uint8_t(0xBA)}) {
    EXPECT_EQ(uint8_t(AnsiUpperChar(char(c))), c) << int(c);
    EXPECT_EQ(uint8_t(AnsiLowerChar(char(c))), c) << int(c);
  }
  int changedUp = 0;
  for (int c = 0; c < 256; ++c) changedUp += uint8_t(AnsiUpperChar(char(c))) != c;
  // 26 plain letters, 30 from 0xE0 to 0xFE without 0xF7, and the 4 irregular ones. Counting over
  // all 256 bytes shows that no other byte changes.
  EXPECT_EQ(changedUp, 26 + 30 + 4);
}

TEST(AnsiCaseTest, InPlaceMapping) {
  // The literal is split after \xDF because a hex escape takes in every hex digit that follows,
  // and "e" is one.
  char text[] = "Stra\xDF" "e \xE9t\xE9 \xFF";
  LocaleUpperCase(0, text);
  EXPECT_STREQ(text, "STRA\xDF" "E \xC9T\xC9 \x9F");
  LocaleLowerCase(0, text);
  EXPECT_STREQ(text, "stra\xDF" "e \xE9t\xE9 \xFF");
  // The std::string form works by size, so the letter after the zero byte is mapped too; the char*
  // form ends at the first zero.
  std::string withZero("a\0b", 3);
  LocaleUpperCase(0, withZero);
  EXPECT_EQ(withZero, std::string("A\0B", 3));
}

// ---- ICU locales ----

TEST(LocaleCompareTest, EnglishIsLinguisticCaseSensitiveAccentBlind) {
  // Letters decide before case does, so case only separates texts that are otherwise equal:
  // "Resume" against "resume" gives 1, and 0 once case is ignored.
  const CompareCase cases[] = {
      {"a", "B", 0, false, -1},             // alphabet first, not byte order
      {"a", "A", 0, false, -1},             // small before capital
      {"a", "A", 0, true, 0},
      {"r\xE9sum\xE9", "resume", 0, false, 0},  // accents do not count
      {"Resume", "resume", 0, false, 1},
      {"Resume", "resume", 0, true, 0},
      {"co-op", "coop", 0, false, -1},      // a string sort: the hyphen counts
      {"abcX", "abcY", 3, false, 0},        // only the given length takes part
      {"abc", "abcd", 0, false, -1},
      {"", "", 0, false, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LocaleCompareStr(kEnglishUS, c.text1, c.text2, c.length, c.ignoreCase), c.expected)
        << c.text1 << " / " << c.text2;
}

TEST(LocaleCompareTest, GermanAndGermanPhoneBook) {
  // "Äpfel": A umlaut is an accented a in the dictionary order, "ae" in the phone book.
  const char* const apfelUmlaut = "\xC4pfel";
  EXPECT_EQ(LocaleCompareStr(kGerman, apfelUmlaut, "Apfel", 0, false), 0);
  // In the phone book the text counts as "Aepfel", and "e" comes before "p", hence -1 where the
  // dictionary order finds the texts equal.
  EXPECT_EQ(LocaleCompareStr(kGermanPhoneBook, apfelUmlaut, "Apfel", 0, false), -1);
  EXPECT_EQ(LocaleCompareStr(kGermanPhoneBook, apfelUmlaut, "Aepfel", 0, false), 0);
  // The umlaut counts as a plain u here, so "l" meets "e" and the result is 1; in the phone book
  // order it is "ue" and the names are equal.
  EXPECT_EQ(LocaleCompareStr(kGerman, "M\xFCller", "Mueller", 0, true), 1);
  EXPECT_EQ(LocaleCompareStr(kGermanPhoneBook, "M\xFCller", "Mueller", 0, true), 0);
  // ICU treats the sharp s as "ss", unlike locale 0, where it matches only itself.
  EXPECT_EQ(LocaleCompareStr(kGerman, "stra\xDF" "e", "strasse", 0, true), 0);
}

TEST(LocaleCompareTest, TurkishDotlessI) {
  // Turkish orders dotless i (0xFD in its code page) before i.
  EXPECT_EQ(LocaleCompareStr(kTurkish, "\xFD", "i", 0, false), -1);
  EXPECT_EQ(LocaleCompareStr(kTurkish, "I", "\xFD", 0, true), 0);
  EXPECT_NE(LocaleCompareStr(kTurkish, "I", "i", 0, true), 0);
  EXPECT_EQ(LocaleCompareStr(kTurkish, "\xDD", "i", 0, true), 0);
}

TEST(LocaleCompareTest, CharComparison) {
  EXPECT_LT(LocaleCompareChar(kEnglishUS, 'a', 'B'), 0);
  EXPECT_LT(LocaleCompareChar(kEnglishUS, 'a', 'A'), 0);
  EXPECT_EQ(LocaleCompareChar(kEnglishUS, '\xE9', 'e'), 0);
  // -2 means the comparison failed. It is negative too, so a caller that only tests for less than
  // 0 would take the failure for an order.
  EXPECT_EQ(LocaleCompareChar(0x1234, 'a', 'b'), -2);
}

TEST(LocaleCompareTest, UnknownLocaleReportsFailure) {
  EXPECT_EQ(LocaleCompareStr(0x1234, "a", "b", 0, false), -2);
}

struct MapCase {
  LocaleId locale;
  std::string text, upper, lower;
};

TEST(LocaleCaseTest, Table) {
  // Results are in the locale's own code page. The German row keeps 0xDF in upper case, since "SS"
  // would make the text longer.
  const MapCase cases[] = {
      {kEnglishUS, "Mixed Case i", "MIXED CASE I", "mixed case i"},
      {kGerman, "stra\xDF" "e \xE4\xF6\xFC", "STRA\xDF" "E \xC4\xD6\xDC", "stra\xDF" "e \xE4\xF6\xFC"},
      // Turkish: i <-> dotted capital I (0xDD), dotless small i (0xFD) <-> I.
      {kTurkish, "i", "\xDD", "i"},
      {kTurkish, "I", "I", "\xFD"},
      {kTurkish, "\xFD", "I", "\xFD"},
      {kTurkish, "\xDD", "\xDD", "i"},
      {kEnglishUS, "i", "I", "i"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocaleUpperCaseCopy(c.locale, c.text), c.upper) << c.text;
    EXPECT_EQ(LocaleLowerCaseCopy(c.locale, c.text), c.lower) << c.text;
  }
}

TEST(LocaleCaseTest, NullTerminatedInPlaceKeepsLength) {
  // The array has room for exactly 4 characters and the terminator, so a mapping that grew the
  // text would write past its end.
  char text[] = "gro\xDF";
  LocaleUpperCase(kGerman, text);
  EXPECT_STREQ(text, "GRO\xDF");
  LocaleLowerCase(kGerman, text);
  EXPECT_STREQ(text, "gro\xDF");
}

TEST(LocaleCaseTest, DoubleByteTrailBytesStay) {
  // Shift-JIS: 0x83 0x61 is one character whose trail byte looks like "a".
  std::string text = "a\x83\x61" "b";
  // Mapping byte by byte would turn 0x61 into 0x41 and so make another character of the pair; only
  // the single-byte letters around it may change.
  LocaleUpperCase(0x0411, text);
  EXPECT_EQ(text, "A\x83\x61" "B");
}

TEST(LocaleCompareTest, ThreadsCompareAtTheSameTime) {
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so the counts
  // need no lock. They are read after all threads have been joined.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 200; ++i) {
        // Each thread switches between two locales, so state kept for one of them must not leak
        // into comparisons for the other.
        if (LocaleCompareStr(kGerman, "\xC4pfel", "Apfel", 0, false) != 0) ++failures[t];
        if (LocaleCompareStr(kTurkish, "I", "\xFD", 0, true) != 0) ++failures[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(TextCodecTest, AnsiAndUtf8RoundTrip) {
  const std::string ansi = "Caf\xE9 \x80 \x9F";
  const std::string utf8 = AnsiToUTF8(ansi);
  // One byte each becomes two or three: 0xE9 gives C3 A9, 0x80 is the euro sign and gives E2 82
  // AC, and 0x9F gives C5 B8.
  EXPECT_EQ(utf8, "Caf\xC3\xA9 \xE2\x82\xAC \xC5\xB8");
  std::string back;
  EXPECT_TRUE(UTF8ToAnsi(utf8, back));
  EXPECT_EQ(back, ansi);
  // The return value reports the loss, but the output is still written, with a question mark for
  // the character.
  EXPECT_FALSE(UTF8ToAnsi("\xE4\xB8\xAD", back));  // a CJK character has no form
  EXPECT_EQ(back, "?");
  // 0xC3 announces a second byte that does not follow, so the input is not valid UTF-8.
  EXPECT_FALSE(UTF8ToAnsi("\xC3", back));  // cut short
}

}  // namespace
}  // namespace vizara
