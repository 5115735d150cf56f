// Upgrade of tables of the older formats. Fixtures of every old version, plain and
// scrambled, with block sizes that stay and that grow, are written by a writer of
// their own and upgraded; each must then verify clean, hold the records it held (BLOBs
// of several blocks included) with every index matching the data, and keep the old
// files under the upgrade extensions. A current table is left alone, and an upgrade
// that fails while the new files are put in place leaves the old table as it was and
// finishes when run again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/bcd.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_file.h"
#include "engine/core/error_codes.h"
#include "engine/core/table_file_swap.h"
#include "engine/core/table_format.h"
#include "engine/cursor/repair_clock.h"
#include "tests/engine/cursor/legacy_table_writer.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/engine/cursor/text_support.h"

namespace vizara {
namespace {

namespace lt = test::legacy_tables;

const std::string kStamp = "2024-06-01 08:30:00";

std::string Pattern(std::size_t length, int seed) {
  std::string text(length, ' ');
  for (std::size_t i = 0; i < length; ++i) text[i] = char('a' + (i * 7 + std::size_t(seed)) % 26);
  return text;
}

lt::OldValue Int(int64_t v) {
  lt::OldValue x;
  x.Null = false;
  x.Int = v;
  return x;
}
lt::OldValue Text(const std::string& v) {
  lt::OldValue x;
  x.Null = false;
  x.Text = v;
  return x;
}
lt::OldValue Money(int64_t currency) {
  lt::OldValue x;
  x.Null = false;
  x.Currency = currency;
  return x;
}
lt::OldValue Real(double v) {
  lt::OldValue x;
  x.Null = false;
  x.Float = v;
  return x;
}
lt::OldValue Null(uint8_t fill = 0) {
  lt::OldValue x;
  x.NullFill = fill;
  return x;
}

enum Field { kID = 1, kCode, kName, kAmount, kBorn, kMemo, kPicture, kRate, kReserved };

// Nine fields of every kind the old formats converted differently, three secondary
// indexes, six records (one deleted) with BLOBs of one and of several blocks.
lt::OldTable Fixture(uint8_t version, bool encrypted, int32_t blockSize) {
  lt::OldTable t;
  t.Version = version;
  t.BlockSize = blockSize;
  t.Encrypted = encrypted;
  t.Password = encrypted ? "Old1" : "";
  auto field = [](const char* name, uint8_t type, uint8_t sub = 0, uint8_t size = 0) {
    lt::OldField f;
    f.Name = name;
    f.Type = type;
    f.SubType = sub;
    f.Size = size;
    return f;
  };
  t.Fields = {
      field("ID", kTypeInteger, kSubAutoInc), field("Code", kTypeString, 0, 10),
      field("Name", kTypeString, 0, 20),      field("Amount", kTypeBCD),
      field("Born", kTypeDate),               field("Memo", kTypeBlob, kSubMemo),
      field("Picture", kTypeBlob, 99),        field("Rate", kTypeFloat),
      field("recordid", kTypeString, 0, 5),
  };
  t.Fields[kCode - 1].Required = true;
  t.Fields[kName - 1].CharCase = 1;
  t.Fields[kAmount - 1].Decimals = 2;
  // The old forms' word for today; version 5 kept the current one.
  t.Fields[kBorn - 1].DefaultValue = version <= 4 ? "DATE" : "CURRENT_DATE";
  t.Fields[kRate - 1].MinValue = "0";
  t.Fields[kName - 1].Description = "the name";
  t.DefaultPrimary = version >= 3;
  auto index = [](const char* name, std::vector<int16_t> fields, bool unique) {
    lt::OldIndex x;
    x.Name = name;
    x.Fields = std::move(fields);
    x.Unique = unique;
    return x;
  };
  t.Primary = index("", {kID}, true);
  t.Secondary = {index("ByCode", {kCode}, true), index("ByName", {kName, kCode}, false),
                 index("ByAmount", {kAmount}, false)};
  t.Secondary[1].CaseInsensitive = true;
  t.Secondary[1].Compression = 1;
  t.Secondary[2].Descending = true;
  if (version == 5) t.TextFields = {kName, kMemo};
  auto record = [&](std::vector<lt::OldValue> values, bool deleted = false) {
    lt::OldRecord r;
    r.Deleted = deleted;
    r.Values = std::move(values);
    t.Records.push_back(std::move(r));
  };
  record({Int(1), Text("A1"), Text("alpha beta"), Money(12345600), Int(730000), Text("first memo"),
          Text(Pattern(3000, 1)), Real(1.5), Text("x")});
  record({Int(2), Text("B2"), Text("gone"), Money(10000), Int(1), Text(Pattern(2500, 2)), Null(),
          Real(2), Null()},
         true);
  record({Int(3), Text("C3"), Text("Gamma"), Null(0xFF), Null(0x77), Null(0x11), Null(0x22), Null(),
          Null()});
  record({Int(4), Text("D4"), Text("delta"), Money(-987650000), Int(731000),
          Text(Pattern(5000, 4)), Null(), Real(-3.25), Text("yz")});
  record({Int(5), Text("E5"), Text("alpha"), Money(0), Int(0), Text("m5"), Text("p5"), Real(0),
          Text("")});
  record({Int(6), Text("F6"), Text("ALPHA"), Money(500), Int(42), Null(), Text(Pattern(1100, 6)),
          Real(1e10), Null()});
  return t;
}

struct Case {
  uint8_t Version;
  bool Encrypted;
  int32_t BlockSize;
};

class UpgradeTest : public test::PostingFixture {
 protected:
  void SetUp() override {
    test::PostingFixture::SetUp();
    SetRepairClock([] { return 45444.3541666667; });  // 2024-06-01 08:30:00
    Private = PrivateFolder.str();
    Session->SetPrivateDir(Private);
  }
  void TearDown() override {
    SetTableFileSwapFault({});
    SetRepairClock({});
    test::PostingFixture::TearDown();
  }

