// Opens arbitrary bytes as a table's data file and runs everything that reads the
// header, the descriptors and the records: the open checks, CheckHeader, verify and
// repair, and the conversion of every stored value to text. Engine errors are the
// expected outcome of damaged input; anything else (a crash, a sanitizer report, an
// exception of another kind) is a finding.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_file.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/field_convert.h"
#include "engine/core/file_registry.h"

namespace {

using namespace vizara;

// Answers the table's questions with constants, so no transaction, earlier write or forced flush
// takes part in a run.
class FuzzTable : public TDataFileTable {
 public:
  bool InTransaction() const override { return false; }
  bool Written() const override { return false; }
  void SetWritten() override {}
  bool ForceBufferFlush() const override { return false; }
  std::string TableName() const override { return "fuzz"; }
  std::string DatabaseName() const override { return "memory"; }
  void EncryptBuffer(uint8_t* buffer, int32_t length) override { Flip(buffer, length); }
  void DecryptBuffer(uint8_t* buffer, int32_t length) override { Flip(buffer, length); }
  void AcquirePasswordByDigest(const TMD5Digest&) override {}

 private:
  // XOR with one constant undoes itself, so the same routine both encrypts and decrypts. Only
  // whole groups of 8 bytes change: for a length of 20, 20 / 8 * 8 gives 16 and the last 4 bytes
  // stay as they were.
  static void Flip(uint8_t* buffer, int32_t length) {
    for (int32_t i = 0; i < length / 8 * 8; ++i) buffer[i] ^= 0x5A;
  }
};

// Grants read-ahead requests their full limit. Log text is only measured, not kept, so messages do
// not pile up.
class FuzzCursor : public TCacheCursor {
 public:
  bool StrictChangeDetection() const override { return true; }
  bool ReadLockTable() override { return false; }
  int32_t CountReadAheadRecords(int32_t limit, int32_t) override { return limit; }
  int32_t GetBlobReadAheadCount(int32_t limit) override { return limit; }
  void DoLogMessage(const std::string& text) override { lines += text.size(); }
  std::size_t lines = 0;
};

// Started on the first call and never deleted, so one engine serves all inputs; the static pointer
// keeps it reachable until the process ends.
TStandaloneEngine& FuzzEngine() {
  static TStandaloneEngine* engine = [] {
    auto* e = new TStandaloneEngine();
    (*e)->Startup("vizara.lck");
    return e;
  }();
  return *engine;
}

constexpr const char* kName = "/mem/fuzz.dat";
constexpr int32_t kMaxRecordsRead = 64;

// Record numbers start at 1. A record that GetBuffer refuses is passed over; one it delivers is
// handed back with ReleaseBuffer once its fields are done.
void ReadRecords(TDataFile& file, FuzzCursor& cursor) {
  const int32_t last = std::min(file.LastItemNumber(), kMaxRecordsRead);
  for (int32_t n = 1; n <= last; ++n) {
    TBuffer* buffer = nullptr;
    if (!file.GetBuffer(&cursor, 0, n, true, kReadForward, buffer)) continue;
    for (int32_t position = 1; position <= file.GetFieldCount(); ++position) {
      const FieldDescriptor* field = file.GetFieldDef(position);
      const std::size_t begin = std::size_t(field->Offset) + 1;
      const std::size_t size = field->PhysicalSize;
      // Offset and size come from the input's own descriptors, so they are checked against the
      // record before the copy. The limit of 512 also keeps the value inside the 600-byte work
      // buffer, where the conversion happens in place and leaves the record untouched.
      if (begin + size > std::size_t(buffer->DataSize) || size > 512) continue;
      std::vector<uint8_t> value(600, 0);
      std::memcpy(value.data(), buffer->Data.data() + begin, size);
      ConvertFieldValue(field->DataType, uint16_t(size), field->PhysicalDecimals, kTypeString,
                        256, 0, value.data());
    }
    file.ReleaseBuffer(buffer);
  }
}

// One conversion between two engine types chosen by the input's first bytes, over
// the bytes that follow them (a string source is not always terminated).
void ConvertOnce(const uint8_t* data, size_t size) {
  static constexpr uint8_t kTypes[] = {kTypeString, kTypeDate,  kTypeBlob,     kTypeBoolean,
                                       kTypeSmallInt, kTypeInteger, kTypeFloat, kTypeBCD,
                                       kTypeBytes,  kTypeTime,  kTypeTimestamp, kTypeWord,
                                       kTypeVarBytes, kTypeLargeInt, 0};
  constexpr size_t kTypeCount = sizeof(kTypes);
  // data[3] is read below, so four bytes are the least that will do.
  if (size < 4) return;
  const uint8_t source = kTypes[data[0] % kTypeCount];
  const uint8_t destination = kTypes[data[1] % kTypeCount];
  const uint8_t scale = data[2] % 40;
  // The source starts at data[3], so that byte is both the first source byte and the destination
  // size. An input of 4 bytes gives a source of 1.
  const uint16_t sourceSize = uint16_t(std::min<size_t>(size - 3, 512));
  // Runs over the odd sizes from 1 to 1 + 255 * 2 = 511, which stay within the 600-byte buffer.
  const uint16_t destinationSize = uint16_t(1 + data[3] * 2);
  std::vector<uint8_t> buffer(600, 0);
  std::memcpy(buffer.data(), data + 3, sourceSize);
  ConvertFieldValue(source, sourceSize, 0, destination, destinationSize, scale, buffer.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzEngine();
  if (size > (1u << 20)) return 0;
  ConvertOnce(data, size);
  // A new registry for each input, so no memory file carries over from the one before.
  TFileRegistry registry;
  {
    TEngineFile raw(&registry);
    raw.InMemory = true;
    raw.FileName = kName;
    raw.CreateNew();
    if (size > 0) raw.Write(data, int32_t(size));
    raw.Close();
  }
  FuzzTable table;
  FuzzCursor cursor;
  // The first pass only verifies, the second repairs. Both open the same memory file by name, each
  // through a new TDataFile.
  for (bool repair : {false, true}) {
    TDataFile file(&table, &registry);
    file.InMemory = true;
    file.FileName = kName;
    try {
      file.Open();
    } catch (const EVIZARAEngineError&) {
      return 0;
    }
    // Has its own try, so that a rejected header or record does not keep verify and repair from
    // running.
    try {
      file.CheckHeader();
      ReadRecords(file, cursor);
    } catch (const EVIZARAEngineError&) {
    }
    try {
      file.VerifyRepair(&cursor, !repair);
      // Reads the repaired file again, since what a repair leaves behind must also hold up.
      if (repair) {
        file.CheckHeader();
        ReadRecords(file, cursor);
      }
    } catch (const EVIZARAEngineError&) {
    }
    file.Close();
  }
  return 0;
}
