/*
 * Exercises a table's data file through an in-memory image: creation, opening, header checks,
 * verify and repair, field look-ups, counters, encryption, record buffers and lock bytes. The
 * fixture writes a small three-field table and closes it; many tests then edit the raw image,
 * reopen the table and look at the error code, the logged lines or the bytes. These steps meet
 * only through one file name and one registry, so a change has to be saved before another file
 * object can see it. Opening refuses some kinds of damage outright, while other kinds surface in
 * the separate header check or in the verify and repair run.
 */
#include "engine/core/data_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/file_registry.h"
#include "engine/core/md5.h"
#include "engine/core/table_format.h"
#include "platform/byte_codec.h"
#include "tests/support/numbered.h"

namespace vizara {
namespace {

using Bytes = std::vector<uint8_t>;

// Shared by the table helpers and the raw image helpers. Both must use the same name, or Patch
// would edit a different file from the one OpenTable reads.
constexpr const char* kFileName = "/mem/people.dat";
// Comes to 2816: 512 header bytes and three descriptors of 768 bytes. Record n of the People table
// therefore starts at 2816 + (n - 1) x 64. The golden bytes and the encryption test write 2816
// out, so a change in the number of fields has to reach them too.
constexpr int64_t kPeopleHeaderSize = 512 + 3 * 768;

// The shared table as the data file sees it; its cipher flips bits of whole 8-byte
// blocks so that enciphered bytes are easy to tell from plain ones.
class FakeTable : public TDataFileTable {
 public:
  bool InTransaction() const override { return false; }
  bool Written() const override { return written; }
  void SetWritten() override { written = true; }
  bool ForceBufferFlush() const override { return false; }
  std::string TableName() const override { return "People"; }
  std::string DatabaseName() const override { return "Staff"; }
  void EncryptBuffer(uint8_t* buffer, int32_t length) override { Flip(buffer, length); }
  void DecryptBuffer(uint8_t* buffer, int32_t length) override { Flip(buffer, length); }
  // Only notes the digest for the test to compare. The fake cipher does not depend on it, so an
  // encrypted table can be read back without a password being supplied.
  void AcquirePasswordByDigest(const TMD5Digest& digest) override {
    acquired = true;
    acquiredDigest = digest;
  }

  // XOR with the same pattern undoes itself, so one routine serves both directions. The pattern
  // runs from 0xA5 to 0xAC and is never zero, so each covered byte really changes. A tail shorter
  // than 8 bytes stays plain: of 20 bytes, the first 16 are flipped and the last 4 are left.
  static void Flip(uint8_t* buffer, int32_t length) {
    for (int32_t i = 0; i < length / 8 * 8; ++i) buffer[i] ^= uint8_t(0xA5 + i % 8);
  }

  bool written = false;
  bool acquired = false;
  TMD5Digest acquiredDigest{};
};

// Stands in for the cursor that buffers are read for, and keeps the messages of a verify or repair
// in the order they arrive. Nothing here empties the list, so a test that runs VerifyRepair twice
// clears it in between.
class LogCursor : public TCacheCursor {
 public:
  bool StrictChangeDetection() const override { return true; }
  bool ReadLockTable() override { return false; }
  // Holds read-ahead to a single record at most, while a limit of 0 still gives 0.
  int32_t CountReadAheadRecords(int32_t limit, int32_t) override { return std::min(1, limit); }
  int32_t GetBlobReadAheadCount(int32_t limit) override { return std::min(1, limit); }
  void DoLogMessage(const std::string& text) override { lines.push_back(text); }

  std::vector<std::string> lines;
};

// The physical size and decimals are worked out last, because they follow from the type, subtype
// and size set above. Offset is left alone here, since it depends on the fields that come before;
// AssignOffsets fills it in.
FieldDescriptor Field(int16_t number, const std::string& name, uint8_t type, uint8_t subType,
                      uint16_t size) {
  FieldDescriptor d;
  d.FieldNumber = number;
  d.Name = name;
  d.DataType = type;
  d.SubType = subType;
  d.Size = size;
  SetPhysicalFieldSize(d);
  SetPhysicalFieldDecimals(d);
  return d;
}

// Record offsets as the table creation gives them: 25, then + stored size + 1.
void AssignOffsets(std::vector<FieldDescriptor>& fields) {
  // The extra byte per field is the flag in front of its value. For People this gives 25, then 25
  // + 21 + 1 = 47, then 47 + 2 + 1 = 50. The sum is cut to 16 bits, so a field list whose total
  // passes 65535 would wrap round.
  uint16_t offset = 25;
  for (FieldDescriptor& d : fields) {
    d.Offset = offset;
    offset = uint16_t(offset + d.PhysicalSize + 1);
  }
}

// Many tests rely on this exact layout: the golden bytes, the patches at fixed image offsets and
// the field names in the expected messages. Adding, reordering or resizing a field here means
// deriving those values again.
std::vector<FieldDescriptor> PeopleFields() {
  std::vector<FieldDescriptor> fields = {Field(1, "Name", kTypeString, 0, 20),
                                         Field(2, "Age", kTypeSmallInt, 0, 0),
                                         Field(3, "Photo", kTypeBlob, kSubGraphic, 0)};
  AssignOffsets(fields);
  return fields;
}

// Turns an engine exception into its code so that a test can compare it, with 0 meaning that
// nothing was thrown. Exceptions of other types pass through and fail the test by themselves.
uint16_t ErrorCodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EVIZARAEngineError& e) {
    return e.ErrorCode;
  }
  return 0;
}

