// Filters: generated filters over random tables answered through the index paths must
// give exactly what record-by-record evaluation gives (bitmaps, counts and the records
// navigation shows); the optimiser's levels, estimates and AND reordering; the errors;
// the sorted key list of few passing records.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/error_codes.h"
#include "engine/core/lock_file.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/navigation_support.h"
#include "platform/locale.h"
#include "tests/engine/cursor/navigation_fixture.h"
#include "tests/engine/cursor/posting_support.h"
#include "tests/support/numbered.h"
#include "platform/false_warnings.h"

namespace vizara::test {
namespace {

// "I" integer (index ByI), "D" integer (descending index ByD), "S" string(8) (index
// ByS), "C" string(8) (case-insensitive index ByC), "N" integer (no index), "U"
// string(8) (no index).
TableDef MixedDef(uint32_t locale) {
  TableDef def;
  def.Fields = {MakeField(1, "I", kTypeInteger),    MakeField(2, "D", kTypeInteger),
                MakeField(3, "S", kTypeString, 8),  MakeField(4, "C", kTypeString, 8),
                MakeField(5, "N", kTypeInteger),    MakeField(6, "U", kTypeString, 8)};
  def.Indexes[1] = MakeIndex("ByI", {1}, false);
  def.Indexes[2] = MakeIndex("ByD", {2}, false);
  def.Indexes[2].SetFieldDescending(0, true);
  def.Indexes[3] = MakeIndex("ByS", {3}, false);
  def.Indexes[4] = MakeIndex("ByC", {4}, false);
  def.Indexes[4].SetCaseInsensitive(true);
  def.SecondaryCount = 4;
  def.PageSize = 1024;
  def.Locale = locale;
  return def;
}

const std::vector<std::string> kWords = {"a", "ab", "Ab", "abc", "b", "B_", "b_x", "Z", "_z",
                                         "zz", "m", "Mq", "ba", "A", "ma"};

// Clears every optimisation level, so that the filter is evaluated record by record.
void ClearLevels(TExpToken* t) {
  if (t == nullptr) return;
  t->OptimizeLevel = 0;
  ClearLevels(t->Left.get());
  ClearLevels(t->Right.get());
  for (auto& a : t->Arguments) ClearLevels(a.get());
}

class FilterGenerator {
 public:
  explicit FilterGenerator(uint32_t seed) : Random(seed) {}

  std::string Expression(int depth) {
    const int pick = Pick(depth > 0 ? 10 : 7);
    VZ_FALSE_WARNING_BEGIN("-Wrestrict")
    if (pick == 7) return "NOT (" + Expression(depth - 1) + ")";
    if (pick == 8) return "(" + Expression(depth - 1) + ") AND (" + Expression(depth - 1) + ")";
    if (pick == 9) return "(" + Expression(depth - 1) + ") OR (" + Expression(depth - 1) + ")";
    VZ_FALSE_WARNING_END
    return Atom();
  }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(Random); }
  std::string Number() {
    if (Pick(12) == 0) return "NULL";
    return std::to_string(Pick(23) - 1);
  }
  std::string Word() { return "'" + kWords[std::size_t(Pick(int(kWords.size())))] + "'"; }
  std::string Op() {
    static const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
    return ops[Pick(6)];
  }
  std::string IntColumn() {
    static const char* columns[] = {"I", "D", "N"};
    return columns[Pick(3)];
  }
  std::string TextColumn() {
    static const char* columns[] = {"S", "C", "U"};
    return columns[Pick(3)];
  }
  std::string List(bool text) {
    std::string s;
    const int n = 1 + Pick(4);
    for (int i = 0; i < n; ++i) {
      if (i > 0) s += ", ";
      s += text ? Word() : std::to_string(Pick(23) - 1);
    }
    return s;
  }
  std::string Atom() {
    switch (Pick(12)) {
      case 0:
      case 1: return IntColumn() + " " + Op() + " " + Number();
      case 2: return TextColumn() + " " + Op() + " " + Word();
      case 3: return "UPPER(C) " + std::string(Pick(2) ? "=" : "<>") + " UPPER(" + Word() + ")";
      case 4: {
        const int a = Pick(23) - 1;
        const int b = a + Pick(8) - 2;
        const std::string low = Pick(10) == 0 ? "NULL" : std::to_string(a);
        const std::string high = Pick(10) == 0 ? "NULL" : std::to_string(b);
        return IntColumn() + (Pick(2) ? " NOT" : "") + " BETWEEN " + low + " AND " + high;
      }
      case 5: {
        std::string list = List(false);
        if (Pick(8) == 0) list += ", NULL";
        return IntColumn() + (Pick(2) ? " NOT" : "") + " IN (" + list + ")";
      }
      case 6: return TextColumn() + (Pick(2) ? " NOT" : "") + " IN (" + List(true) + ")";
      case 7: {
        std::string w = kWords[std::size_t(Pick(int(kWords.size())))];
        return TextColumn() + (Pick(2) ? " NOT" : "") + " LIKE '" + w.substr(0, 1 + Pick(2)) + "%'";
      }
      case 8: {
        std::string w = kWords[std::size_t(Pick(int(kWords.size())))];
        return TextColumn() + " " + (Pick(2) ? "=" : "<>") + " '" + w.substr(0, 1 + Pick(2)) + "*'";
      }
      case 9: return "UPPER(C) " + Op() + " UPPER(" + Word() + ")";
      case 10: return "LOWER(C) " + Op() + " LOWER(" + Word() + ")";
      default: return IntColumn();
    }
  }

  std::mt19937 Random;
};

class FilterTest : public NavigationFixture {
 protected:
  // A table of random rows with NULLs and deleted slots.
  TDataCursor& RandomTable(const std::string& name, uint32_t locale, uint32_t seed, int rows) {
    TDataCursor& c = Create(MixedDef(locale), name);
    std::mt19937 random(seed);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    std::vector<int32_t> ids;
    for (int i = 0; i < rows; ++i) {
      std::unique_ptr<TRecord> r = NewRecord(c);
      for (int f : {1, 2, 5}) {
        if (pick(8) == 0) {
          SetNull(c, *r, f);
        } else {
          SetInt(c, *r, f, pick(21));
        }
      }
      for (int f : {3, 4, 6}) {
        if (pick(8) == 0) {
          SetNull(c, *r, f);
        } else {
          SetText(c, *r, f, kWords[std::size_t(pick(int(kWords.size())))]);
        }
      }
      c.AppendRecord(*r, false, true, false, false, false);
    }
    // Delete about a tenth of the rows, in physical order.
    c.SetIndexName("ByI");
    c.SetToBegin();
    std::unique_ptr<TRecord> image = c.MakeRecordBuffer();
    while (c.GetNextRecord(image.get()) == 0) {
      if (pick(10) == 0) {
        c.GetCurRecord(image.get(), true);
        c.DeleteRecord(*image, true);
      }
    }
    return c;
  }

  // Physical record numbers of the visible records in navigation order.
  static std::vector<int32_t> Walk(TDataCursor& c) {
    std::vector<int32_t> seen;
    c.SetToBegin();
    std::unique_ptr<TRecord> image = c.MakeRecordBuffer();
    while (c.GetNextRecord(image.get()) == 0) seen.push_back(c.GetPhysicalRecordNumber());
    return seen;
  }

  static std::vector<int32_t> WalkBack(TDataCursor& c) {
    std::vector<int32_t> seen;
    c.SetToEnd();
    std::unique_ptr<TRecord> image = c.MakeRecordBuffer();
    while (c.GetPriorRecord(image.get()) == 0) seen.push_back(c.GetPhysicalRecordNumber());
    std::reverse(seen.begin(), seen.end());
    return seen;
  }

  static std::set<int32_t> Bits(const TRecordsBitmap& bitmap) {
    std::set<int32_t> bits;
    int32_t n = 0;
    while (bitmap.FindNextSetBit(n)) bits.insert(n);
    return bits;
  }

  // The filter as it is evaluated record by record: no index path, no key list.
  static TFilter* RecordByRecordFilter(TDataCursor& c, const std::string& text) {
    TFilter* filter =
        c.AddFilter(nullptr, text.c_str(), nullptr, true, nullptr, false, false, false, false);
    ClearLevels(filter->Expression);
    filter->OptimizeLevel = 0;
    return filter;
  }

  // The records the filter shows evaluated record by record (its bits) and the order
  // navigation shows them in; the filter is dropped again.
  static std::pair<std::set<int32_t>, std::vector<int32_t>> ShownRecordByRecord(
      TDataCursor& c, const std::string& text) {
    TFilter* slow = RecordByRecordFilter(c, text);
    c.ActivateFilter(slow);
    std::pair<std::set<int32_t>, std::vector<int32_t>> shown{Bits(slow->Bitmap), Walk(c)};
    c.DropFilter(slow);
    return shown;
  }

