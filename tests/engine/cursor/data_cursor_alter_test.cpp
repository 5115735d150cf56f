// Altering a table: which of the three files each kind of change touches, values
// converted and cut in a rewrite, duplicates dropped by a rebuild, the data-lost
// callback and its causes, and a refused or failed alter leaving every file as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/data_table.h"
#include "engine/core/error_codes.h"
#include "engine/core/table_file_swap.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/support/numbered.h"

namespace vizara {
namespace {

using test::CodeOf;
using test::Row;

struct Structure {
  std::vector<FieldDescriptor> Fields;
  std::array<IndexDescriptor, kIndexSlotCount> Indexes{};
  int32_t IndexCount = 0;
};

struct LostCall {
  uint8_t Cause;
  std::string Context;
};

class AlterTest : public test::PostingFixture {
 protected:
  void SetUp() override {
    test::PostingFixture::SetUp();
    Session->SetPrivateDir(Private.str());
    TDataCursor& creator = NewCursor("Stock");
    test::CreateWith(creator, test::StockDef());
    TDataCursor& cursor = Open();
    // Codes c0..c9, names n0..n2 repeating, memos on even rows.
    for (int i = 0; i < 10; ++i) {
      test::AppendStock(cursor, test::Numbered("code", i), test::Numbered("n", i % 3), i * 10,
                        i % 2 == 0 ? test::Numbered("memo ", i) : "");
    }
    cursor.CloseCursor(false);
  }
  void TearDown() override {
    SetTableFileSwapFault({});
    SetIndexBackupFault({});
    test::PostingFixture::TearDown();
  }
  TDataCursor& Open() {
    TDataCursor& cursor = NewCursor("Stock");
    cursor.Exclusive = true;
    cursor.OpenCursor();
    return cursor;
  }
  TDataCursor& Closed() {
    TDataCursor& cursor = NewCursor("Stock");
    cursor.Exclusive = true;
    return cursor;
  }
  Structure Current() {
    TDataCursor& cursor = Open();
    Structure s;
    for (int32_t p = 1; p <= cursor.GetTableFieldCount(); ++p) {
      s.Fields.push_back(cursor.GetFieldDef(p));
    }
    s.IndexCount = cursor.GetIndexCount();
    for (int32_t slot = 0; slot <= s.IndexCount; ++slot) s.Indexes[slot] = cursor.GetIndexDef(slot);
    s.Indexes[kTextIndexSlot] = cursor.GetIndexDef(kTextIndexSlot);
    cursor.CloseCursor(false);
    return s;
  }
  // Progress and the data-lost question reach a remote caller only when asked for.
  void Alter(TDataCursor& cursor, const Structure& s, bool noBackup = false) {
    const TCharSet none{};
    cursor.AlterTable(0, 1, 0, false, "", "test", 4096, 1024, -1, nullptr, none, none, noBackup,
                      true, cursor.DataLostCallback.Bound(), int32_t(s.Fields.size()),
                      s.Fields.data(), s.IndexCount, s.Indexes.data());
  }
  // The alter request carries no wish for log messages: the count of what was dropped
  // without a data-lost callback stays in the server.
  bool LogReachesCaller() const { return !Directory->IsRemote(); }
  void Alter(const Structure& s, bool noBackup = false) { Alter(Closed(), s, noBackup); }
  std::vector<std::string> Column(const std::string& name) {
    TDataCursor& cursor = Open();
    std::vector<std::string> values;
    const int32_t field = cursor.GetTableFieldNumber(name);
    for (const Row& row : test::ReadRows(cursor)) values.push_back(row.Values[field - 1]);
    cursor.CloseCursor(false);
    return values;
  }
  // The parts of the table's files: data header and descriptors, records, index, BLOB.
  struct Parts {
    std::vector<uint8_t> Descriptors, Records, Index, Blob;
  };
  Parts Snapshot() {
    const std::vector<uint8_t> data = test::FileBytes(Folder.file("Stock.dat"));
    // The header is left out: its change counter is the whole table's change stamp,
    // which a write to any of the files raises.
    const std::size_t header = std::min<std::size_t>(data.size(), 512);
    const std::size_t split = std::min<std::size_t>(data.size(), 512 + 768 * 5);
    return {{data.begin() + std::ptrdiff_t(header), data.begin() + std::ptrdiff_t(split)},
            {data.begin() + std::ptrdiff_t(split), data.end()},
            test::FileBytes(Folder.file("Stock.idx")),
            test::FileBytes(Folder.file("Stock.blb"))};
  }