  std::vector<std::string> Upgrade(const std::string& name) {
    std::vector<std::string> lines;
    TDataCursor& cursor = NewCursor(name);
    cursor.Exclusive = true;
    cursor.SetLogMessageCallback(nullptr, [&](void*, const std::string& text) {
      lines.push_back(text);
    });
    cursor.SetStepProgressCallback(nullptr, [&](void*, const std::string& step, int16_t p) {
      Steps[step].push_back(p);
    });
    // A server sends the steps and lines only when asked to.
    cursor.UpgradeTable(Directory->IsRemote(), Directory->IsRemote());
    LastCleared = !cursor.LogMessageCallback.Bound() && !cursor.StepProgressCallback.Bound();
    return lines;
  }

  bool Verify(const std::string& name, std::vector<std::string>* lines = nullptr) {
    TDataCursor& cursor = NewCursor(name);
    cursor.Exclusive = true;
    cursor.SetLogMessageCallback(nullptr, [&](void*, const std::string& text) {
      if (lines != nullptr) lines->push_back(text);
    });
    // A server sends the lines only when asked to.
    return cursor.RepairTable(true, false, false, Directory->IsRemote(), false);
  }

  TDataCursor& Open(const std::string& name) {
    TDataCursor& cursor = NewCursor(name);
    cursor.Exclusive = true;
    cursor.OpenCursor();
    return cursor;
  }

  std::string Path(const std::string& file) const { return Folder.str() + "/" + file; }

