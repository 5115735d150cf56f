// Test-only writer of tables in the formats before version 6 (versions 0 to 5), byte
// for byte as those formats lay them out, plain or scrambled with the old keys. It is
// written apart from the engine's reading side on purpose: an upgrade test then reads
// files that its own code did not write. Only the engine's primitives (scrambling, the
// current BCD form, the byte codec) are shared.
//
// Old layouts in brief (all integers little-endian):
// - data file: a 127-byte header, one field definition per field (768 bytes from
//   version 3, 265 before), then the records of the old record size;
// - a record: state byte, int32 free link, int32 RecordID, then each field at its old
//   offset as a null flag and the value (auto-increment values without the flag);
// - index file: a 4096-byte header (2560 before version 3), pages of 4096 bytes;
// - BLOB file: a 512-byte header, blocks from 512 with an 18-byte block header; up to
//   version 4 every block reference is a byte offset in the file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/bcd.h"
#include "engine/core/data_types.h"
#include "engine/core/table_format.h"
#include "platform/byte_codec.h"
#include "platform/strings.h"

namespace vizara::test::legacy_tables {

struct OldField {
  std::string Name;
  uint8_t Type = kTypeInteger;
  uint8_t SubType = 0;
  uint8_t Size = 0;
  uint8_t Decimals = 0;
  bool Required = false;
  uint8_t CharCase = 0;  // kept from version 4 on
  std::string Description;
  std::string MinValue;
  std::string MaxValue;
  std::string DefaultValue;
};

struct OldIndex {
  std::string Name;
  std::vector<int16_t> Fields;
  bool Unique = false;
  bool Descending = false;
  bool CaseInsensitive = false;
  uint8_t Compression = 0;  // kept from version 3 on
  // 0: computed as the engine keys the fields.
  uint16_t KeySize = 0;
};

// A value in the terms of the test: integers (also dates, booleans, small integers and
// auto-increment values), floats, texts (strings and BLOBs) and currency (BCD, in
// ten-thousandths; the field's decimals say how many places the old value keeps).
struct OldValue {
  bool Null = true;
  int64_t Int = 0;
  double Float = 0;
  std::string Text;
  int64_t Currency = 0;
  // When set, the 64-bit old BCD form as it stands, in place of the one made from
  // Currency (for values no engine could read back).
  bool RawLegacy = false;
  int64_t Legacy = 0;
  // The bytes under a NULL flag (garbage that a reader must not look at).
  uint8_t NullFill = 0;
};

struct OldRecord {
  bool Deleted = false;
  std::vector<OldValue> Values;
};

struct OldTable {
  uint8_t Version = 5;
  std::vector<OldField> Fields;
  // Slot 0 and the secondary indexes. From version 3 on DefaultPrimary stands for
  // slot 0 (the RecordID index); before it, slot 0 must be given.
  bool DefaultPrimary = true;
  OldIndex Primary;
  std::vector<OldIndex> Secondary;
  std::vector<int16_t> TextFields;  // version 5 only
  // Version 5: the full-text parameter pages (4096 bytes each, as the engine stores
  // them) in chain order. They go to old pages 3, 2, 4, 5, ... and are linked so.
  std::vector<std::vector<uint8_t>> TextParamPages;
  std::vector<OldRecord> Records;
  int32_t BlockSize = 1024;
  bool Encrypted = false;
  std::string Password;
  std::string Description = "an old table";
  uint16_t Language = 0;
  uint16_t Sort = 0;
  uint16_t UserMajor = 3;
  uint16_t UserMinor = 7;
  int32_t ChangeCounter = 41;
  bool WriteIndexFile = true;
};

// What the writer put where, for the tests to check the conversion against.
struct WrittenTable {
  // By record (0-based) and field (0-based): the old BLOB block number of the value's
  // first block (0 for none) and the value's stamp (versions 4 and 5).
  std::vector<std::vector<int32_t>> BlobBlocks;
  std::vector<std::vector<int32_t>> BlobStamps;
  int32_t BlockCount = 0;
  uint16_t OldRecordSize = 0;
  std::vector<uint16_t> OldOffsets;
};

namespace detail {

inline void Scramble(std::vector<uint8_t>& bytes, std::size_t at, std::size_t count, bool header) {
  if (count == 0) return;
  ScrambleBuffer(bytes.data() + at, uint32_t(count),
                 header ? kLegacyHeaderScrambleKey1 : kLegacyDataScrambleKey1,
                 header ? kLegacyHeaderScrambleKey2 : kLegacyDataScrambleKey2);
}

inline void PutText(uint8_t* at, std::size_t room, const std::string& text) {
  const std::size_t n = std::min(text.size(), room);
  at[0] = uint8_t(n);
  std::memcpy(at + 1, text.data(), n);
}

inline bool AutoInc(const OldField& f) { return f.Type == kTypeInteger && f.SubType == kSubAutoInc; }

// Bytes of the value after its null flag in the old record of that version.
inline std::size_t ValueBytes(const OldField& f, uint8_t version) {
  switch (f.Type) {
    case kTypeString: return std::size_t(f.Size) + 1;
    case kTypeDate:
    case kTypeInteger:
    case kTypeTime: return 4;
    case kTypeBlob: return version >= 4 ? 8 : 4;
    case kTypeBoolean:
    case kTypeSmallInt:
    case kTypeWord: return 2;
    case kTypeFloat:
    case kTypeTimestamp:
    case kTypeLargeInt: return 8;
    case kTypeBCD: return version == 5 ? 34 : 8;
    default: return f.Size;
  }
}

// The key bytes the engine gives a field: a null byte and the value's key form.
inline uint16_t KeySpan(const OldField& f) {
  if (f.Type == kTypeBCD) return 9;
  if (f.Type == kTypeString) return uint16_t(f.Size + 2);
  switch (f.Type) {
    case kTypeDate:
    case kTypeInteger:
    case kTypeTime: return 5;
    case kTypeBoolean:
    case kTypeSmallInt:
    case kTypeWord: return 3;
    default: return 9;
  }
}

inline void Save(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The BLOB file as it grows: blocks of the old size; every chain block after the first
// is preceded by a block that goes onto the free list, so that chains jump and the
// free list has something to carry.
class BlobWriter {
 public:
  BlobWriter(const OldTable& t) : T(t) {}

  int32_t Reference(int32_t block) const {
    if (T.Version >= 5 || block == 0) return block;
    return 512 + (block - 1) * T.BlockSize;
  }

  int32_t Add(const std::string& value, int32_t stamp) {
    if (value.empty()) return 0;
    const int32_t payload = T.BlockSize - 18;
    const int32_t count = int32_t((value.size() + std::size_t(payload) - 1) / std::size_t(payload));
    std::vector<int32_t> chain;
    for (int32_t k = 0; k < count; ++k) {
      if (k > 0) Free.push_back(NewBlock());
      chain.push_back(NewBlock());
    }
    for (int32_t k = 0; k < count; ++k) {
      uint8_t* b = Block(chain[std::size_t(k)]);
      PutI32(b + 0, k == 0 ? 0 : Reference(chain[std::size_t(k - 1)]));
      PutI32(b + 4, k + 1 < count ? Reference(chain[std::size_t(k + 1)]) : 0);
      const std::size_t at = std::size_t(k) * std::size_t(payload);
      const std::size_t used = std::min(std::size_t(payload), value.size() - at);
      PutU16(b + 8, uint16_t(used));
      // Before version 4 the block's stamp bytes meant nothing: noise.
      PutI32(b + 10, T.Version >= 4 ? stamp : 0x5A5A0000 + k);
      PutI32(b + 14, k == 0 ? int32_t(value.size()) : 0);
      std::memcpy(b + 18, value.data() + at, used);
    }
    return chain.front();
  }

  std::vector<uint8_t> File(int32_t changeCounter) {
    // The free list, in the order the blocks were set aside.
    for (std::size_t k = 0; k < Free.size(); ++k) {
      PutI32(Block(Free[k]) + 4, k + 1 < Free.size() ? Reference(Free[k + 1]) : 0);
    }
    std::vector<uint8_t> file(512 + Blocks.size(), 0);
    PutI32(file.data() + 0, changeCounter);
    file[8] = T.Version;
    PutI32(file.data() + 9, Free.empty() ? 0 : Reference(Free.front()));
    PutI32(file.data() + 13, Reference(BlockCount() + 1));
    std::memcpy(file.data() + 512, Blocks.data(), Blocks.size());
    if (T.Encrypted) {
      Scramble(file, 0, 512, false);
      for (int32_t n = 1; n <= BlockCount(); ++n) {
        const std::size_t at = 512 + std::size_t(n - 1) * std::size_t(T.BlockSize);
        Scramble(file, at, 18, false);
        Scramble(file, at + 18, std::size_t(T.BlockSize) - 18, false);
      }
    }
    return file;
  }

  int32_t BlockCount() const { return int32_t(Blocks.size() / std::size_t(T.BlockSize)); }

 private:
  int32_t NewBlock() {
    Blocks.resize(Blocks.size() + std::size_t(T.BlockSize), 0);
    return BlockCount();
  }
  uint8_t* Block(int32_t n) { return Blocks.data() + std::size_t(n - 1) * std::size_t(T.BlockSize); }

  const OldTable& T;
  std::vector<uint8_t> Blocks;
  std::vector<int32_t> Free;
};

}  // namespace detail

// Writes <folder>/<name>.dat, .idx (unless WriteIndexFile is off) and, with BLOB
// fields, .blb.
inline WrittenTable WriteOldTable(const std::string& folder, const std::string& name,
                                  const OldTable& t) {
  using namespace detail;
  const bool wide = t.Version >= 3;
  const std::size_t definitionSize = wide ? 768 : 265;
  WrittenTable written;

  // Old record layout: after the 9 header bytes each field with two spare bytes before
  // it, and an odd record size, as no current table would have.
  uint16_t at = 9;
  int32_t blobFields = 0;
  for (const OldField& f : t.Fields) {
    at = uint16_t(at + 2);
    written.OldOffsets.push_back(at);
    at = uint16_t(at + (AutoInc(f) ? 0 : 1) + ValueBytes(f, t.Version));
    if (f.Type == kTypeBlob) ++blobFields;
  }
  written.OldRecordSize = uint16_t(at + 3);
  const std::size_t recordSize = written.OldRecordSize;

  // ---- Records and BLOBs ----
  BlobWriter blobs(t);
  int32_t nextStamp = 100;
  int32_t firstFree = 0;
  std::vector<uint8_t> records(recordSize * t.Records.size(), 0);
  for (std::size_t i = 0; i < t.Records.size(); ++i) {
    const OldRecord& r = t.Records[i];
    uint8_t* rec = records.data() + i * recordSize;
    written.BlobBlocks.emplace_back(t.Fields.size(), 0);
    written.BlobStamps.emplace_back(t.Fields.size(), 0);
    rec[0] = r.Deleted ? 1 : 0;
    PutI32(rec + 5, int32_t(i + 1));
    for (std::size_t j = 0; j < t.Fields.size(); ++j) {
      const OldField& f = t.Fields[j];
      const OldValue& v = r.Values.at(j);
      uint8_t* p = rec + written.OldOffsets[j];
      if (AutoInc(f)) {
        PutI32(p, int32_t(v.Int));
        continue;
      }
      uint8_t* value = p + 1;
      if (v.Null) {
        std::memset(value, v.NullFill, ValueBytes(f, t.Version));
        continue;
      }
      p[0] = 1;
      switch (f.Type) {
        case kTypeString: std::memcpy(value, v.Text.data(), std::min<std::size_t>(v.Text.size(), f.Size)); break;
        case kTypeBoolean:
        case kTypeSmallInt:
        case kTypeWord: PutU16(value, uint16_t(v.Int)); break;
        case kTypeDate:
        case kTypeInteger:
        case kTypeTime: PutI32(value, int32_t(v.Int)); break;
        case kTypeFloat: PutF64(value, v.Float); break;
        case kTypeTimestamp:
        case kTypeLargeInt: PutI64(value, v.Int); break;
        case kTypeBCD:
          if (t.Version == 5) {
            CurrToBCDValue(f.Decimals, value, v.Currency);
          } else if (v.RawLegacy) {
            PutI64(value, v.Legacy);
          } else {
            // The digits of the value at the field's places, then the places; the
            // sign stands before them all.
            int64_t scaled = v.Currency < 0 ? -v.Currency : v.Currency;
            for (int k = f.Decimals; k < 4; ++k) scaled /= 10;
            const int64_t stored = scaled * 10 + f.Decimals;
            PutI64(value, v.Currency < 0 ? -stored : stored);
          }
          break;
        case kTypeBlob: {
          const int32_t stamp = ++nextStamp;
          const int32_t block = blobs.Add(v.Text, stamp);
          written.BlobBlocks[i][j] = block;
          written.BlobStamps[i][j] = stamp;
          PutI32(value, blobs.Reference(block));
          if (t.Version >= 4) PutI32(value + 4, stamp);
          break;
        }
        default: std::memcpy(value, v.Text.data(), std::min<std::size_t>(v.Text.size(), f.Size));
      }
    }
  }
  // The free chain of records, lowest first.
  for (std::size_t i = t.Records.size(); i-- > 0;) {
    if (!t.Records[i].Deleted) continue;
    PutI32(records.data() + i * recordSize + 1, firstFree);
    firstFree = int32_t(i + 1);
  }

  // ---- Data file ----
  std::vector<uint8_t> data(127 + definitionSize * t.Fields.size(), 0);
  uint8_t* h = data.data();
  PutI32(h + 0, t.ChangeCounter);
  PutI32(h + 4, t.BlockSize);
  h[8] = t.Version;
  PutI32(h + 9, firstFree);
  PutI32(h + 13, int32_t(t.Records.size()) + 1);
  PutI32(h + 17, int32_t(t.Records.size()));
  PutU16(h + 21, uint16_t(recordSize));
  PutU16(h + 23, uint16_t(t.Fields.size()));
  PutU16(h + 25, uint16_t(blobFields));
  PutF64(h + 27, 45123.25);
  PutText(h + 35, 50, t.Description);
  h[86] = t.Encrypted ? 1 : 0;
  if (t.Encrypted) PutText(h + 87, 15, t.Password);
  PutU16(h + 103, t.Language);
  PutU16(h + 105, t.Sort);
  PutU16(h + 107, t.UserMajor);
  PutU16(h + 109, t.UserMinor);
  PutI32(h + 112, t.Version >= 4 ? nextStamp : 0);
  if (t.Encrypted) {
    Scramble(data, 36, data[35], true);
    Scramble(data, 88, data[87], true);
  }
  for (std::size_t j = 0; j < t.Fields.size(); ++j) {
    const OldField& f = t.Fields[j];
    uint8_t* d = data.data() + 127 + j * definitionSize;
    PutI16(d + 0, int16_t(j + 1));
    PutText(d + 2, 30, f.Name);
    PutText(d + 33, 50, f.Description);
    d[84] = f.Type;
    d[85] = f.SubType;
    d[86] = f.Size;
    d[87] = f.Decimals;
    if (wide) {
      d[89] = f.Decimals;
      PutU16(d + 90, written.OldOffsets[j]);
      d[92] = f.Required ? 1 : 0;
      if (t.Version >= 4) d[93] = f.CharCase;
      PutText(d + 94, 50, f.MinValue);
      PutText(d + 145, 50, f.MaxValue);
      PutText(d + 196, 50, f.DefaultValue);
    } else {
      PutU16(d + 88, written.OldOffsets[j]);
      d[90] = f.Required ? 1 : 0;
      PutText(d + 92, 50, f.MinValue);
      PutText(d + 143, 50, f.MaxValue);
      PutText(d + 194, 50, f.DefaultValue);
    }
  }
  if (t.Encrypted) {
    Scramble(data, 127, definitionSize * t.Fields.size(), false);
    for (std::size_t i = 0; i < t.Records.size(); ++i) {
      std::vector<uint8_t> one(records.begin() + std::ptrdiff_t(i * recordSize),
                               records.begin() + std::ptrdiff_t((i + 1) * recordSize));
      Scramble(one, 0, one.size(), false);
      std::memcpy(records.data() + i * recordSize, one.data(), one.size());
    }
  }
  data.insert(data.end(), records.begin(), records.end());
  Save(folder + "/" + name + ".dat", data);

  // ---- Index file ----
  if (t.WriteIndexFile) {
    const std::size_t indexSize = 120;
    const std::size_t narrowSize = 76;
    std::vector<uint8_t> index(wide ? 4096 : 2560, 0);
    PutI32(index.data() + 0, t.ChangeCounter + 1);
    index[8] = t.Version;
    index[13] = uint8_t(t.Secondary.size());
    auto define = [&](std::size_t slot, const OldIndex& x) {
      uint16_t keySize = x.KeySize;
      if (keySize == 0) {
        for (int16_t n : x.Fields) keySize = uint16_t(keySize + (n < 0 ? 5 : KeySpan(t.Fields.at(std::size_t(n - 1)))));
        if (!x.Unique) keySize = uint16_t(keySize + 4);
      }
      uint8_t* d = index.data() + 14 + slot * (wide ? indexSize : narrowSize);
      PutText(d, 30, x.Name);
      if (wide) {
        PutU16(d + 31, keySize);
        d[33] = x.Descending;
        d[34] = x.CaseInsensitive;
        d[35] = x.Unique;
        d[36] = x.Compression;
        d[37] = uint8_t(x.Fields.size());
        for (std::size_t k = 0; k < x.Fields.size(); ++k) PutI16(d + 54 + 2 * k, x.Fields[k]);
      } else {
        d[31] = uint8_t(keySize);
        d[32] = x.Descending;
        d[33] = x.CaseInsensitive;
        d[34] = x.Unique;
        d[35] = uint8_t(x.Fields.size());
        for (std::size_t k = 0; k < x.Fields.size(); ++k) PutI16(d + 36 + 2 * k, x.Fields[k]);
      }
    };
    if (wide && t.DefaultPrimary) {
      index[3978] = 1;
      // What slot 0 held does not matter then: a leftover definition.
      OldIndex leftover;
      leftover.Name = "Leftover";
      leftover.Fields = {1};
      define(0, leftover);
    } else {
      define(0, t.Primary);
    }
    for (std::size_t k = 0; k < t.Secondary.size(); ++k) define(k + 1, t.Secondary[k]);
    if (t.Version == 5) {
      index[3891] = uint8_t(t.TextFields.size());
      for (std::size_t k = 0; k < t.TextFields.size(); ++k) PutI16(index.data() + 3908 + 2 * k, t.TextFields[k]);
    }
    const std::size_t params = t.Version == 5 ? t.TextParamPages.size() : 0;
    auto pageNumber = [](std::size_t k) { return int32_t(k == 0 ? 3 : k == 1 ? 2 : k + 2); };
    if (params > 0) PutI32(index.data() + 3950, pageNumber(0));
    if (t.Encrypted) Scramble(index, 0, index.size(), false);
    std::size_t lastPage = 1;
    for (std::size_t k = 0; k < params; ++k) lastPage = std::max(lastPage, std::size_t(pageNumber(k)));
    index.resize(4096 * (lastPage + 1), 0);
    // Old trees: page 1 of noise that the upgrade must not carry over.
    std::vector<uint8_t> page(4096, 0xC3);
    if (t.Encrypted) Scramble(page, 0, page.size(), false);
    std::memcpy(index.data() + 4096, page.data(), page.size());
    for (std::size_t k = 0; k < params; ++k) {
      page = t.TextParamPages[k];
      page.resize(4096, 0);
      PutI32(page.data() + 7, k + 1 < params ? pageNumber(k + 1) : 0);
      if (t.Encrypted) Scramble(page, 0, page.size(), false);
      std::memcpy(index.data() + 4096 * std::size_t(pageNumber(k)), page.data(), page.size());
    }
    Save(folder + "/" + name + ".idx", index);
  }

  if (blobFields > 0) {
    Save(folder + "/" + name + ".blb", blobs.File(t.ChangeCounter + 2));
    written.BlockCount = blobs.BlockCount();
  }
  return written;
}

}  // namespace vizara::test::legacy_tables
