// Database backup files: the byte layout, backup and restore of whole tables at
// several compression levels, what a restore refuses, and what a failure leaves.
#include "engine/core/database_backup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/core/error_codes.h"
#include "engine/core/md5.h"
#include "tests/engine/core/directory_test_support.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

namespace fs = std::filesystem;
using test::AppendSample;
using test::CreateSampleTable;
using test::FileBytes;
using test::ReadSampleQty;

// Items is the one table made with a BLOB field, so it is the one with three files.
const char* const kTableFiles[] = {"Orders.dat", "Orders.idx", "Items.dat",   "Items.idx",
                                   "Items.blb",  "Notes.dat",  "Notes.idx"};

// The session hands out the two directories as bare pointers, so they are valid only as long as it
// lives. It is released before the engine shuts down. Tests that end the session themselves must
// open their directories anew.
class DatabaseBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::StartQuickEngine(*engine);
    session = std::make_unique<TDataSession>(*engine);
    source = Open("Source", sourceDir);
    target = Open("Target", targetDir);
    for (TDataDirectory* directory : {source, target}) {
      // Both directories write to one log, so a test that backs up and then restores finds the
      // lines of both in it. The handler gets the vector through its untyped object pointer, which
      // is why the lambda captures nothing.
      directory->SetLogHandler(&log, [](void* object, const std::string& text) {
        static_cast<std::vector<std::string>*>(object)->push_back(text);
      });
    }
  }
  void TearDown() override {
    session.reset();
    engine->Shutdown();
  }

  TDataDirectory* Open(const std::string& name, const test::TempDir& dir) {
    return session->OpenDirectory(name, dir.str(), false, false, false);
  }

  // Orders (3 records), Items (with a BLOB file, 2 records), Notes (empty).
  void MakeSourceTables() {
    CreateSampleTable(*source, "Orders");
    CreateSampleTable(*source, "Items", true);
    CreateSampleTable(*source, "Notes");
    // Each table is released after its records are in, so that none is left open in the source
    // when a backup starts. The last record of Orders holds 30, a value later tests look for.
    TDataTable* orders = source->OpenTable("Orders", "", false, false, false, false, false, true);
    for (int32_t qty : {10, 20, 30}) AppendSample(*orders, qty);
    source->ReleaseTable(orders, false, false, false, false);
    TDataTable* items = source->OpenTable("Items", "", false, false, false, false, false, true);
    for (int32_t qty : {1, 2}) AppendSample(*items, qty);
    source->ReleaseTable(items, false, false, false, false);
  }

  bool LogHas(const std::string& prefix) const {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    // The log lines looked for end in a time or a message text that the tests do not spell out.
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
  }

  std::string BackupName() const { return backupDir.file("sales.vbk"); }

  test::TempDir sourceDir;
  test::TempDir targetDir;
  test::TempDir backupDir;
  TStandaloneEngine engine;
  std::unique_ptr<TDataSession> session;
  TDataDirectory* source = nullptr;
  TDataDirectory* target = nullptr;
  std::vector<std::string> log;
};

TEST_F(DatabaseBackupTest, TheHeaderHasItsByteLayout) {
  TEngineFile file;
  file.FileName = BackupName();
  file.CreateNew();
  TBackupFileHeader header;
  // The signature bytes run from 0xA0 to 0xAF, so a byte out of order would show up. It is not a
  // signature the engine accepts, which the last check makes use of.
  for (int i = 0; i < 16; ++i) header.Signature[i] = uint8_t(0xA0 + i);
  header.Time = 2.5;
  header.Description = "Nightly";
  header.Tables = {"Orders", "It"};
  {
    // The guard on the file ends with this block, before the file is closed.
    FileAccessGuard access(file.File);
    WriteBackupHeader(file, header);
  }
  file.Close();

  // The layout is 16 bytes of signature, an 8-byte number, the time as an 8-byte double, the
  // description, a 4-byte table count and the names. Numbers have their low byte first: 04 A6 is
  // 0xA604, or 42500. Texts carry their length in one byte ahead of them. The whole comes to 16 +
  // 8 + 8 + 8 + 4 + 7 + 3 = 54 bytes.
  std::vector<uint8_t> expected;
  for (int i = 0; i < 16; ++i) expected.push_back(uint8_t(0xA0 + i));
  for (uint8_t b : {0x04, 0xA6, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}) expected.push_back(b);  // 42500
  for (uint8_t b : {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x40}) expected.push_back(b);  // 2.5
  for (char c : std::string("\x07Nightly")) expected.push_back(uint8_t(c));
  for (uint8_t b : {0x02, 0x00, 0x00, 0x00}) expected.push_back(b);
  for (char c : std::string("\x06Orders\x02It")) expected.push_back(uint8_t(c));
  const std::vector<char> bytes = FileBytes(BackupName());
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected);

  TEngineFile reader;
  reader.FileName = BackupName();
  reader.Open();
  TBackupFileHeader read;
  FileAccessGuard access(reader.File);
  // The header is well formed, so what is refused here is the signature alone.
  EXPECT_EQ(test::EngineErrorOf([&] { ReadBackupHeader(reader, *engine, read, {}); }),
            VIZARA_BADSIGNATURE);
}