  test::TempDir PrivateFolder;
  bool LastCleared = false;
  std::string Private;
  std::map<std::string, std::vector<int16_t>> Steps;
};

int64_t CurrencyOf(TDataCursor& cursor, TRecord& record, int32_t field) {
  uint8_t bytes[kBCDValueSize]{};
  bool isNull = true;
  cursor.GetFieldValue(field, record, bytes, isNull);
  return isNull ? std::numeric_limits<int64_t>::min() : BCDValueToCurr(bytes);
}

double FloatOf(TDataCursor& cursor, TRecord& record, int32_t field) {
  uint8_t bytes[8]{};
  bool isNull = true;
  cursor.GetFieldValue(field, record, bytes, isNull);
  return isNull ? -12345.0 : GetF64(bytes);
}

// The live records of the fixture against the upgraded table, in physical order. A
// remote cursor has no physical order: it reads the primary index, whose order (by ID or
// by RecordID) is the physical one in these tables.
void ExpectSameData(TDataCursor& cursor, const lt::OldTable& t) {
  test::UseIndexSlot(cursor, cursor.IsRemote() ? 0 : kPhysicalOrderSlot);
  std::unique_ptr<TRecord> buffer = cursor.MakeRecordBuffer();
  cursor.SetToBegin();
  std::size_t i = 0;
  while (cursor.GetNextRecord(buffer.get()) == 0) {
    while (i < t.Records.size() && t.Records[i].Deleted) ++i;
    ASSERT_LT(i, t.Records.size());
    SCOPED_TRACE("record " + std::to_string(i + 1));
    const std::vector<lt::OldValue>& v = t.Records[i].Values;
    TRecord& r = *buffer;
    EXPECT_EQ(TDataCursor::GetRecordID(r), int32_t(i + 1));
    EXPECT_EQ(test::GetInt(cursor, r, kID), v[kID - 1].Int);
    for (int32_t f : {kCode, kName, kReserved}) {
      EXPECT_EQ(test::GetText(cursor, r, f), v[f - 1].Null ? "<null>" : v[f - 1].Text) << f;
    }
    EXPECT_EQ(CurrencyOf(cursor, r, kAmount),
              v[kAmount - 1].Null ? std::numeric_limits<int64_t>::min() : v[kAmount - 1].Currency);
    EXPECT_EQ(test::GetInt(cursor, r, kBorn), v[kBorn - 1].Null ? -999 : v[kBorn - 1].Int);
    EXPECT_EQ(FloatOf(cursor, r, kRate), v[kRate - 1].Null ? -12345.0 : v[kRate - 1].Float);
    for (int32_t f : {kMemo, kPicture}) {
      EXPECT_EQ(test::GetBlobText(cursor, r, f), v[f - 1].Null ? "<null>" : v[f - 1].Text) << f;
    }
    ++i;
  }
  while (i < t.Records.size() && t.Records[i].Deleted) ++i;
  EXPECT_EQ(i, t.Records.size()) << "every live record is there";
}

// The stored image of each live record by its physical record number. A remote cursor's
// records are the server's stored images (BLOB references included), and the file may be
// scrambled, so they are read through the cursor.
std::map<int32_t, std::vector<uint8_t>> StoredImages(TDataCursor& cursor) {
  std::map<int32_t, std::vector<uint8_t>> images;
  if (!cursor.IsRemote()) {
    for (int32_t n = 1; n <= cursor.GetPhysicalRecordCount(); ++n) {
      images[n] = test::StoredImage(cursor, n);
    }
    return images;
  }
  test::UseIndexSlot(cursor, 0);
  std::unique_ptr<TRecord> buffer = cursor.MakeRecordBuffer();
  cursor.SetToBegin();
  while (cursor.GetNextRecord(buffer.get()) == 0) {
    images[cursor.GetPhysicalRecordNumber()] = std::vector<uint8_t>(
        buffer->Data.begin(), buffer->Data.begin() + cursor.GetPhysicalRecordSize());
  }
  return images;
}

class UpgradeMatrixTest : public UpgradeTest, public ::testing::WithParamInterface<Case> {};

TEST_P(UpgradeMatrixTest, UpgradesVerifiesCleanAndKeepsTheData) {
  const Case c = GetParam();
  const lt::OldTable t = Fixture(c.Version, c.Encrypted, c.BlockSize);
  const lt::WrittenTable w = lt::WriteOldTable(Folder.str(), "Old", t);
  const auto oldFiles = test::FolderFiles(Folder.str());
  if (c.Encrypted) Session->AddPassword("Old1");

  const std::vector<std::string> lines = Upgrade("Old");
  EXPECT_TRUE(LastCleared) << "the callbacks are cleared at the end";
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines.front(), "Upgrade of table Old to version 4.00 started at " + kStamp);
  EXPECT_EQ(lines.back(), "Upgrade of table Old to version 4.00 completed at " + kStamp);
  std::vector<std::string> ours;
  for (const std::string& line : lines) {
    if (line.find("upgraded to latest") != std::string::npos ||
        line.find("reserved field name") != std::string::npos) {
      ours.push_back(line);
    } else if (line != lines.front() && line != lines.back() &&
               line.find("Repair of table Old") != 0) {
      // The forced repair only sets what the upgrade leaves to it: the record count,
      // and before version 3 the full-text definition in slot 31.
      EXPECT_TRUE(line == "Invalid total record count of 0, error fixed" ||
                  (c.Version <= 2 && line == "Invalid index definition for index , error fixed"))
          << line;
    }
  }
  // Blocks of the old size are copied as they are; grown ones hold every value in as
  // few full blocks as the new size allows.
  int32_t blocks = w.BlockCount;
  if (c.BlockSize % 8 != 0 || c.BlockSize < 64) {
    const int32_t payload = std::max(64, (c.BlockSize + 7) / 8 * 8) - 18;
    blocks = 0;
    for (const lt::OldRecord& r : t.Records) {
      if (r.Deleted) continue;
      for (int32_t f : {kMemo, kPicture}) {
        const lt::OldValue& v = r.Values[std::size_t(f - 1)];
        if (!v.Null) blocks += int32_t((v.Text.size() + std::size_t(payload) - 1) / std::size_t(payload));
      }
    }
  }
  ASSERT_EQ(ours.size(), 6u);
  EXPECT_EQ(ours[0],
            "Field name 'recordid' is a reserved field name and has been changed to '_recordid'");
  EXPECT_EQ(ours[1], "Field definitions of Old upgraded to latest table version 4.00");
  EXPECT_EQ(ours[2], "6 records of Old upgraded to latest table version 4.00");
  EXPECT_EQ(ours[3], "Index definitions of Old upgraded to latest table version 4.00");
  EXPECT_EQ(ours[4], "BLOB header of Old upgraded to latest table version 4.00");
  EXPECT_EQ(ours[5], std::to_string(blocks) + " BLOB blocks of Old upgraded to latest table version 4.00");
  for (const char* step : {"Upgrading field definitions for Old", "Upgrading records for Old",
                           "Upgrading index definitions for Old", "Upgrading BLOB blocks for Old"}) {
    ASSERT_FALSE(Steps[step].empty()) << step;
    EXPECT_EQ(Steps[step].back(), 100) << step;
    // At most once per progress step of the session, and 100 at the end.
    const int32_t every = NewCursor("Old").GetProgressStep();
    for (std::size_t k = 1; k + 1 < Steps[step].size(); ++k) {
      EXPECT_GE(Steps[step][k], Steps[step][k - 1] + every) << step;
    }
  }

