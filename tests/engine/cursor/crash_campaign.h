// Support of the crash campaign: two ledger tables with a transaction field, a binary
// BLOB and a full-text index beside the ledger's memo and indexes; the rows writers
// post into them and the lines that carry rows and operations between processes; the
// model of what each table must hold and the check of a table against it; and an old
// table of the format before version 6 that the campaign upgrades.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/core/index_format.h"
#include "engine/cursor/data_cursor.h"
#include "platform/byte_codec.h"
#include "platform/locale.h"
#include "platform/string_list.h"
#include "tests/engine/cursor/ledger_workload.h"
#include "tests/engine/cursor/legacy_table_writer.h"
#include "tests/engine/cursor/posting_support.h"
#include "tests/engine/cursor/text_support.h"

namespace vizara::test::crash {

inline const char* const kTableNames[2] = {"Accounts", "Postings"};
inline constexpr const char* kHeritage = "Heritage";
// The field an alter adds and drops again.
inline constexpr const char* kExtraField = "Extra";

// Fields beyond the ledger's.
enum CampaignField : int32_t {
  kTxn = 10,   // integer: the unit (post or transaction) that wrote the row last
  kData = 11,  // binary BLOB
};

inline constexpr int32_t kIndexPageSize = 1024;
inline constexpr int32_t kBlobBlockSize = 256;

// The ledger with memo, a non-unique index on the transaction field, a binary BLOB and
// a full-text index over the name and the memo.
inline TableDef CampaignDef() {
  TableDef def = LedgerDef(true);
  def.Fields.push_back(MakeField(kTxn, "Txn", kTypeInteger));
  def.Fields.push_back(MakeField(kData, "Data", kTypeBlob, 0, kSubNone));
  def.Indexes[std::size_t(++def.SecondaryCount)] = MakeIndex("ByTxn", {kTxn}, false);
  IndexDescriptor& text = def.Indexes[kTextIndexSlot];
  text.SetFieldNumber(0, kName);
  text.SetFieldNumber(1, kMemo);
  text.SetFieldCount(2);
  def.PageSize = kIndexPageSize;
  def.BlockSize = kBlobBlockSize;
  return def;
}

// A row as a writer posted it: the ledger's fields, the unit that wrote it and the
// binary BLOB as the seed and size of its bytes.
struct CampaignRow {
  LedgerRow Base;
  int32_t Txn = 0;
  uint32_t DataSeed = 0;
  int32_t DataSize = 0;
};

inline std::string DataBytes(uint32_t seed, int32_t size) {
  std::mt19937 random(seed);
  std::string bytes(std::size_t(std::max(size, 0)), '\0');
  for (char& c : bytes) c = char(random() & 0xFF);
  return bytes;
}

// Digits and lower-case letters: short unique texts for the unique fields.
inline std::string Base36(uint64_t value, std::size_t width = 1) {
  std::string text;
  do {
    text.insert(text.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[value % 36]);
    value /= 36;
  } while (value != 0);
  while (text.size() < width) text.insert(text.begin(), '0');
  return text;
}

// Rows of one writer process: the unique fields (code, tag, big) are made of the owner
// number, which no other process of the campaign has, and a counter; the other fields
// collide often between writers; memos are words for the full-text index.
class CampaignRows {
 public:
  CampaignRows(int owner, uint32_t seed) : Owner(owner), Make(owner, seed) {}

  CampaignRow NewRow(int32_t txn) {
    CampaignRow row;
    row.Base.Code = NewCode();
    Make.Change(row.Base, 2 | 4 | 8 | 16 | 32);
    NewTag(row);
    NewBig(row);
    NewMemo(row);
    NewData(row);
    row.Txn = txn;
    return row;
  }
  // A changed copy: some fields, the code now and then, and often the memo or the data.
  // memoChanged and dataChanged say whether the BLOBs are written anew.
  CampaignRow Changed(const CampaignRow& old, int32_t txn, bool& memoChanged, bool& dataChanged) {
    CampaignRow row = old;
    Make.Change(row.Base, (Pick(32) << 1) | 2);
    if (Pick(3) == 0) row.Base.Code = NewCode();
    if (Pick(4) == 0) NewTag(row);
    if (Pick(4) == 0) NewBig(row);
    memoChanged = Pick(2) == 0;
    if (memoChanged) NewMemo(row);
    dataChanged = Pick(2) == 0;
    if (dataChanged) NewData(row);
    row.Txn = txn;
    return row;
  }
  uint32_t Pick(uint32_t n) { return Make.Pick(n); }

