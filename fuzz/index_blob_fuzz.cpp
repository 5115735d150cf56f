// Loads arbitrary bytes as an index page, as a chain of BLOB blocks, and as an index
// file header with its descriptors. Damaged input must end in an engine error, never in
// a read or write outside a buffer; a page that loads must write and read back to the
// same entries.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "engine/core/blob_file.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/index_definitions.h"
#include "engine/core/index_page.h"

namespace {

using namespace vizara;

// A fixed field list for the descriptor checks in FuzzDefinitions: it mixes negative and positive
// field numbers with several data types and sizes, so that field references in random descriptors
// can match something.
class FuzzFields : public TIndexFieldSource {
 public:
  FuzzFields() {
    Add(-1, kTypeInteger, 0, 4);
    Add(-2, kTypeBytes, kSubRecordHash, 16);
    Add(1, kTypeString, 0, 21);
    Add(2, kTypeSmallInt, 0, 2);
    Add(3, kTypeBlob, kSubMemo, 8);
    Add(4, kTypeBCD, 0, 34);
  }
  // A position is looked up as if it were a field number, so position 2 finds the field numbered
  // 2, not the second one added.
  const FieldDescriptor* FieldAtPosition(int32_t position) const override {
    return FieldByNumber(position);
  }
  // The result points into Fields, which is filled only in the constructor, so it stays valid as
  // long as this object. An unknown number gives null.
  const FieldDescriptor* FieldByNumber(int32_t number) const override {
    for (const auto& f : Fields) {
      if (f.FieldNumber == number) return &f;
    }
    return nullptr;
  }

 private:
  void Add(int16_t number, uint8_t type, uint8_t subType, uint16_t size) {
    FieldDescriptor f;
    f.FieldNumber = number;
    f.Name = "F";
    f.DataType = type;
    f.SubType = subType;
    f.PhysicalSize = size;
    Fields.push_back(f);
  }
  std::vector<FieldDescriptor> Fields;
};

// Hands out the input piece by piece. Running out is no error: Byte then returns 0 and Rest pads
// with zeros, so short inputs still run their target to the end.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  uint16_t Word() { return uint16_t(Byte() | (Byte() << 8)); }
  std::vector<uint8_t> Rest(size_t length) {
    std::vector<uint8_t> out(length, 0);
    // The test of at against size comes first because the unsigned subtraction must not wrap.
    const size_t n = at < size ? std::min(length, size - at) : 0;
    if (n > 0) std::memcpy(out.data(), data + at, n);
    at += n;
    return out;
  }
};

void FuzzPage(Reader& in) {
  const uint16_t keySize = in.Word() % 4200;
  const uint8_t flags = in.Byte();
  // The payload ranges from 32 to 4095 bytes while the key size reaches 4199, so a key can be
  // larger than the page meant to hold it.
  const int32_t payload = 32 + (in.Word() % 4064);
  IndexDescriptor d;
  d.SetKeySize(keySize);
  d.SetUnique(flags & 1);
  d.SetNoCounts(flags & 2);
  // Bits 2 and 3 give a compression value from 0 to 3. Bit 6 then replaces it with the whole flags
  // byte: 0x44 first sets 1, then 0x44.
  d.SetCompression(uint8_t((flags >> 2) & 3));
  if (flags & 0x40) d.SetCompression(flags);  // a damaged compression byte
  TIndexDefinitions defs;
  defs.Descriptors[1] = d;
  const int32_t slot = (flags & 0x80) ? kRawPageSlot : 1;

  const std::vector<uint8_t> image = in.Rest(size_t(payload + kIndexPageHeaderSize));
  TPage page(nullptr, &defs, nullptr, payload);
  page.Clear(slot);
  try {
    page.Load(image.data());
  } catch (const EVIZARAEngineError&) {
    return;
  }
  // The results are dropped; the calls are made for the reads they do on a page just loaded from
  // random bytes.
  page.GetTotalKeyCount();
  page.CountKeysBefore(page.GetKeyCount());
  page.IsOverfull();
  const IndexLayout& l = page.Layout();
  const bool raw = page.GetPageType() == kPageRaw;

  // The 64 extra bytes hold 0xCD as a guard zone; a changed one means Save wrote beyond the header
  // and payload.
  std::vector<uint8_t> out(image.size() + 64, 0xCD);
  page.Save(out.data());  // a loaded page always fits again
  for (size_t i = image.size(); i < out.size(); ++i) {
    if (out[i] != 0xCD) __builtin_trap();
  }
  TPage back(nullptr, &defs, nullptr, payload);
  back.Clear(slot);
  // Outside a try block on purpose of the check: a page that Save produced must load, so an engine
  // error here escapes and ends the run as a finding.
  back.Load(out.data());
  if (back.GetKeyCount() != page.GetKeyCount() || back.GetPageType() != page.GetPageType()) {
    __builtin_trap();
  }
  if (raw) {
    if (std::memcmp(back.Data.data(), page.Data.data(), size_t(payload)) != 0) __builtin_trap();
    // A raw page taken for a tree page must refuse its key count, not read past Data.
    try {
      back.SetPageType(kPageInner);
      back.GetTotalKeyCount();
      back.GetEntry(back.GetKeyCount());
    } catch (const EVIZARAEngineError&) {
    }
    // A separate try block, so that an error from the reads above does not keep the insert and
    // delete from running.
    try {
      std::vector<uint8_t> key(size_t(l.KeySize) + 1, 0x41);
      int32_t p = back.GetKeyCount();
      back.InsertKey(key.data(), p);
      back.DeleteKey(p);
    } catch (const EVIZARAEngineError&) {
    }
    return;
  }
  // Entries are compared over the key and its trailing bytes: with a key of 20 bytes that is 28 on
  // an inner page with counts and 24 otherwise.
  const size_t compared =
      size_t(l.KeySize) + (IsInnerPageType(page.GetPageType()) && !l.NoCounts ? 8 : 4);
  for (int32_t n = 1; n <= page.GetKeyCount(); ++n) {
    if (std::memcmp(back.GetEntry(n), page.GetEntry(n), compared) != 0) __builtin_trap();
  }

  // Removing entries keeps the packed size equal to the computed one.
  if (IsCompressedLeaf(l, page.GetPageType())) {
    page.CalcCompressedSize();
    for (int round = 0; round < 16 && page.GetKeyCount() > 0; ++round) {
      int32_t p = int32_t(in.Byte()) % page.GetKeyCount() + 1;
      // The size is adjusted before the delete, while position p still holds the entry that goes.
      // The kept size must then match both a fresh calculation and a measurement of the bare
      // entries.
      page.UpdateCompressedSize(p, false);
      page.DeleteKey(p);
      const int32_t kept = page.GetCompressedSize();
      page.CalcCompressedSize();
      std::vector<uint8_t> entries(page.Data.begin(), page.Data.begin() + page.DataSize);
      if (kept != page.GetCompressedSize() ||
          kept != MeasurePackedEntries(l, page.GetPageType(), entries.data(), page.GetKeyCount())) {
        __builtin_trap();
      }
    }
  }
}