  // The old files stay beside the new ones, as they were.
  EXPECT_EQ(test::FileBytes(Path("Old.dup")), oldFiles.at("Old.dat"));
  EXPECT_EQ(test::FileBytes(Path("Old.iup")), oldFiles.at("Old.idx"));
  EXPECT_EQ(test::FileBytes(Path("Old.bup")), oldFiles.at("Old.blb"));
  EXPECT_TRUE(test::FileNames(Private).empty()) << "nothing left in the work directory";

  std::vector<std::string> verifyLines;
  EXPECT_TRUE(Verify("Old", &verifyLines));
  EXPECT_EQ(verifyLines.size(), 2u);

  TDataCursor& cursor = Open("Old");
  EXPECT_EQ(cursor.GetTotalRecordCount(), 5);
  EXPECT_EQ(cursor.GetFieldDef(kReserved).Name, "_recordid");
  EXPECT_EQ(cursor.GetFieldDef(kPicture).SubType, 0);
  EXPECT_EQ(cursor.GetFieldDef(kMemo).SubType, kSubMemo);
  EXPECT_EQ(cursor.GetFieldDef(kName).Description, "the name");
  EXPECT_EQ(cursor.GetFieldDef(kName).CharCase, c.Version >= 4 ? 1 : 0);
  EXPECT_EQ(cursor.GetFieldDef(kBorn).DefaultValue, "CURRENT_DATE");
  // Rounded up to a multiple of 8, and never below the engine's smallest block.
  EXPECT_EQ(cursor.GetBlobBlockSize(), std::max(64, (c.BlockSize + 7) / 8 * 8));
  EXPECT_EQ(cursor.GetDescription(), "an old table");
  EXPECT_EQ(cursor.GetUserMajorVersion(), 3);
  EXPECT_EQ(cursor.GetEncrypted(), c.Encrypted);
  EXPECT_EQ(cursor.GetIndexCount(), 3);
  EXPECT_EQ(cursor.GetIndexDef(1).GetName(), "ByCode");
  EXPECT_EQ(cursor.GetIndexDef(2).GetCompression(), c.Version >= 3 ? 1 : 0);
  EXPECT_TRUE(cursor.GetIndexDef(3).GetFieldDescending(0));
  EXPECT_EQ(cursor.GetIndexDef(kTextIndexSlot).GetFieldCount(), c.Version == 5 ? 2 : 0);
  ExpectSameData(cursor, t);
  test::ExpectIndexesMatchData(cursor);