  int Owner;
  LedgerRows Make;

 private:
  std::string NewCode() { return "c" + Base36(uint64_t(Owner)) + "-" + Base36(++Counter); }
  void NewTag(CampaignRow& row) {
    row.Base.Tag = "t" + Base36(uint64_t(Owner), 3) + Base36(++Counter);
    if (Pick(2) == 0) row.Base.Tag[0] = 'T';  // the index ignores case
  }
  void NewBig(CampaignRow& row) { row.Base.Big = int64_t(Owner) * 1000000000LL + ++Counter; }
  void NewMemo(CampaignRow& row) {
    static const char* const kWords[] = {"harbor", "Lantern", "copper", "meadow", "QUARTZ",
                                         "ember",  "violet",  "the",    "and",    "thistle",
                                         "granite", "of",     "saffron", "river7", "stone42"};
    row.Base.Memo.clear();
    if (Pick(5) == 0) return;
    const uint32_t words = 1 + Pick(140);
    for (uint32_t i = 0; i < words; ++i) {
      if (i != 0) row.Base.Memo += ' ';
      row.Base.Memo += kWords[Pick(15)];
    }
  }
  void NewData(CampaignRow& row) {
    row.DataSeed = Make.Random();
    row.DataSize = Pick(5) == 0 ? 0 : int32_t(1 + Pick(3000));
  }
  uint64_t Counter = 0;
};

// Writes the transaction field and, when asked, the binary BLOB of the record.
inline void FillCampaignFields(TDataCursor& cursor, TRecord& record, const CampaignRow& row,
                               bool dataChanged) {
  SetInt(cursor, record, kTxn, row.Txn);
  if (!dataChanged) return;
  int32_t size = 0;
  // Internal, as a new record's copy: the post frees it.
  cursor.OpenBlob(kData, record, 2, false, true, size, false);
  cursor.TruncateBlob(kData, record, 0, false);
  const std::string bytes = DataBytes(row.DataSeed, row.DataSize);
  if (!bytes.empty()) cursor.WriteBlob(kData, record, 0, bytes.data(), int32_t(bytes.size()), false);
}

inline void AppendCampaignRow(TDataCursor& cursor, const CampaignRow& row) {
  AppendLedgerRow(cursor, row.Base, true,
                  [&](TRecord& record) { FillCampaignFields(cursor, record, row, true); });
}

// The cursor stands on the row's record (LocateCode).
inline void ModifyCampaignRow(TDataCursor& cursor, const CampaignRow& row, bool memoChanged,
                              bool dataChanged) {
  ModifyLedgerRow(cursor, row.Base, true, memoChanged, [&](TRecord& record) {
    FillCampaignFields(cursor, record, row, dataChanged);
  });
}

// A stored record: its row and its binary BLOB's bytes.
struct StoredRow {
  LedgerRow Base;
  int32_t Txn = 0;
  std::string Data;
};

inline StoredRow ReadCampaignRow(TDataCursor& cursor, TRecord& record) {
  StoredRow row;
  row.Base = ReadLedgerRow(cursor, record, true);
  row.Txn = GetInt(cursor, record, kTxn);
  int32_t size = 0;
  cursor.OpenBlob(kData, record, 1, false, true, size, false);
  row.Data.assign(std::size_t(std::max(size, 0)), '\0');
  int32_t copied = 0;
  if (size > 0) cursor.ReadBlob(kData, record, 0, row.Data.data(), size, copied, false);
  cursor.FreeBlob(kData, record, false, true);
  return row;
}

inline bool SameCampaignRow(const CampaignRow& wanted, const StoredRow& stored) {
  return SameRow(wanted.Base, stored.Base) && wanted.Txn == stored.Txn &&
         DataBytes(wanted.DataSeed, wanted.DataSize) == stored.Data;
}

// ---- Rows and operations as lines of text (tab-separated) ----

inline std::vector<std::string> SplitTabs(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t tab = text.find('\t', at);
    parts.push_back(text.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return parts;
    at = tab + 1;
  }
}

inline std::string RowFields(const CampaignRow& row) {
  const LedgerRow& r = row.Base;
  int64_t amountBits = 0;
  std::memcpy(&amountBits, &r.Amount, sizeof amountBits);
  std::ostringstream out;
  out << r.Code << '\t' << r.Name << '\t' << r.Num << '\t' << r.Grp << '\t' << amountBits << '\t'
      << r.Day << '\t' << r.Tag << '\t' << r.Big << '\t' << r.Memo << '\t' << row.Txn << '\t'
      << row.DataSeed << '\t' << row.DataSize;
  return out.str();
}

// The row from parts[from..from + 11].
inline CampaignRow ParseRow(const std::vector<std::string>& parts, std::size_t from) {
  CampaignRow row;
  LedgerRow& r = row.Base;
  r.Code = parts.at(from);
  r.Name = parts.at(from + 1);
  r.Num = std::stoi(parts.at(from + 2));
  r.Grp = int16_t(std::stoi(parts.at(from + 3)));
  const int64_t amountBits = std::stoll(parts.at(from + 4));
  std::memcpy(&r.Amount, &amountBits, sizeof amountBits);
  r.Day = std::stoi(parts.at(from + 5));
  r.Tag = parts.at(from + 6);
  r.Big = std::stoll(parts.at(from + 7));
  r.Memo = parts.at(from + 8);
  row.Txn = std::stoi(parts.at(from + 9));
  row.DataSeed = uint32_t(std::stoul(parts.at(from + 10)));
  row.DataSize = std::stoi(parts.at(from + 11));
  return row;
}

// One post: 'A' appends Row, 'M' changes the row with OldCode into Row, 'D' deletes
// the row with OldCode.
struct Op {
  int Table = 0;
  char Kind = 'A';
  std::string OldCode;
  CampaignRow Row;
};

inline std::string OpFields(const Op& op) {
  std::string text = std::to_string(op.Table) + '\t' + op.Kind + '\t' + op.OldCode;
  if (op.Kind != 'D') text += '\t' + RowFields(op.Row);
  return text;
}

inline Op ParseOp(const std::vector<std::string>& parts, std::size_t from) {
  Op op;
  op.Table = std::stoi(parts.at(from));
  op.Kind = parts.at(from + 1).at(0);
  op.OldCode = parts.at(from + 2);
  if (op.Kind != 'D') op.Row = ParseRow(parts, from + 3);
  return op;
}

// ---- The model ----

using TableRows = std::map<std::string, CampaignRow>;

inline void ApplyOp(std::array<TableRows, 2>& tables, const Op& op) {
  TableRows& rows = tables[std::size_t(op.Table)];
  if (op.Kind != 'A') rows.erase(op.OldCode);
  if (op.Kind != 'D') rows[op.Row.Base.Code] = op.Row;
}

// The codes an operation touches.
inline std::vector<std::string> OpCodes(const Op& op) {
  std::vector<std::string> codes;
  if (op.Kind != 'A') codes.push_back(op.OldCode);
  if (op.Kind != 'D') codes.push_back(op.Row.Base.Code);
  return codes;
}

// ---- The full-text index against the records ----

// The faults of slot 31 against the live records: it must hold exactly one key for
// every word (not a stop word) of each record's name and memo.
inline std::vector<std::string> TextIndexFaults(TDataCursor& cursor) {
  std::vector<std::string> faults;
  std::vector<WordKey> expected;
  TLocaleStringList& stopWords = cursor.GetStopWords();
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  for (int32_t n = 1; n <= cursor.GetPhysicalRecordCount(); ++n) {
    const std::vector<uint8_t> image = StoredImage(cursor, n);
    if (image[0] == kRecordStateDeleted) continue;
    std::copy(image.begin(), image.end(), record->Data.begin());
    record->BufferNumber = n;
    const int32_t id = TDataCursor::GetRecordID(*record);
    const LedgerRow row = ReadLedgerRow(cursor, *record, true);
    for (const int16_t field : {int16_t(kName), int16_t(kMemo)}) {
      TLocaleStringList words;
      words.SetSorted(true);
      cursor.SplitTextWords(cursor.TableName, "", field == kName ? row.Name : row.Memo, words,
                            false);
      for (int32_t i = 0; i < words.Count(); ++i) {
        int32_t at = 0;
        if (stopWords.Find(words.Get(i), at)) continue;
        expected.push_back(WordKey{field, LocaleUpperCaseCopy(0, words.Get(i)), id, n});
      }
    }
  }
  std::sort(expected.begin(), expected.end());
  std::vector<WordKey> actual = TextKeys(cursor);
  std::sort(actual.begin(), actual.end());
  std::vector<WordKey> missing;
  std::vector<WordKey> extra;
  std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(),
                      std::back_inserter(missing));
  std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(),
                      std::back_inserter(extra));
  for (const WordKey& key : missing) {
    if (faults.size() >= 5) break;
    faults.push_back("word " + key.Word + " of record " + std::to_string(key.Record) + " has no key");
  }
  for (const WordKey& key : extra) {
    if (faults.size() >= 10) break;
    faults.push_back("key of word " + key.Word + " for record " + std::to_string(key.Record) +
                     " that the record does not hold");
  }
  if (!missing.empty() || !extra.empty()) {
    faults.push_back(std::to_string(missing.size()) + " words without a key, " +
                     std::to_string(extra.size()) + " keys too many");
  }
  return faults;
}

