// Verify and repair of a closed table: a sound table verifies clean and untouched;
// each kind of damage gives its exact log line, a verify leaves the files as they
// were, a repair mends the damage with ", error fixed", and the mended table then
// verifies clean with every index matching the records.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/blob_file.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_file.h"
#include "engine/core/error_codes.h"
#include "engine/core/table_format.h"
#include "engine/cursor/index_keys.h"
#include "engine/cursor/repair_clock.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/engine/cursor/text_support.h"
#include "tests/support/numbered.h"

namespace vizara {
namespace {

using test::Row;

const std::string kStamp = "2023-03-15 12:00:00";

struct RunLog {
  std::vector<std::string> Lines;
  std::map<std::string, std::vector<int16_t>> Steps;
};

class RepairTest : public test::PostingFixture {
 protected:
  void SetUp() override {
    test::PostingFixture::SetUp();
    SetRepairClock([] { return 45000.5; });
    TDataCursor& creator = NewCursor("Stock");
    test::CreateWith(creator, test::StockDef());
    TDataCursor& cursor = OpenStock();
    for (int i = 1; i <= 6; ++i) {
      const std::string memo = i == 6 ? std::string(5000, 'm') : i % 2 == 0 ? "memo " + std::to_string(i) : "";
      test::AppendStock(cursor, test::Numbered("c", i), test::Numbered("n", i % 3), i, memo);
    }
    cursor.CloseCursor(false);
  }
  void TearDown() override {
    SetRepairClock({});
    test::PostingFixture::TearDown();
  }
  TDataCursor& OpenStock() {
    TDataCursor& cursor = NewCursor("Stock");
    cursor.Exclusive = true;
    cursor.OpenCursor();
    return cursor;
  }
  // An open cursor of the folder's own directory, which reaches the table's cache and
  // index pages; in a remote run the local directory beside the server's.
  TDataCursor& OpenLocal(const std::string& table = "Stock") {
    TDataDirectory* local = Directory->IsRemote() ? test::LocalTwinDirectory() : Directory;
    Cursors.push_back(std::make_unique<TDataCursor>(*local, false));
    TDataCursor& cursor = *Cursors.back();
    cursor.SetTableName(table);
    cursor.Exclusive = true;
    cursor.OpenCursor();
    return cursor;
  }
  // A remote error carries its code only: the client names its own table.
  std::string NamedTable(const std::string& file) const {
    return Directory->IsRemote() ? std::string("Stock") : file;
  }
  static std::string Quoted(const std::string& name) {
    std::string quoted(1, '\'');
    quoted.append(name);
    quoted.push_back('\'');
    return quoted;
  }
  std::vector<Row> Rows() {
    TDataCursor& cursor = OpenStock();
    std::vector<Row> rows = test::ReadRows(cursor);
    cursor.CloseCursor(false);
    return rows;
  }
  bool Run(bool verifyOnly, RunLog& log, bool force = false) {
    TDataCursor& cursor = NewCursor("Stock");
    cursor.Exclusive = true;
    cursor.SetLogMessageCallback(nullptr, [&](void*, const std::string& text) {
      log.Lines.push_back(text);
    });
    cursor.SetStepProgressCallback(nullptr, [&](void*, const std::string& step, int16_t p) {
      log.Steps[step].push_back(p);
    });
    return cursor.RepairTable(verifyOnly, false, true, true, force);
  }
  // The lines between the start and end lines, which are checked here.
  std::vector<std::string> Faults(const RunLog& log, bool verifyOnly) {
    const std::string head = verifyOnly ? "Verification of table Stock " : "Repair of table Stock ";
    EXPECT_GE(log.Lines.size(), 2u);
    if (log.Lines.size() < 2) return {};
    EXPECT_EQ(log.Lines.front(), head + "started at " + kStamp);
    EXPECT_EQ(log.Lines.back(), head + "completed at " + kStamp);
    return {log.Lines.begin() + 1, log.Lines.end() - 1};
  }
};

// Edits a stored record image through the cache, past every check of posting.
void EditImage(TDataCursor& cursor, int32_t n, const std::function<void(TRecord&)>& edit) {
  TRecord* record = nullptr;
  cursor.GetRecordBuffer(n, false, 1, record, true);
  ASSERT_NE(record, nullptr);
  edit(*record);
  record->Changed = true;
  cursor.ReleaseRecordBuffer(record);
}

int32_t MemoBlock(TDataCursor& cursor, int32_t n) {
  int32_t block = 0;
  EditImage(cursor, n, [&](TRecord& record) {
    uint8_t bytes[8]{};
    bool isNull = true;
    cursor.GetFieldValue(5, record, bytes, isNull);
    block = GetI32(bytes);
  });
  return block;
}

void EditBlock(TDataCursor& cursor, int32_t n, const std::function<void(TBlock&)>& edit) {
  TBlock* block = nullptr;
  cursor.GetBlobBlock(n, 0, block);
  ASSERT_NE(block, nullptr);
  edit(*block);
  block->Changed = true;
  cursor.ReleaseBlobBlock(block);
}

TEST_F(RepairTest, SoundTableVerifiesCleanAndUntouched) {
  const auto before = test::FolderFiles(Folder.str());
  RunLog log;
  EXPECT_TRUE(Run(true, log));
  EXPECT_TRUE(Faults(log, true).empty());
  for (const char* step : {"Verifying headers", "Verifying record, index, and BLOB data",
                           "Verifying index data"}) {
    ASSERT_FALSE(log.Steps[step].empty()) << step;
    EXPECT_EQ(log.Steps[step].back(), 100) << step;
  }
  EXPECT_EQ(test::FolderFiles(Folder.str()), before);

  // A forced rebuild of a sound table rebuilds quietly and stays sound.
  const std::vector<Row> rows = Rows();
  RunLog forced;
  EXPECT_TRUE(Run(false, forced, true));
  EXPECT_TRUE(Faults(forced, false).empty());
  ASSERT_FALSE(forced.Steps["Rebuilding indexes"].empty());
  EXPECT_EQ(forced.Steps["Rebuilding indexes"].back(), 100);
  EXPECT_EQ(Rows(), rows);
  TDataCursor& cursor = OpenStock();
  test::ExpectIndexesMatchData(cursor);
}

TEST_F(RepairTest, EmptyTableVerifiesClean) {
  TDataCursor& cursor = OpenStock();
  cursor.EmptyTable();
  cursor.CloseCursor(false);
  RunLog log;
  EXPECT_TRUE(Run(true, log));
  EXPECT_TRUE(Faults(log, true).empty());
}

// Every block of the BLOB file is in exactly one chain: that of a live record's BLOB
// or the free chain (a block in neither is lost for good, one in both is handed out
// while it is still used).
void ExpectEveryBlobBlockInOneChain(TDataCursor& cursor) {
  const int32_t last = cursor.GetLastBlobBlock();
  std::vector<int32_t> chains(std::size_t(last) + 1, 0);
  auto walk = [&](int32_t b) {
    for (int32_t steps = last; b >= 1 && b <= last && steps-- > 0;) {
      ++chains[std::size_t(b)];
      TBlock* block = nullptr;
      cursor.GetBlobBlock(b, 0, block);
      ASSERT_NE(block, nullptr);
      b = block->GetNextBlock();
      cursor.ReleaseBlobBlock(block);
    }
  };
  for (int32_t n = 1; n <= cursor.GetPhysicalRecordCount(); ++n) {
    TRecord* record = nullptr;
    cursor.GetRecordBuffer(n, false, 1, record, true);
    ASSERT_NE(record, nullptr);
    uint8_t bytes[8]{};
    bool isNull = true;
    if (record->GetState() != kRecordStateDeleted) cursor.GetFieldValue(5, *record, bytes, isNull);
    cursor.ReleaseRecordBuffer(record);
    if (!isNull) walk(GetI32(bytes));
  }
  walk(cursor.GetNextFreeBlobBlock());
  for (int32_t b = 1; b <= last; ++b) EXPECT_EQ(chains[std::size_t(b)], 1) << "BLOB block " << b;
}

struct Damage {
  const char* Name;
  std::function<void(TDataCursor&)> Apply;
  std::vector<std::string> Verify;  // the repair's lines where they differ
  std::vector<std::string> Repair;
  std::set<int32_t> Touched;  // physical records whose values may change
  int32_t Removed = 0;
};

std::vector<Damage> Damages() {
  const std::string fixed = ", error fixed";
  std::vector<Damage> d;
  d.push_back({"duplicate RecordID",
               [](TDataCursor& c) {
                 EditImage(c, 4, [](TRecord& r) { TDataCursor::SetRecordID(r, 2); });
               },
               // The keys carry the RecordID, so the slot's keys no longer match.
               {"Record ID 2 for physical record # 4 is invalid",
                "Indexes do not match record data and are invalid"},
               {"Record ID 2 for physical record # 4 is invalid" + fixed,
                "Indexes do not match record data and are invalid, starting to fix indexes",
                "Invalid indexes fixed"},
               {}});
  d.push_back({"an ID the counter hands out next",
               [](TDataCursor& c) {
                 // Record 2 holds the ID after the last one given; record 4 has none, and
                 // the ID it is given must be another.
                 const int32_t next = c.GetLastRecordID() + 1;
                 EditImage(c, 2, [&](TRecord& r) { TDataCursor::SetRecordID(r, next); });
                 EditImage(c, 4, [](TRecord& r) { TDataCursor::SetRecordID(r, 0); });
               },
               {"Record ID 0 for physical record # 4 is invalid",
                "Indexes do not match record data and are invalid"},
               {"Record ID 0 for physical record # 4 is invalid" + fixed,
                "Indexes do not match record data and are invalid, starting to fix indexes",
                "Invalid indexes fixed"},
               {}});
  d.push_back({"flipped byte",
               [](TDataCursor& c) {
                 EditImage(c, 3, [&](TRecord& r) { r.Data[c.GetFieldDef(4).Offset + 1] ^= 0x40; });
               },
               {"Checksum for physical record # 3 (logical record ID of 3) is invalid and the "
                "data is most likely corrupted"},
               {"Checksum for physical record # 3 (logical record ID of 3) is invalid and the "
                "data is most likely corrupted" + fixed},
               {3}});
  d.push_back({"BLOB reference past the end",
               [](TDataCursor& c) {
                 EditImage(c, 2, [&](TRecord& r) {
                   PutI32(r.Data.data() + c.GetFieldDef(5).Offset + 1, 9999);
                 });
               },
               {"Invalid BLOB offset into BLOB file for physical record # 2 (logical record ID "
                "of 2)"},
               {"Invalid BLOB offset into BLOB file for physical record # 2 (logical record ID "
                "of 2)" + fixed},
               {2}});
  d.push_back({"foreign stamp",
               [](TDataCursor& c) {
                 const int32_t b = MemoBlock(c, 2);
                 EditBlock(c, b, [](TBlock& block) { block.SetBlobID(block.GetBlobID() + 77); });
               },
               {"Invalid BLOB offset in BLOB file for physical record # 2 (logical record ID of "
                "2)"},
               {"Invalid BLOB offset in BLOB file for physical record # 2 (logical record ID of "
                "2)" + fixed},
               {2}});
  d.push_back({"self-pointing block",
               [](TDataCursor& c) {
                 const int32_t b = MemoBlock(c, 6);
                 EditBlock(c, b, [&](TBlock& block) {
                   ASSERT_NE(block.GetNextBlock(), 0) << "the memo spans blocks";
                   block.SetNextBlock(b);
                 });
               },
               {"Recursive intra-block pointer in BLOB file for physical record # 6 (logical "
                "record ID of 6)",
                "BLOB size mismatch in BLOB file for physical record # 6 (logical record ID of 6)"},
               {"Recursive intra-block pointer in BLOB file for physical record # 6 (logical "
                "record ID of 6)" + fixed,
                "BLOB size mismatch in BLOB file for physical record # 6 (logical record ID of "
                "6)" + fixed},
               {6}});
  d.push_back({"last block claims more than a block holds",
               [](TDataCursor& c) {
                 // Past what the block setter admits: straight into the file.
                 const int32_t b = MemoBlock(c, 2);
                 std::fstream file(c.Directory->Path + "Stock.blb",
                                   std::ios::binary | std::ios::in | std::ios::out);
                 file.seekp(std::streamoff(kBlobHeaderSize + (b - 1) * 1024 + 8));
                 const char used[2] = {char(2000 & 0xFF), char(2000 >> 8)};
                 file.write(used, 2);
               },
               {"Invalid block size in BLOB file for physical record # 2 (logical record ID of "
                "2)",
                "BLOB size mismatch in BLOB file for physical record # 2 (logical record ID of "
                "2)"},
               // The block keeps the bytes the BLOB's length allows, which are all of it.
               {"Invalid block size in BLOB file for physical record # 2 (logical record ID of "
                "2)" + fixed},
               {}});
  d.push_back({"chain that holds no byte",
               [](TDataCursor& c) {
                 const int32_t b = MemoBlock(c, 4);
                 std::fstream file(c.Directory->Path + "Stock.blb",
                                   std::ios::binary | std::ios::in | std::ios::out);
                 file.seekp(std::streamoff(kBlobHeaderSize + (b - 1) * 1024 + 8));
                 const char used[2] = {0, 0};
                 file.write(used, 2);
               },
               {"BLOB size mismatch in BLOB file for physical record # 4 (logical record ID of "
                "4)"},
               {"BLOB size mismatch in BLOB file for physical record # 4 (logical record ID of "
                "4)" + fixed},
               {4}});
  d.push_back({"block shared by two chains",
               [](TDataCursor& c) {
                 // Record 4's memo reference and stamp become those of record 2.
                 std::vector<uint8_t> memo;
                 const std::size_t at = c.GetFieldDef(5).Offset;
                 EditImage(c, 2, [&](TRecord& r) {
                   memo.assign(r.Data.begin() + std::ptrdiff_t(at), r.Data.begin() + std::ptrdiff_t(at) + 9);
                 });
                 EditImage(c, 4, [&](TRecord& r) { std::copy(memo.begin(), memo.end(), r.Data.begin() + std::ptrdiff_t(at)); });
               },
               {"Cross-linked BLOB block in BLOB file for physical record # 4 (logical record ID "
                "of 4)"},
               {"Cross-linked BLOB block in BLOB file for physical record # 4 (logical record ID "
                "of 4)" + fixed},
               {4}});
  d.push_back({"free block in a chain",
               [](TDataCursor& c) {
                 // Record 2 is deleted (its memo block goes to the free list), and record
                 // 3 is given the reference it had.
                 std::vector<uint8_t> memo;
                 const std::size_t at = c.GetFieldDef(5).Offset;
                 EditImage(c, 2, [&](TRecord& r) {
                   memo.assign(r.Data.begin() + std::ptrdiff_t(at), r.Data.begin() + std::ptrdiff_t(at) + 9);
                 });
                 test::ReadForEdit(c, 2);
                 std::unique_ptr<TRecord> edit = test::EditCopy(c);
                 c.DeleteRecord(*edit, false);
                 // The freed block keeps its contents; only its stamp is taken back.
                 EditBlock(c, GetI32(memo.data() + 1),
                           [&](TBlock& block) { block.SetBlobID(GetI32(memo.data() + 5)); });
                 EditImage(c, 3, [&](TRecord& r) { std::copy(memo.begin(), memo.end(), r.Data.begin() + std::ptrdiff_t(at)); });
               },
               {"Free block in use by a BLOB in BLOB file"},
               {"Free block in use by a BLOB in BLOB file" + fixed},
               {2, 3},
               1});
  d.push_back({"wrong record count", [](TDataCursor& c) { c.SetRecordCount(99); },
               {"Invalid total record count of 99"},
               {"Invalid total record count of 99" + fixed},
               {}});
  d.push_back({"missing secondary key",
               [](TDataCursor& c) {
                 EditImage(c, 3, [&](TRecord& r) {
                   c.SelectIndexSlot(2);
                   std::vector<uint8_t> key(kKeyBufferSize + 1, 0);
                   c.BuildKey(r.Data.data(), key.data());
                   c.DeleteExistingKey(key.data());
                 });
               },
               {"Indexes do not match record data and are invalid"},
               {"Indexes do not match record data and are invalid, starting to fix indexes",
                "Invalid indexes fixed"},
               {}});
  d.push_back({"unique conflict in the rebuild",
               [](TDataCursor& c) {
                 EditImage(c, 5, [&](TRecord& r) {
                   c.SetFieldValue(2, r, "c1", false, false);
                   TMD5Digest hash{};
                   c.ComputeRecordHash(r, hash);
                   TDataCursor::SetRecordHash(r, hash);
                 });
               },
               {"Indexes do not match record data and are invalid"},
               {"Indexes do not match record data and are invalid, starting to fix indexes",
                "Error rebuilding index keys for physical record # 5 (logical record ID of 5), "
                "error fixed but physical record deleted",
                "Invalid indexes fixed", "Invalid total record count of 6" + fixed},
               {5},
               1});
  return d;
}

TEST_F(RepairTest, EachDamageIsReportedVerifiedUntouchedAndRepaired) {
  const std::vector<Row> original = Rows();
  const auto pristine = test::FolderFiles(Folder.str());
  for (const Damage& damage : Damages()) {
    SCOPED_TRACE(damage.Name);
    test::RestoreFolderFiles(Folder.str(), pristine);
    {
      TDataCursor& cursor = OpenLocal();
      damage.Apply(cursor);
      cursor.CloseCursor(false);
    }
    const auto damaged = test::FolderFiles(Folder.str());
    RunLog verify;
    EXPECT_FALSE(Run(true, verify));
    EXPECT_EQ(Faults(verify, true), damage.Verify);
    EXPECT_TRUE(test::FolderFiles(Folder.str()) == damaged) << "a verify writes nothing";

    RunLog repair;
    EXPECT_FALSE(Run(false, repair));
    EXPECT_EQ(Faults(repair, false), damage.Repair);

    RunLog again;
    EXPECT_TRUE(Run(true, again));
    EXPECT_TRUE(Faults(again, true).empty()) << ::testing::PrintToString(again.Lines);

    const std::vector<Row> rows = Rows();
    EXPECT_EQ(rows.size() + std::size_t(damage.Removed), original.size());
    for (const Row& before : original) {
      if (damage.Touched.count(before.Physical) != 0) continue;
      bool found = false;
      for (const Row& after : rows) {
        if (after.Physical == before.Physical) {
          found = true;
          EXPECT_EQ(after.Values, before.Values) << "record " << before.Physical;
        }
      }
      EXPECT_TRUE(found) << "record " << before.Physical;
    }
    std::set<int32_t> ids;
    for (const Row& row : rows) ids.insert(row.RecordID);
    EXPECT_EQ(ids.size(), rows.size());
    TDataCursor& cursor = OpenStock();
    test::ExpectIndexesMatchData(cursor);
    cursor.CloseCursor(false);
    TDataCursor& local = OpenLocal();
    ExpectEveryBlobBlockInOneChain(local);
    local.CloseCursor(false);
  }
}

// A writing repair keeps the table as it found it in the three backup files; a
// verification writes none.
TEST_F(RepairTest, AWritingRepairBacksUpTheFilesFirst) {
  {
    TDataCursor& c = OpenLocal();
    EditImage(c, 3, [&](TRecord& r) { r.Data[c.GetFieldDef(4).Offset + 1] ^= 0x40; });
    c.CloseCursor(false);
  }
  const std::vector<std::string> extensions = {".dat", ".idx", ".blb"};
  const std::vector<std::string> backups = {".dbk", ".ibk", ".bbk"};
  std::vector<std::vector<uint8_t>> before;
  for (const std::string& e : extensions) before.push_back(test::FileBytes(Folder.file("Stock" + e)));
  RunLog log;
  EXPECT_FALSE(Run(true, log));
  for (const std::string& b : backups) EXPECT_FALSE(std::filesystem::exists(Folder.file("Stock" + b)));
  RunLog repair;
  EXPECT_FALSE(Run(false, repair));
  for (std::size_t i = 0; i < backups.size(); ++i) {
    SCOPED_TRACE(backups[i]);
    ASSERT_TRUE(std::filesystem::exists(Folder.file("Stock" + backups[i])));
    TEngineFile restored;
    restored.FileName = Folder.file("restored" + extensions[i]);
    restored.CreateNew();
    restored.CopyFromCompressedFile(Folder.file("Stock" + backups[i]), nullptr, nullptr, 0);
    restored.Close();
    EXPECT_EQ(test::FileBytes(Folder.file("restored" + extensions[i])), before[i]);
  }
  RunLog again;
  EXPECT_TRUE(Run(true, again));
}

// A writing run that fails once it has mended what it found (here its log callback
// gives up on its last line) puts the table's files back as the run found them.
TEST_F(RepairTest, ARepairThatFailsLeavesTheTableAsItFoundIt) {
  if (Directory->IsRemote()) GTEST_SKIP() << "the failure is raised by a callback in this process";
  {
    TDataCursor& c = OpenLocal();
    EditImage(c, 3, [&](TRecord& r) { r.Data[c.GetFieldDef(4).Offset + 1] ^= 0x40; });
    c.CloseCursor(false);
  }
  const std::vector<std::string> extensions = {".dat", ".idx", ".blb"};
  std::vector<std::vector<uint8_t>> before;
  for (const std::string& e : extensions) before.push_back(test::FileBytes(Folder.file("Stock" + e)));
  for (const char* last : {"completed at", "error fixed"}) {
    SCOPED_TRACE(last);
    TDataCursor& cursor = NewCursor("Stock");
    cursor.Exclusive = true;
    cursor.SetLogMessageCallback(nullptr, [&](void*, const std::string& text) {
      if (text.find(last) != std::string::npos) throw std::runtime_error("stopped");
    });
    EXPECT_THROW(cursor.RepairTable(false, false, false, false, true), std::runtime_error);
    EXPECT_FALSE(cursor.Active);
    for (std::size_t i = 0; i < extensions.size(); ++i) {
      EXPECT_EQ(test::FileBytes(Folder.file("Stock" + extensions[i])), before[i]) << extensions[i];
    }
  }
  // The table is still the damaged one: a repair that runs to its end mends it.
  RunLog repair;
  EXPECT_FALSE(Run(false, repair));
  RunLog again;
  EXPECT_TRUE(Run(true, again));
}

// Damage that the tree check from the root cannot see, for the walk along the leaves
// and the count of full-text keys: a verify reports each, a repair rebuilds, and the
// table then verifies clean with every index over exactly its records.
TEST_F(RepairTest, DamageBetweenLeavesAndSurplusWordsAreFound) {
  struct Case {
    const char* Name;
    bool Text;  // on the full-text table "Docs" rather than on "Stock"
    std::function<void(TDataCursor&)> Apply;
    int32_t Gone = 0;  // a physical record that the damage deleted
  };
  // The second leaf of a secondary index, reached from the first.
  const auto leafLink = [](TDataCursor& c, const std::function<void(TPage&, TPage&)>& edit) {
    c.SelectIndexSlot(2);
    int32_t n = c.GetRootPage(2);
    for (;;) {
      TPage* page = nullptr;
      ASSERT_TRUE(c.FetchPage(2, n, page));
      const bool inner = IsInnerPageType(page->GetPageType());
      const int32_t child = inner ? page->GetEntryPointer(1) : 0;
      c.ReleaseUnchangedPage(page);
      if (!inner) break;
      n = child;
    }
    TPage* first = nullptr;
    ASSERT_TRUE(c.FetchPage(2, n, first));
    ASSERT_NE(first->GetNextPage(), 0) << "the index has several leaves";
    TPage* second = nullptr;
    ASSERT_TRUE(c.FetchPage(2, first->GetNextPage(), second));
    edit(*first, *second);
    c.ReleasePage(second);
    c.ReleasePage(first);
  };
  const std::vector<Case> cases = {
      {"leaf chain cut after the first leaf", false,
       [&](TDataCursor& c) { leafLink(c, [](TPage& first, TPage&) { first.SetNextPage(0); }); }},
      {"leaf chain skips the second leaf", false,
       [&](TDataCursor& c) {
         leafLink(c, [](TPage& first, TPage& second) { first.SetNextPage(second.GetNextPage()); });
       }},
      {"second leaf names no leaf before it", false,
       [&](TDataCursor& c) { leafLink(c, [](TPage&, TPage& second) { second.SetPriorPage(0); }); }},
      {"word key of a word the record does not hold", true,
       [](TDataCursor& c) {
         TRecord* record = test::ReadRecordBuffer(c, 2);
         const int32_t id = TDataCursor::GetRecordID(*record);
         c.ReleaseRecordBuffer(record);
         c.SelectIndexSlot(uint8_t(kTextIndexSlot));
         c.AddWords(1, "Title", "ghost", id, 2);
       }},
      {"word key of a deleted record", true,
       [](TDataCursor& c) {
         TRecord* record = test::ReadRecordBuffer(c, 3);
         const std::vector<uint8_t> image(record->Data.begin(), record->Data.end());
         c.ReleaseRecordBuffer(record);
         test::ReadForEdit(c, 3);
         std::unique_ptr<TRecord> edit = test::EditCopy(c);
         c.DeleteRecord(*edit, false);
         // The deleted record's words go back in, as a delete that stopped half-way
         // would leave them.
         std::unique_ptr<TRecord> old = c.MakeRecordBuffer();
         std::copy(image.begin(), image.end(), old->Data.begin());
         c.SelectIndexSlot(uint8_t(kTextIndexSlot));
         c.AddWords(1, "Title", test::GetText(c, *old, 1), TDataCursor::GetRecordID(*old), 3);
       },
       3},
  };
  {
    TDataCursor& stock = OpenStock();
    for (int i = 7; i <= 400; ++i) {
      test::AppendStock(stock, test::Numbered("c", i), test::Numbered("name", i), i, "");
    }
    stock.CloseCursor(false);
    TDataCursor& creator = NewCursor("Docs");
    test::CreateWith(creator, test::DocsDef());
    TDataCursor& docs = NewCursor("Docs");
    docs.Exclusive = true;
    docs.OpenCursor();
    const std::string notes = "quiet harbour lights";
    for (const char* title : {"north wind", "south river", "east hill", "west field"}) {
      test::AddDoc(docs, title, &notes);
    }
    docs.CloseCursor(false);
  }
  const auto pristine = test::FolderFiles(Folder.str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    test::RestoreFolderFiles(Folder.str(), pristine);
    const std::string table = c.Text ? "Docs" : "Stock";
    auto run = [&](bool verifyOnly, std::vector<std::string>& lines) {
      TDataCursor& cursor = NewCursor(table);
      cursor.Exclusive = true;
      cursor.SetLogMessageCallback(nullptr, [&](void*, const std::string& text) {
        lines.push_back(text);
      });
      return cursor.RepairTable(verifyOnly, false, false, true, false);
    };
    {
      TDataCursor& cursor = OpenLocal(table);
      c.Apply(cursor);
      cursor.CloseCursor(false);
    }
    std::vector<std::string> verify;
    EXPECT_FALSE(run(true, verify));
    EXPECT_NE(std::find(verify.begin(), verify.end(),
                        "Indexes do not match record data and are invalid"),
              verify.end())
        << ::testing::PrintToString(verify);
    std::vector<std::string> repair;
    EXPECT_FALSE(run(false, repair));
    std::vector<std::string> again;
    EXPECT_TRUE(run(true, again)) << ::testing::PrintToString(again);
    TDataCursor& cursor = NewCursor(table);
    cursor.Exclusive = true;
    cursor.OpenCursor();
    test::ExpectIndexesMatchData(cursor);
    cursor.CloseCursor(false);
    if (c.Text) {
      TDataCursor& local = OpenLocal(table);
      for (const test::WordKey& key : test::TextKeys(local)) {
        EXPECT_NE(key.Word, "GHOST");
        EXPECT_NE(key.Record, c.Gone) << key.Word;
      }
      local.CloseCursor(false);
    }
  }
}

// A file cut short: where the cut leaves the headers and descriptors, a repair
// rebuilds from them and the table is whole; where it takes them, the repair refuses
// with an error that names the file and a log line that says what is lost.
TEST_F(RepairTest, CutFilesAreRebuiltOrNamed) {
  struct Case {
    const char* File;
    int64_t Size;
    const char* Lost;  // nullptr: the repair mends the table
    int64_t Needed = 0;  // the bytes of header and descriptors the repair looked for
  };
  const Case cases[] = {
      {"Stock.idx", kIndexPagesOffset + 100, nullptr},
      {"Stock.idx", kIndexPagesOffset, nullptr},
      {"Stock.idx", 3000, "the definitions of the indexes are lost", kIndexPagesOffset},
      {"Stock.idx", 100, "the definitions of the indexes are lost", kIndexPagesOffset},
      {"Stock.dat", 1000, "the definitions of the fields are lost", DataFileHeaderSize(5)},
      // Without the header, not even the number of fields is known.
      {"Stock.dat", 0, "the definitions of the fields are lost", 512},
      {"Stock.blb", 200, "the layout of the BLOB blocks is lost", 512},
  };
  const auto pristine = test::FolderFiles(Folder.str());
  const std::vector<Row> original = Rows();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.File) + " cut at " + std::to_string(c.Size));
    test::RestoreFolderFiles(Folder.str(), pristine);
    std::filesystem::resize_file(Folder.file(c.File), std::uintmax_t(c.Size));
    RunLog log;
    std::string message;
    try {
      Run(false, log, true);
    } catch (const EVIZARAEngineError& error) {
      message = error.what();
      EXPECT_EQ(error.ErrorCode, VIZARA_HEADERCORRUPT);
    }
    if (c.Lost == nullptr) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(Rows(), original);
      TDataCursor& cursor = OpenStock();
      test::ExpectIndexesMatchData(cursor);
      cursor.CloseCursor(false);
      continue;
    }
    EXPECT_TRUE(message.find(Quoted(c.File)) != std::string::npos ||
                message.find(Quoted(NamedTable(c.File))) != std::string::npos)
        << message;
    ASSERT_EQ(log.Lines.size(), 1u);
    EXPECT_EQ(log.Lines[0], "The file " + std::string(c.File) + " ends at byte " +
                                std::to_string(c.Size) + ", inside its header and descriptors of " +
                                std::to_string(c.Needed) + " bytes: " + c.Lost +
                                ", error cannot be fixed");
  }
}