  // Where the blocks stayed the size they were, every chain kept its block numbers,
  // and tables before version 4 gave each record's BLOBs the stamps counted from the
  // record numbers (1 and 2 for the first record, and so on).
  const std::map<int32_t, std::vector<uint8_t>> images = StoredImages(cursor);
  for (std::size_t i = 0; i < t.Records.size(); ++i) {
    if (t.Records[i].Deleted) continue;
    ASSERT_EQ(images.count(int32_t(i + 1)), 1u) << i;
    const std::vector<uint8_t>& image = images.at(int32_t(i + 1));
    for (int32_t f : {kMemo, kPicture}) {
      const uint8_t* value = image.data() + cursor.GetFieldDef(f).Offset + 1;
      if (c.BlockSize % 8 == 0) {
        EXPECT_EQ(GetI32(value), w.BlobBlocks[i][std::size_t(f - 1)]) << i << " " << f;
      }
      const int32_t stamp = c.Version <= 3 ? int32_t(i) * 2 + (f == kMemo ? 1 : 2)
                                           : w.BlobStamps[i][std::size_t(f - 1)];
      if (c.Version <= 3 || !t.Records[i].Values[std::size_t(f - 1)].Null) {
        EXPECT_EQ(GetI32(value + 4), stamp) << i << " " << f;
      }
    }
  }
  cursor.CloseCursor(false);

