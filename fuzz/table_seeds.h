// Seed inputs of the whole-table fuzz target (table_fuzz.cpp): real tables made through
// the cursor, so that the fuzzer starts from files that open and read, and mutates
// headers, descriptors, pages, record images and BLOB chains instead of first having
// to find a valid signature.
//
// There is a table for each field type, holding a secondary index on that field, a
// NULL and values from the ends of the type's range; and tables with memo and graphic
// BLOBs (short, several blocks long, compressed, NULL), a full-text index over a string
// and a memo, a user primary index, descending and case-blind indexes, a freed record
// slot, and a non-zero locale.
//
// An input is the data and the index file's lengths (two little-endian 32-bit counts),
// then the data, the index and the BLOB file.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/bcd.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_file.h"
#include "engine/core/index_format.h"
#include "engine/cursor/data_cursor.h"
#include "platform/byte_codec.h"

namespace vizara::fuzz {

struct TTableSeed {
  std::string Name;
  std::vector<uint8_t> Input;
};

// The target's input for the three files.
inline std::vector<uint8_t> TableInput(const std::vector<uint8_t>& data,
                                       const std::vector<uint8_t>& index,
                                       const std::vector<uint8_t>& blob) {
  std::vector<uint8_t> input(8 + data.size() + index.size() + blob.size());
  PutU32(input.data(), uint32_t(data.size()));
  PutU32(input.data() + 4, uint32_t(index.size()));
  auto next = std::copy(data.begin(), data.end(), input.begin() + 8);
  next = std::copy(index.begin(), index.end(), next);
  std::copy(blob.begin(), blob.end(), next);
  return input;
}

// The three files of an input; false when its lengths do not fit it.
struct TTableFiles {
  const uint8_t* Data = nullptr;
  std::size_t DataLength = 0;
  const uint8_t* Index = nullptr;
  std::size_t IndexLength = 0;
  const uint8_t* Blob = nullptr;
  std::size_t BlobLength = 0;
};
inline bool SplitTableInput(const uint8_t* input, std::size_t size, TTableFiles& files) {
  if (size < 8) return false;
  const std::size_t dataLength = GetU32(input);
  const std::size_t indexLength = GetU32(input + 4);
  const std::size_t rest = size - 8;
  if (dataLength > rest || indexLength > rest - dataLength) return false;
  files.Data = input + 8;
  files.DataLength = dataLength;
  files.Index = files.Data + dataLength;
  files.IndexLength = indexLength;
  files.Blob = files.Index + indexLength;
  files.BlobLength = rest - dataLength - indexLength;
  return true;
}

namespace seeds {

struct TFieldKind {
  const char* Name;
  uint8_t Type;
  uint8_t SubType;
  uint16_t Size;
};

// Every stored field type and subtype a table can hold.
inline const std::vector<TFieldKind>& FieldKinds() {
  static const std::vector<TFieldKind> kinds = {
      {"Text", kTypeString, kSubNone, 24},    {"Fixed", kTypeString, kSubFixed, 8},
      {"Wide", kTypeString, kSubWide, 12},    {"Guid", kTypeString, kSubGUID, 38},
      {"Day", kTypeDate, kSubNone, 0},        {"Flag", kTypeBoolean, kSubNone, 0},
      {"Small", kTypeSmallInt, kSubNone, 0},  {"Whole", kTypeInteger, kSubNone, 0},
      {"Counter", kTypeInteger, kSubAutoInc, 0}, {"Real", kTypeFloat, kSubNone, 0},
      {"Money", kTypeFloat, kSubMoney, 0},    {"Exact", kTypeBCD, kSubNone, 0},
      {"Raw", kTypeBytes, kSubNone, 6},       {"At", kTypeTime, kSubNone, 0},
      {"Stamp", kTypeTimestamp, kSubNone, 0}, {"Unsigned", kTypeWord, kSubNone, 0},
      {"Varying", kTypeVarBytes, kSubNone, 10}, {"Big", kTypeLargeInt, kSubNone, 0},
      {"Memo", kTypeBlob, kSubMemo, 0},       {"Picture", kTypeBlob, kSubGraphic, 0},
  };
  return kinds;
}

inline FieldDescriptor MakeField(int16_t number, const TFieldKind& kind) {
  FieldDescriptor field;
  field.FieldNumber = number;
  field.Name = kind.Name;
  field.DataType = kind.Type;
  field.SubType = kind.SubType;
  field.Size = kind.Size;
  if (kind.Type == kTypeBCD) field.Decimals = 2;
  return field;
}

inline IndexDescriptor MakeIndex(const std::string& name, std::vector<int16_t> fields) {
  IndexDescriptor index;
  index.SetName(name);
  for (std::size_t i = 0; i < fields.size(); ++i) index.SetFieldNumber(int(i), fields[i]);
  index.SetFieldCount(uint8_t(fields.size()));
  return index;
}

// The i-th sample value of a field in its stored form; i == 0 is NULL. The values
// include both ends of a type's range, so that keys of every sign and length appear.
inline std::vector<uint8_t> SampleValue(const FieldDescriptor& field, int i) {
  std::vector<uint8_t> value(std::size_t(field.PhysicalSize) + 2, 0);
  uint8_t* at = value.data();
  const int64_t wide[] = {0, 1, -1, 2147483647, -2147483647 - 1, 42, 123456789, -987654};
  const int64_t n = wide[i % 8];
  switch (field.DataType) {
    case kTypeString:
      if (field.SubType == kSubWide) {
        const std::string text = "Wide" + std::to_string(i);
        for (std::size_t c = 0; c < text.size() && c < field.Size; ++c) {
          PutU16(at + 2 * c, uint16_t(i % 3 == 0 ? 0x00E9 + c : uint8_t(text[c])));
        }
      } else if (field.SubType == kSubGUID) {
        const std::string text = "{0000000" + std::to_string(i % 10) +
                                 "-1111-2222-3333-44445555666" + std::to_string(i % 10) + "}";
        std::memcpy(at, text.data(), text.size());
      } else {
        // Engine text is Windows-1252: "\xDF" is a sharp s.
        const char* words[] = {"", "alpha", "Beta gamma", "zeta", "stra\xDF\x65", "Z",
                               "mixed Case", "trailing"};
        const std::string text = std::string(words[i % 8]) + (i >= 8 ? std::to_string(i) : "");
        std::memcpy(at, text.data(), std::min<std::size_t>(text.size(), field.Size));
      }
      break;
    case kTypeDate: PutI32(at, int32_t(693594 + (n < 0 ? -n : n) % 3000000)); break;
    case kTypeTime: PutI32(at, int32_t((n < 0 ? -n : n) % 86400000)); break;
    case kTypeBoolean: PutU16(at, uint16_t(i % 2)); break;
    case kTypeSmallInt: PutU16(at, uint16_t(int16_t(n))); break;
    case kTypeWord: PutU16(at, uint16_t(n)); break;
    case kTypeInteger: PutI32(at, int32_t(n)); break;
    case kTypeLargeInt: PutI64(at, n * 4294967296LL + i); break;
    case kTypeFloat: {
      const double d = double(n) / 7.0;
      std::memcpy(at, &d, sizeof d);
      break;
    }
    case kTypeTimestamp: {
      const double d = (693594.0 + double(i)) * 86400000.0 + double(i) * 1000.0;
      std::memcpy(at, &d, sizeof d);
      break;
    }
    case kTypeBCD: CurrToBCDValue(2, at, n * 10000 / 3); break;
    case kTypeBytes:
      for (uint16_t b = 0; b < field.Size; ++b) at[b] = uint8_t(i * 31 + b);
      break;
    case kTypeVarBytes: {
      const uint16_t length = uint16_t(i % (field.Size - 1));
      PutU16(at, length);
      for (uint16_t b = 0; b < length; ++b) at[2 + b] = uint8_t(0xF0 - i - b);
      break;
    }
    default: break;
  }
  return value;
}

// A BLOB's content: text for a memo, bytes for anything else; some run over several
// blocks of the table's BLOB block size.
inline std::string BlobValue(const FieldDescriptor& field, int i) {
  if (field.SubType == kSubMemo) {
    std::string text = "Memo " + std::to_string(i) + " alpha beta stra\xDF\x65 gamma";
    for (int k = 0; k < (i % 3) * 40; ++k) text += " word" + std::to_string(k % 17);
    return text;
  }
  std::string bytes(std::size_t(32 + (i % 4) * 300), '\0');
  for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = char(uint8_t(b * 7 + i));
  return bytes;
}

struct TSeedTable {
  std::string Name;
  std::vector<FieldDescriptor> Fields;
  std::array<IndexDescriptor, kIndexSlotCount> Indexes{};
  int32_t SecondaryCount = 0;
  uint32_t Locale = 0;
  int32_t PageSize = 1024;
  int32_t BlockSize = 256;
  int Rows = 8;
  bool DeleteOne = false;
};

inline std::vector<uint8_t> MemoryFileBytes(TDataEngine& engine, const std::string& name) {
  TEngineFile file(&engine.Files());
  file.InMemory = true;
  file.FileName = name;
  if (!file.Exists()) return {};
  file.Open();
  std::vector<uint8_t> bytes(std::size_t(file.GetSize()));
  if (!bytes.empty()) file.Read(bytes.data(), int32_t(bytes.size()));
  file.Close();
  file.Delete();
  return bytes;
}

// Creates the table in the memory database, fills it and returns its input.
inline std::vector<uint8_t> MakeSeed(TDataEngine& engine, TDataDirectory& directory,
                                     const TSeedTable& table) {
  {
    TDataCursor cursor(directory, false);
    cursor.SetTableName(table.Name);
    cursor.Exclusive = true;
    const TCharSet none{};
    std::vector<FieldDescriptor> fields = table.Fields;
    std::array<IndexDescriptor, kIndexSlotCount> indexes = table.Indexes;
    cursor.CreateTable(table.Locale, 1, 0, false, "", "seed", table.PageSize, table.BlockSize, -1,
                       nullptr, none, none, true, int32_t(fields.size()), fields.data(),
                       int32_t(fields.size()) - 1, table.SecondaryCount, indexes.data(),
                       kIndexSlotCount - 1);
    cursor.OpenCursor();
    for (int i = 0; i < table.Rows; ++i) {
      std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
      cursor.InitRecord(*record);
      std::vector<uint16_t> blobs;
      for (int32_t f = 1; f <= cursor.FieldCount; ++f) {
        const FieldDescriptor& field = cursor.GetFieldDef(f);
        if (field.SubType == kSubAutoInc) continue;
        // The first row holds NULLs only; a BLOB is NULL in every fourth row.
        if (i == 0) continue;
        if (field.DataType == kTypeBlob) {
          if (i % 4 == 3) continue;
          const std::string content = BlobValue(field, i);
          int32_t size = 0;
          cursor.OpenBlob(uint16_t(f), *record, 2, false, false, size, false);
          cursor.WriteBlob(uint16_t(f), *record, 0, content.data(), int32_t(content.size()),
                           false);
          blobs.push_back(uint16_t(f));
          continue;
        }
        const std::vector<uint8_t> value = SampleValue(field, i);
        cursor.SetFieldValue(f, *record, value.data(), false, false);
      }
      cursor.AppendRecord(*record, false, true, false, false, false);
      for (uint16_t f : blobs) cursor.FreeBlob(f, *record, false, false);
    }
    if (table.DeleteOne) {
      std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
      cursor.SwitchToIndex(kPhysicalOrderSlot);
      cursor.SetToBegin();
      cursor.GetNextRecord(record.get());
      if (cursor.GetNextRecord(record.get()) == 0) cursor.DeleteRecord(*record, false);
    }
    cursor.CloseCursor(false);
  }
  const std::string& dataExtension = engine.TableDataExtension;
  const std::vector<uint8_t> data = MemoryFileBytes(engine, table.Name + dataExtension);
  const std::vector<uint8_t> index = MemoryFileBytes(engine, table.Name + engine.TableIndexExtension);
  const std::vector<uint8_t> blob = MemoryFileBytes(engine, table.Name + engine.TableBlobExtension);
  return TableInput(data, index, blob);
}

}  // namespace seeds

// Makes the seed tables in the engine's memory database and returns their inputs; the
// memory files it made are gone again afterwards. The engine must be started.
inline std::vector<TTableSeed> MakeTableSeeds(TDataEngine& engine) {
  using namespace seeds;
  std::vector<TSeedTable> tables;
  int16_t kindNumber = 0;
  for (const TFieldKind& kind : FieldKinds()) {
    ++kindNumber;
    TSeedTable table;
    table.Name = std::string("Seed") + kind.Name;
    table.Fields = {MakeField(1, kind), MakeField(2, {"Code", kTypeInteger, kSubNone, 0})};
    if (kind.Type == kTypeBlob) {
      if (kind.SubType == kSubMemo) {
        table.Indexes[kTextIndexSlot] = MakeIndex("", {1});
      }
      table.Indexes[1] = MakeIndex("ByCode", {2});
    } else {
      table.Indexes[1] = MakeIndex("ByValue", {1, 2});
    }
    table.SecondaryCount = 1;
    // A few tables grow past one index page, so that inner pages appear as well.
    table.Rows = kindNumber % 5 == 0 ? 120 : 9;
    table.PageSize = kindNumber % 2 == 0 ? 1024 : 4096;
    tables.push_back(table);
  }

  // Every type in one table: a user primary index, a descending and a case-blind
  // index, full text over a string and a memo, BLOBs, and a freed slot.
  TSeedTable all;
  all.Name = "SeedAll";
  int16_t number = 0;
  for (const TFieldKind& kind : FieldKinds()) all.Fields.push_back(MakeField(++number, kind));
  const int16_t text = 1, whole = 8, stamp = 15, memo = 19;
  all.Indexes[0] = MakeIndex("", {whole});
  all.Indexes[0].SetUnique(true);
  all.Indexes[1] = MakeIndex("ByTextDown", {text, stamp});
  all.Indexes[1].SetDescending(true);
  all.Indexes[2] = MakeIndex("ByTextCaseBlind", {text});
  all.Indexes[2].SetCaseInsensitive(true);
  all.Indexes[kTextIndexSlot] = MakeIndex("", {text, memo});
  all.SecondaryCount = 2;
  all.Rows = 8;  // the unique primary key takes eight distinct values
  all.DeleteOne = true;
  tables.push_back(all);

  // Documents: full text and BLOBs in small blocks, a compressed memo, a freed slot.
  for (uint32_t locale : {0u, 1031u}) {
    TSeedTable docs;
    docs.Name = "SeedDocs" + std::to_string(locale);
    docs.Fields = {MakeField(1, {"Title", kTypeString, kSubNone, 40}),
                   MakeField(2, {"Notes", kTypeBlob, kSubMemo, 0}),
                   MakeField(3, {"Packed", kTypeBlob, kSubMemo, 0}),
                   MakeField(4, {"Picture", kTypeBlob, kSubGraphic, 0})};
    docs.Fields[2].Compression = 6;
    docs.Indexes[1] = MakeIndex("ByTitle", {1});
    docs.Indexes[1].SetCaseInsensitive(locale != 0);
    docs.Indexes[kTextIndexSlot] = MakeIndex("", {1, 2, 3});
    docs.SecondaryCount = 1;
    docs.Locale = locale;
    docs.BlockSize = 64;
    docs.Rows = 24;
    docs.DeleteOne = true;
    tables.push_back(docs);
  }

  std::vector<TTableSeed> seeds;
  TDataSession session(engine);
  TDataDirectory* directory = session.OpenDirectory("Memory", "", false, false, true);
  for (const TSeedTable& table : tables) {
    seeds.push_back({table.Name, MakeSeed(engine, *directory, table)});
  }
  session.CloseAllDirectories();
  MemoryFileBytes(engine, engine.LockFileName);
  return seeds;
}

}  // namespace vizara::fuzz