Bytes Hex(const std::string& text) {
  Bytes bytes;
  // Blanks are skipped one at a time and digits are taken in pairs, so blanks may stand only
  // between whole bytes. A single digit left at the end is dropped silently.
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    bytes.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

Bytes I32Bytes(int32_t value) {
  Bytes bytes(4);
  PutI32(bytes.data(), value);
  return bytes;
}

// Compares whole lines, not parts of them. This matters because a repair text begins with the
// matching verify text: a search for a substring would find the verify text in a repair's log as
// well.
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

class DataFileTest : public ::testing::Test {
 protected:
  void SetUp() override { engine->Startup("vizara.lck"); }
  void TearDown() override { engine->Shutdown(); }

  // The file keeps pointers to the fixture's table and registry, so it must not outlive the
  // fixture. It is neither opened nor created here; the caller chooses between Open, CreateNew and
  // ReadRemoteHeader.
  std::unique_ptr<TDataFile> NewFile() {
    auto file = std::make_unique<TDataFile>(&table, &registry);
    file->InMemory = true;
    file->FileName = kFileName;
    return file;
  }

  // A new table with the fields, written and closed.
  void CreateTable(const std::vector<FieldDescriptor>& fields, bool encrypted = false,
                   const TMD5Digest& digest = {}) {
    auto file = NewFile();
    file->CreateNew();
    file->SetFieldDescriptors(uint16_t(fields.size()), fields.data());
    file->InitHeader(0, 1, 0, "People", 4096, 1024, 0, encrypted, digest);
    // The forced save makes this the first counted header write, so a new table starts with change
    // counter 1. The golden bytes show 2 because AppendRecord saves the header once more.
    file->SaveHeader(true);
    file->WriteDescriptors();
    file->Close();
  }

  std::unique_ptr<TDataFile> OpenTable() {
    auto file = NewFile();
    file->Open();
    return file;
  }

  // Appends a record: RecordID, a hash of 0x11 bytes, Name "Ann", Age 42, Photo NULL.
  void AppendRecord(TDataFile& file, int32_t id) {
    // A failed ASSERT leaves only this helper and not the calling test, which then goes on without
    // the record.
    TBuffer* buffer = nullptr;
    // Asks for the item just past the last one, which is how a buffer for a new record is
    // obtained. On an empty table, this is record 1.
    ASSERT_TRUE(file.GetBuffer(&cursor, 0, file.LastItemNumber() + 1, false, kReadNoDirection,
                               buffer));
    auto* record = static_cast<TRecord*>(buffer);
    record->SetRecordID(id);
    TMD5Digest hash;
    hash.fill(0x11);
    record->SetRecordHash(hash);
    // Each value follows a flag byte, where 1 means that a value is present: the flag of Name is
    // at 25 with its text from 26, and the flag of Age is at 47 with its number at 48. The flag of
    // Photo at 50 is not touched and stays 0, which makes it NULL.
    record->Data[25] = 1;
    std::memcpy(record->Data.data() + 26, "Ann", 3);
    record->Data[47] = 1;
    PutI16(record->Data.data() + 48, 42);
    // The buffer is released before the changed buffers are written, and the header goes last. A
    // stop in between leaves a record that the header does not count, which the table tolerates,
    // rather than a count with no record behind it, which is damage.
    file.ReleaseBuffer(buffer);
    file.IncRecordCount();
    file.WriteChanged(false);
    file.SaveHeader(false);
  }

  Bytes ReadImage() {
    // A plain engine file over the same name and registry sees the stored bytes without any
    // decoding, so enciphered parts come back enciphered. It also works while a test still has the
    // table open, as the verify tests do.
    TEngineFile raw(&registry);
    raw.InMemory = true;
    raw.FileName = kFileName;
    raw.Open();
    Bytes image(std::size_t(raw.GetSize()));
    raw.Seek(0, 0);
    if (!image.empty()) raw.Read(image.data(), int32_t(image.size()));
    raw.Close();
    return image;
  }

  void WriteImage(const Bytes& image) {
    TEngineFile raw(&registry);
    raw.InMemory = true;
    raw.FileName = kFileName;
    raw.Open();
    raw.Seek(0, 0);
    raw.Write(image.data(), int32_t(image.size()));
    // Ends the file at the current position. Without it, a shorter image would leave the old tail
    // behind, and the test that cuts the file back to one record would not see a shortened file.
    raw.Write(nullptr, 0);
    raw.Close();
  }

  // Reads the whole image, lets the caller change or resize it, and writes it back. A table object
  // that is already open keeps the header it has read, so patches are made before OpenTable.
  void Patch(const std::function<void(Bytes&)>& change) {
    Bytes image = ReadImage();
    change(image);
    WriteImage(image);
  }

  // Members are destroyed in reverse order, so the cursor, table and registry go before the
  // engine. Files made by NewFile are locals of the tests and are gone before any of these.
  TStandaloneEngine engine;
  TFileRegistry registry;
  FakeTable table;
  LogCursor cursor;
};

// ---------------------------------------------------------------------------------
// Golden bytes: the People table (Name string 20, Age small integer, Photo BLOB) with
// one record, derived by hand. Bytes not listed are zero; the last-update stamp at
// 63..70 depends on the clock and is not compared.

struct GoldenRun {
  // Counted from the start of the file, not from the start of a descriptor or record. Numbers in
  // the runs have their low byte first: "40 00" at 45 is 64, and "00 04 00 00" at 51 is 1024.
  std::size_t Offset;
  const char* Hex;
};

const GoldenRun kPeopleGolden[] = {
    // Common header: change counter (one write of the new table, one after the
    // record), version 6, digest of the default signature text, no free record,
    // next record 2.
    {0, "02 00 00 00"},
    {8, "06 3a ea 0a 95 cf 8b 46 ab 5f a6 7c 38 c8 ae 7c ed"},
    {29, "02 00 00 00"},
    // Record count 1; record size 64; 3 fields, 1 BLOB field; block size 1024;
    // index page size 4096.
    {41, "01 00 00 00 40 00 03 00 01 00 00 04 00 00"},
    {59, "00 10 00 00"},
    // Description "People"; user version 1.0; header-changed flag as it stood.
    {71, "06 50 65 6f 70 6c 65"},
    {193, "01 00"},
    {197, "01"},
    // Field 1: Name, string 20, stored 21, offset 25.
    {512, "01 00 04 4e 61 6d 65"},
    {512 + 164, "01 00 14 00 00 15 00 00 19 00"},
    // Field 2: Age, small integer, stored 2, offset 47.
    {1280, "02 00 03 41 67 65"},
    {1280 + 164, "05 00 00 00 00 02 00 00 2f 00"},
    // Field 3: Photo, BLOB (graphic), stored 8, offset 50; record size 59 -> 64.
    {2048, "03 00 05 50 68 6f 74 6f"},
    {2048 + 164, "03 1a 00 00 00 08 00 00 32 00"},
    // Record 1 at 512 + 3 x 768: state 0, RecordID 7, hash, Name "Ann", Age 42,
    // Photo NULL.
    {2816 + 5, "07 00 00 00 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11"},
    {2816 + 25, "01 41 6e 6e"},
    {2816 + 47, "01 2a 00"},
};

TEST_F(DataFileTest, PeopleTableMatchesGoldenBytes) {
  const std::vector<FieldDescriptor> fields = PeopleFields();
  EXPECT_EQ(fields[0].Offset, 25);
  EXPECT_EQ(fields[1].Offset, 47);
  EXPECT_EQ(fields[2].Offset, 50);
  CreateTable(fields);
  {
    // The block ends the file object's life before the image is read, so the comparison covers
    // only what was really stored.
    auto file = OpenTable();
    EXPECT_EQ(file->GetRecordSize(), 64);
    EXPECT_EQ(file->HeaderSize(), kPeopleHeaderSize);
    AppendRecord(*file, 7);
    file->Close();
  }

  // Starts from zeros and lays the listed runs on top, so a stray byte anywhere outside the runs
  // fails the comparison too. The size covers the header, the descriptors and exactly one record.
  Bytes expected(kPeopleHeaderSize + 64, 0);
  for (const GoldenRun& run : kPeopleGolden) {
    const Bytes bytes = Hex(run.Hex);
    std::copy(bytes.begin(), bytes.end(), expected.begin() + long(run.Offset));
  }
  Bytes actual = ReadImage();
  ASSERT_EQ(actual.size(), expected.size());
  // Blanks the eight bytes of the last-update stamp in the actual image; the expected one has
  // zeros there already.
  std::fill(actual.begin() + 63, actual.begin() + 71, 0);
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(int(actual[i]), int(expected[i])) << "at offset " << i;
  }
}