  // The upgraded table takes new records as any other.
  TDataCursor& writer = Open("Old");
  std::unique_ptr<TRecord> record = test::NewRecord(writer);
  test::SetText(writer, *record, kCode, "G7");
  test::SetText(writer, *record, kName, "new one");
  test::SetBlobText(writer, *record, kMemo, Pattern(4000, 7));
  test::Append(writer, *record);
  writer.FreeAllBlobs(true, true);
  // A remote cursor keeps the table header of its open; one opened now has the new one.
  if (!writer.IsRemote()) {
    EXPECT_EQ(writer.GetLastRecordID(), 7);
  }
  test::ExpectIndexesMatchData(writer);
  writer.CloseCursor(false);
  TDataCursor& reopened = Open("Old");
  EXPECT_EQ(reopened.GetLastRecordID(), 7);
  reopened.CloseCursor(false);
  EXPECT_TRUE(Verify("Old"));
}

INSTANTIATE_TEST_SUITE_P(
    Versions, UpgradeMatrixTest,
    ::testing::Values(Case{0, false, 1024}, Case{1, true, 1024}, Case{2, false, 1020},
                      Case{3, true, 1020}, Case{3, false, 512}, Case{4, false, 1024},
                      Case{4, true, 1020}, Case{5, false, 1020}, Case{5, true, 1024},
                      Case{0, true, 200}, Case{5, false, 59}),
    [](const ::testing::TestParamInfo<Case>& info) {
      return "V" + std::to_string(info.param.Version) + (info.param.Encrypted ? "Scrambled" : "Plain") +
             "Block" + std::to_string(info.param.BlockSize);
    });

// Before version 3 the last BLOB stamp is the BLOB field count times the records.
TEST_F(UpgradeTest, HeaderOfAnUpgradedVersion3Table) {
  const lt::OldTable t = Fixture(3, false, 1020);
  lt::WriteOldTable(Folder.str(), "Old", t);
  Upgrade("Old");
  std::array<uint8_t, data_header::kSize> header{};
  std::string password;
  NewCursor("Old").GetDataHeader(header.data(), password);
  EXPECT_EQ(header[common_header::kVersion], kTableFileVersion);
  EXPECT_EQ(GetI32(header.data() + data_header::kBlobStamp), 12);
  EXPECT_EQ(GetI32(header.data() + data_header::kBlobBlockSize), 1024);
  EXPECT_EQ(GetI32(header.data() + data_header::kIndexPageSize), 4096);
  EXPECT_EQ(GetI32(header.data() + data_header::kRecordCount), 5);
  EXPECT_EQ(GetI32(header.data() + data_header::kLastRecordID), 6);
  EXPECT_EQ(GetU16(header.data() + data_header::kRecordSize) % 8, 0);
}

TEST_F(UpgradeTest, CurrentTablesAreLeftAlone) {
  test::CreateWith(NewCursor("Stock"), test::StockDef());
  TDataCursor& cursor = Open("Stock");
  test::AppendStock(cursor, "c1", "n1", 1, std::string(3000, 'm'));
  cursor.CloseCursor(false);
  const auto before = test::FolderFiles(Folder.str());
  EXPECT_EQ(Upgrade("Stock"),
            std::vector<std::string>{
                "Stock is already at the highest table version of 4.00, upgrade aborted"});
  EXPECT_EQ(test::FolderFiles(Folder.str()), before);

  // A version byte this engine does not know yet.
  std::vector<uint8_t> future = before.at("Stock.dat");
  future[common_header::kVersion] = 7;
  test::legacy_tables::detail::Save(Path("Future.dat"), future);
  const auto withFuture = test::FolderFiles(Folder.str());
  EXPECT_EQ(Upgrade("Future"),
            std::vector<std::string>{"Future is already at a higher table version then the "
                                     "current engine version, upgrade aborted"});
  EXPECT_EQ(test::FolderFiles(Folder.str()), withFuture);
  EXPECT_TRUE(Steps.empty());
}

TEST_F(UpgradeTest, GuardsOfTheCursor) {
  lt::WriteOldTable(Folder.str(), "Old", Fixture(4, false, 1024));
  TDataCursor& shared = NewCursor("Old");
  EXPECT_EQ(test::CodeOf([&] { shared.UpgradeTable(false, false); }), VIZARA_NEEDEXCLACCESS);
  TDataCursor& readOnly = NewCursor("Old");
  readOnly.Exclusive = true;
  readOnly.ReadOnly = true;
  EXPECT_NE(test::CodeOf([&] { readOnly.UpgradeTable(false, false); }), 0);
  TDataCursor& missing = NewCursor("Missing");
  missing.Exclusive = true;
  EXPECT_EQ(test::CodeOf([&] { missing.UpgradeTable(false, false); }), VIZARA_OSENOENT);
  // An encrypted table whose password nobody gives.
  lt::WriteOldTable(Folder.str(), "Locked", Fixture(4, true, 1024));
  const auto before = test::FolderFiles(Folder.str());
  TDataCursor& locked = NewCursor("Locked");
  locked.Exclusive = true;
  EXPECT_EQ(test::CodeOf([&] { locked.UpgradeTable(false, false); }), VIZARA_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(test::FolderFiles(Folder.str()), before);
}

// A failure after the new data file is complete, while the files are being put in
// place, leaves the old table under its names and nothing in the work directory; the
// next run converts it all.
TEST_F(UpgradeTest, InterruptedUpgradeFinishesWhenRunAgain) {
  const lt::OldTable t = Fixture(4, true, 1020);
  lt::WriteOldTable(Folder.str(), "Old", t);
  Session->AddPassword("Old1");
  const auto before = test::FolderFiles(Folder.str());
  for (int failAt : {1, 2, 3}) {
    SCOPED_TRACE(failAt);
    int placed = 0;
    SetTableFileSwapFault([&](std::string_view step) {
      if (step == "place" && ++placed == failAt) RaiseError(VIZARA_WRITEERR);
    });
    EXPECT_EQ(test::CodeOf([&] { Upgrade("Old"); }), VIZARA_WRITEERR);
    EXPECT_EQ(test::FolderFiles(Folder.str()), before);
    EXPECT_TRUE(test::FileNames(Private).empty());
  }
  SetTableFileSwapFault({});
  Upgrade("Old");
  EXPECT_TRUE(Verify("Old"));
  TDataCursor& cursor = Open("Old");
  ExpectSameData(cursor, t);
  test::ExpectIndexesMatchData(cursor);
}

// A failure while a file is converted (here a BLOB file cut short) leaves everything
// as it was; once the file is whole again the upgrade goes through.
TEST_F(UpgradeTest, FailedConversionChangesNothing) {
  const lt::OldTable t = Fixture(5, false, 1024);
  lt::WriteOldTable(Folder.str(), "Old", t);
  const std::vector<uint8_t> blob = test::FileBytes(Path("Old.blb"));
  test::legacy_tables::detail::Save(Path("Old.blb"),
                                    std::vector<uint8_t>(blob.begin(), blob.end() - 2000));
  const auto before = test::FolderFiles(Folder.str());
  EXPECT_EQ(test::CodeOf([&] { Upgrade("Old"); }), VIZARA_READERR);
  EXPECT_EQ(test::FolderFiles(Folder.str()), before);
  EXPECT_TRUE(test::FileNames(Private).empty());
  test::legacy_tables::detail::Save(Path("Old.blb"), blob);
  Upgrade("Old");
  EXPECT_TRUE(Verify("Old"));
}

// Old BCD values are converted where a value is present; one that no engine could read
// becomes NULL with a line, and the run goes on.
TEST_F(UpgradeTest, BadLegacyBCDValueBecomesNull) {
  lt::OldTable t = Fixture(4, false, 1024);
  t.Records[0].Values[kAmount - 1].RawLegacy = true;
  // Places 0 and more whole units than a currency value holds.
  t.Records[0].Values[kAmount - 1].Legacy = 9223372036854775800;
  lt::WriteOldTable(Folder.str(), "Old", t);
  const std::vector<std::string> lines = Upgrade("Old");
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Invalid BCD value in field 'Amount' of physical record # 1 of Old set to NULL"),
            1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("BCD") != std::string::npos; }),
            1)
      << "a NULL value with garbage under it is not looked at";
  EXPECT_TRUE(Verify("Old"));
  t.Records[0].Values[kAmount - 1] = Null();
  TDataCursor& cursor = Open("Old");
  ExpectSameData(cursor, t);
}