  // The counts of "column = item" for each item, evaluated record by record, summed.
  static int32_t SumOfItemCounts(TDataCursor& c, const std::string& column,
                                 const std::vector<std::string>& items) {
    int32_t sum = 0;
    for (const std::string& v : items) {
      const std::string one = column + " = " + v;
      TFilter* item = RecordByRecordFilter(c, one);
      c.ActivateFilter(item);
      sum += c.GetRecordCount();
      c.DropFilter(item);
    }
    return sum;
  }

  // The filter, activated, shows exactly the expected records, in the expected order
  // both ways; it is dropped afterwards.
  static void ExpectShows(TDataCursor& c, TFilter* filter, const std::set<int32_t>& expected,
                          const std::vector<int32_t>& expectedWalk) {
    c.ActivateFilter(filter);
    EXPECT_EQ(Bits(filter->Bitmap), expected);
    EXPECT_EQ(c.GetRecordCount(), int32_t(expected.size()));
    EXPECT_EQ(Walk(c), expectedWalk);
    EXPECT_EQ(WalkBack(c), expectedWalk);
    c.DropFilter(filter);
  }
};

struct DifferentialCase {
  uint32_t Locale;
  uint32_t Seed;
  const char* Index;
  uint8_t KeyListThreshold;  // percent; 100 walks every filter through its key list
  int Rows = 260;
  int Rounds = 120;
};

TEST_F(FilterTest, IndexPathsAgreeWithRecordByRecordEvaluation) {
  if (Directory->IsRemote()) GTEST_SKIP() << "compares the filters' bitmaps and lowers an expression's levels, which the server keeps";
  // The larger tables span many bitmap words and index leaves, so that few passing
  // records lie far apart and ranges cross leaves.
  const DifferentialCase cases[] = {{0, 1, "ByS", 1},
                                    {0, 2, "ByD", 100},
                                    {0x0409, 3, "ByC", 1},
                                    {0x0409, 4, "ByI", 100},
                                    {0x0409, 5, "ByS", 100},
                                    {0, 6, "ByI", 1, 1500, 16},
                                    {0x0409, 7, "ByC", 100, 1500, 16}};
  for (const DifferentialCase& dc : cases) {
    Engine->TableFilterIndexThreshhold = dc.KeyListThreshold;
    TDataCursor& c =
        RandomTable("mixed" + std::to_string(dc.Seed), dc.Locale, dc.Seed, dc.Rows);
    c.SetIndexName(dc.Index);
    FilterGenerator generator(dc.Seed * 7919u);
    for (int round = 0; round < dc.Rounds; ++round) {
      const std::string text = generator.Expression(round % 3);
      SCOPED_TRACE(text + " locale " + std::to_string(dc.Locale) + " index " + dc.Index);
      TFilter* fast = c.AddFilter(nullptr, text.c_str(), nullptr, true, nullptr, false,
                                  round % 2 == 0, false, false);
      TFilter* slow = RecordByRecordFilter(c, text);

      c.ActivateFilter(slow);
      const std::set<int32_t> expected = Bits(slow->Bitmap);
      const int32_t expectedCount = c.GetRecordCount();
      const std::vector<int32_t> expectedWalk = Walk(c);
      c.DeactivateFilter(slow);

      c.ActivateFilter(fast);
      EXPECT_EQ(Bits(fast->Bitmap), expected);
      EXPECT_EQ(c.GetRecordCount(), expectedCount);
      EXPECT_EQ(int32_t(expected.size()), expectedCount);
      EXPECT_EQ(Walk(c), expectedWalk);
      EXPECT_EQ(WalkBack(c), expectedWalk);
      if (dc.KeyListThreshold == 100 && expectedCount > 0) {
        EXPECT_EQ(int32_t(c.FilterKeyList->size()), expectedCount);
      }
      EXPECT_EQ(std::set<int32_t>(expectedWalk.begin(), expectedWalk.end()), expected);
      c.DropFilter(fast);
      c.DropFilter(slow);
      if (HasFailure()) return;
    }
  }
}

// Two comparisons of one column joined by AND are answered by the keys both ranges
// hold: disjoint, nested and touching bounds, equalities, NULL and not-equal sides
// (which keep their own paths), ascending, descending and case-insensitive indexes,
// strict comparisons of strings under a locale, and a third condition on the outside.
TEST_F(FilterTest, AndedRangesOfOneColumnAgreeWithRecordByRecordEvaluation) {
  if (Directory->IsRemote()) GTEST_SKIP() << "compares the filters' bitmaps and lowers an expression's levels, which the server keeps";
  const struct {
    uint32_t Locale;
    uint32_t Seed;
    int Rows;
  } cases[] = {{0, 41, 1500}, {0x0409, 42, 1500}};
  static const char* const ops[] = {"=", "<", "<=", ">", ">=", "<>"};
  for (const auto& tc : cases) {
    TDataCursor& c = RandomTable("pairs" + std::to_string(tc.Seed), tc.Locale, tc.Seed, tc.Rows);
    c.SetIndexName("ByI");
    std::mt19937 random(tc.Seed);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    auto op = [&] { return std::string(ops[pick(pick(4) == 0 ? 6 : 5)]); };
    for (int round = 0; round < 150; ++round) {
      std::string column;
      std::string a;
      std::string b;
      switch (pick(5)) {
        case 0:
        case 1:
          column = pick(2) ? "I" : "D";
          a = pick(15) == 0 ? "NULL" : std::to_string(pick(23) - 1);
          b = std::to_string(pick(23) - 1);
          break;
        case 2:
        case 3:
          column = pick(2) ? "S" : "C";
          a = "'" + kWords[std::size_t(pick(int(kWords.size())))] + "'";
          b = "'" + kWords[std::size_t(pick(int(kWords.size())))] + "'";
          break;
        default:
          column = "UPPER(C)";
          a = "UPPER('" + kWords[std::size_t(pick(int(kWords.size())))] + "')";
          b = "UPPER('" + kWords[std::size_t(pick(int(kWords.size())))] + "')";
          break;
      }
      std::string text = "(" + column + " " + op() + " " + a + ") AND (" + column + " " + op() +
                         " " + b + ")";
      if (pick(3) == 0) text = "(" + text + ") AND (N " + op() + " " + std::to_string(pick(21)) + ")";
      SCOPED_TRACE(text + " locale " + std::to_string(tc.Locale));
      const auto [expected, expectedWalk] = ShownRecordByRecord(c, text);
      TFilter* fast =
          c.AddFilter(nullptr, text.c_str(), nullptr, true, nullptr, false, true, false, false);
      ExpectShows(c, fast, expected, expectedWalk);
      if (HasFailure()) return;
    }
  }
}

// Comparisons against a long key and a short one in turn: the long key's bytes left
// in the evaluator's buffers never reach the short key's ranges, in an ascending and a
// descending index, with values that end early and values that fill the field.
TEST_F(FilterTest, ShortKeysAfterLongKeysAgreeWithRecordByRecordEvaluation) {
  if (Directory->IsRemote()) GTEST_SKIP() << "compares the filters' bitmaps and lowers an expression's levels, which the server keeps";
  TableDef def;
  def.Fields = {MakeField(1, "L", kTypeString, 240), MakeField(2, "S", kTypeString, 6),
                MakeField(3, "I", kTypeInteger)};
  def.Indexes[1] = MakeIndex("ByL", {1}, false);
  def.Indexes[2] = MakeIndex("ByS", {2}, false);
  def.Indexes[2].SetFieldDescending(0, true);
  def.Indexes[3] = MakeIndex("ByI", {3}, false);
  def.SecondaryCount = 3;
  def.PageSize = 1024;
  TDataCursor& c = Create(def, "longshort");
  const std::vector<std::string> shorts = {"a", "ab", "abc", "abcde", "b", "ba", "zz"};
  std::mt19937 random(11);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  for (int i = 0; i < 300; ++i) {
    std::unique_ptr<TRecord> r = NewRecord(c);
    // A long value shares the short one's start and goes on far past it.
    const std::string& word = shorts[std::size_t(pick(int(shorts.size())))];
    SetText(c, *r, 1, std::string(std::size_t(200 + pick(30)), 'q'));
    if (pick(9) == 0) {
      SetNull(c, *r, 2);
    } else {
      SetText(c, *r, 2, word);
    }
    SetInt(c, *r, 3, pick(50));
    c.AppendRecord(*r, false, true, false, false, false);
  }
  const std::string longValue = "'" + std::string(220, 'p') + "'";
  const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
  for (const char* index : {"ByI", "ByS"}) {
    c.SetIndexName(index);
    for (const std::string& word : shorts) {
      for (const char* op : ops) {
        // The long key's range is filled first, through the same calls as the short
        // key's that follows; it holds no record.
        const std::string shortTexts[] = {
            std::string("S ") + op + " '" + word + "'",
            "S BETWEEN '" + word + "' AND 'b'",
            "S NOT BETWEEN '" + word + "' AND 'b'",
            std::string("I ") + op + " 25",
        };
        for (const std::string& shortText : shortTexts) {
          const std::string text = "(L = " + longValue + ") OR (" + shortText + ")";
          SCOPED_TRACE(text + " index " + index);
          const auto [expected, expectedWalk] = ShownRecordByRecord(c, text);
          TFilter* fast =
              c.AddFilter(nullptr, text.c_str(), nullptr, true, nullptr, false, true, false, false);
          ASSERT_EQ(fast->OptimizeLevel, 2);
          ExpectShows(c, fast, expected, expectedWalk);
          if (HasFailure()) return;
        }
      }
    }
  }
}

// A concatenation of NULLs is an empty text that is not NULL, while a string compared
// for order counts a NULL as the empty text: the index paths must take the NULL keys
// wherever the empty text bounds a range from below.
TEST_F(FilterTest, AnEmptyTextBoundTakesTheNullKeysAsRecordByRecordEvaluationDoes) {
  if (Directory->IsRemote()) GTEST_SKIP() << "lowers an expression's levels, which the server keeps";
  const std::string empty = "('' + '')";
  const std::string texts[] = {
      "S >= " + empty, "S <= " + empty, "S > " + empty, "S < " + empty, "S = " + empty,
      "S BETWEEN " + empty + " AND 'b'", "S NOT BETWEEN " + empty + " AND 'b'",
      "S NOT BETWEEN 'b' AND " + empty, "S >= " + empty + " AND S <= 'm'",
  };
  for (const uint32_t locale : {0u, 0x0409u}) {
    TableDef def;
    def.Fields = {MakeField(1, "S", kTypeString, 8), MakeField(2, "I", kTypeInteger)};
    def.Indexes[1] = MakeIndex("ByS", {1}, false);
    def.Indexes[2] = MakeIndex("ByDescending", {1}, false);
    def.Indexes[2].SetFieldDescending(0, true);
    def.Indexes[3] = MakeIndex("ByCase", {1}, false);
    def.Indexes[3].SetCaseInsensitive(true);
    def.Indexes[4] = MakeIndex("ByI", {2}, false);
    def.SecondaryCount = 4;
    def.PageSize = 1024;
    def.Locale = locale;
    TDataCursor& c = Create(def, "empty" + std::to_string(locale));
    std::mt19937 random(17 + locale);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    for (int i = 0; i < 400; ++i) {
      std::unique_ptr<TRecord> r = NewRecord(c);
      if (pick(5) == 0) {
        SetNull(c, *r, 1);
      } else {
        SetText(c, *r, 1, kWords[std::size_t(pick(int(kWords.size())))]);
      }
      SetInt(c, *r, 2, pick(50));
      c.AppendRecord(*r, false, true, false, false, false);
    }
    for (const char* index : {"ByS", "ByDescending", "ByCase", "ByI"}) {
      c.SetIndexName(index);
      for (const std::string& text : texts) {
        SCOPED_TRACE(text + " locale " + std::to_string(locale) + " index " + index);
        const auto [expected, expectedWalk] = ShownRecordByRecord(c, text);
        TFilter* fast =
            c.AddFilter(nullptr, text.c_str(), nullptr, true, nullptr, false, true, false, false);
        ExpectShows(c, fast, expected, expectedWalk);
        if (HasFailure()) return;
      }
    }
  }
}

TEST_F(FilterTest, RangeCountsEqualTheirBitmaps) {
  TDataCursor& c = RandomTable("ranges", 0x0409, 11, 300);
  std::mt19937 random(5);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  for (const char* index : {"ByI", "ByD", "ByS", "ByC"}) {
    c.SetIndexName(index);
    for (int round = 0; round < 60; ++round) {
      std::unique_ptr<TRecord> a = NewRecord(c);
      std::unique_ptr<TRecord> b = NewRecord(c);
      for (TRecord* r : {a.get(), b.get()}) {
        SetInt(c, *r, 1, pick(21));
        SetInt(c, *r, 2, pick(21));
        SetText(c, *r, 3, kWords[std::size_t(pick(int(kWords.size())))]);
        SetText(c, *r, 4, kWords[std::size_t(pick(int(kWords.size())))]);
      }
      std::vector<uint8_t> low = KeyOf(c, *a);
      std::vector<uint8_t> high = KeyOf(c, *b);
      const int32_t fieldEnd = GetKeyFieldSize(*c.KeyFields[1]) + 1;
      c.PadKeyLow(low.data(), pick(2) ? fieldEnd : 1 + pick(3));
      c.PadKeyHigh(high.data(), pick(2) ? fieldEnd : 1 + pick(3));
      TRecordsBitmap bitmap;
      c.FillBitmapFromRange(low.data(), high.data(), bitmap);
      EXPECT_EQ(c.CountKeysInRange(low.data(), high.data()), bitmap.CountSetBits()) << index;
    }
  }
}

// Ranges that begin and end inside one leaf, hold nothing between two keys, or cross
// leaves, in an ascending and a descending index: the count equals the keys the
// bitmap gets and the keys the range really holds.
TEST_F(FilterTest, ShortAndEmptyRangesCountWhatTheyHold) {
  if (Directory->IsRemote()) GTEST_SKIP() << "counts index keys and bitmap bits, which the server keeps";
  TDataCursor& c = Create(MixedDef(0), "evens");
  constexpr int kRows = 600;
  for (int i = 0; i < kRows; ++i) {
    std::unique_ptr<TRecord> r = NewRecord(c);
    SetInt(c, *r, 1, 2 * i);
    SetInt(c, *r, 2, 2 * i);
    c.AppendRecord(*r, false, true, false, false, false);
  }
  for (const char* index : {"ByI", "ByD"}) {
    c.SetIndexName(index);
    const bool descending = std::string(index) == "ByD";
    const int32_t field = descending ? 2 : 1;
    const int32_t fieldEnd = GetKeyFieldSize(*c.KeyFields[1]) + 1;
    for (int a = -3; a <= 2 * kRows + 1; a += 7) {
      for (const int width : {0, 1, 2, 5, 60, 500}) {
        const int b = a + width;
        std::unique_ptr<TRecord> from = NewRecord(c);
        std::unique_ptr<TRecord> to = NewRecord(c);
        // A descending index holds the higher value first.
        SetInt(c, *from, field, descending ? b : a);
        SetInt(c, *to, field, descending ? a : b);
        std::vector<uint8_t> low = KeyOf(c, *from);
        std::vector<uint8_t> high = KeyOf(c, *to);
        c.PadKeyLow(low.data(), fieldEnd);
        c.PadKeyHigh(high.data(), fieldEnd);
        int32_t held = 0;
        for (int v = std::max(a, 0); v <= std::min(b, 2 * kRows - 2); ++v) held += v % 2 == 0;
        TRecordsBitmap bitmap;
        c.FillBitmapFromRange(low.data(), high.data(), bitmap);
        SCOPED_TRACE(std::string(index) + " " + std::to_string(a) + ".." + std::to_string(b));
        EXPECT_EQ(bitmap.CountSetBits(), held);
        EXPECT_EQ(c.CountKeysInRange(low.data(), high.data()), held);
        if (HasFailure()) return;
      }
    }
  }
}

// IN lists walked in key order over the leaves: unsorted items, duplicates, items
// between and beyond the keys, NULL items, an ascending and a descending index, on a
// table of distinct keys over many leaves and one whose equal keys run across leaves.
// The index path gives what record-by-record evaluation gives (bitmap, count, walks
// either way, through the key list and without it), and the estimate is the sum of
// the items' counts, a repeated item counted again.
struct InListCase {
  const char* Table;  // "evens": I = D = 2k for k < 600; "random": values 0..20
  const char* Index;
  const char* Column;
  std::vector<int> Items;
  bool WithNull = false;
};

TEST_F(FilterTest, InListsAgreeWithRecordByRecordEvaluation) {
  if (Directory->IsRemote()) GTEST_SKIP() << "compares the filters' bitmaps and estimates, which the server keeps";
  TDataCursor& evens = Create(MixedDef(0), "inevens");
  for (int i = 0; i < 600; ++i) {
    std::unique_ptr<TRecord> r = NewRecord(evens);
    SetInt(evens, *r, 1, 2 * i);
    SetInt(evens, *r, 2, 2 * i);
    evens.AppendRecord(*r, false, true, false, false, false);
  }
  TDataCursor& random = RandomTable("inrandom", 0, 17, 1500);
  std::vector<int> spread;
  for (int v = 1190; v >= -5; v -= 37) spread.push_back(v);
  std::vector<int> dense;
  for (int v = 300; v < 400; v += 2) dense.push_back(v);
  const InListCase cases[] = {
      {"evens", "ByI", "I", {8, 4, 1000, 4, 3, 1198, 0}},
      {"evens", "ByI", "I", {-4, 1200, 5000, -1}},
      {"evens", "ByI", "I", spread},
      {"evens", "ByI", "I", dense},
      {"evens", "ByD", "D", spread},
      {"evens", "ByD", "D", {1198, 0, 600, 600, 601, 1300}},
      {"evens", "ByI", "I", {10, 12}, true},
      {"random", "ByI", "I", {3, 19, 3, 0, 20, 7}},
      {"random", "ByD", "D", {20, 0, 5, 5, 11, -1, 21}},
      {"random", "ByS", "I", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}},
      {"random", "ByI", "I", {4, 9}, true},
  };
  for (const uint8_t threshold : {uint8_t(1), uint8_t(100)}) {
    Engine->TableFilterIndexThreshhold = threshold;
    for (const InListCase& ic : cases) {
      TDataCursor& c = std::string(ic.Table) == "evens" ? evens : random;
      c.SetIndexName(ic.Index);
      std::string list;
      for (const int v : ic.Items) list += (list.empty() ? "" : ", ") + std::to_string(v);
      if (ic.WithNull) list += ", NULL";
      const std::string text = std::string(ic.Column) + " IN (" + list + ")";
      SCOPED_TRACE(text + " on " + ic.Table + " by " + ic.Index + " threshold " +
                   std::to_string(threshold));
      TFilter* fast =
          c.AddFilter(nullptr, text.c_str(), nullptr, true, nullptr, false, true, false, false);
      TFilter* slow = RecordByRecordFilter(c, text);
      EXPECT_EQ(fast->OptimizeLevel, ic.WithNull ? 0 : 2);

      c.ActivateFilter(slow);
      const std::set<int32_t> expected = Bits(slow->Bitmap);
      const std::vector<int32_t> expectedWalk = Walk(c);
      c.DeactivateFilter(slow);

      if (!ic.WithNull) {
        // Each item's own count, a repeated one again.
        std::vector<std::string> items;
        for (const int v : ic.Items) items.push_back(std::to_string(v));
        EXPECT_EQ(fast->Expression->EstimatedCount, SumOfItemCounts(c, ic.Column, items));
      }

      EXPECT_EQ(std::set<int32_t>(expectedWalk.begin(), expectedWalk.end()), expected);
      ExpectShows(c, fast, expected, expectedWalk);
      c.DropFilter(slow);
      if (HasFailure()) return;
    }
  }
}