TEST_F(DataFileTest, SizesOfStoredValues) {
  std::vector<FieldDescriptor> fields = {Field(1, "Wide", kTypeString, kSubWide, 10),
                                         Field(2, "Amount", kTypeBCD, 0, 0),
                                         Field(3, "Key", kTypeString, kSubGUID, 38)};
  // A wide string of 10 characters takes two bytes for each and one more, 10 x 2 + 1 = 21. The
  // GUID string takes its 38 characters and one more, 39.
  EXPECT_EQ(fields[0].PhysicalSize, 21);
  EXPECT_EQ(fields[1].PhysicalSize, 34);
  EXPECT_EQ(fields[2].PhysicalSize, 39);
  AssignOffsets(fields);
  auto file = NewFile();
  file->CreateNew();
  file->SetFieldDescriptors(3, fields.data());
  EXPECT_EQ(file->GetRecordSize(), 128);  // 25 + 22 + 35 + 40 = 122
}

TEST_F(DataFileTest, GoodTablePassesChecks) {
  CreateTable(PeopleFields());
  auto file = OpenTable();
  AppendRecord(*file, 1);
  EXPECT_NO_THROW(file->CheckHeader());
  // The second argument true means verify only, false means repair. The result is true only when
  // nothing was found, so a repair that mends an error still returns false.
  EXPECT_TRUE(file->VerifyRepair(&cursor, true));
  EXPECT_TRUE(cursor.lines.empty());
}

// A BLOB field's compression level above 9. The open takes the table, since only that
// field's values depend on the level; the verify reports it, and the repair gives a
// level in range, which the table's repair then settles from the stored BLOBs.
TEST_F(DataFileTest, CompressionLevelOutOfRangeIsReportedNotRefused) {
  CreateTable(PeopleFields());
  // Field 3 starts two descriptors after the header, at 512 + 1536 = 2048. Its compression byte is
  // changed directly in the image, so the value reaches the open without passing through a setter.
  Patch([](Bytes& image) { image[512 + 768 * 2 + field_desc::kCompression] = 155; });
  auto file = OpenTable();
  EXPECT_NO_THROW(file->CheckHeader());
  EXPECT_FALSE(file->VerifyRepair(&cursor, true));
  EXPECT_EQ(cursor.lines,
            std::vector<std::string>{"Invalid compression level for field Photo in table header"});
  // The verify has reported the level but must not have changed it, not even in memory.
  EXPECT_EQ(file->GetFieldDef(3)->Compression, 155);
  cursor.lines.clear();
  EXPECT_FALSE(file->VerifyRepair(&cursor, false));
  EXPECT_EQ(cursor.lines, std::vector<std::string>{
                              "Invalid compression level for field Photo in table header, "
                              "error fixed"});
  EXPECT_EQ(file->GetFieldDef(3)->Compression, 6);
}

// ---------------------------------------------------------------------------------
// Open validation

TEST_F(DataFileTest, OlderVersionIsRefused) {
  CreateTable(PeopleFields());
  // Byte 8 holds the format version, which is 6 in a new table. A lower number has an error code
  // of its own, while a higher one, as in the next test, is answered as a bad signature.
  Patch([](Bytes& image) { image[8] = 4; });
  EXPECT_EQ(ErrorCodeOf([&] { OpenTable(); }), VIZARA_OLDVERSION);
}

TEST_F(DataFileTest, NewerVersionIsRefused) {
  CreateTable(PeopleFields());
  Patch([](Bytes& image) { image[8] = 9; });
  EXPECT_EQ(ErrorCodeOf([&] { OpenTable(); }), VIZARA_BADSIGNATURE);
}

TEST_F(DataFileTest, ForeignSignatureIsRefused) {
  CreateTable(PeopleFields());
  Patch([](Bytes& image) {
    TMD5Digest digest;
    MD5DigestString("FOREIGNSIG", digest);
    // Bytes 9 to 24 hold the digest of the signature the table was made under. Replacing only
    // these leaves the version valid, so the refusal must come from the digest.
    std::memcpy(image.data() + 9, digest.data(), 16);
  });
  EXPECT_EQ(ErrorCodeOf([&] { OpenTable(); }), VIZARA_BADSIGNATURE);
}

TEST_F(DataFileTest, DefaultSignatureIsAcceptedUnderAnotherSignature) {
  CreateTable(PeopleFields());  // stamped with the default signature's digest
  engine->SetEngineSignature("MYSIGNATUR");
  EXPECT_EQ(ErrorCodeOf([&] { OpenTable(); }), 0);
}

TEST_F(DataFileTest, OwnSignatureIsAcceptedAndForeignToOthers) {
  engine->SetEngineSignature("MYSIGNATUR");
  CreateTable(PeopleFields());
  EXPECT_EQ(ErrorCodeOf([&] { OpenTable(); }), 0);
  // The table carries the digest of the signature that was set when it was created. Once the
  // engine's signature changes, that digest matches neither the new signature nor the default one.
  engine->SetEngineSignature("OTHERSIGNA");
  EXPECT_EQ(ErrorCodeOf([&] { OpenTable(); }), VIZARA_BADSIGNATURE);
}

TEST_F(DataFileTest, TooManyFieldsIsCorrupt) {
  CreateTable(PeopleFields());
  // Bytes 47 and 48 hold the field count. 1025 is one above the limit and is refused as corrupt;
  // the next test uses 1024, which passes the limit but asks for far more descriptors than the
  // three in the file, so the read fails instead.
  Patch([](Bytes& image) { PutU16(image.data() + 47, 1025); });
  EXPECT_EQ(ErrorCodeOf([&] { OpenTable(); }), VIZARA_HEADERCORRUPT);
}