TEST_F(DatabaseBackupTest, BackupAndRestoreGiveIdenticalFilesAtEveryLevel) {
  MakeSourceTables();
  for (uint8_t level : {uint8_t(0), uint8_t(6)}) {
    SCOPED_TRACE(int(level));
    // A backup does not replace an existing file, so the one from the round before has to go. The
    // restored tables are removed as well, or the comparison could pass on files left by the
    // previous level.
    fs::remove(BackupName());
    for (const char* name : kTableFiles) fs::remove(targetDir.path() / name);
    const std::vector<std::string> tables = {"Orders", "Items", "Notes"};
    ASSERT_TRUE(source->Backup(BackupName(), "Nightly", level, tables, false, false))
        << ::testing::PrintToString(log);
    std::string description;
    double time = 0;
    std::vector<std::string> names;
    ASSERT_TRUE(target->GetBackupInfo(BackupName(), description, time, names));
    EXPECT_EQ(description, "Nightly");
    EXPECT_EQ(names, tables);
    // The variable starts at 0, so this shows that a real time was read from the file.
    EXPECT_GT(time, 40000.0);

    ASSERT_TRUE(target->Restore(BackupName(), tables, false, false));
    for (const char* name : kTableFiles) {
      SCOPED_TRACE(name);
      // The files must agree byte for byte, headers included, so a restore may not touch the table
      // after copying it.
      EXPECT_EQ(FileBytes(targetDir.path() / name), FileBytes(sourceDir.path() / name));
    }
    TDataTable* orders = target->OpenTable("Orders", "", false, false, false, false, false, true);
    // Equal bytes are not quite enough: the restored table also has to open in the target
    // directory and deliver its last record.
    EXPECT_EQ(ReadSampleQty(*orders, 3), 30);
    target->ReleaseTable(orders, false, false, false, false);
  }
  EXPECT_TRUE(LogHas("Restore of database " + target->GetDisplayName() + " completed at "));
}

TEST_F(DatabaseBackupTest, EachSectionRecordsTheBytesItHolds) {
  MakeSourceTables();
  // Level 0 stores the files as they are, which lets each recorded size be compared with the size
  // on disk. The tables are listed in another order than they were created, and the sections
  // follow the list.
  ASSERT_TRUE(source->Backup(BackupName(), "", 0, {"Notes", "Items"}, false, false));
  TEngineFile file;
  file.FileName = BackupName();
  file.Open();
  FileAccessGuard access(file.File);
  TBackupFileHeader header;
  ReadBackupHeader(file, *engine, header, {});
  // Notes: no BLOB part.
  EXPECT_EQ(ReadBackupText(file), "Notes.dat");
  // After the data file name comes a number that tells whether a BLOB part follows, 0 for Notes
  // and 1 for Items. The size and then the bytes come after it.
  EXPECT_EQ(ReadBackupInt32(file), 0);
  int64_t size = ReadBackupInt64(file);
  EXPECT_EQ(size, int64_t(fs::file_size(sourceDir.path() / "Notes.dat")));
  // Seek with 1 moves on from the current position, here over the data bytes to the head of the
  // index part. Skipping the wrong number of bytes would make the next name unreadable.
  file.Seek(1, size);
  TBackupSectionHead index = ReadBackupSectionHead(file, {});
  EXPECT_EQ(index.FileName, "Notes.idx");
  EXPECT_EQ(index.Size, int64_t(fs::file_size(sourceDir.path() / "Notes.idx")));
  file.Seek(1, index.Size);
  // Items: one BLOB field, so three parts.
  EXPECT_EQ(ReadBackupText(file), "Items.dat");
  EXPECT_EQ(ReadBackupInt32(file), 1);
  size = ReadBackupInt64(file);
  file.Seek(1, size);
  index = ReadBackupSectionHead(file, {});
  file.Seek(1, index.Size);
  const TBackupSectionHead blob = ReadBackupSectionHead(file, {});
  EXPECT_EQ(blob.FileName, "Items.blb");
  EXPECT_EQ(blob.Size, int64_t(fs::file_size(sourceDir.path() / "Items.blb")));
  // Seek returns the new position. That it equals the file size shows that nothing follows the
  // last part.
  EXPECT_EQ(file.Seek(1, blob.Size), file.GetSize());
}

