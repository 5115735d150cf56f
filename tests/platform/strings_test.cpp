/*
 * Checks the string helpers of the platform layer: short strings of at most 255 characters,
 * null-terminated buffers, paths, character classes and sets, SQL words, and a few list and memory
 * routines. Positions count from 1, and 0 means not found. The null-terminated routines write into
 * a buffer the caller provides and are not told its size, so the caller has to make it large
 * enough. Most groups run a table of cases through a single loop.
 */
#include "platform/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vizara {
namespace {

TEST(ShortStringTest, LeftRightMid) {
  EXPECT_EQ(StrLeft("abcdef", 3), "abc");
  EXPECT_EQ(StrLeft("ab", 5), "ab");
  // A negative count gives an empty text, and one beyond the end gives what there is.
  EXPECT_EQ(StrLeft("ab", -1), "");
  EXPECT_EQ(StrRight("abcdef", 2), "ef");
  EXPECT_EQ(StrRight("ab", 5), "ab");
  // The start counts from 1, so 2 is "b". A start of 0 is taken as 1, and one past the end gives
  // an empty text.
  EXPECT_EQ(StrMid("abcdef", 2, 3), "bcd");
  EXPECT_EQ(StrMid("abcdef", 5, 10), "ef");
  EXPECT_EQ(StrMid("abcdef", 7, 1), "");
  EXPECT_EQ(StrMid("abcdef", 0, 2), "ab");
}

TEST(ShortStringTest, Positions) {
  EXPECT_EQ(StrPos("cd", "abcdcd"), 3);
  EXPECT_EQ(StrPos("x", "abc"), 0);
  // An empty search text counts as not found, not as a match at the start.
  EXPECT_EQ(StrPos("", "abc"), 0);
  EXPECT_EQ(StrLastPos("cd", "abcdcd"), 5);
  EXPECT_EQ(StrLastPos("cd", ""), 0);
  EXPECT_EQ(StrLastPos("x", "abc"), 0);
}

TEST(ShortStringTest, PadRepeatAndCut) {
  EXPECT_EQ(StrPadLeft("42", 5, '0'), "00042");
  // Padding only lengthens: a text already wider than asked for is returned whole.
  EXPECT_EQ(StrPadLeft("123456", 3, '0'), "123456");
  EXPECT_EQ(StrRepeat("ab", 3), "ababab");
  EXPECT_EQ(StrRepeat("ab", 0), "");
  EXPECT_EQ(StrRepeat("ab", -2), "");
  // 200 times "abc" would be 600 characters; the result is cut to the 255 a short string can hold.
  EXPECT_EQ(StrRepeat("abc", 200).size(), 255u);
}

TEST(ShortStringTest, CutFirstToken) {
  std::string text = "one,two,three";
  std::string piece;
  // Moves the part before the delimiter into piece and drops the delimiter itself. Without a
  // delimiter the whole text moves and text ends up empty, which a loop over tokens can use as its
  // end.
  CutFirstToken(text, ',', piece);
  EXPECT_EQ(piece, "one");
  EXPECT_EQ(text, "two,three");
  text = "alone";
  CutFirstToken(text, ',', piece);
  EXPECT_EQ(piece, "alone");
  EXPECT_EQ(text, "");
}

struct SplitCase {
  std::string text;
  std::vector<std::string> pieces;
};

TEST(ShortStringTest, SplitToStrings) {
  const SplitCase cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {"a,b,", {"a", "b"}},  // no empty last item
      {",a", {"", "a"}},     // an empty first item
      {"a,,b", {"a", "", "b"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // The old entry proves that the list is emptied first, even for an empty text that yields no
    // pieces.
    std::vector<std::string> list = {"stale"};
    SplitToStrings(c.text, ',', list);
    EXPECT_EQ(list, c.pieces) << c.text;
  }
}

TEST(ShortStringTest, LineBreaksAndQuotes) {
  EXPECT_EQ(StripLineBreaks("a\r\nb\nc\r"), "abc");
  EXPECT_EQ(UndoubleQuotes('"', "say \"\"hi\"\" and ''x''"), "say \"hi\" and ''x''");
  EXPECT_EQ(UndoubleQuotes('\'', "it''s"), "it's");
  // A quote character of 0 handles both kinds, single and double.
  EXPECT_EQ(UndoubleQuotes(0, "it''s \"\"q\"\""), "it's \"q\"");
  EXPECT_EQ(UndoubleQuotes(0, "'\""), "'\"");  // a pair is of one kind
  // Pairs are taken from the left: the first two of three quotes become one and the third stays,
  // which leaves two.
  EXPECT_EQ(UndoubleQuotes('\'', "a'''b"), "a''b");
  EXPECT_EQ(UndoubleQuotes('\'', "''''"), "''");
}

// ---- Null-terminated ----

TEST(ZStringTest, Trim) {
  // Trimming changes the text in place, so the tests use arrays and not literals.
  char a[] = "xxabcxx";
  ZStrTrimLeft(a, 'x');
  EXPECT_STREQ(a, "abcxx");
  ZStrTrimRight(a, 'x');
  EXPECT_STREQ(a, "abc");
  char b[] = "  ab  ";
  ZStrTrim(b, ' ');
  EXPECT_STREQ(b, "ab");
  char c[] = "xxxx";
  ZStrTrim(c, 'x');
  EXPECT_STREQ(c, "");
}

TEST(ZStringTest, LeftRightRepeat) {
  char out[64];
  ZStrLeft("abcdef", 2, out);
  EXPECT_STREQ(out, "ab");
  // A count above the length copies the text and its terminator and does not read on to reach 10.
  ZStrLeft("ab", 10, out);
  EXPECT_STREQ(out, "ab");
  ZStrRight("abcdef", 2, out);
  EXPECT_STREQ(out, "ef");
  ZStrRight("abc", 10, out);
  EXPECT_STREQ(out, "abc");
  ZStrRepeat("xy", 3, out);
  EXPECT_STREQ(out, "xyxyxy");
}

TEST(ZStringTest, PosAndOccurs) {
  EXPECT_EQ(ZStrPos("cd", "abcd"), 3);
  EXPECT_EQ(ZStrPos("", "abcd"), 0);
  EXPECT_EQ(ZStrPos("x", "abcd"), 0);
  EXPECT_EQ(ZStrOccurs("aa", "aaaa"), 2);  // without overlap
  // The search goes on after the match, at the third "a", where a single character is left.
  EXPECT_EQ(ZStrOccurs("aa", "aaa"), 1);
  EXPECT_EQ(ZStrOccurs("", "aaa"), 0);
  EXPECT_EQ(ZStrOccurs("b", "abcb"), 2);
}

struct ReplaceCase {
  const char* search;
  const char* replacement;
  const char* text;
  const char* expected;
};

TEST(ZStringTest, Replace) {
  // Matches are taken from the left without overlap and replaced text is not searched again. In
  // "aaaaa" two pairs become "b" and one "a" is left over, giving "bba". An empty search text
  // leaves the input as it is.
  const ReplaceCase cases[] = {
      {"a", "xyz", "banana", "bxyznxyznxyz"},
      {"an", "", "banana", "ba"},
      {"aa", "b", "aaaaa", "bba"},
      {"x", "x", "xxx", "xxx"},  // search equal to replacement
      {"", "q", "abc", "abc"},   // empty search
      {"zz", "q", "abc", "abc"},
  };
  for (const auto& c : cases) {
    char out[128];
    ZStrReplace(c.search, c.replacement, c.text, out);
    EXPECT_STREQ(out, c.expected) << c.search << " in " << c.text;
    // The length excludes the terminator, so a buffer needs one byte more. For "banana" with "a"
    // replaced by "xyz" it is 6 + 3 * 2 = 12.
    EXPECT_EQ(ZStrReplacedLength(c.search, c.replacement, c.text), int32_t(std::strlen(c.expected)))
        << c.search << " in " << c.text;
  }
}

TEST(ZStringTest, ReplaceInPlace) {
  char text[32] = "a-b-c";
  // Source and destination are the same buffer and the text grows, so a plain forward copy would
  // overwrite input not yet read. The array must hold the result: 7 characters and the terminator.
  ZStrReplace("-", "--", text, text);
  EXPECT_STREQ(text, "a--b--c");
}

// ---- Paths ----

struct PathCase {
  // One shared signature lets the table pair each input with the routine to call.
  std::string (*routine)(std::string_view);
  std::string input, expected;
};

TEST(PathTest, DelimiterRoutines) {
  // Apart from the first routine, those shown with outer blanks trim them. The Remove routines
  // take away a single delimiter, the Strip routines all of them at that end: "a\b\\" becomes
  // "a\b\" with the former and "a\b" with the latter. A blank path gets no delimiter, since that
  // would turn it into the root.
  const PathCase cases[] = {
      {NormalizePathDelimiters, "/data/db/x.dat", "\\data\\db\\x.dat"},
      {AppendPathDelim, "", ""},
      {AppendPathDelim, "   ", ""},
      {AppendPathDelim, " c:\\db ", "c:\\db\\"},
      {AppendPathDelim, "c:\\db\\", "c:\\db\\"},
      {AppendPathDelim, "/tmp/db/", "/tmp/db/"},  // "/" counts as a delimiter too
      {RemoveTrailingPathDelim, " a\\b\\\\ ", "a\\b\\"},
      {RemoveLeadingPathDelim, "\\\\a", "\\a"},
      {StripTrailingPathDelims, " a\\b\\\\/ ", "a\\b"},
      {StripLeadingPathDelims, "\\/\\a\\", "a\\"},
      {StripPathDelims, " \\\\Memory\\ ", "Memory"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.routine(c.input), c.expected) << c.input;
}

TEST(PathTest, PathPartAndMemory) {
  EXPECT_FALSE(HasPathPart("Staffs.dat"));
  // A drive prefix counts as a path part even without a delimiter after it.
  EXPECT_TRUE(HasPathPart("c:Staffs"));
  EXPECT_TRUE(HasPathPart("db\\Staffs"));
  EXPECT_TRUE(HasPathPart("db/Staffs"));
  EXPECT_TRUE(HasPathPart(".\\Staffs"));
  for (const char* name : {"Memory", "\\Memory\\", "memory", "\\\\MEMORY", " Memory "})
    EXPECT_TRUE(IsMemoryPath(name)) << name;
  EXPECT_FALSE(IsMemoryPath("Memory2"));
  // Outer blanks and delimiters and the case are ignored, but the rest must be the whole name;
  // here "data\Memory" remains.
  EXPECT_FALSE(IsMemoryPath("\\data\\Memory"));
}

struct ExtCase {
  std::string name, extension, expected;
};

TEST(PathTest, StripFileExt) {
  // An empty extension removes whatever extension there is, while a given one must match, ignoring
  // case. Just the last dot after the last delimiter counts, so "a.b.c" loses ".c" and
  // "db.v2\Staffs" loses nothing.
  const ExtCase cases[] = {
      {"Staffs.dat", "", "Staffs"},
      {"Staffs.dat", ".DAT", "Staffs"},
      {"Staffs.dat", ".idx", "Staffs.dat"},
      {"db.v2\\Staffs", "", "db.v2\\Staffs"},  // the only dot is in the directory
      {"db.v2/Staffs", "", "db.v2/Staffs"},
      {"a.b.c", "", "a.b"},
      {"noext", ".dat", "noext"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripFileExt(c.name, c.extension), c.expected) << c.name;
}

struct ReplaceExtCase {
  std::string name, oldExtension, newExtension, expected;
};

TEST(PathTest, ReplaceFileExt) {
  // The old extension must match for a replacement; otherwise the new one is added behind it, as
  // in "Staffs.txt.idx". Outer blanks are dropped.
  const ReplaceExtCase cases[] = {
      {"Staffs", ".dat", ".idx", "Staffs.idx"},          // no extension: appended
      {"Staffs.DAT", ".dat", ".idx", "Staffs.idx"},      // other case: replaced
      {"Staffs.txt", ".dat", ".idx", "Staffs.txt.idx"},  // other extension: appended
      {"  Staffs.dat ", ".dat", ".blb", "Staffs.blb"},
      {"db.v2\\Staffs", ".dat", ".idx", "db.v2\\Staffs.idx"},
      {"c:x", "", ".dat", "c:x.dat"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReplaceFileExt(c.name, c.oldExtension, c.newExtension), c.expected) << c.name;
}

TEST(PathTest, NameParts) {
  EXPECT_EQ(ExtractFileExt("a\\b.c\\d.dat"), ".dat");
  EXPECT_EQ(ExtractFileExt("a\\b.c\\d"), "");
  EXPECT_EQ(ExtractFileName("c:\\db/Staffs.dat"), "Staffs.dat");
  EXPECT_EQ(ExtractFileName("c:Staffs.dat"), "Staffs.dat");
  // The path keeps its last delimiter, so path and file name joined give the input again. Both
  // kinds of delimiter may be mixed, and a drive colon ends the path as well.
  EXPECT_EQ(ExtractFilePath("c:\\db/Staffs.dat"), "c:\\db/");
  EXPECT_EQ(ExtractFileBaseName("\\db\\Staffs.dat", ".dat"), "Staffs");
  // An extension other than the one given stays part of the base name, while an empty one below
  // removes any.
  EXPECT_EQ(ExtractFileBaseName("/db/Staffs.dat", ".idx"), "Staffs.dat");
  EXPECT_EQ(ExtractFileBaseName("/db/Staffs.dat", ""), "Staffs");
}

TEST(PathTest, ResultsAreShortStrings) {
  const std::string longName(300, 'a');
  // The limit also applies to path results, so a longer path is cut without an error.
  EXPECT_EQ(AppendPathDelim(longName).size(), 255u);
  EXPECT_EQ(NormalizePathDelimiters(longName).size(), 255u);
}

// ---- Characters ----

TEST(CharTest, Classes) {
  struct Row {
    // An int holds 128 to 255 directly, which a signed char could not, and prints as a number in a
    // failure message.
    int c;
    bool identStart, digit, ident, extra, spaceSymbol;
  };
  // 254 and 255 mark the upper edge: bytes 128 and 254 may start an identifier, but 255 belongs to
  // none of the classes.
  const Row rows[] = {
      {'A', true, false, true, false, false},   {'z', true, false, true, false, false},
      {'_', true, false, true, false, false},    {'5', false, true, true, false, false},
      {128, true, false, true, false, false},   {254, true, false, true, false, false},
      {255, false, false, false, false, false}, {'!', false, false, false, true, false},
      {'$', false, false, false, true, false},  {'@', false, false, false, true, false},
      {'*', false, false, false, false, true},  {'/', false, false, false, false, true},
      {':', false, false, false, false, true},  {'>', false, false, false, false, true},
      {'\\', false, false, false, false, true}, {'`', false, false, false, false, true},
      {'?', false, false, false, false, false}, {' ', false, false, false, false, false},
  };
  for (const auto& r : rows) {
    const char c = char(r.c);
    EXPECT_EQ(IsIdentStartChar(c), r.identStart) << r.c;
    EXPECT_EQ(IsDigitChar(c), r.digit) << r.c;
    EXPECT_EQ(IsIdentChar(c), r.ident) << r.c;
    EXPECT_EQ(IsIdentExtraChar(c), r.extra) << r.c;
    EXPECT_EQ(IsTextSpaceSymbol(c), r.spaceSymbol) << r.c;
  }
}

TEST(CharTest, CharSets) {
  TCharSet onlyZero{};
  // Bit 0 of byte 0 stands for character 0, which is left out of the text form.
  onlyZero[0] = 1;
  EXPECT_EQ(CharSetToString(onlyZero), "");
  // Repeats fall together and the text comes back in ascending order. "\xFF" checks the last bit
  // of the set, where a signed char used as an index would be negative.
  const TCharSet set = StringToCharSet("cabca\xFF");
  EXPECT_EQ(CharSetToString(set), "abc\xFF");
  EXPECT_TRUE(CharSetHas(set, 'a'));
  EXPECT_FALSE(CharSetHas(set, 'd'));
  // Each character owns bit c % 8 of byte c / 8. "a" is 97, so byte 12 holds bits 1, 2 and 3 for
  // "a", "b" and "c", which makes 14.
  EXPECT_EQ(set[('a') / 8], (1 << ('a' % 8)) | (1 << ('b' % 8)) | (1 << ('c' % 8)));
}

TEST(CharTest, FlagBits) {
  uint32_t flags = 0;
  SetFlagBit(flags, 3, true);
  SetFlagBit(flags, 31, true);
  EXPECT_EQ(flags, 0x80000008u);
  EXPECT_TRUE(TestFlagBit(flags, 3));
  EXPECT_TRUE(TestFlagBit(flags, 35));  // modulo 32
  EXPECT_FALSE(TestFlagBit(flags, 4));
  // Clearing bit 3 must leave bit 31 alone.
  SetFlagBit(flags, 3, false);
  EXPECT_EQ(flags, 0x80000000u);
}

// ---- Words ----

TEST(WordTest, PlanWords) {
  EXPECT_EQ(OptimizationLevelToStr(0), "UN-OPTIMIZED");
  EXPECT_EQ(OptimizationLevelToStr(1), "PARTIALLY-OPTIMIZED");
  EXPECT_EQ(OptimizationLevelToStr(2), "OPTIMIZED");
  // A number without a word gives an empty text and no error, here and in the two functions below.
  EXPECT_EQ(OptimizationLevelToStr(3), "");
  EXPECT_EQ(JoinTypeToStr(0), "CARTESIAN JOIN");
  EXPECT_EQ(JoinTypeToStr(2), "LEFT OUTER JOIN");
  EXPECT_EQ(JoinTypeToStr(-1), "");
  EXPECT_EQ(SetOperationToStr(4), "INTERSECT ALL");
  EXPECT_EQ(SetOperationToStr(6), "EXCEPT ALL");
  EXPECT_EQ(SetOperationToStr(0), "");
}

struct SqlTypeCase {
  int32_t type, subtype;
  uint16_t size;
  int32_t scale;
  std::string expected;
};

TEST(WordTest, FieldTypeToSQLType) {
  // The type picks the word and the subtype refines it: type 1 is VARCHAR, but CHAR with subtype
  // 31. For these character types the size is one more than the length shown, so 21 gives
  // VARCHAR(20), while BYTES and VARBYTES show the size unchanged. DECIMAL ignores the size and
  // shows the scale as its second number. An unlisted type such as 13 gives an empty text.
  const SqlTypeCase cases[] = {
      {1, 0, 21, 0, "VARCHAR(20)"}, {1, 31, 11, 0, "CHAR(10)"}, {1, 32, 6, 0, "WIDECHAR(5)"},
      {1, 50, 39, 0, "GUID"},       {2, 0, 4, 0, "DATE"},       {3, 22, 8, 0, "MEMO"},
      {3, 26, 8, 0, "GRAPHIC"},     {3, 0, 8, 0, "BLOB"},       {4, 0, 2, 0, "BOOLEAN"},
      {5, 0, 2, 0, "SMALLINT"},     {6, 29, 4, 0, "AUTOINC"},   {6, 0, 4, 0, "INTEGER"},
      {7, 21, 8, 0, "MONEY"},       {7, 0, 8, 0, "FLOAT"},      {8, 0, 34, 4, "DECIMAL(0,4)"},
      {9, 0, 16, 0, "BYTES(16)"},   {10, 0, 4, 0, "TIME"},      {11, 0, 8, 0, "TIMESTAMP"},
      {12, 0, 2, 0, "WORD"},        {15, 0, 300, 0, "VARBYTES(300)"},
      {18, 0, 8, 0, "LARGEINT"},    {13, 0, 8, 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FieldTypeToSQLType(c.type, c.subtype, c.size, c.scale), c.expected) << c.type;
}

// ---- Lists and memory ----

TEST(ListTest, SameLocaleStringLists) {
  const std::vector<std::string> a = {"Alpha", "beta"};
  const std::vector<std::string> b = {"ALPHA", "Beta"};
  const std::vector<std::string> c = {"Alpha"};
  EXPECT_TRUE(SameLocaleStringLists(0, &a, &b));
  EXPECT_TRUE(SameLocaleStringLists(0x0409, &a, &b));
  // The first items are equal, so it is the different count that makes the lists differ.
  EXPECT_FALSE(SameLocaleStringLists(0, &a, &c));
  // A null list equals another null list but not an existing one.
  EXPECT_FALSE(SameLocaleStringLists(0, &a, nullptr));
  EXPECT_FALSE(SameLocaleStringLists(0, nullptr, &a));
  EXPECT_TRUE(SameLocaleStringLists(0, nullptr, nullptr));
}

TEST(ListTest, CopyList) {
  std::vector<int> source = {1, 2, 3};
  // A plain vector assignment need not carry spare capacity over. The large reserve shows that
  // CopyList passes on the capacity along with the items.
  source.reserve(40);
  std::vector<int> destination = {9};
  CopyList(source, destination);
  EXPECT_EQ(destination, source);
  EXPECT_GE(destination.capacity(), 40u);
}

TEST(ListTest, FreeMemAndNil) {
  auto p = std::make_unique<int>(5);
  FreeMemAndNil(p);
  EXPECT_EQ(p, nullptr);
  // A second call finds the pointer already null and must leave it so.
  FreeMemAndNil(p);
  EXPECT_EQ(p, nullptr);
}

TEST(ScrambleTest, TwiceRestores) {
  std::string original = "The quick brown fox";
  std::string text = original;
  ScrambleBuffer(text.data(), uint32_t(text.size()), 0x12, 0x34);
  EXPECT_NE(text, original);
  // Scrambling is its own inverse: the same call with the same two key values restores the text,
  // so there is no separate routine for the way back.
  ScrambleBuffer(text.data(), uint32_t(text.size()), 0x12, 0x34);
  EXPECT_EQ(text, original);
  // The length is taken modulo 65536. The text has just 19 characters, so treating this length as
  // real would run far past its end.
  ScrambleBuffer(text.data(), 65536, 0x12, 0x34);  // low 16 bits 0: nothing happens
  EXPECT_EQ(text, original);
  std::string other = original;
  // One key value differs by a single bit from that of the next call, which is enough to give
  // another result.
  ScrambleBuffer(other.data(), uint32_t(other.size()), 0x12, 0x35);
  ScrambleBuffer(text.data(), uint32_t(text.size()), 0x12, 0x34);
  EXPECT_NE(other, text);  // the key matters
}

}  // namespace
}  // namespace vizara