  // A fresh fixture for the next case of a table.
  void Reset() {
    TearDown();
    for (const std::string& folder : {Folder.str(), Private.str()}) {
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::filesystem::remove_all(entry.path());
      }
    }
    SetUp();
  }

  test::TempDir Private;
};

// Which files each change touches, and what the records look like afterwards.
TEST_F(AlterTest, EachChangeTouchesOnlyWhatItNeeds) {
  struct Case {
    std::string Name;
    std::function<void(Structure&)> Change;
    bool Descriptors, Records, Index;
  };
  const std::vector<Case> cases = {
      {"rename a field", [](Structure& s) { s.Fields[2].Name = "Title"; }, true, false, false},
      {"rename an index", [](Structure& s) { s.Indexes[2].SetName("ByTitle"); }, false, false,
       true},
      {"add an index",
       [](Structure& s) {
         s.Indexes[3] = test::MakeIndex("ByQty", {4}, false);
         s.IndexCount = 3;
       },
       false, false, true},
      {"drop an index", [](Structure& s) { s.IndexCount = 1; }, false, false, true},
      {"shorten a string",
       [](Structure& s) {
         s.Fields[2].Size = 5;
         SetPhysicalFieldSize(s.Fields[2]);
       },
       true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Reset();
    TDataCursor& before = Open();
    const std::vector<Row> rowsBefore = test::ReadRows(before);
    before.CloseCursor(false);
    const Parts start = Snapshot();
    Structure s = Current();
    c.Change(s);
    Alter(s, true);
    const Parts end = Snapshot();
    EXPECT_EQ(start.Descriptors != end.Descriptors, c.Descriptors);
    EXPECT_EQ(start.Records != end.Records, c.Records);
    EXPECT_EQ(start.Index != end.Index, c.Index);
    // The BLOB file is written anew only by a rewrite (which lays it out the same).
    if (!c.Records) {
      EXPECT_EQ(start.Blob, end.Blob);
    }
    TDataCursor& after = Open();
    test::ExpectIndexesMatchData(after);
    const std::vector<Row> rowsAfter = test::ReadRows(after);
    ASSERT_EQ(rowsAfter.size(), rowsBefore.size());
    for (std::size_t i = 0; i < rowsAfter.size(); ++i) {
      EXPECT_EQ(rowsAfter[i].RecordID, rowsBefore[i].RecordID);
      EXPECT_EQ(rowsAfter[i].Values[4], rowsBefore[i].Values[4]);  // the memo
    }
    EXPECT_EQ(after.GetTableFieldCount(), int32_t(s.Fields.size()));
    EXPECT_EQ(after.GetIndexCount(), s.IndexCount);
    after.CloseCursor(false);
    EXPECT_EQ(test::FileNames(Folder.str()),
              (std::set<std::string>{"Stock.dat", "Stock.idx", "Stock.blb"}));
    EXPECT_TRUE(test::FileNames(Private.str()).empty());
  }
  // Codes of 5 characters cut to a string of 5 keep 4: the fifth byte is the
  // terminator.
  Structure s = Current();
  s.Fields[1].Size = 5;
  SetPhysicalFieldSize(s.Fields[1]);
  s.Indexes[1].SetUnique(false);  // "code0".."code9" all become "code"
  Alter(s, true);
  EXPECT_EQ(Column("Code"), std::vector<std::string>(10, "code"));
}

// Strings that fill their declared size keep every character through a rewrite
// that leaves their size alone or widens it; only a narrower size cuts them.
TEST_F(AlterTest, RewriteKeepsFullLengthStrings) {
  Structure s = Current();
  s.Fields[1].Size = 5;  // "code0".."code9" fill the new size exactly ...
  SetPhysicalFieldSize(s.Fields[1]);
  s.Indexes[1].SetUnique(false);
  Alter(s, true);
  ASSERT_EQ(Column("Code"), std::vector<std::string>(10, "code"));
  {
    TDataCursor& cursor = Open();
    for (int i = 0; i < 3; ++i) test::AppendStock(cursor, "abcde", "full", i, "");
    cursor.CloseCursor(false);
  }
  s = Current();
  s.Fields.push_back(test::MakeField(9, "Added", kTypeString, 8));  // ... and survive a rewrite
  Alter(s, true);
  std::vector<std::string> codes = Column("Code");
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "abcde"), 3);
  s = Current();
  s.Fields[1].Size = 9;
  SetPhysicalFieldSize(s.Fields[1]);
  Alter(s, true);
  codes = Column("Code");
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "abcde"), 3);
}