// IN lists over the other key shapes an index can have: a unique ascending and a
// unique descending integer key (no RecordID after the value), the leading field of a
// compound key, a float key, a string key under a collation; with negative numbers,
// duplicates, items beyond the keys, NULL items, float items against an integer key
// (some of them no integer) and integer items against a float key. The index path gives
// what record-by-record evaluation gives, and where the index answers the list its
// estimate is the sum of the items' own counts.
struct InListShapeCase {
  const char* Index;
  const char* Column;
  std::vector<std::string> Items;
};

TEST_F(FilterTest, InListsOverEveryKeyShapeAgreeWithRecordByRecordEvaluation) {
  if (Directory->IsRemote()) GTEST_SKIP() << "compares the filters' bitmaps and estimates, which the server keeps";
  TableDef def;
  def.Fields = {MakeField(1, "P", kTypeInteger),   MakeField(2, "A", kTypeInteger),
                MakeField(3, "B", kTypeInteger),   MakeField(4, "F", kTypeFloat),
                MakeField(5, "T", kTypeString, 8), MakeField(6, "Q", kTypeInteger)};
  def.Indexes[0] = MakeIndex("", {1}, true);
  def.Indexes[1] = MakeIndex("ByQ", {6}, true);
  def.Indexes[1].SetFieldDescending(0, true);
  def.Indexes[2] = MakeIndex("ByAB", {2, 3}, false);
  def.Indexes[3] = MakeIndex("ByF", {4}, false);
  def.Indexes[4] = MakeIndex("ByT", {5}, false);
  def.SecondaryCount = 4;
  def.PageSize = 1024;
  def.Locale = 0x0409;
  TDataCursor& c = Create(def, "inshapes");
  // Rows in an order other than their keys', so that the leaves fill out of order.
  for (int i = 0; i < 700; ++i) {
    const int k = (i * 337) % 700;
    std::unique_ptr<TRecord> r = NewRecord(c);
    SetInt(c, *r, 1, 3 * k - 900);
    SetInt(c, *r, 6, 3 * k - 900);
    if (k % 11 == 0) {
      SetNull(c, *r, 2);
    } else {
      SetInt(c, *r, 2, k % 17 - 8);
    }
    SetInt(c, *r, 3, k % 5);
    const double f = (k % 40) * 0.5 - 7.0;
    c.SetFieldValue(4, *r, &f, false, false);
    SetText(c, *r, 5, kWords[std::size_t(k) % kWords.size()]);
    c.AppendRecord(*r, false, true, false, false, false);
  }
  std::vector<std::string> spread;
  for (int v = 1200; v >= -1000; v -= 13) spread.push_back(std::to_string(v));
  const InListShapeCase cases[] = {
      {"", "P", {"-900", "0", "3", "4", "1197", "1198", "-901", "5000", "3", "3", "-3"}},
      {"", "P", spread},
      {"", "P", {"3.0", "-900.0", "6.0"}},
      {"", "P", {"3.0", "6.5", "-900"}},
      {"", "P", {"3", "1e10"}},
      {"", "P", {"3", "NULL", "6"}},
      {"ByQ", "Q", {"-900", "0", "3", "4", "1197", "-901", "5000", "3", "-3"}},
      {"ByQ", "Q", spread},
      {"ByQ", "Q", {"12.0", "-12.0", "12.25"}},
      {"ByAB", "A", {"-8", "0", "3", "8", "9", "-9", "0", "-1"}},
      {"ByAB", "A", {"2", "NULL"}},
      {"ByF", "F", {"0.5", "-7", "12.5", "3", "0.25", "-7.0", "100"}},
      {"ByT", "T", {"'a'", "'B'", "'ab'", "'zz'", "'q'", "'A'", "'a'"}},
  };
  for (const uint8_t threshold : {uint8_t(1), uint8_t(100)}) {
    Engine->TableFilterIndexThreshhold = threshold;
    for (const InListShapeCase& ic : cases) {
      c.SetIndexName(ic.Index);
      std::string list;
      bool withNull = false;
      for (const std::string& v : ic.Items) {
        list += (list.empty() ? "" : ", ") + v;
        withNull = withNull || v == "NULL";
      }
      const std::string text = std::string(ic.Column) + " IN (" + list + ")";
      SCOPED_TRACE(text + " by " + ic.Index + " threshold " + std::to_string(threshold));
      TFilter* fast =
          c.AddFilter(nullptr, text.c_str(), nullptr, true, nullptr, false, true, false, false);
      TFilter* slow = RecordByRecordFilter(c, text);
      if (withNull) {
        EXPECT_EQ(fast->OptimizeLevel, 0);
      }

      c.ActivateFilter(slow);
      const std::set<int32_t> expected = Bits(slow->Bitmap);
      const std::vector<int32_t> expectedWalk = Walk(c);
      c.DeactivateFilter(slow);

      if (fast->OptimizeLevel == 2) {
        EXPECT_EQ(fast->Expression->EstimatedCount, SumOfItemCounts(c, ic.Column, ic.Items));
      }

      ExpectShows(c, fast, expected, expectedWalk);
      c.DropFilter(slow);
      if (HasFailure()) return;
    }
  }
}