// One damaged byte in a header of a table with records: a field descriptor, the count
// of fields, or a file's count of its records, blocks or pages. A verify ends, reports
// what it must and writes nothing. Where the records' layout can be told from the rest
// of the header, the repair mends the header and every record keeps its values and
// BLOBs; where it cannot, the repair refuses, naming the data file, and changes
// nothing.
TEST_F(RepairTest, DamagedHeadersKeepTheRecordsOrAreRefused) {
  struct Case {
    const char* Name;
    int32_t Field;       // 1-based; 0: the file's header
    std::size_t At;      // byte of the descriptor (or header)
    uint8_t Value;
    const char* Refusal;  // nullptr: mended
    const char* File = "Stock.dat";
    const char* Finding = nullptr;  // a line the verify must log
  };
  const Case cases[] = {
      {"hidden flag", 4, field_desc::kHidden, 1, nullptr},
      {"first character of a name", 2, field_desc::kName + 1, 0xFF, nullptr},
      {"calculated flag", 2, field_desc::kCalculated, 1, nullptr},
      {"offset of one field", 3, field_desc::kOffset, 0x77, nullptr},
      {"declared size of a string", 2, field_desc::kSize, 71, nullptr},
      {"declared size of the last string", 3, field_desc::kSize, 3, nullptr},
      {"stored size of a field", 1, field_desc::kPhysicalSize + 1, 1, nullptr},
      {"type lost", 5, field_desc::kDataType, 0, "the type of field Memo is lost"},
      {"type changed", 4, field_desc::kDataType, kTypeFloat,
       "the field definitions no longer describe the records"},
      {"field count lost", 0, data_header::kFieldCount, 0, "the field count is lost"},
      // The fields still say which are BLOBs: the BLOB file is read all the same.
      {"BLOB field count lost", 0, data_header::kBlobFieldCount, 0, nullptr, "Stock.dat",
       "Invalid BLOB field count in table header"},
      {"record count past the end of the file", 0, common_header::kNextItem + 3, 0x40, nullptr,
       "Stock.dat", "Physical record count not correct"},
      {"record count short of the end of the file", 0, common_header::kNextItem, 1, nullptr,
       "Stock.dat", "Physical record count not correct"},
      {"BLOB block count past the end of the file", 0, common_header::kNextItem + 3, 0x40,
       nullptr, "Stock.blb", "Physical BLOB block count not correct"},
      {"index page count past the end of the file", 0, common_header::kNextItem + 3, 0x40,
       nullptr, "Stock.idx", "Physical index page count not correct"},
  };
  const auto pristine = test::FolderFiles(Folder.str());
  const std::vector<Row> original = Rows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    test::RestoreFolderFiles(Folder.str(), pristine);
    {
      std::fstream file(Folder.file(c.File), std::ios::binary | std::ios::in | std::ios::out);
      const std::streamoff descriptor =
          c.Field == 0 ? 0 : std::streamoff(DataFileHeaderSize(uint32_t(c.Field - 1)));
      file.seekp(descriptor + std::streamoff(c.At));
      file.put(char(c.Value));
    }
    const auto damaged = test::FolderFiles(Folder.str());
    // A verify ends and writes nothing.
    RunLog look;
    try {
      Run(true, look);
    } catch (const EVIZARAEngineError&) {
    }
    EXPECT_TRUE(test::FolderFiles(Folder.str()) == damaged) << "a verify writes nothing";
    if (c.Finding != nullptr) {
      EXPECT_NE(std::find(look.Lines.begin(), look.Lines.end(), c.Finding), look.Lines.end())
          << ::testing::PrintToString(look.Lines);
    }
    RunLog log;
    std::string message;
    try {
      Run(false, log, true);
    } catch (const EVIZARAEngineError& error) {
      message = error.what();
    }
    if (c.Refusal == nullptr) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(Rows(), original);
      RunLog again;
      EXPECT_TRUE(Run(true, again)) << ::testing::PrintToString(again.Lines);
      TDataCursor& cursor = OpenStock();
      test::ExpectIndexesMatchData(cursor);
      cursor.CloseCursor(false);
      continue;
    }
    EXPECT_EQ(message, "VIZARA Engine Error # 8961 Header information corrupt in the table " +
                           Quoted(NamedTable("Stock.dat")));
    EXPECT_NE(std::find(log.Lines.begin(), log.Lines.end(),
                        "The field descriptors in Stock.dat are damaged: " +
                            std::string(c.Refusal) + ", error cannot be fixed"),
              log.Lines.end())
        << ::testing::PrintToString(log.Lines);
    for (const char* file : {"Stock.dat", "Stock.idx", "Stock.blb"}) {
      EXPECT_TRUE(test::FileBytes(Folder.file(file)) == damaged.at(file)) << file;
    }
  }
}