TEST_F(DataFileTest, MissingDescriptorsAreAReadError) {
  CreateTable(PeopleFields());
  Patch([](Bytes& image) { PutU16(image.data() + 47, 1024); });
  EXPECT_EQ(ErrorCodeOf([&] { OpenTable(); }), VIZARA_READERR);
}

TEST_F(DataFileTest, UnknownLocaleCannotBeLoaded) {
  constexpr uint32_t kUnknownLocale = 0x7C7C;
  // The test means something only while the engine does not know this locale, so it stops here if
  // that ever changes.
  ASSERT_FALSE(engine->IsValidLocaleID(kUnknownLocale));
  CreateTable(PeopleFields());
  Patch([](Bytes& image) { PutU32(image.data() + 189, kUnknownLocale); });
  // The open succeeds with the unknown locale. Only the header check looks it up and fails.
  auto file = OpenTable();
  EXPECT_EQ(ErrorCodeOf([&] { file->CheckHeader(); }), VIZARA_CANNOTLOADLDDRV);
}

TEST_F(DataFileTest, HalfRecordIsReportedAndCut) {
  CreateTable(PeopleFields());
  {
    auto file = OpenTable();
    AppendRecord(*file, 1);
    file->Close();
  }
  // Adds 32 bytes, half of a 64-byte record, so the length after the header is no longer a
  // multiple of the record size.
  Patch([](Bytes& image) { image.resize(image.size() + 32, 0xEE); });
  auto file = OpenTable();
  EXPECT_EQ(ErrorCodeOf([&] { file->CheckHeader(); }), VIZARA_HEADERCORRUPT);

  EXPECT_FALSE(file->VerifyRepair(&cursor, true));
  EXPECT_TRUE(Contains(cursor.lines, "Physical records not aligned on even record size boundaries"));
  // The verify leaves the odd bytes in the file. The repair further down cuts them off and keeps
  // the one whole record.
  EXPECT_EQ(file->GetSize(), kPeopleHeaderSize + 64 + 32);

  cursor.lines.clear();
  EXPECT_FALSE(file->VerifyRepair(&cursor, false));
  EXPECT_TRUE(Contains(cursor.lines,
                       "Physical records not aligned on even record size boundaries, error fixed"));
  EXPECT_EQ(file->GetSize(), kPeopleHeaderSize + 64);
  EXPECT_NO_THROW(file->CheckHeader());
}

// A writer stopped after writing an appended record but before the header that
// counts it: the file is a whole record longer than its count. The table opens
// without that record, and the next append writes over it.
TEST_F(DataFileTest, UncountedWholeRecordsAtTheEndAreNotTheTables) {
  CreateTable(PeopleFields());
  {
    auto file = OpenTable();
    AppendRecord(*file, 1);
    file->Close();
  }
  // Adds two whole records that the header knows nothing of. The file then holds three, while the
  // next record number is still 2.
  Patch([](Bytes& image) { image.resize(image.size() + 2 * 64, 0x5A); });
  {
    auto file = OpenTable();
    EXPECT_NO_THROW(file->CheckHeader());
    EXPECT_EQ(file->GetNextRecordNumber(), 2);
    EXPECT_EQ(file->GetRecordCount(), 1);
    AppendRecord(*file, 2);
    file->Close();
  }
  auto file = OpenTable();
  EXPECT_NO_THROW(file->CheckHeader());
  EXPECT_EQ(file->GetNextRecordNumber(), 3);
  // The append took the place of the first surplus record, so the file did not grow. The second
  // surplus record is still there, uncounted.
  EXPECT_EQ(file->GetSize(), kPeopleHeaderSize + 3 * 64);
  // A count beyond the file's records stays damage.
  file->Close();
  // Leaves one record while the header says that the next one is number 3, which means two should
  // exist.
  Patch([](Bytes& image) { image.resize(kPeopleHeaderSize + 64); });
  auto shortened = OpenTable();
  EXPECT_EQ(ErrorCodeOf([&] { shortened->CheckHeader(); }), VIZARA_HEADERCORRUPT);
}

TEST_F(DataFileTest, ZeroRecordSizeIsCorruptAndNeverDivides) {
  CreateTable(PeopleFields());
  Patch([](Bytes& image) {
    // Bytes 45 and 46 hold the record size. With 0 there and 10 bytes after the descriptors, a
    // test for whole records would have to divide by zero unless the size is checked first.
    PutU16(image.data() + 45, 0);
    image.resize(image.size() + 10, 0);
  });
  auto file = OpenTable();
  EXPECT_EQ(ErrorCodeOf([&] { file->CheckHeader(); }), VIZARA_HEADERCORRUPT);
  EXPECT_FALSE(file->VerifyRepair(&cursor, true));
  EXPECT_TRUE(Contains(cursor.lines, "Invalid physical record length in table header"));
}

// ---------------------------------------------------------------------------------
// Verify and repair: every text, in both modes.

void PatchField(Bytes& image, int position, const std::function<void(FieldDescriptor&)>& change) {
  // Positions count from 1, so position 2 is the slot at 512 + 768 = 1280. The slot is decoded,
  // changed and encoded again, which works only on a table that is not encrypted. Encoding writes
  // a fresh length byte for each text, so a false length has to be patched in afterwards.
  uint8_t* slot = image.data() + 512 + (position - 1) * 768;
  FieldDescriptor d = ReadFieldDescriptor(slot);
  change(d);
  WriteFieldDescriptor(slot, d);
}

struct RepairCase {
  const char* Name;
  // Applied to the image of an empty People table, before it is opened. The damage must let the
  // open succeed, since the test looks for the error in the header check and the log.
  std::function<void(Bytes&)> Damage;
  // The whole line expected from a verify. RepairText is the whole line expected from a repair,
  // which adds how the error was dealt with. The damage may cause further lines, which the test
  // permits.
  std::string VerifyText;
  std::string RepairText;
  bool Fixable;  // a second verify after the repair finds nothing
};

std::string LongName() {
  // A length byte of 70 reads on into the description slot (length byte 9, "B" x 9).
  return std::string(60, 'A') + "\tBBBBBBBBB";
}

