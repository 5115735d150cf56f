// A table with many secondary indexes of every kind (unique, case-insensitive,
// descending, several fields, compressed) on small pages, the rows a workload writes
// into it through a shared cursor as a program would (seek by key, fetch with the
// record lock, post), and a check of the whole table: every index walked both ways
// against the records, and the records against the rows the writers committed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/index_format.h"
#include "engine/core/table_format.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/navigation_support.h"
#include "platform/byte_codec.h"
#include "tests/engine/cursor/posting_support.h"
#include "tests/support/numbered.h"

namespace vizara::test {

// Field numbers of the ledger.
enum LedgerField : int32_t {
  kCode = 1,    // string(12), unique
  kName = 2,    // string(24), case-insensitive, not unique
  kNum = 3,     // integer, descending, not unique
  kGrp = 4,     // small integer
  kAmount = 5,  // float
  kDay = 6,     // date
  kTag = 7,     // string(10), unique and case-insensitive
  kBig = 8,     // large integer, unique and descending
  kMemo = 9,    // memo (only with BLOBs)
};

inline TableDef LedgerDef(bool withMemo) {
  TableDef def;
  def.Fields = {MakeField(kCode, "Code", kTypeString, 12), MakeField(kName, "Name", kTypeString, 24),
                MakeField(kNum, "Num", kTypeInteger),      MakeField(kGrp, "Grp", kTypeSmallInt),
                MakeField(kAmount, "Amount", kTypeFloat),  MakeField(kDay, "Day", kTypeDate),
                MakeField(kTag, "Tag", kTypeString, 10),   MakeField(kBig, "Big", kTypeLargeInt)};
  if (withMemo) def.Fields.push_back(MakeField(kMemo, "Memo", kTypeBlob, 0, kSubMemo));
  int32_t slot = 0;
  auto add = [&](IndexDescriptor index) { def.Indexes[std::size_t(++slot)] = index; };
  add(MakeIndex("ByCode", {kCode}, true));
  IndexDescriptor name = MakeIndex("ByName", {kName}, false);
  name.SetCaseInsensitive(true);
  add(name);
  IndexDescriptor num = MakeIndex("ByNum", {kNum}, false);
  num.SetDescending(true);
  num.SetFieldDescending(0, true);
  add(num);
  IndexDescriptor grpName = MakeIndex("ByGrpName", {kGrp, kName}, false);
  grpName.SetFieldDescending(1, true);
  grpName.SetCompression(kCompressBoth);
  add(grpName);
  add(MakeIndex("ByAmount", {kAmount}, false));
  IndexDescriptor day = MakeIndex("ByDay", {kDay, kGrp}, false);
  day.SetCompression(kCompressDuplicates);
  add(day);
  IndexDescriptor tag = MakeIndex("ByTag", {kTag}, true);
  tag.SetCaseInsensitive(true);
  add(tag);
  IndexDescriptor big = MakeIndex("ByBig", {kBig}, true);
  big.SetDescending(true);
  big.SetFieldDescending(0, true);
  add(big);
  add(MakeIndex("ByNumCode", {kNum, kCode}, true));
  def.SecondaryCount = slot;
  def.PageSize = 1024;
  def.BlockSize = 256;
  return def;
}

// One row as its writer committed it. Code, Tag and Big are unique per table.
struct LedgerRow {
  std::string Code;
  std::string Name;
  int32_t Num = 0;
  int16_t Grp = 0;
  double Amount = 0;
  int32_t Day = 0;
  std::string Tag;
  int64_t Big = 0;
  std::string Memo;
};

// Makes rows whose unique values never collide with another generator's (owner
// numbers differ) and whose other values collide often.
class LedgerRows {
 public:
  LedgerRows(int owner, uint32_t seed) : Owner(owner), Random(seed) {}