// A field added to a table whose indexes span many pages: every record, BLOB and
// index entry comes through the rewrite, the indexes built again from the records.
TEST_F(AlterTest, AddedFieldKeepsEveryRecordBlobAndIndexOfALargeTable) {
  {
    TDataCursor& cursor = Open();
    for (int i = 10; i < 2000; ++i) {
      test::AppendStock(cursor, test::Numbered("code", i), test::Numbered("n", i % 37),
                        (i * 7919) % 1000, i % 20 == 0 ? test::Numbered("memo ", i) : "");
    }
    cursor.CloseCursor(false);
  }
  Structure s = Current();
  s.Indexes[3] = test::MakeIndex("ByQty", {4}, false);
  s.Indexes[4] = test::MakeIndex("ByNameQty", {3, 4}, false);
  s.IndexCount = 4;
  Alter(s, true);
  const std::vector<std::string> indexes = {"ByCode", "ByName", "ByQty", "ByNameQty"};
  auto ids = [](const std::vector<Row>& rows) {
    std::vector<int32_t> result;
    for (const Row& row : rows) result.push_back(row.RecordID);
    return result;
  };
  TDataCursor& before = Open();
  const std::vector<Row> rowsBefore = test::ReadRows(before);
  std::map<std::string, std::vector<int32_t>> orderBefore;
  for (const std::string& index : indexes) orderBefore[index] = ids(test::ReadRows(before, index));
  before.CloseCursor(false);

  s = Current();
  s.Fields.push_back(test::MakeField(9, "Extra", kTypeInteger));
  Alter(s, true);
  TDataCursor& after = Open();
  ASSERT_EQ(after.GetIndexCount(), 4);
  test::ExpectIndexesMatchData(after);
  const std::vector<Row> rowsAfter = test::ReadRows(after);
  ASSERT_EQ(rowsAfter.size(), rowsBefore.size());
  for (std::size_t i = 0; i < rowsAfter.size(); ++i) {
    EXPECT_EQ(rowsAfter[i].RecordID, rowsBefore[i].RecordID);
    std::vector<std::string> expected = rowsBefore[i].Values;
    expected.push_back("<null>");
    EXPECT_EQ(rowsAfter[i].Values, expected);
  }
  for (const std::string& index : indexes) {
    EXPECT_EQ(ids(test::ReadRows(after, index)), orderBefore[index]) << index;
  }
  after.CloseCursor(false);
}

TEST_F(AlterTest, RewriteKeepsTheOldFilesAsBackup) {
  Structure s = Current();
  s.Fields.push_back(test::MakeField(9, "Added", kTypeString, 8));
  s.Fields.back().DefaultValue = "x";
  Alter(s);
  EXPECT_EQ(test::FileNames(Folder.str()),
            (std::set<std::string>{"Stock.dat", "Stock.idx", "Stock.blb", "Stock.dbk",
                                   "Stock.ibk", "Stock.bbk"}));
  TDataCursor& cursor = Open();
  EXPECT_EQ(cursor.GetFieldDef(6).FieldNumber, 6);  // numbers are positions again
  cursor.CloseCursor(false);
  EXPECT_EQ(Column("Added"), std::vector<std::string>(10, "x"));
}

// A new unique index over duplicates together with a second new index: the later
// duplicates leave the table, every index stays consistent with the records.
TEST_F(AlterTest, NewUniqueIndexDropsLaterDuplicates) {
  for (const bool withCallback : {false, true}) {
    SCOPED_TRACE(withCallback);
    Reset();
    Structure s = Current();
    s.Indexes[3] = test::MakeIndex("UniqueName", {3}, true);
    s.Indexes[4] = test::MakeIndex("ByQty", {4}, false);
    s.IndexCount = 4;
    TDataCursor& cursor = Closed();
    std::vector<LostCall> calls;
    std::vector<std::string> log;
    if (withCallback) {
      cursor.SetDataLostCallback(nullptr, [&](void*, uint8_t cause, const std::string& context,
                                              bool&, bool&) { calls.push_back({cause, context}); });
    }
    cursor.SetLogMessageCallback(nullptr, [&](void*, const std::string& text) { log.push_back(text); });
    Alter(cursor, s);
    EXPECT_EQ(Column("Name"), (std::vector<std::string>{"n0", "n1", "n2"}));
    TDataCursor& after = Open();
    test::ExpectIndexesMatchData(after);
    EXPECT_EQ(after.GetTotalRecordCount(), 3);
    after.CloseCursor(false);
    if (withCallback) {
      ASSERT_EQ(calls.size(), 7u);
      EXPECT_EQ(calls[0].Cause, 1);
      EXPECT_EQ(calls[0].Context, "UniqueName");
      EXPECT_TRUE(log.empty());
    } else if (LogReachesCaller()) {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_NE(log[0].find("7 record(s)"), std::string::npos) << log[0];
    }
    EXPECT_EQ(test::FileNames(Folder.str()),
              (std::set<std::string>{"Stock.dat", "Stock.idx", "Stock.blb", "Stock.ibk"}));
  }
}