// The list is built on first use. It is needed while the test suites are being registered, which
// happens during static initialisation, so a plain global could be read before it is constructed.
const std::vector<RepairCase>& RepairCases() {
  static const std::vector<RepairCase> cases = {
      {"blank name", [](Bytes& b) { PatchField(b, 2, [](FieldDescriptor& d) { d.Name = "  "; }); },
       "Invalid field name (blank) for field # 2 in table header",
       "Invalid field name (blank) for field # 2 in table header, error fixed", true},
      {"first character",
       [](Bytes& b) { PatchField(b, 2, [](FieldDescriptor& d) { d.Name = "9Age"; }); },
       "Invalid field name (first character) for field 9Age in table header",
       "Invalid field name (first character) for field 9Age in table header, error fixed", true},
      {"too long",
       [](Bytes& b) {
         PatchField(b, 2, [](FieldDescriptor& d) {
           // 60 characters fill the name's slot, so the description's length byte comes directly
           // after it. Reading 70 characters then gives 60 + 1 + 9: the name, the length byte 9
           // seen as a tab, and the nine letters.
           d.Name = std::string(60, 'A');
           d.Description = "BBBBBBBBB";
         });
         // Done after PatchField, which would otherwise write the true length of 60 over it. The
         // name's length byte follows the two bytes of the field number.
         b[1280 + 2] = 70;
       },
       "Invalid field name (too long) for field " + LongName() + " in table header",
       "Invalid field name (too long) for field " + LongName() + " in table header, error fixed",
       true},
      {"duplicate",
       [](Bytes& b) { PatchField(b, 2, [](FieldDescriptor& d) { d.Name = "name"; }); },
       "Invalid field name (duplicate) for field Name in table header",
       "Invalid field name (duplicate) for field Name in table header, error fixed", false},
      {"unknown type",
       [](Bytes& b) { PatchField(b, 3, [](FieldDescriptor& d) { d.DataType = 0; }); },
       "Invalid field data type (Unknown) for field Photo in table header",
       "Invalid field data type (Unknown) for field Photo in table header, error cannot be fixed",
       false},
      {"string too long",
       [](Bytes& b) { PatchField(b, 1, [](FieldDescriptor& d) { d.Size = 600; }); },
       "Invalid field length for field Name in table header (600)",
       "Invalid field length for field Name in table header (600), error fixed", true},
      {"string without size",
       [](Bytes& b) { PatchField(b, 1, [](FieldDescriptor& d) { d.Size = 0; }); },
       "Invalid field length for field Name in table header (0)",
       "Invalid field length for field Name in table header (0), error cannot be fixed", false},
      {"sized small integer",
       [](Bytes& b) { PatchField(b, 2, [](FieldDescriptor& d) { d.Size = 5; }); },
       "Invalid field length for field Age in table header",
       "Invalid field length for field Age in table header, error fixed", true},
      {"default value",
       [](Bytes& b) { PatchField(b, 2, [](FieldDescriptor& d) { d.DefaultValue = "abc"; }); },
       "Invalid default value for field Age in table header",
       "Invalid default value for field Age in table header, error fixed", true},
      {"minimum value",
       [](Bytes& b) { PatchField(b, 2, [](FieldDescriptor& d) { d.MinValue = "70000"; }); },
       "Invalid minimum value for field Age in table header",
       "Invalid minimum value for field Age in table header, error fixed", true},
      {"maximum value",
       [](Bytes& b) { PatchField(b, 3, [](FieldDescriptor& d) { d.MaxValue = "x"; }); },
       "Invalid maximum value for field Photo in table header",
       "Invalid maximum value for field Photo in table header, error fixed", true},
      {"decimals", [](Bytes& b) { PatchField(b, 2, [](FieldDescriptor& d) { d.Decimals = 2; }); },
       "Invalid field decimals for field Age in table header",
       "Invalid field decimals for field Age in table header, error fixed", true},
      {"offset", [](Bytes& b) { PatchField(b, 2, [](FieldDescriptor& d) { d.Offset = 40; }); },
       "Invalid field offset for field Age in table header",
       "Invalid field offset for field Age in table header, error fixed", true},
      {"field number",
       [](Bytes& b) { PatchField(b, 2, [](FieldDescriptor& d) { d.FieldNumber = 7; }); },
       "Invalid field number for field Age in table header",
       "Invalid field number for field Age in table header, error fixed", true},
      {"record length", [](Bytes& b) { PutU16(b.data() + 45, 72); },
       "Invalid physical record length in table header",
       "Invalid physical record length in table header, error fixed", true},
      {"record length beyond any record",
       [](Bytes& b) {
         // The size alone uses up the whole 16-bit range, and the 25 bytes at the front of a
         // record come on top. No record size could be stored for this, hence a text saying that
         // it cannot be fixed.
         PatchField(b, 2, [](FieldDescriptor& d) {
           d.DataType = 17;
           d.Size = 65535;
         });
       },
       "Invalid physical record length in table header",
       "Invalid physical record length in table header, error cannot be fixed", false},
      {"misaligned records", [](Bytes& b) { b.resize(b.size() + 24, 0); },
       "Physical records not aligned on even record size boundaries",
       "Physical records not aligned on even record size boundaries, error fixed", true},
      {"record count", [](Bytes& b) { PutI32(b.data() + 29, 5); },
       "Physical record count not correct", "Physical record count not correct, error fixed",
       true},
      {"free record pointer", [](Bytes& b) { PutI32(b.data() + 25, 3); },
       "Invalid next free record pointer", "Invalid next free record pointer, error fixed", true},
      {"negative free record pointer", [](Bytes& b) { PutI32(b.data() + 25, -1); },
       "Invalid next free record pointer", "Invalid next free record pointer, error fixed", true},
      {"BLOB field count", [](Bytes& b) { PutU16(b.data() + 49, 0); },
       "Invalid BLOB field count in table header",
       "Invalid BLOB field count in table header, error fixed", true},
  };
  return cases;
}

class VerifyRepairTexts : public DataFileTest,
                          public ::testing::WithParamInterface<RepairCase> {};