  LedgerRow NewRow() {
    LedgerRow row;
    row.Code = NewCode();
    Change(row, 0xFF);
    return row;
  }
  // Changes the fields chosen by the bits of mask (bit 0 the code, then one bit per
  // field in field order).
  void Change(LedgerRow& row, unsigned mask) {
    static const char* const kNames[] = {"alder", "Birch", "CEDAR", "dogwood", "Elm",
                                         "fir",   "Gum",   "hazel", "IVY",     "juniper"};
    if (mask & 1) row.Code = NewCode();
    if (mask & 2) {
      std::string name = kNames[Pick(10)];
      // Case varies so that the case-insensitive index sees equal keys of other bytes.
      for (char& c : name) {
        if (Pick(3) == 0) c = char(std::toupper(static_cast<unsigned char>(c)));
      }
      row.Name = name + std::to_string(Pick(40));
    }
    if (mask & 4) row.Num = int32_t(Pick(400)) - 200;
    if (mask & 8) row.Grp = int16_t(Pick(7));
    if (mask & 16) row.Amount = double(int(Pick(2000)) - 1000) / 8.0;
    if (mask & 32) row.Day = 730000 + int32_t(Pick(900));
    if (mask & 64) {
      row.Tag = test::Numbered("t", Owner) + test::Numbered("x", ++Counter);
      if (Pick(2) == 0) row.Tag[0] = 'T';
    }
    if (mask & 128) row.Big = int64_t(Owner) * 1000000000LL + int64_t(++Counter) * 7 - 500000;
    if (mask & 256) {
      const std::size_t length = Pick(4) == 0 ? 0 : Pick(900);
      row.Memo.assign(length, char('a' + Pick(26)));
      for (std::size_t i = 0; i < length; i += 37) row.Memo[i] = char('A' + Pick(26));
    }
  }
  uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(Random); }

  int Owner;
  std::mt19937 Random;
  int64_t Counter = 0;

 private:
  std::string NewCode() { return test::Numbered("c", Owner) + "-" + std::to_string(++Counter); }
};

inline void SetRaw(TDataCursor& cursor, TRecord& record, int32_t field, const void* bytes) {
  cursor.SetFieldValue(field, record, bytes, false, false);
}

// Fills the record's fields from the row; the memo only when the table has one.
inline void FillLedgerRecord(TDataCursor& cursor, TRecord& record, const LedgerRow& row,
                             bool withMemo, bool memoChanged) {
  SetText(cursor, record, kCode, row.Code);
  SetText(cursor, record, kName, row.Name);
  SetInt(cursor, record, kNum, row.Num);
  uint8_t bytes[8];
  PutI16(bytes, row.Grp);
  SetRaw(cursor, record, kGrp, bytes);
  PutF64(bytes, row.Amount);
  SetRaw(cursor, record, kAmount, bytes);
  PutI32(bytes, row.Day);
  SetRaw(cursor, record, kDay, bytes);
  SetText(cursor, record, kTag, row.Tag);
  PutI64(bytes, row.Big);
  SetRaw(cursor, record, kBig, bytes);
  if (withMemo && memoChanged) {
    int32_t size = 0;
    // Internal, as a new record's copy: the post frees it.
    cursor.OpenBlob(kMemo, record, 2, false, true, size, false);
    cursor.TruncateBlob(kMemo, record, 0, false);
    if (!row.Memo.empty()) {
      cursor.WriteBlob(kMemo, record, 0, row.Memo.data(), int32_t(row.Memo.size()), false);
    }
  }
}

// The key of the code in the cursor's current index, which must be "ByCode".
inline std::vector<uint8_t> CodeKey(TDataCursor& cursor, const std::string& code) {
  std::unique_ptr<TRecord> image = NewRecord(cursor);
  SetText(cursor, *image, kCode, code);
  std::vector<uint8_t> key(kKeyBufferSize, 0);
  cursor.BuildKey(image->Data.data(), key.data());
  return key;
}

// Finds the row by its code the way a program's locate does: seek, read and settle
// under one read frame. True when the cursor stands on a record with that code.
inline bool LocateCode(TDataCursor& cursor, const std::string& code) {
  const std::vector<uint8_t> key = CodeKey(cursor, code);
  bool found = false;
  {
    TReadFrame frame(cursor);
    found = cursor.SeekKey(key.data(), false, false);
    cursor.ReadCurrentRecord(0);
    cursor.SettleVisible(0);
  }
  return found;
}

// What a program's edit and post do: fetch with the record lock, change, post.
// fillMore, when given, sets the fields of a table that has more than the ledger's.
inline void ModifyLedgerRow(TDataCursor& cursor, const LedgerRow& row, bool withMemo,
                            bool memoChanged,
                            const std::function<void(TRecord&)>& fillMore = nullptr) {
  std::unique_ptr<TRecord> edit = EditCopy(cursor);
  const uint16_t crack = cursor.GetCurRecord(edit.get(), true);
  if (crack != 0) cursor.RaiseCursorError(crack);
  try {
    FillLedgerRecord(cursor, *edit, row, withMemo, memoChanged);
    if (fillMore) fillMore(*edit);
    cursor.ModifyRecord(*edit, true, true, false);
  } catch (...) {
    cursor.FreeAllBlobs(false, true);
    cursor.CancelRecord();
    throw;
  }
}