// A filter evaluated record by record over every slot leaves the cursor where it
// stood: on its record when that passes, else on the next passing one.
// The walks of one scope share one table read lock: each walk's own unlock at its end
// waits for the scope's end, and a nested scope's end leaves it to the outer one.
TEST_F(FilterTest, RangeWalksInsideAReadLockScopeKeepTheLockUntilItEnds) {
  if (Directory->IsRemote()) GTEST_SKIP() << "reads the table's lock state, which the server keeps";
  TDataCursor& c = RandomTable("scoped", 0, 31, 300);
  c.SetIndexName("ByI");
  ASSERT_NE(c.Table->TableLocks, nullptr);
  auto held = [&c] { return c.Table->TableLocks->Holds(kTableReadLocked); };
  std::vector<uint8_t> low(kKeyBufferSize, 0), high(kKeyBufferSize, 0);
  c.SetKeyLowest(low.data());
  c.SetKeyHighest(high.data());
  TRecordsBitmap bitmap;
  {
    TReadLockScope outer(c);
    c.ReadLockTable();
    c.FillBitmapFromRange(low.data(), high.data(), bitmap);
    EXPECT_TRUE(held());
    {
      TReadLockScope inner(c);
      EXPECT_EQ(c.CountKeysInRange(low.data(), high.data()), bitmap.CountSetBits());
    }
    EXPECT_TRUE(held()) << "the inner scope leaves the lock to the outer one";
  }
  EXPECT_FALSE(held());
  c.ReadLockTable();
  c.CountKeysInRange(low.data(), high.data());
  EXPECT_FALSE(held()) << "without a scope a walk unlocks at its end";
}

