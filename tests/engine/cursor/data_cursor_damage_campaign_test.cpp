// A damage campaign over one table with fields of several types, a unique, a
// non-unique and a composite secondary index, two BLOB fields and a full-text index
// over a string and a memo. Each round puts the pristine files back, damages one of
// the three files (one byte, a run of bytes, or a cut at a random length) and runs a
// forced repair. The repair either refuses with an engine error whose message names
// the damaged file (only where the damage took what the table is rebuilt from), or
// leaves a table that opens, reads every record (BLOBs included) with
// matching checksums, walks every index in full over exactly the live records in key
// order, keeps every record's words in the full-text index and no word of a record
// that is not there, and that a verify then calls sound.
//
// The suite runs a short campaign. A long one is run by hand, for example:
//   VIZARA_DAMAGE_ROUNDS=5000 ./build/cursor_data_cursor_damage_campaign_test
// (VIZARA_DAMAGE_SEED sets the seed). It prints its figures at the end, and a few
// failed rounds, which VIZARA_DAMAGE_ROUND runs again one at a time.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/core/blob_file.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/index_format.h"
#include "engine/core/table_format.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_keys.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/engine/cursor/text_support.h"

namespace vizara {
namespace {

constexpr int kShortRounds = 100;
constexpr uint32_t kDefaultSeed = 20261213u;
constexpr int32_t kRecords = 150;
const char* const kTable = "Lot";

int RoundsToRun() {
  const char* text = std::getenv("VIZARA_DAMAGE_ROUNDS");
  const int rounds = text != nullptr ? std::atoi(text) : 0;
  return rounds > 0 ? rounds : kShortRounds;
}

// One round of the campaign alone (its damage as the whole campaign makes it), with
// the repair's log printed: VIZARA_DAMAGE_ROUND=n.
int OnlyRound() {
  const char* text = std::getenv("VIZARA_DAMAGE_ROUND");
  return text != nullptr ? std::atoi(text) : -1;
}

uint32_t CampaignSeed() {
  const char* text = std::getenv("VIZARA_DAMAGE_SEED");
  return text != nullptr ? uint32_t(std::strtoul(text, nullptr, 10)) : kDefaultSeed;
}

// "Lot": ID auto-increment; Code string(16) unique "ByCode"; Name string(24)
// "ByName" and text-indexed; Qty integer; Day date; Price float; Notes memo,
// text-indexed; Pic graphic; "ByDayQty" over Day and Qty.
test::TableDef LotDef() {
  using test::MakeField;
  test::TableDef def;
  def.Fields = {MakeField(1, "ID", kTypeInteger, 0, kSubAutoInc),
                MakeField(2, "Code", kTypeString, 16),
                MakeField(3, "Name", kTypeString, 24),
                MakeField(4, "Qty", kTypeInteger),
                MakeField(5, "Day", kTypeDate),
                MakeField(6, "Price", kTypeFloat),
                MakeField(7, "Notes", kTypeBlob, 0, kSubMemo),
                MakeField(8, "Pic", kTypeBlob, 0, kSubGraphic)};
  def.Indexes[1] = test::MakeIndex("ByCode", {2}, true);
  def.Indexes[2] = test::MakeIndex("ByName", {3}, false);
  def.Indexes[3] = test::MakeIndex("ByDayQty", {5, 4}, false);
  def.SecondaryCount = 3;
  IndexDescriptor& text = def.Indexes[kTextIndexSlot];
  text.SetFieldNumber(0, 3);
  text.SetFieldNumber(1, 7);
  text.SetFieldCount(2);
  def.PageSize = 1024;
  def.BlockSize = 128;
  return def;
}

const char* const kWords[] = {"amber", "birch", "cedar", "delta", "ember", "fjord", "grove",
                              "heath", "inlet", "juniper", "kestrel", "larch", "meadow"};

std::string Phrase(std::mt19937& rng, int words) {
  std::string text;
  for (int i = 0; i < words; ++i) {
    if (!text.empty()) text += ' ';
    text += kWords[rng() % std::size(kWords)];
  }
  return text;
}

void FillLot(TDataCursor& cursor) {
  std::mt19937 rng(7);
  for (int32_t i = 1; i <= kRecords; ++i) {
    std::unique_ptr<TRecord> record = test::NewRecord(cursor);
    std::string code = "C";
    code += std::to_string(1000 + i);
    test::SetText(cursor, *record, 2, code);
    test::SetText(cursor, *record, 3, Phrase(rng, 2));
    test::SetInt(cursor, *record, 4, int32_t(rng() % 50));
    test::SetInt(cursor, *record, 5, 738000 + int32_t(rng() % 40));
    const double price = double(rng() % 10000) / 100.0;
    cursor.SetFieldValue(6, *record, &price, false, false);
    if (i % 3 != 0) {
      test::SetBlobText(cursor, *record, 7, Phrase(rng, i % 7 == 0 ? 80 : 6));
    }
    if (i % 4 == 0) {
      std::string bytes(std::size_t(50 + rng() % 400), '\0');
      for (char& c : bytes) c = char(rng());
      test::SetBlobText(cursor, *record, 8, bytes);
    }
    test::Append(cursor, *record);
    cursor.FreeAllBlobs(true, true);
  }
  // Deleted slots leave free chains in the data and BLOB files.
  for (int32_t n : {5, 17, 40, 41, 88}) {
    test::ReadForEdit(cursor, n);
    std::unique_ptr<TRecord> edit = test::EditCopy(cursor);
    cursor.DeleteRecord(*edit, false);
  }
}

std::string Extension(int which) { return which == 0 ? ".dat" : which == 1 ? ".idx" : ".blb"; }

struct Round {
  int File = 0;  // 0 data, 1 index, 2 BLOB
  int Kind = 0;  // 0 one byte, 1 a run, 2 a cut
  int64_t At = 0;
  std::string Text() const {
    static const char* const kinds[] = {"byte", "run", "cut"};
    return std::string(kinds[Kind]) + " at " + std::to_string(At) + " of " + Extension(File);
  }
};

Round Damage(std::mt19937_64& rng, const std::string& folder) {
  Round round;
  round.File = int(rng() % 3);
  round.Kind = int(rng() % 3);
  const std::string path = folder + "/" + kTable + Extension(round.File);
  std::vector<uint8_t> bytes = test::FileBytes(path);
  if (bytes.empty()) return round;
  // Half of the rounds aim at the headers and descriptors, where one byte does the
  // most harm; the rest anywhere in the file.
  const int64_t size = int64_t(bytes.size());
  const int64_t span = rng() % 2 == 0 ? std::min<int64_t>(size, 26000) : size;
  round.At = int64_t(rng() % uint64_t(span));
  if (round.Kind == 2) {
    bytes.resize(std::size_t(round.At));
  } else {
    const int64_t length = round.Kind == 0 ? 1 : 2 + int64_t(rng() % 63);
    const bool zeros = rng() % 3 == 0;
    for (int64_t i = round.At; i < std::min(size, round.At + length); ++i) {
      uint8_t value = zeros ? 0 : uint8_t(rng());
      if (value == bytes[std::size_t(i)] && !zeros) value ^= 0x5A;
      bytes[std::size_t(i)] = value;
    }
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return round;
}

class DamageCampaignTest : public test::PostingFixture {
 protected:
  std::unique_ptr<TDataCursor> Cursor() {
    auto cursor = std::make_unique<TDataCursor>(*Directory, false);
    cursor->SetTableName(kTable);
    cursor->Exclusive = true;
    return cursor;
  }
};

// The first thing wrong with the repaired table, or "" when it is whole.
std::string CheckTable(TDataCursor& cursor) {
  cursor.OpenCursor();
  std::set<int32_t> ids;
  std::map<int32_t, int32_t> idOf;  // physical record -> RecordID
  {
    cursor.SwitchToIndex(kPhysicalOrderSlot);
    std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.get()) == 0) {
      TMD5Digest hash{};
      cursor.ComputeRecordHash(*record, hash);
      if (hash != TDataCursor::GetRecordHash(*record)) {
        return "checksum of record " + std::to_string(cursor.GetPhysicalRecordNumber());
      }
      const int32_t id = TDataCursor::GetRecordID(*record);
      if (!ids.insert(id).second) return "RecordID " + std::to_string(id) + " twice";
      idOf[cursor.GetPhysicalRecordNumber()] = id;
      for (int32_t f = 1; f <= cursor.FieldCount; ++f) {
        test::FieldText(cursor, *cursor.CurrentRecord, f);
      }
    }
  }
  if (int32_t(ids.size()) != cursor.GetTotalRecordCount()) {
    return "record count " + std::to_string(cursor.GetTotalRecordCount()) + " for " +
           std::to_string(ids.size()) + " records";
  }
  for (int32_t slot = 0; slot <= cursor.GetIndexCount(); ++slot) {
    cursor.SwitchToIndex(uint8_t(slot));
    std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
    std::set<int32_t> seen;
    std::vector<uint8_t> previous;
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.get()) == 0) {
      if (!seen.insert(TDataCursor::GetRecordID(*record)).second) {
        return "index " + std::to_string(slot) + " holds a record twice";
      }
      std::vector<uint8_t> key(kKeyBufferSize, 0);
      cursor.BuildKey(record->Data.data(), key.data());
      if (!cursor.KeyExists(key.data())) return "index " + std::to_string(slot) + " key missing";
      if (!previous.empty() &&
          cursor.CompareKeys(previous.data(), key.data(), cursor.GetKeyLength()) > 0) {
        return "index " + std::to_string(slot) + " out of order";
      }
      previous = key;
    }
    if (seen != ids) {
      return "index " + std::to_string(slot) + " walks " + std::to_string(seen.size()) + " of " +
             std::to_string(ids.size());
    }
  }
  // Full text: every key belongs to a live record, and every record's words are there.
  for (const test::WordKey& key : test::TextKeys(cursor)) {
    const auto at = idOf.find(key.Record);
    if (at == idOf.end() || at->second != key.RecordID) {
      return "full-text key " + key.Word + " of no record";
    }
  }
  cursor.SwitchToIndex(kPhysicalOrderSlot);
  for (const auto& [n, id] : idOf) {
    TRecord* record = test::ReadRecordBuffer(cursor, n);
    const bool sound = cursor.VerifyRecordWords(*record);
    cursor.ReleaseRecordBuffer(record);
    cursor.SwitchToIndex(kPhysicalOrderSlot);
    if (!sound) return "words of record " + std::to_string(n) + " missing";
  }
  cursor.CloseCursor(false);
  return "";
}