inline void DeleteLedgerRow(TDataCursor& cursor) {
  std::unique_ptr<TRecord> edit = EditCopy(cursor);
  const uint16_t crack = cursor.GetCurRecord(edit.get(), true);
  if (crack != 0) cursor.RaiseCursorError(crack);
  try {
    cursor.DeleteRecord(*edit, true);
  } catch (...) {
    cursor.CancelRecord();
    throw;
  }
}

inline int32_t AppendLedgerRow(TDataCursor& cursor, const LedgerRow& row, bool withMemo,
                               const std::function<void(TRecord&)>& fillMore = nullptr) {
  std::unique_ptr<TRecord> record = NewRecord(cursor);
  try {
    FillLedgerRecord(cursor, *record, row, withMemo, true);
    if (fillMore) fillMore(*record);
    cursor.AppendRecord(*record, true, true, false, false, false);
  } catch (...) {
    cursor.FreeAllBlobs(false, true);
    throw;
  }
  return TDataCursor::GetRecordID(*cursor.CurrentRecord);
}

inline std::string LedgerText(TDataCursor& cursor, const TRecord& record, int32_t field) {
  return GetText(cursor, record, field);
}

// The row a stored record holds.
inline LedgerRow ReadLedgerRow(TDataCursor& cursor, TRecord& record, bool withMemo) {
  LedgerRow row;
  auto text = [&](int32_t field) {
    const std::string value = GetText(cursor, record, field);
    return value == "<null>" ? std::string() : value;
  };
  uint8_t bytes[8]{};
  bool isNull = false;
  row.Code = text(kCode);
  row.Name = text(kName);
  row.Num = GetInt(cursor, record, kNum);
  cursor.GetFieldValue(kGrp, record, bytes, isNull);
  row.Grp = GetI16(bytes);
  cursor.GetFieldValue(kAmount, record, bytes, isNull);
  row.Amount = GetF64(bytes);
  cursor.GetFieldValue(kDay, record, bytes, isNull);
  row.Day = GetI32(bytes);
  row.Tag = text(kTag);
  cursor.GetFieldValue(kBig, record, bytes, isNull);
  row.Big = GetI64(bytes);
  if (withMemo) {
    int32_t size = 0;
    cursor.OpenBlob(kMemo, record, 1, false, true, size, false);
    row.Memo.assign(std::size_t(std::max(size, 0)), '\0');
    int32_t copied = 0;
    if (size > 0) cursor.ReadBlob(kMemo, record, 0, row.Memo.data(), size, copied, false);
    cursor.FreeBlob(kMemo, record, false, true);
  }
  return row;
}

inline bool SameRow(const LedgerRow& a, const LedgerRow& b) {
  return a.Code == b.Code && a.Name == b.Name && a.Num == b.Num && a.Grp == b.Grp &&
         a.Amount == b.Amount && a.Day == b.Day && a.Tag == b.Tag && a.Big == b.Big &&
         a.Memo == b.Memo;
}