// The record-by-record side of an AND sees the records the other side left: few of
// them are read one by one, many through the blocks a scan reads. Both agree with
// evaluating the whole filter record by record, also while changed records of the
// cursor's own are newer in the cache than in the file.
TEST_F(FilterTest, TheRecordByRecordSideOfAnAndAgreesOverFewAndManyCandidates) {
  if (Directory->IsRemote()) GTEST_SKIP() << "compares the filters' bitmaps and lowers an expression's levels, which the server keeps";
  TDataCursor& c = RandomTable("andsides", 0, 31, 3000);
  c.SetIndexName("ByI");
  const char* const texts[] = {"(I >= 2) AND (N = 3)",  "(I >= 0) AND (U = 'ab')",
                               "(I = 4) AND (N >= 10)", "(I <= 19) AND (NOT (N = 7))",
                               "(N = 3) AND (I >= 1)",  "(I >= 2) AND (N IS NULL)"};
  std::unique_ptr<TRecord> image = c.MakeRecordBuffer();
  for (int pass = 0; pass < 2; ++pass) {
    for (const char* text : texts) {
      SCOPED_TRACE(std::string(text) + " pass " + std::to_string(pass));
      const auto [expected, expectedWalk] = ShownRecordByRecord(c, text);
      ASSERT_FALSE(expected.empty());
      TFilter* fast =
          c.AddFilter(nullptr, text, nullptr, true, nullptr, false, true, false, false);
      ExpectShows(c, fast, expected, expectedWalk);
      if (HasFailure()) return;
    }
    // Every third record gets another N, through the cursor: the changes are newer
    // in the cache than the file until they are written.
    c.SetIndexName("ByI");
    c.SetToBegin();
    int i = 0;
    while (c.GetNextRecord(image.get()) == 0) {
      if (i++ % 3 != 0) continue;
      c.GetCurRecord(image.get(), true);
      SetInt(c, *image, 5, (i * 7) % 21);
      c.ModifyRecord(*image, true, true, false);
    }
  }
}

TEST_F(FilterTest, ARecordByRecordScanKeepsThePhysicalPosition) {
  if (Directory->IsRemote()) GTEST_SKIP() << "switches the index slot directly and reads the filter's bitmap";
  TDataCursor& c = RandomTable("scanpos", 0, 21, 400);
  c.SwitchToIndex(kPhysicalOrderSlot);
  std::unique_ptr<TRecord> image = c.MakeRecordBuffer();
  for (const char* text : {"N >= 0", "N = 3", "U = 'a'"}) {
    SCOPED_TRACE(text);
    c.SetToBegin();
    for (int i = 0; i < 150; ++i) ASSERT_EQ(c.GetNextRecord(image.get()), 0);
    const int32_t before = c.GetPhysicalRecordNumber();
    TFilter* probe = c.AddFilter(nullptr, text, nullptr, true, nullptr, false, false, false, false);
    c.ActivateFilter(probe);
    const std::set<int32_t> passing = Bits(probe->Bitmap);
    ASSERT_FALSE(passing.empty());
    auto next = passing.lower_bound(before);
    const int32_t expected = next != passing.end() ? *next : *passing.rbegin();
    EXPECT_EQ(c.GetPhysicalRecordNumber(), expected);
    c.DropFilter(probe);
  }
}

TEST_F(FilterTest, NextKeyOfAnAllHighestLocaleStringStops) {
  TDataCursor& c = Create(MixedDef(0x0409), "highest");
  c.SetIndexName("ByS");
  std::vector<uint8_t> key(kKeyBufferSize, 0);
  c.SetKeyHighest(key.data());
  const std::vector<uint8_t> original = key;
  const int32_t n = GetKeyFieldSize(*c.KeyFields[1]);
  EXPECT_FALSE(c.NextKey(key.data(), original.data(), kTypeString, n));
}

TEST_F(FilterTest, NextKeyStepsOverCharactersThatCollateEqual) {
  TDataCursor& c = Create(MixedDef(0x0409), "collate");
  c.SetIndexName("ByS");
  std::unique_ptr<TRecord> r = NewRecord(c);
  SetText(c, *r, 3, "ab");
  std::vector<uint8_t> key = KeyOf(c, *r);
  const std::vector<uint8_t> original = key;
  const int32_t n = GetKeyFieldSize(*c.KeyFields[1]);
  EXPECT_TRUE(c.NextKey(key.data(), original.data(), kTypeString, n));
  EXPECT_GT(c.CompareKeys(key.data(), original.data(), c.KeyLength), 0);
  // No stored value above the value lies below its next key.
  for (int ch = 1; ch < 256; ++ch) {
    SetText(c, *r, 3, std::string("ab") + char(ch));
    const std::vector<uint8_t> stored = KeyOf(c, *r);
    if (c.CompareKeys(stored.data(), original.data(), c.KeyLength) <= 0) continue;
    EXPECT_LE(c.CompareKeys(key.data(), stored.data(), c.KeyLength), 0) << ch;
  }
}

// ---- The optimiser ----

struct LevelCase {
  const char* Text;
  uint8_t Level;
  int32_t Rows;  // -1: not checked
  bool Rewritten;
};

TEST_F(FilterTest, OptimiserLevelsEstimatesAndReordering) {
  if (Directory->IsRemote()) GTEST_SKIP() << "reads the expression's estimates, which the server makes";
  TDataCursor& c = Create(MixedDef(0), "levels");
  for (int k = 1; k <= 100; ++k) {
    std::unique_ptr<TRecord> r = NewRecord(c);
    SetInt(c, *r, 1, k);
    SetInt(c, *r, 2, k % 10);
    SetText(c, *r, 3, k % 2 ? "odd" : "even");
    SetText(c, *r, 4, test::Numbered("x", k % 5));
    SetInt(c, *r, 5, k);
    if (k % 4 == 0) SetNull(c, *r, 1);
    c.AppendRecord(*r, false, true, false, false, false);
  }
  const LevelCase cases[] = {
      {"I = 7", 2, 1, false},
      {"I > 90", 2, 7, false},  // 91..99 without the multiples of 4
      {"I >= 97", 2, 3, false},
      {"I < 5", 2, 3, false},
      {"I <> 7", 2, 99, false},  // NULLs included
      {"I = NULL", 2, 25, false},
      {"I > NULL", 2, 0, false},
      {"D BETWEEN 2 AND 3", 2, 40, false},  // the smaller of the two one-sided ranges
      {"I IN (1, 2, 3)", 2, 3, false},
      {"S = 'odd'", 2, 50, false},
      {"S = 'ev*'", 2, 50, false},
      {"S <> 'ev*'", 1, 50, false},
      {"N = 5", 0, 100, false},
      {"NOT (I = 5)", 1, 1, false},
      {"N = 5 AND I = 5", 1, 1, true},
      {"I = 5 AND N = 5", 1, 1, false},
      {"I = 5 OR N = 5", 0, 100, false},
      {"I = 5 OR D = 5", 2, 11, false},
      {"UPPER(C) = UPPER('x1')", 2, 20, false},
      {"C = 'x1'", 0, 100, false},  // a case-sensitive comparison, a case-insensitive index
      {"LOWER(C) > LOWER('x1')", 0, 100, false},
      {"1 = 1", 2, 100, false},
  };
  for (const LevelCase& lc : cases) {
    SCOPED_TRACE(lc.Text);
    TFilter* f = c.AddFilter(nullptr, lc.Text, nullptr, true, nullptr, false, true, false, false);
    EXPECT_EQ(f->OptimizeLevel, lc.Level);
    EXPECT_EQ(f->Rewritten, lc.Rewritten);
    if (lc.Rows >= 0) {
      EXPECT_EQ(f->Expression->EstimatedCount, lc.Rows);
    }
    c.DropFilter(f);
  }
  // The index cost of a key: its length plus 40 percent (30 with compression).
  TFilter* f = c.AddFilter(nullptr, "I = 7", nullptr, true, nullptr, false, true, false, false);
  c.SetIndexName("ByI");
  const int64_t k = c.KeyLength;
  const int64_t expected = k + int64_t(double(k) * (c.KeyCompression != 0 ? 0.3 : 0.4));
  EXPECT_EQ(f->Expression->EstimatedCost, expected);
  c.DropFilter(f);
}