TEST_F(DatabaseBackupTest, TheLogNamesEachStepWithItsLength) {
  MakeSourceTables();
  ASSERT_TRUE(source->Backup(BackupName(), "", 0, {"Orders"}, false, false));
  const std::string display = source->GetDisplayName();
  const auto dataSize = std::to_string(fs::file_size(sourceDir.path() / "Orders.dat"));
  const auto indexSize = std::to_string(fs::file_size(sourceDir.path() / "Orders.idx"));
  // An ASSERT, because the checks below index into the log. Seven lines are one start, one for the
  // file, four for the table and one end; Orders has no BLOB file and so no line for it.
  ASSERT_EQ(log.size(), 7u);
  // The first and the last line end in a time, so just their beginnings are compared.
  EXPECT_EQ(log[0].rfind("Backup of database " + display + " started at ", 0), 0u);
  EXPECT_EQ(log[1], "Backup file " + BackupName() + " created");
  EXPECT_EQ(log[2], "Starting backup of table Orders");
  EXPECT_EQ(log[3], "Backing up table Orders (data) " + dataSize + " bytes");
  EXPECT_EQ(log[4], "Backing up table Orders (index) " + indexSize + " bytes");
  EXPECT_EQ(log[5], "Backup of table Orders completed");
  EXPECT_EQ(log[6].rfind("Backup of database " + display + " completed at ", 0), 0u);
}

TEST_F(DatabaseBackupTest, ProgressNamesTheTablePart) {
  MakeSourceTables();
  std::vector<std::pair<std::string, uint16_t>> steps;
  source->SetProgressHandler(&steps, [](void* object, const std::string& text, uint16_t percent) {
    static_cast<std::vector<std::pair<std::string, uint16_t>>*>(object)->emplace_back(text, percent);
  });
  ASSERT_TRUE(source->Backup(BackupName(), "", 6, {"Items"}, false, false));
  ASSERT_FALSE(steps.empty());
  // Progress starts at 0 with the data part and reaches 100 on the last part of the table, the
  // BLOBs. Steps between them are left open, as their number depends on how the files are read.
  EXPECT_EQ(steps.front(), std::make_pair(std::string("Items (data)"), uint16_t(0)));
  EXPECT_EQ(steps.back(), std::make_pair(std::string("Items (BLOBs)"), uint16_t(100)));
}

TEST_F(DatabaseBackupTest, RestoringOneTableStepsOverTheOthers) {
  MakeSourceTables();
  ASSERT_TRUE(source->Backup(BackupName(), "", 6, {"Orders", "Items", "Notes"}, false, false));
  // A path in a listed name never leads out of the directory.
  ASSERT_TRUE(target->Restore(BackupName(), {"../elsewhere/items"}, false, false));
  // The listed name loses its path and is matched without regard to case: "items" finds Items. As
  // Items stands between the other two in the backup, the restore has to step over a table before
  // it and leave out one after it.
  EXPECT_TRUE(fs::exists(targetDir.path() / "Items.blb"));
  EXPECT_FALSE(fs::exists(targetDir.path() / "Orders.dat"));
  EXPECT_FALSE(fs::exists(targetDir.path() / "Notes.dat"));
  EXPECT_EQ(FileBytes(targetDir.path() / "Items.dat"), FileBytes(sourceDir.path() / "Items.dat"));
}

TEST_F(DatabaseBackupTest, ListedNamesAreTakenWithoutTheirPath) {
  MakeSourceTables();
  CreateSampleTable(*target, "Orders");
  // The path points at the target's own Orders, which is empty. The source still backs up its own
  // table, as the comparison with the source's file shows.
  ASSERT_TRUE(source->Backup(BackupName(), "", 0, {targetDir.str() + "Orders"}, false, false));
  ASSERT_TRUE(target->Restore(BackupName(), {"Orders"}, false, false));
  EXPECT_EQ(FileBytes(targetDir.path() / "Orders.dat"), FileBytes(sourceDir.path() / "Orders.dat"));
}