// Checks the table through the cursor (which it leaves on the primary index) under
// one table read lock: every index holds exactly one key per live record, the key its
// fields give, in strict order both ways, with the subtree counts adding up; and,
// when rows are given (by code), the live records are exactly those rows. Returns the
// faults found, at most a few dozen.
inline std::vector<std::string> CheckLedger(TDataCursor& cursor, bool withMemo,
                                            const std::map<std::string, LedgerRow>* rows) {
  std::vector<std::string> faults;
  auto fault = [&](const std::string& text) {
    if (faults.size() < 40) faults.push_back(text);
  };
  cursor.ReadLockTable();
  struct Unlock {
    TDataCursor& C;
    ~Unlock() {
      try {
        C.ReadUnlockTable();
      } catch (...) {
      }
    }
  } unlock{cursor};
  // The live records by slot.
  std::map<int32_t, std::vector<uint8_t>> live;
  std::set<int32_t> ids;
  const int32_t slots = cursor.GetPhysicalRecordCount();
  const std::size_t physical = cursor.GetPhysicalRecordSize();
  for (int32_t n = 1; n <= slots; ++n) {
    TRecord* stored = nullptr;
    cursor.GetRecordBuffer(n, false, 0, stored, true);
    if (stored == nullptr) {
      fault("record " + std::to_string(n) + " cannot be read");
      continue;
    }
    if (stored->GetState() != kRecordStateDeleted) {
      live[n].assign(stored->Data.begin(), stored->Data.begin() + std::ptrdiff_t(physical));
      if (!ids.insert(stored->GetRecordID()).second) {
        fault("RecordID " + std::to_string(stored->GetRecordID()) + " twice");
      }
    }
    cursor.ReleaseRecordBuffer(stored);
  }
  if (int32_t(live.size()) != cursor.GetTotalRecordCount()) {
    fault("record count " + std::to_string(cursor.GetTotalRecordCount()) + ", live records " +
          std::to_string(live.size()));
  }
  // Every index both ways.
  const int32_t count = cursor.GetIndexCount();
  std::vector<uint8_t> built(kKeyBufferSize, 0);
  for (int32_t slot = 0; slot <= count; ++slot) {
    cursor.SelectIndexSlot(uint8_t(slot));
    const uint16_t length = cursor.GetKeyLength();
    const std::string name = "index " + std::to_string(slot);
    std::vector<int32_t> forward;
    std::vector<uint8_t> prior;
    if (cursor.GoFirst()) {
      if (cursor.RecordNumber != 1) fault(name + ": first entry numbered " + std::to_string(cursor.RecordNumber));
      do {
        const uint8_t* key = cursor.GetCurrentKey();
        const int32_t n = cursor.GetPhysicalRecordNumber();
        if (key == nullptr) {
          fault(name + ": no entry");
          break;
        }
        if (!prior.empty() && cursor.CompareKeys(prior.data(), key, length) >= 0) {
          fault(name + ": out of order before record " + std::to_string(n));
        }
        prior.assign(key, key + length);
        forward.push_back(n);
        auto found = live.find(n);
        if (found == live.end()) {
          fault(name + ": key of record " + std::to_string(n) + " that is not live");
          continue;
        }
        cursor.BuildKey(found->second.data(), built.data());
        if (std::memcmp(built.data(), key, length) != 0) {
          fault(name + ": key of record " + std::to_string(n) + " differs from its fields");
        }
      } while (cursor.StepNext() && forward.size() <= live.size() + 8);
    }
    std::vector<int32_t> backward;
    if (cursor.GoLast()) {
      if (cursor.RecordNumber != int32_t(live.size())) {
        fault(name + ": last entry numbered " + std::to_string(cursor.RecordNumber) + " of " +
              std::to_string(live.size()));
      }
      do {
        backward.push_back(cursor.GetPhysicalRecordNumber());
      } while (cursor.StepPrior() && backward.size() <= live.size() + 8);
    }
    std::reverse(backward.begin(), backward.end());
    if (backward != forward) fault(name + ": the backward walk differs from the forward one");
    std::vector<int32_t> sorted = forward;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
      fault(name + ": a record with two keys");
    }
    std::vector<int32_t> expected;
    for (const auto& entry : live) expected.push_back(entry.first);
    if (sorted != expected) {
      fault(name + ": holds " + std::to_string(forward.size()) + " keys for " +
            std::to_string(live.size()) + " live records, or other ones");
    }
  }
  cursor.SelectIndexSlot(kPrimaryIndexSlot);
  if (rows == nullptr) return faults;
  // The records against the rows.
  std::map<std::string, int> seen;
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  for (auto& entry : live) {
    std::memcpy(record->Data.data(), entry.second.data(), entry.second.size());
    record->BufferNumber = entry.first;
    const LedgerRow row = ReadLedgerRow(cursor, *record, withMemo);
    ++seen[row.Code];
    auto wanted = rows->find(row.Code);
    if (wanted == rows->end()) {
      fault("record " + std::to_string(entry.first) + " with code " + row.Code + " was never committed");
    } else if (!SameRow(wanted->second, row)) {
      fault("record " + std::to_string(entry.first) + " with code " + row.Code +
            " differs from what was committed");
    }
  }
  for (const auto& wanted : *rows) {
    auto found = seen.find(wanted.first);
    if (found == seen.end()) {
      fault("committed row " + wanted.first + " is missing");
    } else if (found->second != 1) {
      fault("committed row " + wanted.first + " is there " + std::to_string(found->second) + " times");
    }
  }
  return faults;
}

// One writer's work on one table through one shared cursor (left on "ByCode"): random
// appends, key-changing modifies and deletes of its own rows, each kept in Rows once
// its post returned. A locate that lands on another record than the one sought is
// counted in WrongRows; engine errors go to the caller.
class LedgerWriter {
 public:
  LedgerWriter(TDataCursor& cursor, int owner, uint32_t seed, bool withMemo)
      : Cursor(cursor), Make(owner, seed), WithMemo(withMemo) {
    Cursor.SetIndexName("ByCode");
  }