TEST_P(VerifyRepairTexts, VerifyReportsAndRepairFixes) {
  const RepairCase& c = GetParam();
  CreateTable(PeopleFields());
  Patch(c.Damage);
  auto file = OpenTable();
  EXPECT_EQ(ErrorCodeOf([&] { file->CheckHeader(); }), VIZARA_HEADERCORRUPT);

  // Taken while the table is open, to be compared after the verify and show that it left the
  // stored bytes as they were.
  const Bytes before = ReadImage();
  EXPECT_FALSE(file->VerifyRepair(&cursor, true));
  EXPECT_TRUE(Contains(cursor.lines, c.VerifyText)) << ::testing::PrintToString(cursor.lines);
  EXPECT_FALSE(Contains(cursor.lines, c.RepairText));
  EXPECT_EQ(ReadImage(), before);  // verify writes nothing

  // The repair opens the table afresh, as a table's repair run does.
  file->Close();
  // A fresh object reads the damaged header and descriptors from the file again, so the repair
  // does not depend on anything the verify left in memory.
  file = OpenTable();
  cursor.lines.clear();
  EXPECT_FALSE(file->VerifyRepair(&cursor, false));
  EXPECT_TRUE(Contains(cursor.lines, c.RepairText)) << ::testing::PrintToString(cursor.lines);
  // Expected even for errors that cannot be fixed. The flag tells the caller that the descriptors
  // have to be written again.
  EXPECT_TRUE(file->DescriptorsChanged);

  // For the other cases the test ends with the repair's text. This includes the duplicate name,
  // whose text says "error fixed" although no clean second verify is expected of it.
  if (c.Fixable) {
    cursor.lines.clear();
    EXPECT_TRUE(file->VerifyRepair(&cursor, true)) << ::testing::PrintToString(cursor.lines);
    // The mended header and descriptors are written and read back as sound.
    file->SaveHeader(false);
    file->WriteDescriptors();
    file->Close();
    auto reopened = OpenTable();
    EXPECT_NO_THROW(reopened->CheckHeader());
  }
}

std::string RepairCaseName(const ::testing::TestParamInfo<RepairCase>& info) {
  // Google Test accepts only letters, digits and underscores in these names, so "BLOB field count"
  // becomes BLOB_field_count. Two cases must not end up with the same name, so each case needs its
  // own text.
  std::string name = info.param.Name;
  for (char& ch : name) {
    // isalnum is undefined for negative values, which a plain char can hold.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Texts, VerifyRepairTexts, ::testing::ValuesIn(RepairCases()),
                         RepairCaseName);

TEST_F(DataFileTest, RepairResetsVersionAndFreeChain) {
  CreateTable(PeopleFields());
  {
    auto file = OpenTable();
    AppendRecord(*file, 1);
    // Points the free chain at record 1, which exists, so the pointer is in range and the verify
    // part has nothing to report.
    file->SetFirstFreeRecord(1);
    file->SaveHeader(false);
    file->Close();
  }
  auto file = OpenTable();
  EXPECT_TRUE(file->VerifyRepair(&cursor, false));  // nothing wrong, yet reset
  EXPECT_EQ(file->GetFirstFreeRecord(), 0);
  EXPECT_TRUE(file->DescriptorsChanged);
  EXPECT_TRUE(file->SaveHeader(false));
}

// ---------------------------------------------------------------------------------
// Pseudo-fields, counters, header writes

TEST_F(DataFileTest, PseudoFieldsInEveryTable) {
  CreateTable(PeopleFields());
  auto file = OpenTable();
  // The pseudo-fields have negative numbers and lie in the front part of the record: RecordID at 5
  // to 8 and the hash at 9 to 24. The first real field follows at 25.
  const FieldDescriptor* id = file->GetFieldDef(-1);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->DataType, kTypeInteger);
  EXPECT_EQ(id->Offset, 5);
  EXPECT_EQ(id->PhysicalSize, 4);
  const FieldDescriptor* hash = file->GetFieldDef(-2);
  ASSERT_NE(hash, nullptr);
  EXPECT_EQ(hash->DataType, kTypeBytes);
  EXPECT_EQ(hash->SubType, kSubRecordHash);
  EXPECT_EQ(hash->Offset, 9);
  EXPECT_EQ(hash->PhysicalSize, 16);
  EXPECT_EQ(file->FindFieldDefByName("recordid"), id);
  EXPECT_EQ(file->FindFieldDefByName("RECORDHASH"), hash);
  // Names are matched without regard to case. The index is negative for a pseudo-field, counts
  // from 1 for a real one, and is 0 when there is no such field, so 0 must never be used as a
  // position.
  EXPECT_EQ(file->FindFieldIndex("rEcOrDiD"), -1);
  EXPECT_EQ(file->FindFieldIndex("age"), 2);
  EXPECT_EQ(file->FindFieldIndex("Nobody"), 0);
  EXPECT_EQ(file->FindFieldDefByNumber(-2), hash);
  EXPECT_EQ(file->GetFieldDef(0), nullptr);
  EXPECT_EQ(file->GetFieldDef(4), nullptr);
  EXPECT_EQ(file->GetFieldCount(), 3);
}

TEST_F(DataFileTest, LookUpByNumberRemembersThePosition) {
  CreateTable(PeopleFields());
  auto file = OpenTable();
  FieldDescriptor* photo = file->FindFieldDefByNumber(3);
  ASSERT_NE(photo, nullptr);
  EXPECT_EQ(photo->Name, "Photo");
  EXPECT_EQ(photo->Position, 3);
  EXPECT_EQ(file->FindFieldDefByNumber(9), nullptr);
}

TEST_F(DataFileTest, RecordIDWrapsToOne) {
  CreateTable(PeopleFields());
  auto file = OpenTable();
  // The largest 32-bit value. The next ID starts again at 1 rather than turning negative or
  // becoming 0.
  file->SetLastRecordID(2147483647);
  EXPECT_EQ(file->AdvanceRecordID(), 1);
  EXPECT_EQ(file->GetLastRecordID(), 1);
}

TEST_F(DataFileTest, UnchangedHeaderIsWrittenOnce) {
  CreateTable(PeopleFields());
  auto file = OpenTable();
  const int32_t counter = file->ChangeCounter();
  // The result tells whether a write took place. An unforced save writes only when a value has
  // changed since the last one, and each write raises the change counter by one, which makes the
  // counter a measure of real writes.
  EXPECT_FALSE(file->SaveHeader(false));
  file->SetRecordCount(5);
  EXPECT_TRUE(file->SaveHeader(false));
  EXPECT_FALSE(file->SaveHeader(false));
  EXPECT_EQ(file->ChangeCounter(), counter + 1);
  EXPECT_TRUE(file->SaveHeader(true));
  EXPECT_EQ(file->ChangeCounter(), counter + 2);
  file->SetRecordCount(5);  // the same value leaves the header untouched
  EXPECT_FALSE(file->SaveHeader(false));
  // The file's own saves must not look like a change made by someone else, so there is nothing to
  // read again.
  EXPECT_FALSE(file->RefreshHeader());
}

TEST_F(DataFileTest, HeaderChangeCountsAndMarks) {
  CreateTable(PeopleFields());
  auto file = OpenTable();
  // Creating the table may already have set the flag. It is cleared so that the check at the end
  // shows the work of HeaderChanged alone.
  table.written = false;
  const int32_t counter = file->ChangeCounter();
  file->HeaderChanged();
  EXPECT_EQ(file->ChangeCounter(), counter + 1);
  EXPECT_EQ(file->Header[197], 1);
  EXPECT_TRUE(table.written);
}