TEST_F(FilterTest, IndexWithTheSmallerKeyServesTheCondition) {
  TableDef def = MixedDef(0);
  def.Indexes[5] = MakeIndex("ByIN", {1, 5}, true);
  def.SecondaryCount = 5;
  TDataCursor& c = Create(def, "smaller");
  EXPECT_TRUE(c.FindIndexForField(1, false, false));
  EXPECT_EQ(c.IndexName, "ByI");
  EXPECT_TRUE(c.FindIndexForField(4, true, false));
  EXPECT_EQ(c.IndexName, "ByC");
  EXPECT_FALSE(c.FindIndexForField(4, false, false));
  EXPECT_TRUE(c.FindIndexForField(4, false, true));
  EXPECT_FALSE(c.FindIndexForField(5, false, false));
}

// ---- Errors ----

TEST_F(FilterTest, Errors) {
  TDataCursor& c = Create(MixedDef(0), "errors");
  std::vector<TFilter*> filters;
  for (int i = 0; i < kMaxFilters; ++i) {
    filters.push_back(c.AddFilter(nullptr, "I = 1", nullptr, true, nullptr, false, false, false, false));
  }
  EXPECT_EQ(CodeOf([&] { c.AddFilter(nullptr, "I = 1", nullptr, true, nullptr, false, false, false, false); }),
            VIZARA_INTERNALLIMIT);
  c.DropFilter(filters.back());
  EXPECT_NE(c.AddFilter(nullptr, "I = 1", nullptr, true, nullptr, false, false, false, false), nullptr);
  c.DropFilter(nullptr);

  try {
    c.AddFilter(nullptr, "I +", nullptr, true, nullptr, false, false, false, false);
    ADD_FAILURE();
  } catch (const EVIZARAEngineError& error) {
    EXPECT_EQ(error.ErrorCode, VIZARA_INVALIDFILTER);
    EXPECT_EQ(error.Context.Line, 1);
    EXPECT_GT(error.Context.Column, 1);
  }
  try {
    c.AddFilter(nullptr, "I + 1", nullptr, true, nullptr, false, false, false, false);
    ADD_FAILURE();
  } catch (const EVIZARAEngineError& error) {
    EXPECT_EQ(error.ErrorCode, VIZARA_INVALIDFILTER);
    EXPECT_NE(std::string(error.what()).find("must be a boolean expression"), std::string::npos);
  }
  EXPECT_EQ(CodeOf([&] { c.AddFilter(nullptr, nullptr, nullptr, false, nullptr, false, false, false, false); }),
            VIZARA_INVALIDFILTER);

  TDataCursor& other = Open("errors");
  TFilter* foreign = other.AddFilter(nullptr, "I = 1", nullptr, true, nullptr, false, false, false, false);
  EXPECT_EQ(CodeOf([&] { c.DropFilter(foreign); }), VIZARA_NOSUCHFILTER);
  EXPECT_EQ(CodeOf([&] { c.ActivateFilter(foreign); }), VIZARA_NOSUCHFILTER);
  EXPECT_EQ(CodeOf([&] { c.DeactivateFilter(foreign); }), VIZARA_NOSUCHFILTER);
  EXPECT_EQ(c.Filters.size(), 0u);
}

// ---- Behaviour ----

TEST_F(FilterTest, BareIntegerColumnMeansNotZero) {
  TDataCursor& c = Create(MixedDef(0), "bare");
  for (int v : {0, 1, 2, -3, 0}) {
    std::unique_ptr<TRecord> r = NewRecord(c);
    SetInt(c, *r, 1, v);
    SetInt(c, *r, 5, v);
    c.AppendRecord(*r, false, true, false, false, false);
  }
  for (const char* text : {"I", "N", "NOT I"}) {
    SCOPED_TRACE(text);
    TFilter* f = c.AddFilter(nullptr, text, nullptr, true, nullptr, false, true, false, false);
    c.ActivateFilter(f);
    EXPECT_EQ(c.GetRecordCount(), std::string(text) == "NOT I" ? 2 : 3);
    c.DropFilter(f);
  }
}

TEST_F(FilterTest, CallbackAndCumulativeFilters) {
  TDataCursor& c = Create(NumbersDef(), "callback");
  for (int k = 1; k <= 40; ++k) AppendRow(c, k, k % 4);
  c.SetIndexName("ByK");
  int calls = 0;
  TFilter* even = c.AddFilter(
      &calls, nullptr, nullptr, false,
      [&c](void* data, uint16_t, const uint8_t* image, int32_t) {
        ++*static_cast<int*>(data);
        std::unique_ptr<TRecord> r = c.MakeRecordBuffer();
        std::copy(image, image + c.RecordSize, r->Data.begin());
        return GetInt(c, *r, 1) % 2 == 0;
      },
      true, true, false, false);
  TFilter* small = c.AddFilter(nullptr, "K <= 10", nullptr, true, nullptr, false, true, false, false);
  // The non-cumulative filter goes ahead of the cumulative one.
  ASSERT_EQ(c.Filters.size(), 2u);
  EXPECT_EQ(c.Filters[0].get(), small);
  c.ActivateFilter(small);
  c.ActivateFilter(even);
  EXPECT_EQ(c.GetRecordCount(), 5);
  // The cumulative callback ran only over the records the first filter passed (and
  // once more for the record the cursor settled on).
  EXPECT_LE(calls, 11);
  EXPECT_TRUE(c.HasActiveCallbackFilter());
  c.DeactivateFilter(small);
  EXPECT_EQ(c.GetRecordCount(), 20);
  c.DropFilter(nullptr);
  EXPECT_EQ(c.GetRecordCount(), 40);
}

TEST_F(FilterTest, ACallbackFilterDoesNotResyncFromInsideAResync) {
  // Estimating a new filter over another index reads that index's pages under read
  // locks while an active callback filter makes each read lock resynchronise.
  TDataCursor& writer = Create(NumbersDef(), "nested");
  for (int k = 1; k <= 40; ++k) AppendRow(writer, k, k % 4);
  // Opened afresh, so that the other index's pages are read from the file.
  writer.CloseCursor(false);
  TDataCursor& c = Open("nested");
  TFilter* even = c.AddFilter(
      nullptr, nullptr, nullptr, false,
      [&c](void*, uint16_t, const uint8_t* image, int32_t) {
        std::unique_ptr<TRecord> r = c.MakeRecordBuffer();
        std::copy(image, image + c.RecordSize, r->Data.begin());
        return GetInt(c, *r, 1) % 2 == 0;
      },
      true, true, false, false);
  c.ActivateFilter(even);
  EXPECT_EQ(c.GetRecordCount(), 20);
  TFilter* small = c.AddFilter(nullptr, "K > 30", nullptr, true, nullptr, false, true, false, false);
  c.ActivateFilter(small);
  EXPECT_EQ(c.GetRecordCount(), 5);
}

TEST_F(FilterTest, ACallbackFilterAsksOncePerRecordAndActivation) {
  TDataCursor& c = Create(NumbersDef(), "asked");
  for (int k = 1; k <= 300; ++k) AppendRow(c, k, k % 4);
  c.SetIndexName("ByK");
  int calls = 0;
  TFilter* even = c.AddFilter(
      &calls, nullptr, nullptr, false,
      [&c](void* data, uint16_t, const uint8_t* image, int32_t) {
        ++*static_cast<int*>(data);
        std::unique_ptr<TRecord> r = c.MakeRecordBuffer();
        std::copy(image, image + c.RecordSize, r->Data.begin());
        return GetInt(c, *r, 1) % 2 == 0;
      },
      false, false, false, false);
  for (int round = 1; round <= 2; ++round) {
    c.ActivateFilter(even);
    EXPECT_EQ(calls, 300 * round);
    // Reading, counting and moving about take the answers already given.
    std::unique_ptr<TRecord> image = c.MakeRecordBuffer();
    int32_t read = 0;
    c.SetToBegin();
    while (c.GetNextRecord(image.get()) == 0) ++read;
    EXPECT_EQ(read, 150);
    EXPECT_EQ(c.GetRecordCount(), 150);
    c.SetToEnd();
    ASSERT_EQ(c.GetPriorRecord(image.get()), 0);
    EXPECT_EQ(CurrentK(c), 300);
    EXPECT_EQ(calls, 300 * round);
    c.DeactivateFilter(even);
  }
}