  void Append() {
    LedgerRow row = Make.NewRow();
    if (!WithMemo) row.Memo.clear();
    AppendLedgerRow(Cursor, row, WithMemo);
    Rows[row.Code] = row;
  }
  // A row of this writer, chosen at random.
  const LedgerRow* Pick() {
    if (Rows.empty()) return nullptr;
    auto at = Rows.begin();
    std::advance(at, Make.Pick(uint32_t(Rows.size())));
    return &at->second;
  }
  bool Locate(const std::string& code) {
    const bool found = LocateCode(Cursor, code);
    if (!found || LedgerText(Cursor, *Cursor.CurrentRecord, kCode) != code) {
      ++WrongRows;
      return false;
    }
    return true;
  }
  void Modify() {
    const LedgerRow* picked = Pick();
    if (picked == nullptr) return Append();
    LedgerRow row = *picked;
    const std::string oldCode = row.Code;
    if (!Locate(oldCode)) return;
    unsigned mask = Make.Pick(512) & ~1u;
    if (Make.Pick(3) == 0) mask |= 1;
    if (!WithMemo) mask &= ~256u;
    if (mask == 0) mask = 4;
    Make.Change(row, mask);
    ModifyLedgerRow(Cursor, row, WithMemo, (mask & 256) != 0);
    Rows.erase(oldCode);
    Rows[row.Code] = row;
  }
  void Delete() {
    const LedgerRow* picked = Pick();
    if (picked == nullptr) return;
    const std::string code = picked->Code;
    if (!Locate(code)) return;
    DeleteLedgerRow(Cursor);
    Rows.erase(code);
  }
  // One random operation: about half modifies, a quarter each appends and deletes
  // (appends win while the writer has few rows).
  void Step() {
    const uint32_t choice = Make.Pick(8);
    if (choice < 2 || Rows.size() < 50) {
      Append();
    } else if (choice < 6) {
      Modify();
    } else {
      Delete();
    }
  }

  TDataCursor& Cursor;
  LedgerRows Make;
  bool WithMemo;
  std::map<std::string, LedgerRow> Rows;
  int64_t WrongRows = 0;
};

// The committed rows of a writer as a file of one row per line, so that other
// processes can check them against the table.
inline void WriteJournal(const std::string& path, const std::map<std::string, LedgerRow>& rows) {
  std::ofstream out(path, std::ios::trunc);
  for (const auto& entry : rows) {
    const LedgerRow& r = entry.second;
    int64_t amountBits = 0;
    std::memcpy(&amountBits, &r.Amount, sizeof amountBits);
    out << r.Code << '\t' << r.Name << '\t' << r.Num << '\t' << r.Grp << '\t' << amountBits
        << '\t' << r.Day << '\t' << r.Tag << '\t' << r.Big << '\t' << r.Memo << '\n';
  }
}

// Adds the rows of a journal file to rows.
inline void ReadJournal(const std::string& path, std::map<std::string, LedgerRow>& rows) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> parts;
    std::stringstream fields(line);
    std::string part;
    while (std::getline(fields, part, '\t')) parts.push_back(part);
    if (line.back() == '\t') parts.emplace_back();
    if (parts.size() != 9) continue;
    LedgerRow r;
    r.Code = parts[0];
    r.Name = parts[1];
    r.Num = std::stoi(parts[2]);
    r.Grp = int16_t(std::stoi(parts[3]));
    const int64_t amountBits = std::stoll(parts[4]);
    std::memcpy(&r.Amount, &amountBits, sizeof amountBits);
    r.Day = std::stoi(parts[5]);
    r.Tag = parts[6];
    r.Big = std::stoll(parts[7]);
    r.Memo = parts[8];
    rows[r.Code] = r;
  }
}

// Writes a fresh ledger with memos and `rows` rows into the folder (made when missing)
// and closes it without leaving its lock file, so that rounds can start from copies of
// it; returns the rows written.
inline std::map<std::string, LedgerRow> SeedLedgerFolder(TDataEngine& engine,
                                                         const std::string& folder, int rows,
                                                         uint32_t seed) {
  std::filesystem::create_directories(folder);
  TDataSession session(engine);
  TDataDirectory* directory = session.OpenDirectory("", folder, false, false, false);
  {
    TDataCursor creator(*directory, false);
    creator.SetTableName("Ledger");
    CreateWith(creator, LedgerDef(true));
  }
  std::map<std::string, LedgerRow> written;
  {
    TDataCursor cursor(*directory, false);
    cursor.SetTableName("Ledger");
    cursor.OpenCursor();
    LedgerWriter writer(cursor, 1, seed, true);
    for (int i = 0; i < rows; ++i) writer.Append();
    written = writer.Rows;
  }
  session.CloseAllDirectories();
  std::filesystem::remove(folder + "/vizara.lck");
  return written;
}

inline std::string JoinFaults(const std::vector<std::string>& faults) {
  std::string text;
  for (const std::string& f : faults) text += f + "\n";
  return text;
}

}  // namespace vizara::test