TEST_F(AlterTest, DataLostCausesAndStopAsking) {
  Structure s = Current();
  // Qty (number 4) dropped; Name (number 3) becomes an integer: "n0" cannot convert.
  s.Fields.erase(s.Fields.begin() + 3);
  s.Fields[2].DataType = kTypeInteger;
  s.Fields[2].Size = 0;
  SetPhysicalFieldSize(s.Fields[2]);
  s.IndexCount = 1;
  TDataCursor& cursor = Closed();
  std::map<uint8_t, int> causes;
  cursor.SetDataLostCallback(nullptr, [&](void*, uint8_t cause, const std::string& context,
                                          bool&, bool& stopAsking) {
    ++causes[cause];
    EXPECT_TRUE(context == "Qty" || context == "Name") << context;
    if (causes[cause] == 5 && cause == 3) stopAsking = true;
  });
  Alter(cursor, s, true);
  EXPECT_EQ(causes[4], 5);  // until the fifth question about Qty stopped all asking
  EXPECT_EQ(causes[3], 5);
  EXPECT_EQ(Column("Name"), std::vector<std::string>(10, "<null>"));
}

TEST_F(AlterTest, WithoutCallbackValuesAreDroppedAndCounted) {
  Structure s = Current();
  s.Fields[2].DataType = kTypeInteger;
  s.Fields[2].Size = 0;
  SetPhysicalFieldSize(s.Fields[2]);
  s.IndexCount = 1;
  TDataCursor& cursor = Closed();
  std::vector<std::string> log;
  cursor.SetLogMessageCallback(nullptr, [&](void*, const std::string& text) { log.push_back(text); });
  Alter(cursor, s, true);
  EXPECT_EQ(Column("Name"), std::vector<std::string>(10, "<null>"));
  if (!LogReachesCaller()) return;
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("10 value(s)"), std::string::npos) << log[0];
}

// Continue False on either path: the files as they were, nothing left anywhere.
TEST_F(AlterTest, RefusedAlterLeavesEveryFileAsItWas) {
  const auto files = test::FolderFiles(Folder.str());
  Structure rewrite = Current();
  rewrite.Fields.erase(rewrite.Fields.begin() + 3);
  rewrite.IndexCount = 1;
  Structure rebuild = Current();
  rebuild.Indexes[3] = test::MakeIndex("UniqueName", {3}, true);
  rebuild.IndexCount = 3;
  for (const Structure* s : {&rewrite, &rebuild}) {
    TDataCursor& cursor = Closed();
    int asked = 0;
    cursor.SetDataLostCallback(nullptr, [&](void*, uint8_t, const std::string&, bool& continueOn,
                                            bool&) { continueOn = ++asked < 2; });
    const uint16_t code = CodeOf([&] { Alter(cursor, *s); });
    EXPECT_EQ(code, s == &rebuild ? VIZARA_KEYVIOL : 0);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(test::FolderFiles(Folder.str()), files);
    EXPECT_TRUE(test::FileNames(Private.str()).empty());
    TDataCursor& after = Open();
    EXPECT_EQ(after.GetTotalRecordCount(), 10);
    EXPECT_EQ(after.GetIndexCount(), 2);
    test::ExpectIndexesMatchData(after);
    after.CloseCursor(false);
  }
}

// A failure at every step of putting the new files in place, and one raised by the
// progress callback in the middle of either path.
TEST_F(AlterTest, FailureAtAnyStepLeavesTheOldTable) {
  const auto files = test::FolderFiles(Folder.str());
  Structure rewrite = Current();
  rewrite.Fields[2].Size = 30;
  SetPhysicalFieldSize(rewrite.Fields[2]);
  for (const std::string step : {"incoming", "park", "place", "backup", "done"}) {
    SCOPED_TRACE(step);
    SetTableFileSwapFault([&](std::string_view at) {
      if (at == step) throw std::runtime_error("injected");
    });
    EXPECT_THROW(Alter(rewrite), std::runtime_error);
    SetTableFileSwapFault({});
    EXPECT_EQ(test::FolderFiles(Folder.str()), files);
    EXPECT_TRUE(test::FileNames(Private.str()).empty());
  }
  Structure rebuild = Current();
  rebuild.Indexes[3] = test::MakeIndex("ByQty", {4}, false);
  rebuild.IndexCount = 3;
  // A remote progress report goes one way: the client cannot stop the server's work.
  for (const Structure* s : {&rewrite, &rebuild}) {
    if (Directory->IsRemote()) break;
    TDataCursor& cursor = Closed();
    cursor.SetProgressCallback(nullptr, [](void*, int16_t p) {
      if (p >= 50 && p < 100) throw std::runtime_error("stop");
    });
    EXPECT_THROW(Alter(cursor, *s), std::runtime_error);
    EXPECT_EQ(test::FolderFiles(Folder.str()), files);
    EXPECT_TRUE(test::FileNames(Private.str()).empty());
  }
  TDataCursor& after = Open();
  EXPECT_EQ(after.GetTotalRecordCount(), 10);
  test::ExpectIndexesMatchData(after);
}