TEST_F(DatabaseBackupTest, AForeignSignatureIsRefused) {
  MakeSourceTables();
  ASSERT_TRUE(source->Backup(BackupName(), "", 0, {"Orders"}, false, false));
  {
    TMD5Digest foreign;
    MD5DigestString("another engine", foreign);
    // Opened for reading and writing, the file keeps its content, and just the first 16 bytes, the
    // signature, are replaced.
    std::fstream file(BackupName(), std::ios::in | std::ios::out | std::ios::binary);
    file.write(reinterpret_cast<const char*>(foreign.data()), 16);
  }
  std::string description;
  double time = 0;
  std::vector<std::string> names;
  EXPECT_FALSE(target->GetBackupInfo(BackupName(), description, time, names));
  // A refused file must not leave table names with the caller.
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(target->Restore(BackupName(), {"Orders"}, false, false));
  EXPECT_TRUE(LogHas("Error during restore of database " + target->GetDisplayName() +
                     " - VIZARA Engine Error # 12036"));
  EXPECT_FALSE(fs::exists(targetDir.path() / "Orders.dat"));
}

TEST_F(DatabaseBackupTest, TheDefaultSignatureIsAcceptedByAnyEngine) {
  MakeSourceTables();
  ASSERT_TRUE(source->Backup(BackupName(), "", 0, {"Orders"}, false, false));
  // The signature is changed while the engine is down. The session has to go before the shutdown,
  // and with it go the source and target pointers, so the target directory is opened again under
  // another variable.
  session.reset();
  engine->Shutdown();
  engine->SetEngineSignature("Branch Office");
  test::StartQuickEngine(*engine);
  session = std::make_unique<TDataSession>(*engine);
  TDataDirectory* other = Open("Target", targetDir);
  std::string description;
  double time = 0;
  std::vector<std::string> names;
  EXPECT_TRUE(other->GetBackupInfo(BackupName(), description, time, names));
}

TEST_F(DatabaseBackupTest, AMissingBackupFileGivesNoInformation) {
  std::string description;
  double time = 0;
  // A leftover name shows that the list is cleared even when there is no file to read.
  std::vector<std::string> names = {"stale"};
  EXPECT_FALSE(target->GetBackupInfo(BackupName(), description, time, names));
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(target->Restore(BackupName(), {"Orders"}, false, false));
}

TEST_F(DatabaseBackupTest, AFailedBackupLeavesNoFileAndReportsInTheLog) {
  MakeSourceTables();
  // Orders comes first, so the backup file already has content when the missing table stops it.
  // The started file has to be deleted, and the table that was opened for copying given back.
  EXPECT_FALSE(source->Backup(BackupName(), "", 0, {"Orders", "Missing"}, false, false));
  EXPECT_FALSE(fs::exists(BackupName()));
  EXPECT_TRUE(LogHas("Error during backup of database " + source->GetDisplayName() +
                     " - VIZARA Engine Error # 11010"));
  EXPECT_TRUE(source->SharedTables.empty());
  // The directory transaction lock went with the failure.
  source->StartTransaction(false, nullptr);
  // Starting a transaction serves as the probe for the lock: were it still held from the failed
  // backup, this would not succeed.
  EXPECT_TRUE(source->TransactionActive);
  source->Rollback(false);
}