// A chain that breaks off keeps what it held and says so; the table still verifies.
TEST_F(UpgradeTest, BrokenOldChainKeepsWhatItHeld) {
  lt::OldTable t = Fixture(5, false, 1020);
  const lt::WrittenTable w = lt::WriteOldTable(Folder.str(), "Old", t);
  // Record 4's memo: 5000 bytes over five blocks; its first block now ends the chain.
  std::vector<uint8_t> blob = test::FileBytes(Path("Old.blb"));
  const int32_t first = w.BlobBlocks[3][kMemo - 1];
  PutI32(blob.data() + 512 + std::size_t(first - 1) * 1020 + 4, 0);
  test::legacy_tables::detail::Save(Path("Old.blb"), blob);
  const std::vector<std::string> lines = Upgrade("Old");
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Damaged BLOB chain in field 'Memo' of physical record # 4 of Old, 1002 of "
                       "5000 bytes kept"),
            1);
  EXPECT_TRUE(Verify("Old"));
  t.Records[3].Values[kMemo - 1].Text.resize(1002);
  TDataCursor& cursor = Open("Old");
  ExpectSameData(cursor, t);
}

// Without an old index file the table gets a new one with the default index when it
// is first opened.
TEST_F(UpgradeTest, TableWithoutIndexFile) {
  lt::OldTable t = Fixture(2, false, 1024);
  t.WriteIndexFile = false;
  lt::WriteOldTable(Folder.str(), "Old", t);
  Upgrade("Old");
  EXPECT_FALSE(std::filesystem::exists(Path("Old.iup")));
  EXPECT_TRUE(Verify("Old"));
  TDataCursor& cursor = Open("Old");
  ExpectSameData(cursor, t);
  test::ExpectIndexesMatchData(cursor);
}

