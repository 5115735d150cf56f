/*
 * Checks TStringList and its locale-aware form TLocaleStringList: order, lookup, duplicates, and
 * for the latter star items and prefix search. Lookups report through a bool and an index passed
 * by reference, which after a failed Find is the place where the text would be inserted. Sorting,
 * case and locale settings shape the order of the items, so most tests choose them before adding
 * texts.
 */
#include "platform/string_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/exceptions.h"

namespace vizara {
namespace {

// Reads the items through Count() and operator[], so a whole order can be compared in one check.
std::vector<std::string> Texts(const TStringList& list) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < list.Count(); ++i) out.push_back(list[i]);
  return out;
}

TEST(StringList, UnsortedKeepsTheOrderOfAdding) {
  TStringList list;
  list.Add("pear");
  list.Add("apple");
  list.Insert(1, "fig");
  list.AddObject("kiwi", 42);
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"pear", "fig", "apple", "kiwi"}));
  EXPECT_EQ(list.GetObject(3), 42);
  EXPECT_EQ(list.IndexOf("APPLE"), 2);  // case ignored by default
  EXPECT_EQ(list.IndexOf("plum"), -1);
  list.Delete(0);
  EXPECT_EQ(list.Count(), 3);
  // Three items are left, so 3 is the first index past the end.
  EXPECT_THROW(list.Get(3), Exception);
  EXPECT_THROW(list.Delete(-1), Exception);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

TEST(StringList, SortedAddsInOrderAndFinds) {
  TStringList list;
  list.SetSorted(true);
  for (const char* s : {"delta", "Alpha", "charlie", "bravo"}) list.Add(s);
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"Alpha", "bravo", "charlie", "delta"}));
  int32_t index = -1;
  EXPECT_TRUE(list.Find("CHARLIE", index));
  EXPECT_EQ(index, 2);
  EXPECT_FALSE(list.Find("beta", index));
  // "beta" belongs between "Alpha" at 0 and "bravo" at 1, so it would go in at 1.
  EXPECT_EQ(index, 1);
  // A sorted list refuses a chosen position, since that could break the order its search relies
  // on.
  EXPECT_THROW(list.Insert(0, "zulu"), Exception);
}

TEST(StringList, TurningSortedOnSorts) {
  TStringList list;
  for (const char* s : {"c", "a", "b"}) list.Add(s);
  list.SetSorted(true);
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(StringList, DuplicatesFollowTheSetting) {
  TStringList list;
  list.SetSorted(true);
  EXPECT_EQ(list.Add("x"), 0);
  // The result is the index of the item already there, so a caller cannot tell from it that
  // nothing was added.
  EXPECT_EQ(list.Add("X"), 0);  // ignored: equal without case
  EXPECT_EQ(list.Count(), 1);
  list.SetDuplicates(TDuplicates::dupAccept);
  list.Add("x");
  EXPECT_EQ(list.Count(), 2);
  list.SetDuplicates(TDuplicates::dupError);
  EXPECT_THROW(list.Add("x"), Exception);
}

TEST(StringList, CaseSensitiveOrderPutsCapitalsFirst) {
  TStringList list;
  list.SetCaseSensitive(true);
  list.SetSorted(true);
  for (const char* s : {"b", "a", "B", "A"}) list.Add(s);
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"A", "B", "a", "b"}));
  EXPECT_EQ(list.IndexOf("a"), 2);
  // Changing the setting sorts the list again at once: "a" moves from index 2 to 1, ahead of "B".
  list.SetCaseSensitive(false);
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"A", "a", "B", "b"}));
  // "A" and "a" are now equal, and the search may stop at either.
  const int32_t found = list.IndexOf("a");
  EXPECT_TRUE(found == 0 || found == 1) << found;
}

class LocaleStringList : public ::testing::Test {
 protected:
  // Sorting is switched on before the first Add, so each text is put in its place as it arrives.
  // Settings such as the locale and duplicates therefore have to be made before this call.
  void Fill(std::initializer_list<const char*> texts) {
    list.SetSorted(true);
    for (const char* s : texts) list.Add(s);
  }
  TLocaleStringList list;
};

TEST_F(LocaleStringList, StartsWithTheEngineLocale) { EXPECT_EQ(list.GetLocaleID(), 0u); }