// ---- The old table that the campaign upgrades ----

inline std::string HeritageMemo(int i) {
  std::string text;
  while (text.size() < std::size_t(900 + 97 * i)) text += "heritage " + std::to_string(i) + "; ";
  return text;
}

// Version 4 with BLOB blocks of 500 bytes (the upgrade repacks them into 504): ID
// auto-increment, Code string(12) unique, Name string(20) non-unique, Memo; 24
// records, every fifth deleted.
inline legacy_tables::OldTable HeritageTable() {
  namespace lt = legacy_tables;
  lt::OldTable t;
  t.Version = 4;
  t.BlockSize = 500;
  auto field = [](const char* name, uint8_t type, uint8_t sub = 0, uint8_t size = 0) {
    lt::OldField f;
    f.Name = name;
    f.Type = type;
    f.SubType = sub;
    f.Size = size;
    return f;
  };
  t.Fields = {field("ID", kTypeInteger, kSubAutoInc), field("Code", kTypeString, 0, 12),
              field("Name", kTypeString, 0, 20), field("Memo", kTypeBlob, kSubMemo)};
  lt::OldIndex byCode;
  byCode.Name = "ByCode";
  byCode.Fields = {2};
  byCode.Unique = true;
  lt::OldIndex byName;
  byName.Name = "ByName";
  byName.Fields = {3};
  t.Secondary = {byCode, byName};
  for (int i = 1; i <= 24; ++i) {
    lt::OldRecord r;
    r.Deleted = i % 5 == 0;
    lt::OldValue id, code, name, memo;
    id.Null = code.Null = name.Null = memo.Null = false;
    id.Int = i;
    code.Text = "h" + std::to_string(i);
    name.Text = "name" + std::to_string(i % 4);
    memo.Text = HeritageMemo(i);
    r.Values = {id, code, name, memo};
    t.Records.push_back(r);
  }
  return t;
}

}  // namespace vizara::test::crash