// A BLOB field count in the header of a table without BLOB fields: there is no BLOB
// file to read, and the count is mended from the fields.
TEST_F(RepairTest, ABlobFieldCountWithoutBlobFieldsIsMended) {
  test::TableDef def;
  def.Fields = {test::MakeField(1, "ID", kTypeInteger, 0, kSubAutoInc),
                test::MakeField(2, "Name", kTypeString, 12)};
  def.Replace = true;
  {
    TDataCursor& creator = NewCursor("Stock");
    test::CreateWith(creator, def);
    TDataCursor& cursor = OpenStock();
    for (int32_t i = 1; i <= 5; ++i) {
      std::unique_ptr<TRecord> record = test::NewRecord(cursor);
      test::SetText(cursor, *record, 2, test::Numbered("n", i));
      test::Append(cursor, *record);
    }
    cursor.CloseCursor(false);
  }
  const std::vector<Row> original = Rows();
  // The BLOB file of the table this one replaced is not this table's.
  std::filesystem::remove(Folder.file("Stock.blb"));
  {
    std::fstream file(Folder.file("Stock.dat"), std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(std::streamoff(data_header::kBlobFieldCount));
    file.put(char(1));
  }
  const auto damaged = test::FolderFiles(Folder.str());
  RunLog look;
  EXPECT_FALSE(Run(true, look));
  EXPECT_TRUE(test::FolderFiles(Folder.str()) == damaged) << "a verify writes nothing";
  EXPECT_NE(std::find(look.Lines.begin(), look.Lines.end(), "Invalid BLOB field count in table header"),
            look.Lines.end())
      << ::testing::PrintToString(look.Lines);
  RunLog log;
  Run(false, log, true);
  EXPECT_EQ(Rows(), original);
  EXPECT_FALSE(std::filesystem::exists(Folder.file("Stock.blb")));
  RunLog again;
  EXPECT_TRUE(Run(true, again)) << ::testing::PrintToString(again.Lines);
}

// A damaged compression level of a BLOB field, in a table with a raw and a compressed
// BLOB field. A level above 9 is a fault of the header; a level in range that the
// stored BLOBs do not decompress under shows in the BLOBs. The repair settles the
// level from the stored BLOBs (0 when they were stored raw, 6 when they decompress),
// and every BLOB reads back as it was written. A compressed BLOB whose own bytes are
// damaged is reported and dropped (the field reads NULL), so that every record reads.
TEST_F(RepairTest, DamagedCompressionLevelsKeepEveryBlob) {
  test::TableDef def;
  def.Fields = {test::MakeField(1, "ID", kTypeInteger, 0, kSubAutoInc),
                test::MakeField(2, "Raw", kTypeBlob, 0, kSubGraphic),
                test::MakeField(3, "Packed", kTypeBlob, 0, kSubGraphic)};
  def.Fields[2].Compression = 9;
  def.BlockSize = 256;
  def.Replace = true;
  {
    TDataCursor& creator = NewCursor("Stock");
    test::CreateWith(creator, def);
    TDataCursor& cursor = OpenStock();
    for (int32_t i = 1; i <= 8; ++i) {
      std::unique_ptr<TRecord> record = test::NewRecord(cursor);
      if (i % 4 != 0) {
        std::string bytes(std::size_t(40 + 97 * i), '\0');
        for (std::size_t j = 0; j < bytes.size(); ++j) {
          bytes[j] = char((j * 131 + std::size_t(i) * 7) >> 2);
        }
        test::SetBlobText(cursor, *record, 2, bytes);
      }
      if (i % 3 != 0) {
        std::string text;
        while (text.size() < std::size_t(300 * i)) {
          text += "packed value " + std::to_string(i) + " ";
        }
        test::SetBlobText(cursor, *record, 3, text);
      }
      test::Append(cursor, *record);
      cursor.FreeAllBlobs(true, true);
    }
    cursor.CloseCursor(false);
  }
  const auto pristine = test::FolderFiles(Folder.str());
  const std::vector<Row> original = Rows();
  // The backups an earlier repair left go too.
  const auto restore = [&] {
    for (const auto& [name, bytes] : test::FolderFiles(Folder.str())) {
      if (pristine.count(name) == 0) std::remove(Folder.file(name).c_str());
    }
    test::RestoreFolderFiles(Folder.str(), pristine);
  };
  const auto levelAt = [&](int32_t field) {
    return test::FileBytes(Folder.file("Stock.dat"))
        .at(std::size_t(DataFileHeaderSize(uint32_t(field - 1))) + field_desc::kCompression);
  };

  struct Case {
    const char* Name;
    int32_t Field;
    uint8_t Damaged;
    std::vector<std::string> Faults;  // the verify's; the repair adds ", error fixed"
    uint8_t Repaired;
  };
  const std::string header = "Invalid compression level for field ";
  const Case cases[] = {
      {"raw level out of range", 2, 155,
       {header + "Raw in table header",
        header + "Raw in table header (its BLOBs are not compressed)"},
       0},
      {"compressed level out of range", 3, 200, {header + "Packed in table header"}, 6},
      {"raw level in range", 2, 4, {header + "Raw in table header (its BLOBs are not compressed)"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    restore();
    {
      std::fstream file(Folder.file("Stock.dat"), std::ios::binary | std::ios::in | std::ios::out);
      file.seekp(std::streamoff(DataFileHeaderSize(uint32_t(c.Field - 1))) +
                 std::streamoff(field_desc::kCompression));
      file.put(char(c.Damaged));
    }
    const auto damaged = test::FolderFiles(Folder.str());
    RunLog verify;
    EXPECT_FALSE(Run(true, verify));
    EXPECT_EQ(Faults(verify, true), c.Faults);
    EXPECT_TRUE(test::FolderFiles(Folder.str()) == damaged);

    RunLog repair;
    EXPECT_FALSE(Run(false, repair));
    std::vector<std::string> fixed;
    for (const std::string& line : c.Faults) fixed.push_back(line + ", error fixed");
    EXPECT_EQ(Faults(repair, false), fixed);
    EXPECT_EQ(levelAt(c.Field), c.Repaired);
    EXPECT_EQ(Rows(), original);
    RunLog again;
    EXPECT_TRUE(Run(true, again)) << ::testing::PrintToString(again.Lines);
  }

  // The second record's compressed BLOB loses a byte of its stream: the level is right
  // (the other BLOBs decompress), so the value is reported and dropped, and the level
  // stays.
  restore();
  {
    TDataCursor& cursor = OpenLocal();
    int32_t block = 0;
    EditImage(cursor, 2, [&](TRecord& record) {
      uint8_t bytes[8]{};
      bool isNull = true;
      cursor.GetFieldValue(3, record, bytes, isNull);
      block = GetI32(bytes);
    });
    ASSERT_GT(block, 0);
    EditBlock(cursor, block, [](TBlock& block) {
      uint8_t byte = 0;
      block.ReadData(8, 1, &byte);
      byte ^= 0x5A;
      std::memcpy(block.Data.data() + 8, &byte, 1);
    });
    cursor.CloseCursor(false);
  }
  const std::string damagedBlob =
      "Compressed BLOB of field Packed does not uncompress in BLOB file for physical record # 2 "
      "(logical record ID of 2)";
  RunLog verify;
  EXPECT_FALSE(Run(true, verify));
  EXPECT_EQ(Faults(verify, true), std::vector<std::string>{damagedBlob});
  RunLog repair;
  EXPECT_FALSE(Run(false, repair));
  EXPECT_EQ(Faults(repair, false), std::vector<std::string>{damagedBlob + ", error fixed"});
  EXPECT_EQ(levelAt(3), 9);
  RunLog again;
  EXPECT_TRUE(Run(true, again)) << ::testing::PrintToString(again.Lines);
  TDataCursor& cursor = OpenLocal();
  cursor.SwitchToIndex(kPhysicalOrderSlot);
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  cursor.SetToBegin();
  for (const Row& row : original) {
    ASSERT_EQ(cursor.GetNextRecord(record.get()), 0);
    EXPECT_EQ(test::GetBlobText(cursor, *record, 2), row.Values[1]);
    if (row.Physical == 2) {
      EXPECT_EQ(test::GetBlobText(cursor, *record, 3), "<null>");
    } else {
      EXPECT_EQ(test::GetBlobText(cursor, *record, 3), row.Values[2]);
    }
  }
  cursor.CloseCursor(false);
}

// A compressed BLOB whose chain of blocks a repair cuts short holds only the start of
// its stream, which does not decompress. The repair reports it and drops it (the
// field reads NULL), as it does a BLOB whose blocks hold nothing readable: every
// record reads after the repair, every other BLOB as it was written, and a verify
// calls the table sound.
TEST_F(RepairTest, ACompressedBlobCutShortIsDropped) {
  test::TableDef def;
  def.Fields = {test::MakeField(1, "ID", kTypeInteger, 0, kSubAutoInc),
                test::MakeField(2, "Packed", kTypeBlob, 0, kSubGraphic)};
  def.Fields[1].Compression = 6;
  def.BlockSize = 128;
  def.Replace = true;
  {
    TDataCursor& creator = NewCursor("Stock");
    test::CreateWith(creator, def);
    TDataCursor& cursor = OpenStock();
    uint32_t seed = 11;
    for (int32_t i = 1; i <= 5; ++i) {
      // Bytes that do not compress: each value spans about seven blocks.
      std::string bytes(700, '\0');
      for (char& c : bytes) {
        seed = seed * 1103515245u + 12345u;
        c = char(seed >> 16);
      }
      std::unique_ptr<TRecord> record = test::NewRecord(cursor);
      test::SetBlobText(cursor, *record, 2, bytes);
      test::Append(cursor, *record);
      cursor.FreeAllBlobs(true, true);
    }
    cursor.CloseCursor(false);
  }
  const auto pristine = test::FolderFiles(Folder.str());
  const std::vector<Row> original = Rows();
  // The third record's chain: its first block and the two after it.
  auto chainOf3 = [&](TDataCursor& c) {
    int32_t first = 0;
    EditImage(c, 3, [&](TRecord& record) {
      uint8_t bytes[8]{};
      bool isNull = true;
      c.GetFieldValue(2, record, bytes, isNull);
      first = GetI32(bytes);
    });
    std::vector<int32_t> chain{first};
    while (chain.size() < 3 && chain.back() > 0) {
      EditBlock(c, chain.back(), [&](TBlock& block) { chain.push_back(block.GetNextBlock()); });
    }
    return chain;
  };
  struct Case {
    const char* Fault;
    std::function<void(TDataCursor&, const std::vector<int32_t>&)> Damage;
  };
  const Case cases[] = {
      {"Invalid intra-block pointer",
       [](TDataCursor& c, const std::vector<int32_t>& chain) {
         EditBlock(c, chain[1], [](TBlock& block) { block.SetNextBlock(99999); });
       }},
      {"Invalid block size",
       [](TDataCursor& c, const std::vector<int32_t>& chain) {
         EditBlock(c, chain[1], [](TBlock& block) { block.SetUsedBytes(50); });
       }},
      {"Recursive intra-block pointer",
       [](TDataCursor& c, const std::vector<int32_t>& chain) {
         EditBlock(c, chain[2], [&](TBlock& block) { block.SetNextBlock(chain[0]); });
       }},
  };
  const std::string where = " in BLOB file for physical record # 3 (logical record ID of 3)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    for (const auto& [name, bytes] : test::FolderFiles(Folder.str())) {
      if (pristine.count(name) == 0) std::remove(Folder.file(name).c_str());
    }
    test::RestoreFolderFiles(Folder.str(), pristine);
    {
      TDataCursor& cursor = OpenLocal();
      const std::vector<int32_t> chain = chainOf3(cursor);
      ASSERT_EQ(chain.size(), 3u);
      ASSERT_GT(chain[2], 0);
      c.Damage(cursor, chain);
      cursor.CloseCursor(false);
    }
    RunLog repair;
    EXPECT_FALSE(Run(false, repair));
    const std::string fixed = ", error fixed";
    EXPECT_EQ(Faults(repair, false),
              (std::vector<std::string>{
                  c.Fault + where + fixed, "BLOB size mismatch" + where + fixed,
                  "Compressed BLOB of field Packed does not uncompress" + where + fixed}));
    const std::vector<Row> rows = Rows();
    ASSERT_EQ(rows.size(), original.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].Values[1], rows[i].Physical == 3 ? "<null>" : original[i].Values[1])
          << "record " << rows[i].Physical;
    }
    RunLog again;
    EXPECT_TRUE(Run(true, again)) << ::testing::PrintToString(again.Lines);
  }
}