// The in-memory database upgrades its tables among its own files.
TEST_F(UpgradeTest, InMemoryDatabase) {
  if (Directory->IsRemote())
    GTEST_SKIP() << "puts the old files among the engine's own in-memory files, which a server "
                    "session, with an in-memory database of its own, does not see";
  const lt::OldTable t = Fixture(4, true, 1020);
  lt::WriteOldTable(Folder.str(), "Old", t);
  for (const char* extension : {".dat", ".idx", ".blb"}) {
    const std::vector<uint8_t> bytes = test::FileBytes(Path(std::string("Old") + extension));
    TEngineFile file(&Engine->Files());
    file.InMemory = true;
    file.FileName = std::string("Mem") + extension;
    file.CreateNew();
    file.Write(bytes.data(), int32_t(bytes.size()));
    file.Close();
  }
  Session->AddPassword("Old1");
  TDataDirectory* memory = Session->OpenDirectory("Memory", "", false, false, false);
  auto cursorOn = [&](const std::string& name) -> TDataCursor& {
    Cursors.push_back(std::make_unique<TDataCursor>(*memory, false));
    Cursors.back()->SetTableName(name);
    Cursors.back()->Exclusive = true;
    return *Cursors.back();
  };
  const auto before = test::FolderFiles(Folder.str());
  cursorOn("Mem").UpgradeTable(false, false);
  EXPECT_TRUE(cursorOn("Mem").RepairTable(true, false, false, false, false));
  TDataCursor& cursor = cursorOn("Mem");
  cursor.OpenCursor();
  ExpectSameData(cursor, t);
  test::ExpectIndexesMatchData(cursor);
  cursor.CloseCursor(false);
  EXPECT_EQ(test::FolderFiles(Folder.str()), before) << "nothing reaches the disk";
  EXPECT_TRUE(test::FileNames(Private).empty());
  for (const char* kept : {"Mem.dup", "Mem.iup", "Mem.bup"}) {
    EXPECT_TRUE(Engine->Files().FileExists(kept, true)) << kept;
  }
}

// A version 5 table keeps its own full-text parameters: the chain of parameter pages
// comes along (in chain order, whatever pages it held), and the words are indexed
// under them.
TEST_F(UpgradeTest, Version5KeepsItsFullTextParameters) {
  // Parameter pages as the engine stores them, from a table made with enough stop words
  // of its own to fill two pages.
  TStringList words;
  std::vector<std::string> expected;
  for (int i = 0; i < 600; ++i) {
    expected.push_back("stop" + std::to_string(1000 + i));
    words.Add(expected.back());
  }
  test::TableDef def = test::DocsDef();
  TDataCursor& maker = NewCursor("Maker");
  maker.Exclusive = true;
  const TCharSet none{};
  maker.CreateTable(0, 1, 0, false, "", "", 4096, 128, -1, &words, none, none, false,
                    int32_t(def.Fields.size()), def.Fields.data(), int32_t(def.Fields.size()) - 1,
                    0, def.Indexes.data(), kTextIndexSlot);
  const std::vector<uint8_t> made = test::FileBytes(Path("Maker.idx"));
  lt::OldTable t = Fixture(5, false, 1024);
  for (int32_t n = GetI32(made.data() + index_header::kDataRootPages + 4 * kTextIndexSlot); n != 0;) {
    const auto at = made.begin() + std::ptrdiff_t(kIndexPagesOffset + int64_t(n - 1) * 4096);
    t.TextParamPages.emplace_back(at, at + 4096);
    n = GetI32(t.TextParamPages.back().data() + page_header::kNextPage);
  }
  ASSERT_EQ(t.TextParamPages.size(), 2u);
  lt::WriteOldTable(Folder.str(), "Old", t);

  const std::vector<std::string> lines = Upgrade("Old");
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("full text"), std::string::npos) << line;
    EXPECT_EQ(line.find("Invalid"), line.find("Invalid total record count")) << line;
  }
  EXPECT_TRUE(Verify("Old"));
  TDataCursor& cursor = Open("Old");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(test::ListWords(cursor.GetStopWords()), expected);
  ExpectSameData(cursor, t);
  test::ExpectIndexesMatchData(cursor);
}

}  // namespace
}  // namespace vizara
