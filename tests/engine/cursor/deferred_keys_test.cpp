// Keys held back during a bulk append and put in afterwards in key order: which
// indexes take part, batches flushed as they fill, and an alter that rewrites a table
// of many records, some of them deleted, leaving every index right.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/core/error_codes.h"
#include "platform/strings.h"
#include "engine/cursor/deferred_keys.h"
#include "tests/engine/cursor/held_run_files.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/support/numbered.h"

namespace vizara {
namespace {

using test::Row;

// An index buffer of 1 KB and runs of any size, while it lives: held keys go to runs
// after a few records.
struct SmallBudget {
  TDataEngine& Engine;
  int32_t Budget = Engine.MaxTableIndexBufferSize;
  explicit SmallBudget(TDataEngine& engine) : Engine(engine) {
    Engine.MaxTableIndexBufferSize = 1024;
    TDeferredKeys::SetLeastRunBytes(0);
  }
  ~SmallBudget() {
    Engine.MaxTableIndexBufferSize = Budget;
    TDeferredKeys::SetLeastRunBytes(std::size_t(1) << 20);
  }
};

class DeferredKeysTest : public test::PostingFixture {
 protected:
  void SetUp() override {
    test::PostingFixture::SetUp();
    Session->SetPrivateDir(Private.str());
    TDataCursor& creator = NewCursor("Stock");
    test::CreateWith(creator, test::StockDef());
  }
  TDataCursor& Open() {
    TDataCursor& cursor = NewCursor("Stock");
    cursor.Exclusive = true;
    cursor.OpenCursor();
    return cursor;
  }
  // Names in an order unlike that of the records, with many duplicates.
  static std::string NameOf(int i) { return test::Numbered("n", (i * 37) % 23); }
  static std::vector<std::string> SortedNames(const std::vector<Row>& rows) {
    std::vector<std::string> names;
    for (const Row& row : rows) names.push_back(row.Values[2]);
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::vector<std::string> Names(const std::vector<Row>& rows) {
    std::vector<std::string> names;
    for (const Row& row : rows) names.push_back(row.Values[2]);
    return names;
  }

  test::TempDir Private;
};

TEST_F(DeferredKeysTest, NonUniqueKeysWaitForTheFlushInBatches) {
  TDataCursor& cursor = Open();
  // A batch of a few hundred bytes: many flushes into a growing index.
  TDeferredKeys deferred(cursor, 300);
  EXPECT_FALSE(deferred.Takes(kPrimaryIndexSlot));
  EXPECT_FALSE(deferred.Takes(1));  // ByCode is unique: it must refuse duplicates at once
  EXPECT_TRUE(deferred.Takes(2));   // ByName
  EXPECT_FALSE(deferred.Takes(kTextIndexSlot));
  cursor.DeferredKeys = &deferred;
  int flushes = 0;
  for (int i = 0; i < 400; ++i) {
    test::AppendStock(cursor, test::Numbered("c", i), NameOf(i), i, "");
    if (deferred.Full()) {
      deferred.Flush();
      ++flushes;
    }
  }
  // A duplicate of a unique key is still refused when it comes.
  EXPECT_EQ(test::CodeOf([&] { test::AppendStock(cursor, "c7", "x", 0, ""); }), VIZARA_KEYVIOL);
  deferred.Flush();
  cursor.DeferredKeys = nullptr;
  EXPECT_GT(flushes, 10);
  test::ExpectIndexesMatchData(cursor);
  const std::vector<Row> byName = test::ReadRows(cursor, "ByName");
  ASSERT_EQ(byName.size(), 400u);
  EXPECT_EQ(Names(byName), SortedNames(byName));
  cursor.CloseCursor(false);
}

TEST_F(DeferredKeysTest, OneBatchOfManyBlocksBuildsTheIndexInKeyOrder) {
  TDataCursor& cursor = Open();
  // One batch whose keys fill many of the holder's blocks, in an order unlike theirs,
  // goes into the empty index at once: every key lands, in key order.
  TDeferredKeys deferred(cursor);
  cursor.DeferredKeys = &deferred;
  constexpr int kCount = 3000;
  for (int i = 0; i < kCount; ++i) {
    test::AppendStock(cursor, test::Numbered("c", i), test::Numbered("n", (i * 7919) % kCount),
                      i, "");
  }
  EXPECT_FALSE(deferred.Full());
  EXPECT_TRUE(deferred.Pending(2));
  deferred.Flush();
  EXPECT_FALSE(deferred.Pending(2));
  EXPECT_TRUE(deferred.Empty());
  cursor.DeferredKeys = nullptr;
  test::ExpectIndexesMatchData(cursor);
  const std::vector<Row> byName = test::ReadRows(cursor, "ByName");
  ASSERT_EQ(byName.size(), std::size_t(kCount));
  EXPECT_EQ(Names(byName), SortedNames(byName));
  std::vector<std::string> names = Names(byName);
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  cursor.CloseCursor(false);
}

// A batch whose keys fall between the keys of an index that already spans many
// leaves goes in leaf by leaf: every key lands beside its neighbours, in key order,
// and every index agrees with the records.
TEST_F(DeferredKeysTest, ABatchAcrossManyLeavesOfAFullIndexKeepsEveryIndex) {
  TDataCursor& cursor = Open();
  constexpr int kCount = 3000;
  const auto nameOf = [](int i) { return test::Numbered("n", (i * 7919) % (2 * kCount)); };
  for (int i = 0; i < kCount; ++i) {
    test::AppendStock(cursor, test::Numbered("c", i), nameOf(2 * i), i, "");
  }
  TDeferredKeys deferred(cursor);
  cursor.DeferredKeys = &deferred;
  for (int i = 0; i < kCount; ++i) {
    test::AppendStock(cursor, test::Numbered("d", i), nameOf(2 * i + 1), i, "");
  }
  EXPECT_TRUE(deferred.Pending(2));
  deferred.Flush();
  cursor.DeferredKeys = nullptr;
  test::ExpectIndexesMatchData(cursor);
  const std::vector<Row> byName = test::ReadRows(cursor, "ByName");
  ASSERT_EQ(byName.size(), std::size_t(2 * kCount));
  std::vector<std::string> names = Names(byName);
  EXPECT_EQ(names, SortedNames(byName));
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  cursor.CloseCursor(false);
}

// A holder's runs beside the tables of the folder; none of them shows there by name.
int RunFilesIn(const std::string& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
  return test::HeldRunFiles(folder);
}

// The rewrite's holder keeps its keys in memory below the index buffer budget and
// writes them as runs beside the new table above it: either way every index ends up
// right.
TEST_F(DeferredKeysTest, RewriteOfManyRecordsKeepsEveryIndex) {
  for (const bool spill : {false, true}) {
    SCOPED_TRACE(spill);
    const std::string table = spill ? "StockB" : "StockA";
    test::CreateWith(NewCursor(table), test::StockDef());
    const auto open = [&]() -> TDataCursor& {
      TDataCursor& cursor = NewCursor(table);
      cursor.Exclusive = true;
      cursor.OpenCursor();
      return cursor;
    };
    {
      TDataCursor& cursor = open();
      for (int i = 0; i < 600; ++i) {
        test::AppendStock(cursor, test::Numbered("c", 1000 - i), NameOf(i), i,
                          i % 50 == 0 ? test::Numbered("memo ", i) : "");
      }
      for (int n = 5; n <= 600; n += 7) {
        test::ReadForEdit(cursor, n);
        cursor.DeleteRecord(*cursor.CurrentRecord, false);
      }
      cursor.CloseCursor(false);
    }
    TDataCursor& before = open();
    const std::vector<Row> byName = test::ReadRows(before, "ByName");
    const std::vector<Row> byCode = test::ReadRows(before, "ByCode");
    std::vector<FieldDescriptor> fields;
    for (int32_t p = 1; p <= before.GetTableFieldCount(); ++p) {
      fields.push_back(*before.Table->GetFieldDef(p));
    }
    std::array<IndexDescriptor, kIndexSlotCount> indexes{};
    const int32_t indexCount = before.GetIndexCount();
    for (int32_t slot = 0; slot <= indexCount; ++slot) indexes[slot] = before.GetIndexDef(slot);
    indexes[kTextIndexSlot] = before.GetIndexDef(kTextIndexSlot);
    before.CloseCursor(false);

    // A new field: every record is written anew.
    fields.push_back(test::MakeField(6, "Extra", kTypeInteger));
    TDataCursor& altering = NewCursor(table);
    altering.Exclusive = true;
    std::optional<SmallBudget> small;
    if (spill) small.emplace(*DataEngine());
    int mostRunFiles = 0;
    altering.SetProgressCallback(nullptr, [&](void*, int16_t) {
      mostRunFiles = std::max(mostRunFiles, RunFilesIn(Private.str()));
    });
    const TCharSet none{};
    altering.AlterTable(0, 1, 0, false, "", "test", 4096, 1024, -1, nullptr, none, none, true,
                        false, false, int32_t(fields.size()), fields.data(), indexCount,
                        indexes.data());
    small.reset();
    EXPECT_EQ(mostRunFiles, spill ? 1 : 0);
    EXPECT_EQ(RunFilesIn(Private.str()), 0);

    TDataCursor& after = open();
    ASSERT_EQ(after.GetTableFieldCount(), 6);
    test::ExpectIndexesMatchData(after);
    const std::vector<Row> namesAfter = test::ReadRows(after, "ByName");
    ASSERT_EQ(namesAfter.size(), byName.size());
    EXPECT_EQ(Names(namesAfter), Names(byName));
    const std::vector<Row> codesAfter = test::ReadRows(after, "ByCode");
    ASSERT_EQ(codesAfter.size(), byCode.size());
    for (std::size_t i = 0; i < codesAfter.size(); ++i) {
      EXPECT_EQ(codesAfter[i].RecordID, byCode[i].RecordID);
      EXPECT_EQ(codesAfter[i].Values[4], byCode[i].Values[4]);
      EXPECT_EQ(codesAfter[i].Values[5], "<null>");
    }
    after.CloseCursor(false);
  }
}

// The runs of the holder of a table.
int RunFilesBeside(TDataCursor& cursor) {
  return RunFilesIn(ExtractFilePath(cursor.Table->DataFile->FileName));
}

// A private table's holder whose batches overflow writes them as sorted runs to a file
// of its own and merges them into one build: every key lands, in key order, with
// duplicates, keys equal across runs and NULL keys; a key added after the build goes
// in through the merge into the grown index; the file is gone after each Flush.
TEST_F(DeferredKeysTest, SpilledRunsMergeIntoOneBuild) {
  TDataCursor& cursor = NewCursor("Stock");
  cursor.Exclusive = true;
  cursor.Temporary = true;
  cursor.OpenCursor();
  ASSERT_TRUE(cursor.Table->IsPrivate());
  TDeferredKeys deferred(cursor, 2000, true);
  cursor.DeferredKeys = &deferred;
  const auto append = [&](int i) {
    std::unique_ptr<TRecord> record = test::NewRecord(cursor);
    test::SetText(cursor, *record, 2, test::Numbered("c", i));
    // Every fifth name NULL, the rest from 23 values met again in every run.
    if (i % 5 != 0) test::SetText(cursor, *record, 3, NameOf(i));
    test::SetInt(cursor, *record, 4, i);
    test::Append(cursor, *record);
  };
  bool spilled = false;
  for (int i = 0; i < 2000; ++i) {
    append(i);
    EXPECT_FALSE(deferred.Full());
    spilled = spilled || RunFilesBeside(cursor) == 1;
  }
  EXPECT_TRUE(spilled);
  EXPECT_TRUE(deferred.Pending(2));
  deferred.Flush();
  EXPECT_TRUE(deferred.Empty());
  EXPECT_EQ(RunFilesBeside(cursor), 0);
  for (int i = 2000; i < 2600; ++i) append(i);
  deferred.Flush();
  EXPECT_EQ(RunFilesBeside(cursor), 0);
  cursor.DeferredKeys = nullptr;
  test::ExpectIndexesMatchData(cursor);
  const std::vector<Row> byName = test::ReadRows(cursor, "ByName");
  ASSERT_EQ(byName.size(), 2600u);
  const std::vector<std::string> names = Names(byName);
  EXPECT_EQ(names, SortedNames(byName));
  EXPECT_EQ(std::count(names.begin(), names.end(), "<null>"), 520);
  cursor.CloseCursor(false);
}

// A unique index built from runs refuses a key met in two runs as an insert of the
// later record would; without one it is built whole.
TEST_F(DeferredKeysTest, UniqueIndexFromRunsRefusesADuplicateAcrossRuns) {
  for (const bool duplicate : {false, true}) {
    SCOPED_TRACE(duplicate);
    const std::string name = duplicate ? "StockB" : "StockA";
    test::CreateWith(NewCursor(name), test::StockDef());
    TDataCursor& cursor = NewCursor(name);
    cursor.Exclusive = true;
    cursor.Temporary = true;
    cursor.OpenCursor();
    TDeferredKeys deferred(cursor, TDeferredKeys::TOneSlot{1}, 2000);
    ASSERT_TRUE(deferred.Takes(1));
    cursor.DeferredKeys = &deferred;
    for (int i = 0; i < 1500; ++i) {
      // The last record repeats the code of the first, which went to the first run.
      const int code = duplicate && i == 1499 ? 0 : i;
      test::AppendStock(cursor, test::Numbered("c", (code * 7919) % 1500), NameOf(i), i, "");
    }
    EXPECT_EQ(RunFilesBeside(cursor), 1);
    if (duplicate) {
      EXPECT_EQ(test::CodeOf([&] { deferred.Flush(); }), VIZARA_KEYVIOL);
      deferred.Drop();
      EXPECT_EQ(RunFilesBeside(cursor), 0);
      cursor.DeferredKeys = nullptr;
    } else {
      deferred.Flush();
      cursor.DeferredKeys = nullptr;
      test::ExpectIndexesMatchData(cursor);
      EXPECT_EQ(test::ReadRows(cursor, "ByCode").size(), 1500u);
    }
    cursor.CloseCursor(true);
  }
}

// Flushes the held keys of records coded "c100000" on: refused when a code repeats,
// else every index matches the data and the codes read back in order, each once.
void FlushCodes(TDataCursor& cursor, TDeferredKeys& deferred, bool repeated) {
  if (repeated) {
    EXPECT_EQ(test::CodeOf([&] { deferred.Flush(); }), VIZARA_KEYVIOL);
    deferred.Drop();
    cursor.DeferredKeys = nullptr;
    return;
  }
  deferred.Flush();
  cursor.DeferredKeys = nullptr;
  test::ExpectIndexesMatchData(cursor);
  const std::vector<Row> byCode = test::ReadRows(cursor, "ByCode");
  ASSERT_EQ(byCode.size(), 1500u);
  for (std::size_t k = 0; k < byCode.size(); ++k) {
    EXPECT_EQ(byCode[k].Values[1], test::Numbered("c", 100000 + int(k)));
  }
}

// Keys of one batch that come out of key order, sorted before the build: keys that share
// their first bytes and differ later are all built, and a key equal to another is
// refused wherever it lies, as the insert of the later record would refuse it.
TEST_F(DeferredKeysTest, UniqueIndexFromSortedKeysRefusesAnEqualPair) {
  struct Case {
    const char* Name;
    int Repeated;  // the record whose code repeats that of record 0, or -1
  };
  const Case cases[] = {{"SortedDistinct", -1}, {"SortedRepeatLast", 1499},
                        {"SortedRepeatMiddle", 700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    test::CreateWith(NewCursor(c.Name), test::StockDef());
    TDataCursor& cursor = NewCursor(c.Name);
    cursor.Exclusive = true;
    cursor.Temporary = true;
    cursor.OpenCursor();
    TDeferredKeys deferred(cursor, TDeferredKeys::TOneSlot{1}, TDeferredKeys::kDefaultBatchBytes);
    ASSERT_TRUE(deferred.Takes(1));
    cursor.DeferredKeys = &deferred;
    // Codes in no order; those of ten records at a time share all but their last digit.
    for (int i = 0; i < 1500; ++i) {
      const int code = i == c.Repeated ? 0 : (i * 7919) % 1500;
      test::AppendStock(cursor, test::Numbered("c", 100000 + code), NameOf(i), i, "");
    }
    EXPECT_EQ(RunFilesBeside(cursor), 0);
    FlushCodes(cursor, deferred, c.Repeated >= 0);
    cursor.CloseCursor(true);
  }
}

// Keys that come in key order (as record IDs and results built along their order do)
// are built as they are, from one batch or from runs that follow one another: an equal
// pair of neighbours is refused all the same, within a batch and where one run ends
// and the next begins.
TEST_F(DeferredKeysTest, UniqueIndexFromKeysInOrderRefusesAnEqualNeighbour) {
  struct Case {
    const char* Name;
    std::size_t BatchBytes;
    int Repeated;  // the record whose code repeats the one before it, or -1
    bool Runs;
  };
  const Case cases[] = {
      {"BatchDistinct", TDeferredKeys::kDefaultBatchBytes, -1, false},
      {"BatchRepeat", TDeferredKeys::kDefaultBatchBytes, 700, false},
      {"RunsDistinct", 2000, -1, true},
      {"RunsRepeat", 2000, -2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    test::CreateWith(NewCursor(c.Name), test::StockDef());
    TDataCursor& cursor = NewCursor(c.Name);
    cursor.Exclusive = true;
    cursor.Temporary = true;
    cursor.OpenCursor();
    TDeferredKeys deferred(cursor, TDeferredKeys::TOneSlot{1}, c.BatchBytes);
    cursor.DeferredKeys = &deferred;
    // The runs hold the same number of keys each: the first key of a later run is
    // found by counting the entries the first run got.
    int firstOfSecondRun = -1;
    for (int i = 0; i < 1500; ++i) {
      int code = i;
      if (i == c.Repeated) code = i - 1;
      if (c.Repeated == -2 && firstOfSecondRun < 0 && RunFilesBeside(cursor) == 1) {
        firstOfSecondRun = i;
        code = i - 1;
      }
      test::AppendStock(cursor, test::Numbered("c", 100000 + code), NameOf(i), i, "");
    }
    EXPECT_EQ(RunFilesBeside(cursor), c.Runs ? 1 : 0);
    if (c.Repeated == -2) {
      EXPECT_GE(firstOfSecondRun, 1);
    }
    FlushCodes(cursor, deferred, c.Repeated >= 0 || firstOfSecondRun >= 0);
    cursor.CloseCursor(true);
  }
}

// Keys alike in their first eight bytes are told apart by the bytes after them: in order
// they are built as they came; in two ascending runs (the rows of one member of a set
// operation, then those of the next) or with a pair out of place they are put in order
// first; an equal pair is refused in each.
TEST_F(DeferredKeysTest, KeysAlikeInTheirFirstBytesAreOrderedByTheRest) {
  struct Case {
    const char* Name;
    int (*Code)(int i);
    bool Repeated;
  };
  const Case cases[] = {
      {"InOrder", [](int i) { return i; }, false},
      {"InOrderRepeat", [](int i) { return i == 700 ? 699 : i; }, true},
      {"TwoRuns", [](int i) { return i < 750 ? 2 * i : 2 * (i - 750) + 1; }, false},
      {"TwoRunsRepeat",
       [](int i) { return i < 750 ? 2 * i : i == 1499 ? 1498 : 2 * (i - 750) + 1; }, true},
      {"PairSwapped", [](int i) { return i == 700 ? 701 : i == 701 ? 700 : i; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string table = std::string("Alike") + c.Name;
    test::CreateWith(NewCursor(table), test::StockDef());
    TDataCursor& cursor = NewCursor(table);
    cursor.Exclusive = true;
    cursor.Temporary = true;
    cursor.OpenCursor();
    TDeferredKeys deferred(cursor, TDeferredKeys::TOneSlot{1}, TDeferredKeys::kDefaultBatchBytes);
    ASSERT_TRUE(deferred.Takes(1));
    cursor.DeferredKeys = &deferred;
    std::vector<std::string> codes;
    for (int i = 0; i < 1500; ++i) {
      codes.push_back(test::Numbered("common-head-", 100000 + c.Code(i)));
      test::AppendStock(cursor, codes.back(), NameOf(i), i, "");
    }
    EXPECT_EQ(RunFilesBeside(cursor), 0);
    if (c.Repeated) {
      EXPECT_EQ(test::CodeOf([&] { deferred.Flush(); }), VIZARA_KEYVIOL);
      deferred.Drop();
      cursor.DeferredKeys = nullptr;
    } else {
      deferred.Flush();
      cursor.DeferredKeys = nullptr;
      test::ExpectIndexesMatchData(cursor);
      std::sort(codes.begin(), codes.end());
      std::vector<std::string> read;
      for (const Row& row : test::ReadRows(cursor, "ByCode")) read.push_back(row.Values[1]);
      EXPECT_EQ(read, codes);
    }
    cursor.CloseCursor(true);
  }
}

// A private table filled by unchecked appends from empty leaves the keys of its
// secondary indexes that cannot refuse a record to the records: the index is built
// from them when first used. An edit or a delete of a record before that use, an empty
// table filled again, records whose keys go to runs beyond a small buffer budget and a
// table with a memo (whose appends take the long way) all leave every index whole.
TEST_F(DeferredKeysTest, KeysLeftToTheRecordsBuildTheIndexOnItsFirstUse) {
  enum class Change { None, Modify, Delete, Refill };
  struct Case {
    const char* Name;
    Change Edit;
    bool Memo;
    int Rows;
  };
  const Case cases[] = {
      {"Plain", Change::None, false, 300},     {"Modify", Change::Modify, false, 300},
      {"Delete", Change::Delete, false, 300},  {"Refill", Change::Refill, false, 300},
      {"Spilled", Change::Modify, false, 3000}, {"Memo", Change::Delete, true, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::optional<SmallBudget> small;
    if (c.Rows > 1000) small.emplace(*DataEngine());
    test::TableDef def;
    def.Fields.push_back(test::MakeField(1, "Code", kTypeString, 20));
    def.Fields.push_back(test::MakeField(2, "Name", kTypeString, 20));
    def.Fields.push_back(test::MakeField(3, "Qty", kTypeInteger));
    if (c.Memo) def.Fields.push_back(test::MakeField(4, "Memo", kTypeBlob, 0, kSubMemo));
    def.Indexes[1] = test::MakeIndex("ByCode", {1}, true);
    def.Indexes[2] = test::MakeIndex("ByName", {2}, false);
    def.SecondaryCount = 2;
    test::CreateWith(NewCursor(c.Name), def);
    TDataCursor& cursor = NewCursor(c.Name);
    cursor.Exclusive = true;
    cursor.Temporary = true;
    cursor.OpenCursor();
    ASSERT_TRUE(cursor.Table->IsPrivate());
    std::multiset<std::string> expected;
    const auto fill = [&](int from) {
      for (int i = from; i < from + c.Rows; ++i) {
        std::unique_ptr<TRecord> record = test::NewRecord(cursor);
        test::SetText(cursor, *record, 1, test::Numbered("c", i));
        // Every fifth name NULL, the rest from 23 values met many times.
        if (i % 5 != 0) test::SetText(cursor, *record, 2, NameOf(i));
        test::SetInt(cursor, *record, 3, i);
        cursor.AppendRecord(*record, false, true, true, false, false);
        expected.insert(i % 5 != 0 ? NameOf(i) : "<null>");
      }
    };
    fill(0);
    ASSERT_NE(cursor.PrivateKeys, nullptr);
    EXPECT_TRUE(cursor.PrivateKeys->Withholding());
    EXPECT_TRUE(cursor.PrivateKeys->Pending(2));
    const int32_t n = c.Rows / 2 + 1;  // the record of i == n - 1
    const std::string old = (n - 1) % 5 != 0 ? NameOf(n - 1) : "<null>";
    switch (c.Edit) {
      case Change::None:
        break;
      case Change::Modify: {
        test::ReadForEdit(cursor, n);
        std::unique_ptr<TRecord> record = test::EditCopy(cursor);
        test::SetText(cursor, *record, 2, "changed");
        cursor.ModifyRecord(*record, true, false, false);
        expected.erase(expected.find(old));
        expected.insert("changed");
        break;
      }
      case Change::Delete:
        test::ReadForEdit(cursor, n);
        cursor.DeleteRecord(*cursor.CurrentRecord, false);
        expected.erase(expected.find(old));
        break;
      case Change::Refill:
        cursor.EmptyTable();
        expected.clear();
        fill(c.Rows);
        EXPECT_TRUE(cursor.PrivateKeys->Withholding());
        break;
    }
    test::ExpectIndexesMatchData(cursor);
    std::vector<std::string> names;
    for (const Row& row : test::ReadRows(cursor, "ByName")) names.push_back(row.Values[1]);
    EXPECT_EQ(names, std::vector<std::string>(expected.begin(), expected.end()));
    cursor.CloseCursor(true);
  }
}

}  // namespace
}  // namespace vizara
