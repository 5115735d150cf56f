// FIND and LOCATE against a brute-force search over random tables: field counts,
// partial lengths, case flags, nearest, with and without filters and ranges, through a
// matching index and through the filter path.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/cursor/data_cursor.h"
#include "platform/locale.h"
#include "tests/engine/cursor/navigation_fixture.h"
#include "tests/engine/cursor/posting_support.h"

namespace vizara::test {
namespace {

// "K" integer (unique ByK), "Name" string(10) (case-insensitive ByName, Name then K),
// "Dept" string(10) (ByDept, case-sensitive), "N" integer (no index), "U" string(10)
// (no index).
TableDef PeopleTable() {
  TableDef def;
  def.Fields = {MakeField(1, "K", kTypeInteger), MakeField(2, "Name", kTypeString, 10),
                MakeField(3, "Dept", kTypeString, 10), MakeField(4, "N", kTypeInteger),
                MakeField(5, "U", kTypeString, 10)};
  // The slot numbers 1 to 3 have to agree with SecondaryCount below; a further index needs the
  // next slot and a higher count.
  def.Indexes[1] = MakeIndex("ByK", {1}, true);
  def.Indexes[2] = MakeIndex("ByName", {2, 1}, true);
  def.Indexes[2].SetCaseInsensitive(true);
  def.Indexes[3] = MakeIndex("ByDept", {3}, false);
  def.SecondaryCount = 3;
  def.PageSize = 1024;
  return def;
}

// Names that differ in case alone, or where one begins another, give the case flag and the partial
// length something to decide: "bob" and "Bo" agree on two characters once case is ignored, "ann"
// and "Ann" do not agree with case on.
const std::vector<std::string> kNames = {"ann", "Ann", "anna", "bob", "Bo", "carl", "cy", "dan", "x", "Xa"};

struct Row {
  int32_t K;
  std::string Name, Dept, U;
  int32_t N;
};

// Each test fills a table and keeps the same rows in Rows, works out the expected answer from Rows
// with plain loops, and then compares the cursor's answer with it. Rows starts empty because gtest
// builds a new fixture object for each test.
class LocateTest : public NavigationFixture {
 protected:
  // Appends count rows from a seeded generator, so a test gets the same table on every run. K is
  // 2, 4, up to 2 * count, which leaves the odd values free as keys that no row has.
  TDataCursor& Fill(const std::string& name, uint32_t seed, int count) {
    TDataCursor& c = Create(PeopleTable(), name);
    std::mt19937 random(seed);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    for (int k = 1; k <= count; ++k) {
      // The braces evaluate their entries from left to right, so the random draws for Name, Dept,
      // U and N come in a fixed order. N is 256 or one of 0 to 5.
      Row row{k * 2, kNames[std::size_t(pick(int(kNames.size())))],
              kNames[std::size_t(pick(int(kNames.size())))],
              kNames[std::size_t(pick(int(kNames.size())))], pick(5) == 0 ? 256 : pick(6)};
      std::unique_ptr<TRecord> r = NewRecord(c);
      SetInt(c, *r, 1, row.K);
      SetText(c, *r, 2, row.Name);
      SetText(c, *r, 3, row.Dept);
      SetInt(c, *r, 4, row.N);
      SetText(c, *r, 5, row.U);
      c.AppendRecord(*r, false, true, false, false, false);
      Rows.push_back(row);
    }
    return c;
  }
  std::vector<Row> Rows;
};

std::string Upper(const std::string& s) {
  std::string u = s;
  // The cast matters where char is signed: toupper is undefined for negative values other than
  // EOF.
  for (char& ch : u) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  return u;
}

// The model's text comparison: fold case first, then cut both sides to partial characters, with 0
// meaning the whole text. Value "bob" against "Bo" without case and with partial 2 compares "BO"
// with "BO" and matches. A text shorter than partial stays whole, so "x" and "Xa" at partial 2
// differ.
bool TextMatches(const std::string& value, const std::string& wanted, bool noCase, int partial) {
  std::string a = noCase ? Upper(value) : value;
  std::string b = noCase ? Upper(wanted) : wanted;
  if (partial > 0) {
    a = a.substr(0, std::size_t(partial));
    b = b.substr(0, std::size_t(partial));
  }
  return a == b;
}

TEST_F(LocateTest, LocateAgreesWithABruteForceSearch) {
  TDataCursor& c = Fill("people", 3, 150);
  std::mt19937 random(17);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  struct FieldList {
    std::vector<int16_t> Fields;
  };
  // Field 1 leads ByK, {2, 1} has the columns of ByName and 3 leads ByDept, while 4 and 5 lead no
  // index. The pick(7) below must follow the length of this array.
  const FieldList lists[] = {{{2}}, {{2, 1}}, {{3}}, {{4}}, {{5}}, {{3, 4}}, {{1}}};
  for (int round = 0; round < 300; ++round) {
    const FieldList& list = lists[pick(7)];
    const bool noCase = pick(2) == 1;
    const int partial = pick(3) == 0 ? 1 + pick(2) : 0;
    const char* order = pick(2) ? "ByK" : "ByDept";
    c.SetIndexName(order);
    const bool filtered = pick(3) == 0;
    TFilter* filter = nullptr;
    if (filtered) {
      filter = c.AddFilter(nullptr, "K > 100", nullptr, true, nullptr, false, true, false, false);
      c.ActivateFilter(filter);
    }
    // The search values come from an existing row, which makes hits common. Adding 1 to K gives an
    // odd key that no row has, and the upper-cased name separates the two settings of the case
    // flag.
    const Row& target = Rows[std::size_t(pick(int(Rows.size())))];
    std::unique_ptr<TRecord> search = NewRecord(c);
    SetInt(c, *search, 1, target.K + (pick(4) == 0 ? 1 : 0));
    SetText(c, *search, 2, pick(4) == 0 ? Upper(target.Name) : target.Name);
    SetText(c, *search, 3, target.Dept);
    SetInt(c, *search, 4, target.N);
    SetText(c, *search, 5, target.U);
    SCOPED_TRACE("round " + std::to_string(round) + " fields " + std::to_string(list.Fields[0]) +
                 "/" + std::to_string(list.Fields.size()) + " nocase " + std::to_string(noCase) +
                 " partial " + std::to_string(partial) + " filtered " + std::to_string(filtered) +
                 " " + order + " name " + target.Name + " dept " + target.Dept + " u " + target.U);

    // Repeats the filter condition by hand and then requires every listed field to agree. Name,
    // Dept, U and K are read back from the search record because some of them may have been
    // altered from the target.
    auto matches = [&](const Row& row) {
      if (filtered && row.K <= 100) return false;
      for (std::size_t i = 0; i < list.Fields.size(); ++i) {
        const bool last = i + 1 == list.Fields.size();
        // The partial length counts for the last listed field alone, and numbers ignore it. With
        // {2, 1} and partial 2 the name is compared whole and K exactly.
        const int p = last ? partial : 0;
        switch (list.Fields[i]) {
          case 1:
            if (row.K != GetInt(c, *search, 1)) return false;
            break;
          case 2:
            if (!TextMatches(row.Name, GetText(c, *search, 2), noCase, p)) return false;
            break;
          case 3:
            if (!TextMatches(row.Dept, GetText(c, *search, 3), noCase, p)) return false;
            break;
          case 4:
            if (row.N != target.N) return false;
            break;
          case 5:
            if (!TextMatches(row.U, GetText(c, *search, 5), noCase, p)) return false;
            break;
          default: return false;
        }
      }
      return true;
    };
    const bool exists = std::any_of(Rows.begin(), Rows.end(), matches);
    std::unique_ptr<TRecord> found = c.MakeRecordBuffer();
    const bool located = c.Locate(int32_t(list.Fields.size()), list.Fields.data(), search.get(),
                                  noCase, uint16_t(partial), found.get());
    EXPECT_EQ(located, exists);
    // Whatever Locate does to find the record, the caller's index has to be the selected one
    // afterwards.
    EXPECT_EQ(c.IndexName, order);
    if (located) {
      const int32_t k = GetInt(c, *found, 1);
      // Several rows may match, and the test does not demand a particular one. The returned K
      // leads back to the model row, which must satisfy the search, and the cursor must stand on
      // that same row.
      const auto row = std::find_if(Rows.begin(), Rows.end(), [k](const Row& r) { return r.K == k; });
      ASSERT_NE(row, Rows.end());
      EXPECT_TRUE(matches(*row)) << row->Name << " " << row->Dept << " " << row->U << " " << row->K;
      EXPECT_EQ(CurrentK(c), k);
    }
    // A filter left active would hide rows from later rounds whose model expects them.
    if (filter != nullptr) c.DropFilter(filter);
    // Ends at the first failing round, so the output describes one set of random choices.
    if (HasFailure()) return;
  }
}

TEST_F(LocateTest, FindAgreesWithABruteForceSearch) {
  TDataCursor& c = Fill("find", 5, 120);
  std::mt19937 random(23);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool byName = pick(2) == 1;
    c.SetIndexName(byName ? "ByName" : "ByK");
    std::unique_ptr<TRecord> search = NewRecord(c);
    // Keys run from 2 to 240, so 1 to 260 covers present keys, odd gaps and values past the last
    // one.
    const int32_t k = 1 + pick(260);
    const std::string name = kNames[std::size_t(pick(int(kNames.size())))];
    SetInt(c, *search, 1, k);
    SetText(c, *search, 2, name);
    const bool nearest = pick(2) == 1;
    int32_t fields = 0;
    int partial = 0;
    if (byName) {
      fields = pick(3);  // 0 (all), 1 (the name), 2 (both)
      // A partial length is drawn only with a field count of 0; the model then compares just the
      // start of the name.
      if (fields == 0 && pick(2)) partial = 1 + pick(2);
    }
    std::vector<Row> sorted = Rows;
    if (byName) {
      // Mirrors the ByName order: name without case, then K. As K is unique, there are no ties and
      // the first matching row is well defined.
      std::sort(sorted.begin(), sorted.end(), [](const Row& a, const Row& b) {
        return Upper(a.Name) != Upper(b.Name) ? Upper(a.Name) < Upper(b.Name) : a.K < b.K;
      });
    } else {
      std::sort(sorted.begin(), sorted.end(), [](const Row& a, const Row& b) { return a.K < b.K; });
    }
    auto hit = [&](const Row& r) {
      if (!byName) return r.K == k;
      // This test has to come before the ones on fields, because a partial search carries a field
      // count of 0 and would otherwise be judged on the full name and K.
      if (partial > 0) return TextMatches(r.Name, name, true, partial);
      if (fields == 1) return Upper(r.Name) == Upper(name);
      return Upper(r.Name) == Upper(name) && r.K == k;
    };
    const auto first = std::find_if(sorted.begin(), sorted.end(), hit);
    std::unique_ptr<TRecord> found = c.MakeRecordBuffer();
    const bool result = c.Find(false, search->Data.data(), fields, nearest, uint16_t(partial), found.get());
    EXPECT_EQ(result, first != sorted.end());
    if (first != sorted.end()) {
      // Stricter than the Locate test: Find must return the first match in index order, not just
      // some match.
      EXPECT_EQ(GetInt(c, *found, 1), first->K);
    } else if (nearest && !byName) {
      // The next higher key, or the last record past the end.
      const auto above = std::find_if(sorted.begin(), sorted.end(), [k](const Row& r) { return r.K > k; });
      // For k = 7 the nearest record is 8; for k = 250 it is the last one, 240, and even then EOF_
      // stays false.
      EXPECT_EQ(GetInt(c, *found, 1), above != sorted.end() ? above->K : sorted.back().K);
      EXPECT_FALSE(c.EOF_);
    }
    if (HasFailure()) return;
  }
}

TEST_F(LocateTest, AFilterHidingTheMatchIsNoMatch) {
  TDataCursor& c = Fill("hidden", 7, 60);
  c.SetIndexName("ByK");
  TFilter* f = c.AddFilter(nullptr, "Name <> 'x'", nullptr, true, nullptr, false, true, true, false);
  c.ActivateFilter(f);
  std::unique_ptr<TRecord> search = NewRecord(c);
  SetText(c, *search, 2, "x");
  const int16_t fields[] = {2};
  // The name list holds "x" in lower case only, so the filter hides each row this case-insensitive
  // search could match.
  EXPECT_FALSE(c.Locate(1, fields, search.get(), true, 0, nullptr));
  EXPECT_EQ(c.IndexName, "ByK");
}

TEST_F(LocateTest, IntegersStartingWithAZeroByteCompareAsNumbers) {
  TDataCursor& c = Fill("zero", 9, 40);
  c.SetIndexName("ByK");
  std::unique_ptr<TRecord> search = NewRecord(c);
  const int16_t fields[] = {4};
  // In little-endian bytes 256 is 00 01 00 00 and 0 is all zeros, so a comparison that stopped at
  // a zero byte would confuse them; 1 is the contrast with a non-zero first byte.
  for (int32_t n : {256, 0, 1}) {
    SetInt(c, *search, 4, n);
    std::unique_ptr<TRecord> found = c.MakeRecordBuffer();
    const bool exists = std::any_of(Rows.begin(), Rows.end(), [n](const Row& r) { return r.N == n; });
    EXPECT_EQ(c.Locate(1, fields, search.get(), false, 0, found.get()), exists) << n;
    if (exists) {
      EXPECT_EQ(GetInt(c, *found, 4), n);
    }
  }
  // 512 also begins with a zero byte and occurs in no row, so a match here would mean that the
  // later bytes were ignored.
  SetInt(c, *search, 4, 512);
  EXPECT_FALSE(c.Locate(1, fields, search.get(), false, 0, nullptr));
}

TEST_F(LocateTest, LocateWithoutAMatchStaysAndWithARangeFilters) {
  TDataCursor& c = Fill("stay", 11, 50);
  c.SetIndexName("ByK");
  std::unique_ptr<TRecord> low = KeyImage(c, 1, 20);
  std::unique_ptr<TRecord> high = KeyImage(c, 1, 60);
  c.SetRange(false, low->Data.data(), 1, high->Data.data(), 1);
  c.SetToBegin();
  std::unique_ptr<TRecord> image = c.MakeRecordBuffer();
  // Two reads from the start of the range take the cursor off its first record, so a failed Locate
  // that went back to the beginning would show up in the comparison below.
  ASSERT_EQ(c.GetNextRecord(image.get()), 0);
  ASSERT_EQ(c.GetNextRecord(image.get()), 0);
  const int32_t before = CurrentK(c);
  std::unique_ptr<TRecord> search = NewRecord(c);
  SetText(c, *search, 2, "nobody");
  const int16_t name[] = {2};
  EXPECT_FALSE(c.Locate(1, name, search.get(), true, 0, nullptr));
  EXPECT_EQ(CurrentK(c), before);
  // With the range active the name index is not used: the match lies in the range.
  for (const Row& r : Rows) {
    // Rows is in K order, so this picks K 20. That row guarantees a match inside the range, yet
    // another row of the same name may be found instead, hence the check on bounds and not on one
    // key.
    if (r.K < 20 || r.K > 60) continue;
    SetText(c, *search, 2, r.Name);
    ASSERT_TRUE(c.Locate(1, name, search.get(), true, 0, nullptr));
    EXPECT_GE(CurrentK(c), 20);
    EXPECT_LE(CurrentK(c), 60);
    break;
  }
}

TEST_F(LocateTest, FindRecordByKeyAndSeekRecordKey) {
  TDataCursor& c = Fill("bykey", 13, 30);
  c.SetIndexName("ByK");
  std::unique_ptr<TRecord> search = NewRecord(c);
  SetInt(c, *search, 1, 10);
  std::unique_ptr<TRecord> found = c.MakeRecordBuffer();
  EXPECT_TRUE(c.FindRecordByKey(*search, found.get()));
  EXPECT_EQ(GetInt(c, *found, 1), 10);
  // Odd, so no row has it.
  SetInt(c, *search, 1, 11);
  EXPECT_FALSE(c.FindRecordByKey(*search, found.get()));
  EXPECT_FALSE(c.SeekRecordKey(nullptr, 0));
  c.SetIndexName("ByName");
  // K in the search record is still 11, which no row has; the seek is expected to succeed on the
  // name alone.
  SetText(c, *search, 2, Rows[0].Name);
  EXPECT_TRUE(c.SeekRecordKey(search.get(), 1));
}

}  // namespace
}  // namespace vizara::test