// A backup file is made new: it replaces no file, neither a table's nor another one,
// and starts no table file among the database's tables.
TEST_F(DatabaseBackupTest, ABackupReplacesNoFileAndMakesNoTableFile) {
  MakeSourceTables();
  const fs::path database = sourceDir.path();
  const std::string unrelated = backupDir.file("notes.txt");
  std::ofstream(unrelated) << "keep me";
  // Three kinds of names: files of existing tables, an unrelated file, and names that do not exist
  // but would become table files. The last kind includes an extension in capitals and a path that
  // leaves the directory and comes back, so neither spelling gets round the check.
  const std::vector<std::string> names = {
      (database / "Orders.dat").string(), (database / "Items.dat").string(),
      (database / "Items.blb").string(),  (database / "Notes.idx").string(),
      unrelated,                          (database / "New.dat").string(),
      (database / "New.IDX").string(),    (database / "sub" / ".." / "New.blb").string()};
  // The directory must exist for "sub/.." to lead anywhere; without it the backup could fail for a
  // different reason.
  fs::create_directory(database / "sub");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const bool existed = fs::exists(name);
    const std::vector<char> before = existed ? FileBytes(name) : std::vector<char>();
    log.clear();
    EXPECT_FALSE(source->Backup(name, "", 0, {"Orders"}, false, false));
    EXPECT_TRUE(LogHas("Error during backup of database " + source->GetDisplayName() +
                       " - VIZARA Engine Error # 11013"));
    // A file that was there is still there with the same bytes, and a name that was free has not
    // become a file.
    EXPECT_EQ(fs::exists(name), existed);
    if (existed) {
      EXPECT_EQ(FileBytes(name), before);
    }
  }
  TDataTable* orders = source->OpenTable("Orders", "", false, false, false, false, false, true);
  EXPECT_EQ(ReadSampleQty(*orders, 3), 30);
  source->ReleaseTable(orders, false, false, false, false);
  // Beside the tables, a name of no table file is fine.
  EXPECT_TRUE(source->Backup((database / "sales.vbk").string(), "", 0, {"Orders"}, false, false));
}

// A backup file written by hand: one table whose file names are given, with the
// sections copied raw from real table files.
void WriteCraftedBackup(TDataEngine& engine, const std::string& backupName,
                        const fs::path& tableDir, const std::string& dataName,
                        const std::string& indexName) {
  TEngineFile file;
  file.FileName = backupName;
  file.CreateNew();
  FileAccessGuard access(file.File);
  TBackupFileHeader header;
  // Taking the engine's own signature gets the file past the signature check, so that a refusal
  // comes from the names in the sections.
  header.Signature = engine.EngineSignatureDigest;
  header.Tables = {"Orders"};
  WriteBackupHeader(file, header);
  WriteBackupText(file, dataName);
  // 0 stands for no BLOB part, so the data and index sections are the whole table.
  WriteBackupInt32(file, 0);
  for (const auto& [name, source] : {std::make_pair(std::string(), tableDir / "Orders.dat"),
                                     std::make_pair(indexName, tableDir / "Orders.idx")}) {
    // The empty name marks the data file, whose name is already written ahead of the BLOB number.
    // The index section has its name directly before its size.
    if (!name.empty()) WriteBackupText(file, name);
    const std::vector<char> bytes = FileBytes(source);
    WriteBackupInt64(file, int64_t(bytes.size()));
    file.Write(bytes.data(), int32_t(bytes.size()));
  }
}

TEST_F(DatabaseBackupTest, ANameWithAPathPartRestoresNothingOutsideTheDirectory) {
  MakeSourceTables();
  // The directory under test lies inside targetDir, so a name with "../" would lead to a place the
  // test can look at.
  const fs::path inner = targetDir.path() / "inner";
  fs::create_directory(inner);
  TDataDirectory* innerDirectory = session->OpenDirectory("Inner", inner.string() + "/", false,
                                                          false, false);
  innerDirectory->SetLogHandler(&log, [](void* object, const std::string& text) {
    static_cast<std::vector<std::string>*>(object)->push_back(text);
  });
  for (const auto& [dataName, indexName] :
       {std::make_pair(std::string("../Orders.dat"), std::string("Orders.idx")),
        std::make_pair(std::string("Orders.dat"), std::string("../Orders.idx")),
        std::make_pair(std::string("Orders.dat"), std::string("Orders.dat")),
        std::make_pair(std::string("Orders.dat"), std::string("..")),
        std::make_pair(std::string("Orders.dat"), std::string("Items.idx"))}) {
    // The five pairs are a path in the data name, a path in the index name, the data name used
    // twice, a bare "..", and the index name of another table. The header lists Orders in each
    // case.
    SCOPED_TRACE(dataName + " " + indexName);
    fs::remove(BackupName());
    WriteCraftedBackup(*engine, BackupName(), sourceDir.path(), dataName, indexName);
    EXPECT_FALSE(innerDirectory->Restore(BackupName(), {"Orders"}, false, false));
    for (const fs::path& place : {targetDir.path(), inner}) {
      EXPECT_FALSE(fs::exists(place / "Orders.dat"));
      EXPECT_FALSE(fs::exists(place / "Orders.idx"));
      EXPECT_FALSE(fs::exists(place / "Items.idx"));
    }
    // Nothing half-made stays behind either.
    std::size_t entries = 0;
    // The lock file belongs to the open directory and may stay. Anything else would be left over
    // from the refused restore, such as a data file written before the index name was read.
    for (const auto& entry : fs::directory_iterator(inner))
      if (entry.path().filename() != "vizara.lck") ++entries;
    EXPECT_EQ(entries, 0u);
  }
  // The same file with proper names restores.
  fs::remove(BackupName());
  WriteCraftedBackup(*engine, BackupName(), sourceDir.path(), "Orders.dat", "Orders.idx");
  // This is the counter-check: the crafted file restores once its names are right, so the refusals
  // above were caused by the names.
  EXPECT_TRUE(innerDirectory->Restore(BackupName(), {"Orders"}, false, false));
  EXPECT_EQ(FileBytes(inner / "Orders.idx"), FileBytes(sourceDir.path() / "Orders.idx"));
}