TEST_F(FilterTest, PostsKeepTheFilterCurrent) {
  TDataCursor& c = Create(NumbersDef(), "posts");
  for (int k = 1; k <= 30; ++k) AppendRow(c, k, k % 3);
  c.SetIndexName("ByK");
  TFilter* f = c.AddFilter(nullptr, "R = 1", nullptr, true, nullptr, false, true, false, false);
  c.ActivateFilter(f);
  EXPECT_EQ(c.GetRecordCount(), 10);
  AppendRow(c, 31, 1);
  EXPECT_EQ(c.GetRecordCount(), 11);
  AppendRow(c, 32, 2);
  EXPECT_EQ(c.GetRecordCount(), 11);
  // Change one passing record so that it fails.
  c.SetToBegin();
  std::unique_ptr<TRecord> image = c.MakeRecordBuffer();
  ASSERT_EQ(c.GetNextRecord(image.get()), 0);
  EXPECT_EQ(CurrentK(c), 1);
  c.GetCurRecord(image.get(), true);
  SetInt(c, *image, 3, 0);
  c.ModifyRecord(*image, true, true, false);
  EXPECT_EQ(c.GetRecordCount(), 10);
  std::vector<int32_t> ks;
  c.SetToBegin();
  while (c.GetNextRecord(image.get()) == 0) ks.push_back(CurrentK(c));
  EXPECT_EQ(ks, (std::vector<int32_t>{4, 7, 10, 13, 16, 19, 22, 25, 28, 31}));
  // Delete one.
  c.SetToBegin();
  ASSERT_EQ(c.GetNextRecord(image.get()), 0);
  c.GetCurRecord(image.get(), true);
  c.DeleteRecord(*image, true);
  EXPECT_EQ(c.GetRecordCount(), 9);
}

// An IN list on a unique index: its estimate and its filling are separate calls, and
// another cursor of the table moves keys to other leaves in between and changes the
// records the filter passes afterwards.
TEST_F(FilterTest, AnIndexAnsweredFilterFollowsAnotherCursorsChanges) {
  TDataCursor& c = Create(NumbersDef(), "moved");
  for (int k = 2; k <= 1200; k += 2) AppendRow(c, k, k % 5);
  c.SetIndexName("ByK");
  TFilter* f = c.AddFilter(nullptr, "K IN (10, 400, 402, 800, 1198, 9999)", nullptr, true,
                           nullptr, false, true, false, false);
  TDataCursor& d = Open("moved");
  d.SetIndexName("ByK");
  // Odd keys between the even ones split every leaf of the index.
  for (int k = 1; k <= 1199; k += 2) AppendRow(d, k, 0);
  std::unique_ptr<TRecord> image = d.MakeRecordBuffer();
  auto rekey = [&](int32_t from, int32_t to) {
    std::unique_ptr<TRecord> key = KeyImage(d, 1, from);
    ASSERT_TRUE(d.Find(true, KeyOf(d, *key).data(), 1, false, 0, nullptr));
    ASSERT_EQ(d.GetCurRecord(image.get(), false), 0);
    ASSERT_EQ(d.GetCurRecord(image.get(), true), 0);
    SetInt(d, *image, 1, to);
    d.ModifyRecord(*image, true, true, false);
  };
  auto walk = [&c] {
    std::vector<int32_t> ks;
    std::unique_ptr<TRecord> step = c.MakeRecordBuffer();
    c.SetToBegin();
    while (c.GetNextRecord(step.get()) == 0) ks.push_back(CurrentK(c));
    return ks;
  };
  rekey(400, 5000);
  c.ActivateFilter(f);
  EXPECT_EQ(walk(), (std::vector<int32_t>{10, 402, 800, 1198}));
  rekey(402, 7000);
  rekey(1, 9999);
  EXPECT_EQ(walk(), (std::vector<int32_t>{10, 800, 1198, 9999}));
  EXPECT_EQ(c.GetRecordCount(), 4);
  c.DropFilter(f);
}

// Another cursor deletes the record a filtered walk in index order stands on and every
// key after it: the walk, finding the table changed, stands on the last passing record
// before the gone key, which it has read already. Its next step ends the walk.
TEST_F(FilterTest, AWalkWhoseRecordAndAllAfterItGoEndsWithoutReadingOneAgain) {
  struct Case {
    const char* Name;
    bool Filtered;
    int32_t GoneFrom;  // every key from here on goes
  };
  const Case cases[] = {
      {"filtered, a passing key left just before", true, 30},
      {"filtered, failing keys left just before", true, 32},
      {"no filter", false, 30},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    const std::string name = std::string("walkend") + std::to_string(test.GoneFrom) +
                             (test.Filtered ? "f" : "n");
    TDataCursor& c = Create(NumbersDef(), name);
    for (int k = 1; k <= 40; ++k) AppendRow(c, k, k % 4 == 1 ? 1 : 0);
    c.SetIndexName("ByK");
    TFilter* f = test.Filtered ? c.AddFilter(nullptr, "R = 1", nullptr, true, nullptr, false,
                                             true, false, false)
                               : nullptr;
    if (f != nullptr) c.ActivateFilter(f);
    TDataCursor& other = Open(name);
    other.SetIndexName("ByK");
    std::unique_ptr<TRecord> step = c.MakeRecordBuffer();
    std::vector<int32_t> read;
    c.SetToBegin();
    // The walk stands on the first key that goes (33 with the filter, which passes 1,
    // 5, ..., 37; else the key itself).
    const int32_t standOn = test.Filtered ? 33 : test.GoneFrom;
    while (c.GetNextRecord(step.get()) == 0) {
      read.push_back(CurrentK(c));
      if (read.back() == standOn) break;
    }
    ASSERT_EQ(read.back(), standOn);
    std::unique_ptr<TRecord> row = other.MakeRecordBuffer();
    for (int k = test.GoneFrom; k <= 40; ++k) {
      std::unique_ptr<TRecord> key = KeyImage(other, 1, k);
      ASSERT_TRUE(other.FindRecordByKey(*key, row.get())) << k;
      ASSERT_EQ(other.GetCurRecord(row.get(), true), 0);
      other.DeleteRecord(*row, true);
    }
    while (c.GetNextRecord(step.get()) == 0) read.push_back(CurrentK(c));
    std::vector<int32_t> expected;
    for (int k = 1; k <= standOn; ++k) {
      if (!test.Filtered || k % 4 == 1) expected.push_back(k);
    }
    EXPECT_EQ(read, expected);
    if (f != nullptr) c.DropFilter(f);
  }
}

TEST_F(FilterTest, ConstantFiltersAndEmptyTables) {
  TDataCursor& c = Create(NumbersDef(), "constant");
  TFilter* f = c.AddFilter(nullptr, "1 = 1", nullptr, true, nullptr, false, true, false, false);
  c.ActivateFilter(f);
  EXPECT_EQ(c.GetRecordCount(), 0);
  c.DropFilter(f);
  for (int k = 1; k <= 10; ++k) AppendRow(c, k, 0);
  for (const char* text : {"1 = 1", "1 = 2"}) {
    TFilter* g = c.AddFilter(nullptr, text, nullptr, true, nullptr, false, true, false, false);
    c.ActivateFilter(g);
    EXPECT_EQ(c.GetRecordCount(), std::string(text) == "1 = 1" ? 10 : 0);
    c.DropFilter(g);
  }
}

TEST_F(FilterTest, KeyListOfFewPassingRecords) {
  if (Directory->IsRemote()) GTEST_SKIP() << "reads the filter's key list, which the server keeps";
  TDataCursor& c = Create(NumbersDef(), "keylist");
  for (int k = 1; k <= 10000; ++k) AppendRow(c, k, k % 7);
  c.SetIndexName("ByR");
  TFilter* hundred = c.AddFilter(nullptr, "K <= 100", nullptr, true, nullptr, false, true, false, false);
  c.ActivateFilter(hundred);
  EXPECT_EQ(c.GetRecordCount(), 100);
  EXPECT_EQ(c.FilterKeyList->size(), 100u);
  c.DropFilter(hundred);
  TFilter* more = c.AddFilter(nullptr, "K <= 101", nullptr, true, nullptr, false, true, false, false);
  c.ActivateFilter(more);
  EXPECT_EQ(c.GetRecordCount(), 101);
  EXPECT_TRUE(c.FilterKeyList->empty());
  c.DropFilter(more);

  TFilter* f = c.AddFilter(nullptr, "K <= 50", nullptr, true, nullptr, false, true, false, false);
  std::unique_ptr<TRecord> low = KeyImage(c, 3, 0);
  std::unique_ptr<TRecord> high = KeyImage(c, 3, 3);
  c.SetRange(false, low->Data.data(), 1, high->Data.data(), 1);
  c.ActivateFilter(f);
  EXPECT_TRUE(c.FilterKeyList->empty());
  c.ResetRange();
  EXPECT_EQ(c.FilterKeyList->size(), 50u);
  // Navigation goes through the list: by R, then by the order of appending.
  std::vector<int32_t> expected;
  for (int r = 0; r < 7; ++r) {
    for (int k = 1; k <= 50; ++k) {
      if (k % 7 == r) expected.push_back(k);
    }
  }
  std::vector<int32_t> walked;
  std::unique_ptr<TRecord> step = c.MakeRecordBuffer();
  c.SetToBegin();
  while (c.GetNextRecord(step.get()) == 0) walked.push_back(CurrentK(c));
  EXPECT_EQ(walked, expected);
  walked.clear();
  c.SetToEnd();
  while (c.GetPriorRecord(step.get()) == 0) walked.insert(walked.begin(), CurrentK(c));
  EXPECT_EQ(walked, expected);
  c.SetToBegin();
  EXPECT_TRUE(c.Skip(5));
  c.ReadCurrentRecord(0);
  EXPECT_EQ(CurrentK(c), expected[5]);  // five steps on from the first record
  // A record edited so that it fails leaves the list; the rest stays as it was.
  c.SetToBegin();
  std::unique_ptr<TRecord> image = c.MakeRecordBuffer();
  ASSERT_EQ(c.GetNextRecord(image.get()), 0);
  c.GetCurRecord(image.get(), true);
  SetInt(c, *image, 1, 20000);
  c.ModifyRecord(*image, true, true, false);
  EXPECT_EQ(c.GetRecordCount(), 49);
  EXPECT_EQ(c.FilterKeyList->size(), 49u);
}