TEST_F(DataFileTest, ResetHeaderEmptiesTheTable) {
  CreateTable(PeopleFields());
  auto file = OpenTable();
  AppendRecord(*file, 1);
  file->SetLastAutoIncValue(9);
  file->ResetHeader();
  EXPECT_EQ(file->ChangeCounter(), 0);
  EXPECT_EQ(file->GetNextRecordNumber(), 1);
  EXPECT_EQ(file->GetRecordCount(), 0);
  EXPECT_EQ(file->GetLastAutoIncValue(), 0);
  // The records are cut off the file as well, not just forgotten in the header, while the
  // descriptors stay. The change counter starts from 0, so the save that follows brings it to 1.
  EXPECT_EQ(file->GetSize(), kPeopleHeaderSize);
  EXPECT_TRUE(file->SaveHeader(false));
  EXPECT_EQ(file->ChangeCounter(), 1);
}

TEST_F(DataFileTest, NextFreeRecordPrefersTheFreeChain) {
  CreateTable(PeopleFields());
  auto file = OpenTable();
  AppendRecord(*file, 1);
  // With no free chain, the answer is the number after the last record. Once the chain has a head,
  // that record comes first, so deleted space is used before the file grows.
  EXPECT_EQ(file->GetNextFreeRecord(), 2);
  file->SetFirstFreeRecord(1);
  EXPECT_EQ(file->GetNextFreeRecord(), 1);
}

TEST_F(DataFileTest, HeaderValuesReadBack) {
  CreateTable(PeopleFields());
  auto file = OpenTable();
  EXPECT_EQ(file->GetDescription(), "People");
  EXPECT_EQ(file->GetIndexPageSize(), 4096);
  EXPECT_EQ(file->GetBlobBlockSize(), 1024);
  EXPECT_EQ(file->GetUserMajorVersion(), 1);
  EXPECT_EQ(file->GetUserMinorVersion(), 0);
  EXPECT_EQ(file->GetBlobFieldCount(), 1);
  EXPECT_FALSE(file->IsEncrypted());
  EXPECT_GT(file->GetLastUpdated(), 40000.0);  // a date of this century
  // Each call hands out a new stamp, so asking twice is not the same as reading a value twice.
  EXPECT_EQ(file->NextBlobStamp(), 1);
  EXPECT_EQ(file->NextBlobStamp(), 2);
  uint8_t copy[512];
  file->CopyHeader(copy);
  EXPECT_EQ(std::memcmp(copy, file->Header.data(), 512), 0);
}

TEST_F(DataFileTest, SetFieldDefCopiesTheDefinitionTexts) {
  CreateTable(PeopleFields());
  auto file = OpenTable();
  // Works on a copy, so the kept descriptor changes only through SetFieldDef. The altered type
  // shows that only part of the copy is taken over.
  FieldDescriptor changed = *file->GetFieldDef(2);
  changed.Name = "Years";
  changed.DefaultValue = "18";
  changed.DataType = kTypeFloat;  // not taken over
  file->SetFieldDef(2, changed);
  EXPECT_TRUE(file->DescriptorsChanged);
  EXPECT_EQ(file->GetFieldDef(2)->Name, "Years");
  EXPECT_EQ(file->GetFieldDef(2)->DefaultValue, "18");
  EXPECT_EQ(file->GetFieldDef(2)->DataType, kTypeSmallInt);
}

// A look-up notes the field's position in the kept descriptor; the bytes only a cursor
// uses (480 to 767) still reach the file as zeros.
TEST_F(DataFileTest, CursorOnlyDescriptorBytesAreWrittenAsZeros) {
  CreateTable(PeopleFields());
  {
    auto file = OpenTable();
    // The look-up sets the position in memory to a value other than zero. Without that, the zeros
    // checked below would prove nothing.
    ASSERT_NE(file->FindFieldDefByName("Photo"), nullptr);
    ASSERT_EQ(file->FindFieldDefByName("Photo")->Position, 3);
    FieldDescriptor changed = *file->GetFieldDef(3);
    changed.Description = "Portrait";
    file->SetFieldDef(3, changed);
    ASSERT_TRUE(file->WriteDescriptors());
  }
  const Bytes image = ReadImage();
  for (std::size_t field = 0; field < 3; ++field) {
    const std::size_t slot = 512 + field * 768;
    for (std::size_t at = 480; at < 768; ++at)
      ASSERT_EQ(image[slot + at], 0) << "field " << field + 1 << " byte " << at;
  }
  EXPECT_EQ(OpenTable()->GetFieldDef(3)->Description, "Portrait");
}

TEST_F(DataFileTest, TooManyBlobFields) {
  std::vector<FieldDescriptor> fields;
  // Builds one BLOB field more than is allowed. The same list then serves for both calls: 129
  // fields are refused, 128 are taken.
  for (int i = 1; i <= 129; ++i) fields.push_back(Field(int16_t(i), test::Numbered("B", i), kTypeBlob, 0, 0));
  AssignOffsets(fields);
  auto file = NewFile();
  file->CreateNew();
  EXPECT_EQ(ErrorCodeOf([&] { file->SetFieldDescriptors(129, fields.data()); }), VIZARA_BLOBLIMIT);
  // The refused call must leave the file object usable, since this call works on the same one.
  EXPECT_EQ(ErrorCodeOf([&] { file->SetFieldDescriptors(128, fields.data()); }), 0);
  EXPECT_EQ(file->GetBlobFieldCount(), 128);
}

TEST_F(DataFileTest, RecordTooBig) {
  std::vector<FieldDescriptor> fields;
  for (int i = 1; i <= 128; ++i) {
    // A string of 512 is stored in 513 bytes and takes 514 with its flag. 128 of them need 25 +
    // 65792 = 65817 bytes, more than 16 bits can hold, while 127 need 25 + 65278 = 65303 and fit.
    fields.push_back(Field(int16_t(i), test::Numbered("S", i), kTypeString, 0, 512));
  }
  auto file = NewFile();
  file->CreateNew();
  EXPECT_EQ(ErrorCodeOf([&] { file->SetFieldDescriptors(128, fields.data()); }), VIZARA_RECTOOBIG);
  EXPECT_EQ(ErrorCodeOf([&] { file->SetFieldDescriptors(127, fields.data()); }), 0);
}

// ---------------------------------------------------------------------------------
// Encryption