// Whether the damage left the data file's header with the flag of an encrypted table:
// the open then asks for the table's password, as it does for every encrypted table.
bool ReadsAsEncrypted(const std::string& folder, const std::string& damagedFile) {
  if (damagedFile.size() < 4 || damagedFile.compare(damagedFile.size() - 4, 4, ".dat") != 0) {
    return false;
  }
  const std::vector<uint8_t> bytes = test::FileBytes(folder + "/" + damagedFile);
  return bytes.size() > data_header::kEncrypted && bytes[data_header::kEncrypted] == 1;
}

// The table's files that differ from what they held before (files made since, such
// as the repair's backup, are not the table's): "" when none does.
std::string ChangedFiles(const std::string& folder,
                         const std::map<std::string, std::vector<uint8_t>>& before) {
  std::string changed;
  for (const auto& [name, content] : test::FolderFiles(folder)) {
    const auto was = before.find(name);
    if (was != before.end() && content != was->second) changed += " " + name;
  }
  return changed;
}

// What became of one damaged table: "" when a forced repair left it whole, else what
// was wrong; a refusal that names the damaged file (or asks for the password of a
// table the damage made encrypted) goes to refusedText.
std::string RepairAndCheck(const std::function<std::unique_ptr<TDataCursor>()>& open,
                           const std::string& folder, const std::string& damagedFile,
                           bool printLog, std::string& refusedText) {
  auto printer = [](void*, const std::string& text) { std::printf("    %s\n", text.c_str()); };
  // A verify that calls the damaged table sound must be right about it, and a verify
  // changes nothing whatever it finds.
  bool sound = false;
  const auto unverified = test::FolderFiles(folder);
  try {
    sound = open()->RepairTable(true, false, false, false, false);
  } catch (const EVIZARAEngineError&) {
  }
  if (const std::string changed = ChangedFiles(folder, unverified); !changed.empty()) {
    return "verify changed" + changed;
  }
  if (sound) {
    std::string fault;
    try {
      auto reader = open();
      reader->Exclusive = false;
      fault = CheckTable(*reader);
    } catch (const EVIZARAEngineError& error) {
      fault = "engine error " + std::to_string(error.ErrorCode);
    }
    if (!fault.empty()) return "verify called sound: " + fault;
  }
  try {
    auto repairer = open();
    if (printLog) repairer->SetLogMessageCallback(nullptr, printer);
    repairer->RepairTable(false, false, false, false, true);
  } catch (const EVIZARAEngineError& error) {
    // A refusal names the file that lost what a repair rebuilds from; a header of
    // another version or signature is the table's as a whole.
    const std::string message = error.what();
    const bool stamp =
        error.ErrorCode == VIZARA_OLDVERSION || error.ErrorCode == VIZARA_BADSIGNATURE;
    const bool locked = error.ErrorCode == VIZARA_NOTSUFFTABLERIGHTS &&
                        ReadsAsEncrypted(folder, damagedFile);
    if (!locked &&
        message.find(stamp ? std::string(kTable) + "'" : damagedFile) == std::string::npos) {
      return "refused: " + message;
    }
    refusedText = message;
    return "";
  } catch (const std::exception& error) {
    return std::string("repair raised ") + error.what();
  }
  std::string fault;
  try {
    auto reader = open();
    reader->Exclusive = false;
    fault = CheckTable(*reader);
  } catch (const EVIZARAEngineError& error) {
    fault = "engine error " + std::to_string(error.ErrorCode) + " after repair";
  } catch (const std::exception& error) {
    fault = std::string("after repair: ") + error.what();
  }
  if (!fault.empty()) return fault;
  try {
    auto verifier = open();
    if (printLog) verifier->SetLogMessageCallback(nullptr, printer);
    if (!verifier->RepairTable(true, false, false, false, false)) {
      return "verify after repair finds faults";
    }
  } catch (const std::exception& error) {
    return std::string("verify after repair raised ") + error.what();
  }
  return "";
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void MakeLot(const std::function<std::unique_ptr<TDataCursor>()>& open) {
  auto creator = open();
  test::CreateWith(*creator, LotDef());
  auto cursor = open();
  cursor->OpenCursor();
  FillLot(*cursor);
  cursor->CloseCursor(false);
}

TEST_F(DamageCampaignTest, ARepairedTableIsWholeOrTheRepairSaysWhatIsLost) {
  MakeLot([this] { return Cursor(); });
  const auto pristine = test::FolderFiles(Folder.str());
  const int rounds = RoundsToRun();
  const uint32_t seed = CampaignSeed();
  std::mt19937_64 rng(seed);
  std::map<std::string, int> refused;  // by code
  std::map<std::string, int> failed;   // by what was wrong
  std::vector<std::string> examples;
  int whole = 0;
  for (int r = 0; r < rounds; ++r) {
    test::RestoreFolderFiles(Folder.str(), pristine);
    const Round round = Damage(rng, Folder.str());
    const bool alone = OnlyRound() >= 0;
    if (alone && r != OnlyRound()) continue;
    if (alone) std::printf("round %d: %s\n", r, round.Text().c_str());
    auto note = [&](std::map<std::string, int>& tally, const std::string& what) {
      ++tally[what];
      if (examples.size() < 400) {
        examples.push_back("round " + std::to_string(r) + " (" + round.Text() + "): " + what);
      }
    };
    std::string refusal;
    const auto damaged = test::FolderFiles(Folder.str());
    const std::string fault = RepairAndCheck([this] { return Cursor(); }, Folder.str(),
                                             kTable + Extension(round.File), alone, refusal);
    if (!fault.empty()) {
      note(failed, fault);
    } else if (!refusal.empty()) {
      // A refusal leaves the table's files as it found them.
      const std::string changed = ChangedFiles(Folder.str(), damaged);
      note(changed.empty() ? refused : failed,
           changed.empty() ? refusal : "refused after changing" + changed + ": " + refusal);
    } else {
      ++whole;
    }
  }
  int refusals = 0, failures = 0;
  std::string refusedText, failedText;
  for (const auto& [code, count] : refused) {
    refusals += count;
    refusedText += " " + code + ":" + std::to_string(count);
  }
  for (const auto& [what, count] : failed) {
    failures += count;
    failedText += "\n  " + std::to_string(count) + " x " + what;
  }
  std::printf("damage campaign seed %u: %d rounds, %d whole, %d refused (%s ), %d failed%s\n",
              seed, rounds, whole, refusals, refusedText.c_str(), failures, failedText.c_str());
  for (const std::string& example : examples) std::printf("  %s\n", example.c_str());
  EXPECT_EQ(failures, 0);
}

// Damage of known kinds that random bytes seldom make: a key field number changed into
// that of a BLOB field (a memo, a graphic, or a non-text field in the full-text index),
// header values that the open needs first (index page size, encryption flag, locale,
// the number of indexes), a memo's type byte changed into a float's, a memo's
// compression level, a memo's chain of blocks turned back into itself, and records whose null flag was cleared over the value it still
// holds (as a zeroed range leaves them), so that two "NULL" values of a unique index
// differ in their bytes.
TEST_F(DamageCampaignTest, KnownDamageIsRepairedIntoAWholeTableOrRefused) {
  MakeLot([this] { return Cursor(); });
  const auto pristine = test::FolderFiles(Folder.str());
  const std::string folder = Folder.str() + "/";
  // Offsets in the files: a key field number of a descriptor, a field's null flag.
  auto keyField = [](int32_t slot, int32_t place) {
    return std::size_t(kIndexDescriptorAreaOffset + slot * kIndexDescriptorSize +
                       index_desc::kFieldNumbers + 2 * place);
  };
  const int32_t recordSize =
      GetU16(pristine.at(std::string(kTable) + ".dat").data() + data_header::kRecordSize);
  int32_t codeFlag = 0;
  int32_t nameFlag = 0;
  int32_t qtyFlag = 0;
  std::map<int32_t, std::string> notesOf;  // by RecordID
  // Record 7's memo of 80 words spans five BLOB blocks.
  constexpr int32_t kLongMemo = 7;
  int32_t longMemoBlock = 0;
  {
    auto cursor = Cursor();
    cursor->OpenCursor();
    for (const test::Row& row : test::ReadRows(*cursor)) notesOf[row.RecordID] = row.Values[6];
    codeFlag = cursor->GetFieldDef(2).Offset;
    nameFlag = cursor->GetFieldDef(3).Offset;
    qtyFlag = cursor->GetFieldDef(4).Offset;
    TRecord* record = test::ReadRecordBuffer(*cursor, kLongMemo);
    uint8_t reference[8]{};
    bool isNull = true;
    cursor->GetFieldValue(7, *record, reference, isNull);
    longMemoBlock = GetI32(reference);
    cursor->ReleaseRecordBuffer(record);
    cursor->CloseCursor(false);
  }
  // The header of BLOB block n: its next block at 4.
  auto blockAt = [](int32_t n) { return std::size_t(kBlobHeaderSize + (n - 1) * 128); };
  auto nextOf = [&](const std::vector<uint8_t>& b, int32_t n) {
    return GetI32(b.data() + blockAt(n) + block_header::kNextBlock);
  };
  // Record n follows the header and the eight field descriptors.
  auto recordAt = [&](int32_t n) {
    return std::size_t(512 + 768 * 8 + (n - 1) * recordSize);
  };
  using Bytes = std::vector<uint8_t>;
  struct Case {
    const char* What;
    const char* File;
    std::function<void(Bytes&)> Damage;
    // The repair can mend it (a refusal is not enough): the definitions keep what
    // the damage left of them.
    bool Mendable = true;
    // The RecordID whose memo the damage cuts short: what is left of it is a
    // leading part of the memo.
    int32_t CutMemo = 0;
  };
  auto setField = [&](int32_t slot, int32_t place, int16_t number) {
    return [=](Bytes& b) { PutI16(b.data() + keyField(slot, place), number); };
  };
  auto clearFlags = [&](int32_t flag, std::vector<int32_t> records) {
    return [=, &recordAt](Bytes& b) {
      for (int32_t n : records) b[recordAt(n) + std::size_t(flag)] = 0;
    };
  };
  const std::vector<Case> cases = {
      {"unique key field into a memo", ".idx", setField(1, 0, 7)},
      {"unique key field into a graphic", ".idx", setField(1, 0, 8)},
      {"second key field into a memo", ".idx", setField(3, 1, 7)},
      {"primary key field into a memo", ".idx", setField(0, 0, 7)},
      {"full-text field into a graphic", ".idx", setField(kTextIndexSlot, 1, 8)},
      {"full-text field into an integer", ".idx", setField(kTextIndexSlot, 0, 4)},
      // A field twice in the full-text index would give each of its words twice.
      {"full-text field named twice", ".idx", setField(kTextIndexSlot, 1, 3)},
      {"unique field NULL over its bytes", ".dat", clearFlags(codeFlag, {1, 2, 3})},
      {"two fields NULL over their bytes", ".dat",
       [&](Bytes& b) {
         clearFlags(codeFlag, {7, 9})(b);
         clearFlags(nameFlag, {7, 9, 11})(b);
         clearFlags(qtyFlag, {9, 12})(b);
       }},
      {"an index name behind a blank", ".idx",
       [&](Bytes& b) { b[keyField(2, 0) - index_desc::kFieldNumbers + index_desc::kName + 1] = ' '; }},
      {"an index name's length over the limit", ".idx",
       [&](Bytes& b) { b[keyField(2, 0) - index_desc::kFieldNumbers + index_desc::kName] = 90; }},
      {"a memo typed a float", ".dat",
       [&](Bytes& b) { b[512 + 768 * 6 + field_desc::kDataType] = kTypeFloat; }},
      {"a float typed a memo", ".dat",
       [&](Bytes& b) { b[512 + 768 * 5 + field_desc::kDataType] = kTypeBlob; }},
      {"the index page size lost", ".dat",
       [](Bytes& b) { PutI32(b.data() + data_header::kIndexPageSize, 0); }, false},
      {"an encryption flag that is neither", ".dat",
       [](Bytes& b) { b[data_header::kEncrypted] = 7; }, false},
      {"an encryption flag turned on", ".dat",
       [](Bytes& b) { b[data_header::kEncrypted] = 1; }, false},
      {"a memo's compression level out of range", ".dat",
       [&](Bytes& b) { b[512 + 768 * 6 + field_desc::kCompression] = 155; }},
      {"a memo's compression level in range", ".dat",
       [&](Bytes& b) { b[512 + 768 * 6 + field_desc::kCompression] = 5; }},
      {"the number of indexes lost", ".idx",
       [](Bytes& b) { b[index_header::kSecondaryCount] = 200; }, false},
      {"a locale that is not there", ".dat",
       [](Bytes& b) { PutU32(b.data() + data_header::kLocaleID, 0x7FFF1234u); }, false},
      {"the BLOB block size a step off", ".dat",
       [](Bytes& b) { PutI32(b.data() + data_header::kBlobBlockSize, 136); }},
      {"the BLOB block size halved", ".dat",
       [](Bytes& b) { PutI32(b.data() + data_header::kBlobBlockSize, 64); }},
      {"the BLOB block size beyond any block", ".dat",
       [](Bytes& b) { PutI32(b.data() + data_header::kBlobBlockSize, 128 + (0x5A << 16)); }},
      {"the BLOB block size lost", ".dat",
       [](Bytes& b) { PutI32(b.data() + data_header::kBlobBlockSize, 0); }},
      {"a memo's third block pointing back to its first", ".blb",
       [&](Bytes& b) {
         const int32_t third = nextOf(b, nextOf(b, longMemoBlock));
         ASSERT_NE(nextOf(b, third), 0) << "the memo goes on past its third block";
         PutI32(b.data() + blockAt(third) + block_header::kNextBlock, longMemoBlock);
       },
       true, kLongMemo},
      {"a zeroed range over flags and values", ".dat",
       [&](Bytes& b) {
         for (std::size_t i = recordAt(20) + std::size_t(codeFlag); i < recordAt(20) + 40; ++i)
           b[i] = 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    test::RestoreFolderFiles(Folder.str(), pristine);
    const std::string path = folder + kTable + c.File;
    Bytes bytes = test::FileBytes(path);
    c.Damage(bytes);
    WriteBytes(path, bytes);
    const auto damaged = test::FolderFiles(Folder.str());
    std::string refusal;
    EXPECT_EQ(RepairAndCheck([this] { return Cursor(); }, Folder.str(),
                             kTable + std::string(c.File), false, refusal),
              "");
    if (c.Mendable) {
      EXPECT_EQ(refusal, "");
    }
    // A refusal leaves the table's files as it found them, for whoever mends them by hand.
    if (!refusal.empty()) {
      EXPECT_EQ(ChangedFiles(Folder.str(), damaged), "") << refusal;
      continue;
    }
    // The unique index on Code holds one NULL at most, and takes no further one, as
    // it does when NULLs are posted.
    auto cursor = Cursor();
    cursor->OpenCursor();
    int nulls = 0;
    for (const test::Row& row : test::ReadRows(*cursor)) {
      nulls += row.Values[1] == "<null>";
      // A mended table keeps every memo the damage did not cut.
      if (row.RecordID == c.CutMemo) {
        const std::string& whole = notesOf[row.RecordID];
        EXPECT_LT(row.Values[6].size(), whole.size());
        EXPECT_EQ(row.Values[6], whole.substr(0, row.Values[6].size()));
      } else if (c.Mendable) {
        EXPECT_EQ(row.Values[6], notesOf[row.RecordID]) << row.RecordID;
      }
    }
    EXPECT_LE(nulls, 1);
    if (nulls == 1) {
      std::unique_ptr<TRecord> record = test::NewRecord(*cursor);
      test::SetText(*cursor, *record, 3, "another");
      EXPECT_EQ(test::CodeOf([&] { test::Append(*cursor, *record); }), VIZARA_KEYVIOL);
    }
    cursor->CloseCursor(false);
  }
}

}  // namespace
}  // namespace vizara