// An index rebuild that keeps the old index file as the backup replaces the backup of
// an earlier alter only once it commits: one that fails after its backup was written
// leaves the earlier backup, and every other file, as they were.
TEST_F(AlterTest, AFailedIndexRebuildKeepsTheEarlierBackup) {
  Structure first = Current();
  first.Indexes[3] = test::MakeIndex("ByQty", {4}, false);
  first.IndexCount = 3;
  Alter(first);
  ASSERT_TRUE(std::filesystem::exists(Folder.file("Stock.ibk")));
  const auto files = test::FolderFiles(Folder.str());
  Structure second = Current();
  second.Indexes[4] = test::MakeIndex("ByQtyCode", {4, 2}, false);
  second.IndexCount = 4;
  for (const std::string step : {"backup", "backed up"}) {
    SCOPED_TRACE(step);
    SetIndexBackupFault([&](std::string_view at) {
      if (at == step) throw std::runtime_error("injected");
    });
    EXPECT_ANY_THROW(Alter(second));
    SetIndexBackupFault({});
    EXPECT_EQ(test::FolderFiles(Folder.str()), files);
    TDataCursor& after = Open();
    EXPECT_EQ(after.GetIndexCount(), 3);
    test::ExpectIndexesMatchData(after);
    after.CloseCursor(false);
  }
  // Committed, the rebuild's own backup takes the earlier one's place.
  Alter(second);
  EXPECT_EQ(test::FileBytes(Folder.file("Stock.ibk")), files.at("Stock.idx"));
  EXPECT_EQ(test::FileNames(Folder.str()),
            (std::set<std::string>{"Stock.dat", "Stock.idx", "Stock.blb", "Stock.ibk"}));
}

TEST_F(AlterTest, ChecksComeFirst) {
  const auto files = test::FolderFiles(Folder.str());
  Structure s = Current();
  TDataCursor& open = Open();
  EXPECT_EQ(CodeOf([&] { Alter(open, s); }), VIZARA_TABLEOPEN);
  open.CloseCursor(false);
  EXPECT_EQ(CodeOf([&] { Alter(NewCursor("Stock"), s); }), VIZARA_NEEDEXCLACCESS);
  Structure bad = s;
  bad.Indexes[1].SetFieldNumber(0, 77);
  EXPECT_EQ(CodeOf([&] { Alter(bad); }), VIZARA_INVALIDIDXDESC);
  TDataCursor& cursor = Closed();
  const TCharSet none{};
  EXPECT_EQ(CodeOf([&] {
              cursor.AlterTable(0, 1, 0, true, "  ", "test", 4096, 1024, -1, nullptr, none, none,
                                true, false, false, int32_t(s.Fields.size()), s.Fields.data(),
                                s.IndexCount, s.Indexes.data());
            }),
            VIZARA_INVALIDPASSWORD);
  EXPECT_EQ(test::FolderFiles(Folder.str()), files);
}

TEST_F(AlterTest, AutoIncrementCounterIsNeverLowered) {
  Structure s = Current();
  s.Fields[2].Size = 25;
  SetPhysicalFieldSize(s.Fields[2]);
  TDataCursor& cursor = Closed();
  const TCharSet none{};
  cursor.AlterTable(0, 1, 0, false, "", "test", 4096, 1024, 3, nullptr, none, none, true, false,
                    false, int32_t(s.Fields.size()), s.Fields.data(), s.IndexCount,
                    s.Indexes.data());
  TDataCursor& after = Open();
  EXPECT_EQ(after.GetLastAutoIncValue(), 10);
  test::AppendStock(after, "new", "n", 1, "");
  EXPECT_EQ(test::ReadRows(after).back().Values[0], "11");
}

}  // namespace
}  // namespace vizara