TEST_F(DataFileTest, EncryptedTableKeepsItsHeaderPlain) {
  TMD5Digest digest;
  MD5DigestString("secret digest", digest);
  CreateTable(PeopleFields(), true, digest);
  {
    auto file = OpenTable();
    EXPECT_TRUE(table.acquired);
    EXPECT_EQ(table.acquiredDigest, digest);
    AppendRecord(*file, 3);
    file->Close();
  }
  const Bytes image = ReadImage();
  // The header has to stay readable before any password is known: byte 172 marks the table as
  // encrypted, and the 16 bytes after it are the digest passed to the table on opening.
  EXPECT_EQ(image[172], 1);
  // The length byte is written as a hex escape, which takes in all hex digits that follow. It ends
  // where it should because P is not one; a text starting with A to F would need the literal
  // split.
  EXPECT_EQ(std::memcmp(image.data() + 71, "\x06People", 7), 0);
  EXPECT_EQ(std::memcmp(image.data() + 173, digest.data(), 16), 0);
  // Descriptor 1 and the record are enciphered.
  EXPECT_NE(std::memcmp(image.data() + 512 + 2, "\x04Name", 5), 0);
  EXPECT_NE(GetI32(image.data() + 2816 + 5), 3);

  auto file = OpenTable();
  EXPECT_EQ(file->GetFieldDef(1)->Name, "Name");
  EXPECT_NO_THROW(file->CheckHeader());
  TBuffer* buffer = nullptr;
  ASSERT_TRUE(file->GetBuffer(&cursor, 0, 1, false, kReadNoDirection, buffer));
  EXPECT_EQ(static_cast<TRecord*>(buffer)->GetRecordID(), 3);
  EXPECT_EQ(std::memcmp(buffer->Data.data() + 26, "Ann", 3), 0);
  file->ReleaseBuffer(buffer);
}

// ---------------------------------------------------------------------------------
// Records and lock bytes

TEST_F(DataFileTest, TinyRecordSizeKeepsRoomForTheRecordHeader) {
  CreateTable(PeopleFields());
  // A size of 8 is less than the 25 bytes in front of the first field. RecordID takes bytes 5 to 8
  // and would reach past an 8-byte buffer, so the record's storage must be larger than DataSize
  // says.
  Patch([](Bytes& image) { PutU16(image.data() + 45, 8); });
  auto file = OpenTable();
  TRecord record(file.get());
  EXPECT_EQ(record.DataSize, 8);
  record.SetRecordID(5);
  EXPECT_EQ(record.GetRecordID(), 5);
}

TEST_F(DataFileTest, RecordHeaderAccessors) {
  CreateTable(PeopleFields());
  auto file = OpenTable();
  TRecord record(file.get());
  EXPECT_EQ(record.DataSize, 64);
  // The next-free link has a meaning only in a deleted record. With state 0 it reads as 0,
  // whatever was stored before.
  record.SetState(kRecordStateDeleted);
  record.SetNextFree(9);
  EXPECT_EQ(record.GetNextFree(), 9);
  record.SetState(0);
  EXPECT_EQ(record.GetNextFree(), 0);
  record.Changed = false;
  // The record number is kept at bytes 1 to 4 but does not mark the record as changed, unlike the
  // hash set below. The golden record accordingly has zeros there in the file.
  record.SetRecordNumber(12);
  EXPECT_FALSE(record.Changed);
  EXPECT_EQ(GetI32(record.Data.data() + 1), 12);
  TMD5Digest hash;
  hash.fill(0x42);
  record.SetRecordHash(hash);
  EXPECT_EQ(record.GetRecordHash(), hash);
  EXPECT_TRUE(record.Changed);
}

TEST_F(DataFileTest, RecordAndSemaphoreBytes) {
  CreateTable(PeopleFields());
  auto file = OpenTable();
  EXPECT_TRUE(file->LockRecordByte(1));
  // A second lock on the same byte fails even for the file object that holds it, so locks do not
  // nest.
  EXPECT_FALSE(file->LockRecordByte(1));
  EXPECT_TRUE(file->LockRecordByte(2));
  // The lock on the whole range needs each record byte to be free, and 1 and 2 are still held
  // here. Held in turn, it keeps out single records, even number 5, which this empty table does
  // not have.
  EXPECT_FALSE(file->LockAllRecordBytes());
  EXPECT_TRUE(file->UnlockRecordByte(1));
  EXPECT_TRUE(file->UnlockRecordByte(2));
  EXPECT_TRUE(file->LockAllRecordBytes());
  EXPECT_FALSE(file->LockRecordByte(5));
  EXPECT_TRUE(file->UnlockAllRecordBytes());
  // Semaphores lie below every record byte.
  EXPECT_TRUE(file->LockSemaphoreByte(1));
  EXPECT_TRUE(file->LockAllRecordBytes());
  EXPECT_TRUE(file->UnlockSemaphoreByte(1));
  EXPECT_TRUE(file->UnlockAllRecordBytes());
}

TEST_F(DataFileTest, RemoteHeaderIsReadFromReplyItems) {
  CreateTable(PeopleFields());
  const Bytes image = ReadImage();
  std::vector<Bytes> items;
  // The reply is taken item by item in a fixed order: the header, the password, then one
  // descriptor for each field the header counts. The file itself is never opened.
  items.emplace_back(image.begin(), image.begin() + 512);
  items.push_back(Bytes{'p', 'w'});
  for (int i = 0; i < 3; ++i) {
    items.emplace_back(image.begin() + 512 + i * 768, image.begin() + 512 + (i + 1) * 768);
  }
  std::size_t next = 0;
  auto file = NewFile();
  std::string password;
  // Reading past the last item throws from at(), so a reader that asks for too many items fails
  // the test instead of running off the list.
  file->ReadRemoteHeader([&] { return items.at(next++); }, 42500, password);
  EXPECT_EQ(password, "pw");
  EXPECT_EQ(file->GetFieldCount(), 3);
  EXPECT_EQ(file->GetFieldDef(3)->Name, "Photo");

  // The order is last record number, last autoinc value, update stamp and record count. The first
  // is the last number in use, so 9 gives 10 as the next record number.
  std::vector<Bytes> counters = {I32Bytes(9), I32Bytes(4), Bytes(8, 0), I32Bytes(7)};
  PutF64(counters[2].data(), 45000.5);
  // The reader lambda below counts with the same variable, which still stands past the header
  // items.
  next = 0;
  file->ReadHeaderCounters([&] { return counters.at(next++); });
  EXPECT_EQ(file->GetNextRecordNumber(), 10);
  EXPECT_EQ(file->GetLastAutoIncValue(), 4);
  EXPECT_DOUBLE_EQ(file->GetLastUpdated(), 45000.5);
  EXPECT_EQ(file->GetRecordCount(), 7);
}

}  // namespace
}  // namespace vizara