// A repair refused at its exclusive open (another cursor has the table) leaves the
// backups that an earlier run left as they were.
TEST_F(RepairTest, ARefusedRepairLeavesTheBackupsAlone) {
  const std::vector<std::string> backups = {".dbk", ".ibk", ".bbk"};
  for (const std::string& b : backups) {
    std::ofstream(Folder.file("Stock" + b), std::ios::binary) << "earlier backup " << b;
  }
  TDataCursor& shared = NewCursor("Stock");
  shared.OpenCursor();
  TDataCursor& repairer = NewCursor("Stock");
  repairer.Exclusive = true;
  EXPECT_EQ(test::CodeOf([&] { repairer.RepairTable(false, false, false, false, true); }),
            VIZARA_OSEACCES);
  shared.CloseCursor(false);
  for (const std::string& b : backups) {
    const std::vector<uint8_t> bytes = test::FileBytes(Folder.file("Stock" + b));
    EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == "earlier backup " + b) << b;
  }
}

TEST_F(RepairTest, GuardsOfTheRun) {
  TDataCursor& open = OpenStock();
  EXPECT_EQ(test::CodeOf([&] { open.RepairTable(true, false, false, false, false); }),
            VIZARA_TABLEOPEN);
  open.CloseCursor(false);
  TDataCursor& shared = NewCursor("Stock");
  EXPECT_EQ(test::CodeOf([&] { shared.RepairTable(true, false, false, false, false); }),
            VIZARA_NEEDEXCLACCESS);
}

}  // namespace
}  // namespace vizara