TEST_F(LocaleStringList, SortsAndFindsIgnoringCaseWhateverTheListSays) {
  list.SetCaseSensitive(true);
  Fill({"Holiday", "absence", "VACATION", "department"});
  EXPECT_EQ(Texts(list),
            (std::vector<std::string>{"absence", "department", "Holiday", "VACATION"}));
  int32_t index = -1;
  EXPECT_TRUE(list.Find("vacation", index));
  EXPECT_EQ(index, 3);
  EXPECT_FALSE(list.Find("staff", index));
  // "staff" would stand after "Holiday" at 2 and before "VACATION" at 3.
  EXPECT_EQ(index, 3);
}

TEST_F(LocaleStringList, StarItemMatchesTextsThatBeginWithIt) {
  Fill({"vac*"});
  int32_t index = -1;
  EXPECT_TRUE(list.FindMatch("VACATE", index));
  EXPECT_EQ(index, 0);
  // Find treats the star as an ordinary character; only FindMatch gives it a meaning.
  EXPECT_FALSE(list.Find("VACATE", index));
  // The text must hold everything before the star, and "va" is shorter than "vac".
  EXPECT_FALSE(list.FindMatch("va", index));
}

TEST_F(LocaleStringList, FindMatchDoesNotMissAStarItemOutOfSearchOrder) {
  // "ab*" sorts before "abc" and "abd", but a binary search for "abz" passes right of
  // them and would never look at it.
  Fill({"abc", "ab*", "abd", "x"});
  ASSERT_EQ(list[0], "ab*");
  int32_t index = -1;
  EXPECT_TRUE(list.FindMatch("abz", index));
  EXPECT_EQ(index, 0);
  // "ab*" covers "abd" too, yet the equal item at 2 is reported and not the star item at 0.
  EXPECT_TRUE(list.FindMatch("abd", index));
  EXPECT_EQ(index, 2);
  EXPECT_FALSE(list.FindMatch("b", index));
  // With no match the index is again the place for insertion, here after the three "ab" items.
  EXPECT_EQ(index, 3);
}

TEST_F(LocaleStringList, LoneStarMatchesOnlyAStar) {
  Fill({"*"});
  int32_t index = -1;
  EXPECT_TRUE(list.FindMatch("*", index));
  // A star with nothing before it is not a pattern that matches every text.
  EXPECT_FALSE(list.FindMatch("anything", index));
}

TEST_F(LocaleStringList, FindPrefixWalksConsecutiveMatches) {
  list.SetDuplicates(TDuplicates::dupAccept);
  Fill({"staff", "stable", "Stage", "start", "stop", "sun"});
  std::vector<std::string> found;
  int32_t index = 0;
  // FindPrefix searches from index onward and leaves index on the match. The caller must step past
  // it, or the same item would be found again without end. The walk takes items 0 to 3 and stops
  // at "stop".
  while (list.FindPrefix("STA", index, 3)) {
    found.push_back(list[index]);
    ++index;
  }
  EXPECT_EQ(found, (std::vector<std::string>{"stable", "staff", "Stage", "start"}));
  index = 0;
  EXPECT_FALSE(list.FindPrefix("stx", index, 3));
  index = 0;
  EXPECT_TRUE(list.FindPrefix("sun", index, 0));  // length 0 compares whole texts
  index = 0;
  EXPECT_FALSE(list.FindPrefix("su", index, 0));
}

TEST_F(LocaleStringList, IgnoredDuplicatesUnderTheLocale) {
  Fill({"Word", "WORD", "word"});
  EXPECT_EQ(list.Count(), 1);
}

TEST_F(LocaleStringList, SortsUnderANamedLocale) {
  const LocaleId german = 0x0407;
  // The collation depends on the system, so without it the test is skipped and does not fail.
  if (!IsValidLocaleId(german)) GTEST_SKIP() << "no German collation";
  list.SetLocaleID(german);
  // Windows-1252: \xC4 is A with diaeresis, which byte order puts after every letter.
  Fill({"Birne", "Zitrone", "\xC4pfel"});
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"\xC4pfel", "Birne", "Zitrone"}));
  int32_t index = -1;
  EXPECT_TRUE(list.Find("birne", index));
  EXPECT_EQ(index, 1);
  EXPECT_TRUE(list.Find("apfel", index));  // accents are ignored too
  EXPECT_EQ(index, 0);
}

TEST(CompareLocaleListItems, UsesTheListLocale) {
  TLocaleStringList list;
  list.Add("abc");
  list.Add("ABD");
  // In byte order "ABD" would come first. Ignoring case, "c" before "d" decides, which makes the
  // result negative. The list is unsorted, so the indexes follow the order of adding.
  EXPECT_LT(CompareLocaleListItems(list, 0, 1), 0);
  EXPECT_GT(CompareLocaleListItems(list, 1, 0), 0);
}

}  // namespace
}  // namespace vizara