TEST_F(DatabaseBackupTest, AFailedRestoreLeavesTheOldTableAsItWas) {
  MakeSourceTables();
  ASSERT_TRUE(source->Backup(BackupName(), "", 0, {"Orders"}, false, false));
  // The target holds an older Orders of its own.
  CreateSampleTable(*target, "Orders");
  // The target's Orders has no records and the one in the backup has three, so a partly replaced
  // table would differ from these copies.
  const auto oldData = FileBytes(targetDir.path() / "Orders.dat");
  const auto oldIndex = FileBytes(targetDir.path() / "Orders.idx");
  // Cut the backup inside the index section.
  fs::resize_file(BackupName(), fs::file_size(BackupName()) - 100);

  EXPECT_FALSE(target->Restore(BackupName(), {"Orders"}, false, false));
  // At level 0 the index is the last section, so the data section is still complete when the
  // restore fails. The old data file must survive all the same, or new data would stand beside an
  // old index.
  EXPECT_EQ(FileBytes(targetDir.path() / "Orders.dat"), oldData);
  EXPECT_EQ(FileBytes(targetDir.path() / "Orders.idx"), oldIndex);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(targetDir.path()))
    names.push_back(entry.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before the comparison.
  // The exact list also rules out leftover temporary files.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Orders.dat", "Orders.idx", "vizara.lck"}));
}

TEST_F(DatabaseBackupTest, ARestoreReplacesAnExistingTable) {
  MakeSourceTables();
  ASSERT_TRUE(source->Backup(BackupName(), "", 6, {"Orders"}, false, false));
  // This table is empty, so equal bytes afterwards can only come from the backup.
  CreateSampleTable(*target, "Orders");
  ASSERT_TRUE(target->Restore(BackupName(), {"Orders"}, false, false));
  EXPECT_EQ(FileBytes(targetDir.path() / "Orders.dat"), FileBytes(sourceDir.path() / "Orders.dat"));
  EXPECT_EQ(FileBytes(targetDir.path() / "Orders.idx"), FileBytes(sourceDir.path() / "Orders.idx"));
}

TEST_F(DatabaseBackupTest, TheMemoryDatabaseRestoresInMemory) {
  MakeSourceTables();
  ASSERT_TRUE(source->Backup(BackupName(), "", 6, {"Orders", "Items"}, false, false));
  // The memory database is opened with an empty path and true as the last argument.
  TDataDirectory* memory = session->OpenDirectory("Memory", "", false, false, true);
  ASSERT_TRUE(memory->Restore(BackupName(), {"Orders", "Items"}, false, false));
  TDataTable* orders = memory->OpenTable("Orders", "", false, false, false, false, false, true);
  EXPECT_EQ(orders->GetRecordCount(), 3);
  EXPECT_EQ(ReadSampleQty(*orders, 2), 20);
  memory->ReleaseTable(orders, false, false, false, false);
  // A relative name is looked up in the working directory, where a restore that took the empty
  // path for a real one would have put the file.
  EXPECT_FALSE(fs::exists("Orders.dat"));
  // And back out of memory into a file.
  const std::string copy = backupDir.file("memory.vbk");
  ASSERT_TRUE(memory->Backup(copy, "", 0, {"Items"}, false, false));
  ASSERT_TRUE(target->Restore(copy, {"Items"}, false, false));
  // The BLOB file has been through two backups, the first at level 6 and the second at level 0,
  // and through memory between them, and still has to match the original.
  EXPECT_EQ(FileBytes(targetDir.path() / "Items.blb"), FileBytes(sourceDir.path() / "Items.blb"));
}

}  // namespace
}  // namespace vizara