// Going to the first key of the list while standing on it already checks the leaf
// instead of descending: the record and its number stay right when another cursor
// adds keys before it, changes it or deletes it in between.
TEST_F(FilterTest, ASecondSetToBeginOnAKeyListFollowsAnotherCursorsChanges) {
  if (Directory->IsRemote()) GTEST_SKIP() << "reads the filter's key list, which the server keeps";
  TDataCursor& c = Create(NumbersDef(), "keylistagain");
  for (int k = 1; k <= 2000; ++k) AppendRow(c, k, k % 50);
  TDataCursor& other = Open("keylistagain");
  c.SetIndexName("ByR");
  TFilter* f = c.AddFilter(nullptr, "K = 1520", nullptr, true, nullptr, false, true, false, false);
  c.ActivateFilter(f);
  ASSERT_EQ(c.FilterKeyList->size(), 1u);
  std::unique_ptr<TRecord> image = c.MakeRecordBuffer();
  // The record's number as a fresh filter finds it, and as the kept one does.
  auto fresh = [&] {
    TDataCursor& probe = Open("keylistagain");
    probe.SetIndexName("ByR");
    TFilter* g = probe.AddFilter(nullptr, "K = 1520", nullptr, true, nullptr, false, true, false, false);
    probe.ActivateFilter(g);
    probe.SetToBegin();
    std::unique_ptr<TRecord> seen = probe.MakeRecordBuffer();
    const int32_t number = probe.GetNextRecord(seen.get()) == 0 ? probe.GetRecordNumber() : -1;
    probe.CloseCursor(false);
    return number;
  };
  auto kept = [&] {
    c.SetToBegin();
    c.SetToBegin();
    const int32_t number = c.GetNextRecord(image.get()) == 0 ? c.GetRecordNumber() : -1;
    EXPECT_NE(c.GetNextRecord(image.get()), 0);
    return number;
  };
  EXPECT_EQ(kept(), fresh());
  // Keys before it, in other leaves than its own.
  for (int k = 3001; k <= 3300; ++k) AppendRow(other, k, k % 20);
  EXPECT_EQ(kept(), fresh());
  // Its own key moves.
  other.SetIndexName("ByK");
  std::unique_ptr<TRecord> key = KeyImage(other, 1, 1520);
  std::unique_ptr<TRecord> row = other.MakeRecordBuffer();
  ASSERT_TRUE(other.FindRecordByKey(*key, row.get()));
  other.GetCurRecord(row.get(), true);
  SetInt(other, *row, 3, 7);
  other.ModifyRecord(*row, true, true, false);
  EXPECT_EQ(kept(), fresh());
  // Gone.
  ASSERT_TRUE(other.FindRecordByKey(*key, row.get()));
  other.GetCurRecord(row.get(), true);
  other.DeleteRecord(*row, true);
  EXPECT_EQ(kept(), -1);
  EXPECT_EQ(fresh(), -1);
}

// In physical order a filter's records are read in blocks where they lie close and one
// by one where they lie far apart; either way every passing record is seen once, in
// both directions, and deleting them keeps the count the filter reports.
TEST_F(FilterTest, APhysicalWalkReadsSparseAndDenseFiltersWhole) {
  TDataCursor& c = Create(NumbersDef(), "physical");
  auto rOf = [](int32_t k) -> int32_t {
    if (k % 37 == 0) return 1;                          // far apart
    if (k >= 1000 && k < 1200) return 2;                // a run
    if (k >= 2000 && k < 2600 && k % 3 == 0) return 2;  // close, with short holes
    return 0;
  };
  constexpr int32_t kRows = 3000;
  for (int32_t k = 1; k <= kRows; ++k) AppendRow(c, k, rOf(k));
  c.SetIndexName("");
  std::unique_ptr<TRecord> image = c.MakeRecordBuffer();
  auto keys = [&](bool backward) {
    std::vector<int32_t> seen;
    if (backward) {
      c.SetToEnd();
      while (c.GetPriorRecord(image.get()) == 0) seen.push_back(CurrentK(c));
      std::reverse(seen.begin(), seen.end());
    } else {
      c.SetToBegin();
      while (c.GetNextRecord(image.get()) == 0) seen.push_back(CurrentK(c));
    }
    return seen;
  };
  const struct {
    const char* Text;
    bool (*Passes)(int32_t r);
  } filters[] = {{"R = 1", [](int32_t r) { return r == 1; }},
                 {"R = 2", [](int32_t r) { return r == 2; }},
                 {"R > 0", [](int32_t r) { return r > 0; }}};
  for (const auto& filter : filters) {
    SCOPED_TRACE(filter.Text);
    std::vector<int32_t> expected;
    for (int32_t k = 1; k <= kRows; ++k) {
      if (filter.Passes(rOf(k))) expected.push_back(k);
    }
    TFilter* f =
        c.AddFilter(nullptr, filter.Text, nullptr, true, nullptr, false, true, false, false);
    c.ActivateFilter(f);
    EXPECT_EQ(c.GetRecordCount(), int32_t(expected.size()));
    EXPECT_EQ(keys(false), expected);
    EXPECT_EQ(keys(true), expected);
    c.DropFilter(f);
  }

  // Delete every other passing record met while walking.
  TFilter* f = c.AddFilter(nullptr, "R > 0", nullptr, true, nullptr, false, true, false, false);
  c.ActivateFilter(f);
  std::vector<int32_t> kept = keys(false);
  const int32_t initial = c.GetRecordCount();
  int32_t passing = initial;
  bool drop = true;
  c.SetToBegin();
  while (c.GetNextRecord(image.get()) == 0) {
    if (drop) {
      const int32_t k = CurrentK(c);
      c.GetCurRecord(image.get(), true);
      c.DeleteRecord(*image, true);
      kept.erase(std::find(kept.begin(), kept.end(), k));
      ASSERT_EQ(c.GetRecordCount(), --passing);
    }
    drop = !drop;
  }
  ASSERT_LT(passing, initial * 3 / 4);
  EXPECT_EQ(keys(false), kept);
  EXPECT_EQ(keys(true), kept);
  EXPECT_EQ(c.GetRecordCount(), int32_t(kept.size()));
  c.DropFilter(f);
  EXPECT_EQ(c.GetRecordCount(), kRows - (initial - int32_t(kept.size())));
}

}  // namespace
}  // namespace vizara::test

namespace vizara::test {
namespace {

TEST_F(FilterTest, FloatAndDateConstants) {
  TableDef def;
  def.Fields = {MakeField(1, "F", kTypeFloat), MakeField(2, "G", kTypeFloat),
                MakeField(3, "D", kTypeDate)};
  def.Indexes[1] = MakeIndex("ByF", {1}, false);
  def.SecondaryCount = 1;
  TDataCursor& c = Create(def, "floats");
  for (int i = 0; i < 100; ++i) {
    std::unique_ptr<TRecord> r = NewRecord(c);
    const double value = i / 100.0;
    c.SetFieldValue(1, *r, &value, false, false);
    c.SetFieldValue(2, *r, &value, false, false);
    const int32_t day = 730120 + i;
    c.SetFieldValue(3, *r, &day, false, false);
    c.AppendRecord(*r, false, true, false, false, false);
  }
  const std::pair<const char*, int32_t> cases[] = {
      {"F BETWEEN 0.25 AND 0.5", 26},     {"G BETWEEN 0.25 AND 0.5", 26},
      {"F >= 0.905", 9},                  {"F = 0.5", 1},
      {"D = '2000-01-05'", 1},            {"D > '2000-03-01'", 39},
      {"F BETWEEN 0.25 AND 0.5 AND D > '2000-01-30'", 21}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    TFilter* f = c.AddFilter(nullptr, text, nullptr, true, nullptr, false, true, false, false);
    c.ActivateFilter(f);
    EXPECT_EQ(c.GetRecordCount(), expected);
    c.DropFilter(f);
  }
}

}  // namespace
}  // namespace vizara::test