void FuzzBlobChain(Reader& in) {
  // Blocks are 24 to 1040 bytes long, and a chain has 1 to 16 of them.
  const int32_t blockSize = 24 + 8 * (in.Byte() % 128);
  const int32_t payload = blockSize - kBlockHeaderSize;
  const int32_t blocks = 1 + in.Byte() % 16;
  std::vector<std::vector<uint8_t>> images;
  for (int32_t i = 0; i < blocks; ++i) images.push_back(in.Rest(size_t(blockSize)));

  // Follow the chain from block 1 as a reader of a value would, trusting nothing.
  std::vector<uint8_t> value;
  std::set<int32_t> seen;
  int32_t n = 1;
  TBlock block(nullptr, nullptr, payload);
  // Blocks count from 1. A link out of range or back to a visited block ends the walk, so a
  // circular chain cannot loop forever.
  while (n >= 1 && n <= blocks && seen.insert(n).second) {
    block.Clear(0);
    block.Load(images[size_t(n - 1)].data());
    std::vector<uint8_t> part(static_cast<size_t>(payload));
    try {
      // The remainder lets the request reach payload + 1, one byte more than a block carries, so
      // the limit itself gets tested.
      const int32_t got = block.ReadData(0, block.GetUsedBytes() % (payload + 2), part.data());
      value.insert(value.end(), part.begin(), part.begin() + got);
    } catch (const EVIZARAEngineError&) {
      break;
    }
    n = block.GetNextBlock();
  }
  try {
    // Subtracting 100 brings in negative offsets and counts. If the images used up the input, both
    // are -100. The write goes to the block loaded last.
    const int32_t offset = int32_t(in.Word()) - 100;
    const int32_t count = int32_t(in.Word()) - 100;
    std::vector<uint8_t> source(size_t(std::max(count, 0)), 0x11);
    block.WriteData(offset, count, source.data());
    std::vector<uint8_t> out(static_cast<size_t>(blockSize));
    block.Save(out.data());
  } catch (const EVIZARAEngineError&) {
  }
}

void FuzzDefinitions(Reader& in) {
  const int32_t payload = 1 + in.Word();
  TIndexDefinitions defs;
  if (in.size == 0) return;
  std::vector<uint8_t> all(size_t(kIndexHeaderSize + kIndexDescriptorAreaSize));
  // The input is repeated from the current position, wrapping to its start, so a short one still
  // fills the header and every descriptor. With 10 bytes and position 3, the eighth byte written
  // is input byte 0.
  for (size_t i = 0; i < all.size(); ++i) all[i] = in.data[(in.at + i) % in.size];
  std::memcpy(defs.Header.data(), all.data(), kIndexHeaderSize);
  for (int32_t s = 0; s < kIndexSlotCount; ++s) {
    std::memcpy(defs.Descriptors[size_t(s)].data(),
                all.data() + kIndexHeaderSize + size_t(s) * kIndexDescriptorSize,
                kIndexDescriptorSize);
  }
  const FuzzFields fields;
  try {
    defs.CheckHeader(fields, payload, {});
  } catch (const EVIZARAEngineError&) {
  }
  // Repair has to cope with whatever the header holds, so it runs without a try block, and also
  // after CheckHeader has refused. Both calls work on the same definitions.
  defs.VerifyRepair(fields, payload, true, {});
  defs.VerifyRepair(fields, payload, false, {});
  defs.IndexNameExists("X");
  try {
    defs.AddIndex(defs.Descriptors[1], fields, {});
  } catch (const EVIZARAEngineError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  // The first byte picks the target by its remainder: 7 leads to the BLOB chain, and an empty
  // input reads as 0 and goes to the page.
  switch (in.Byte() % 3) {
    case 0:
      FuzzPage(in);
      break;
    case 1:
      FuzzBlobChain(in);
      break;
    default:
      FuzzDefinitions(in);
      break;
  }
  return 0;
}
