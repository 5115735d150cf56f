// Opens arbitrary bytes as a whole table (data, index and BLOB file) of the memory
// database through a cursor and reads everything a program can: every record in
// every index forward and backward, every field of each, and every BLOB. The input
// starts with the lengths of the data and the index file (two little-endian 32-bit
// counts); the BLOB file is the rest. A table of an older format is upgraded first
// (the session holds the password "fuzz" for scrambled ones), verified, and then read
// as any other. Engine errors are the expected outcome of
// damaged input; anything else (a crash, a sanitizer report, an exception of another
// kind, a leak) is a finding.
//
// With VIZARA_TABLE_FUZZ_SEEDS set to a folder, start-up first writes seed inputs
// there (table_seeds.h), before libFuzzer reads its corpus: pass the same folder as
// the corpus to start from them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/file_registry.h"
#include "engine/cursor/data_cursor.h"
#include "fuzz/table_seeds.h"

namespace {

using namespace vizara;

// Records read per index and direction: damaged counts must not make one input
// run for minutes.
constexpr int kMaxRecordsPerWalk = 64;
constexpr int32_t kMaxBlobBytes = 1 << 20;

TStandaloneEngine& FuzzEngine() {
  static TStandaloneEngine* engine = [] {
    auto* e = new TStandaloneEngine();
    (*e)->Startup("vizara.lck");
    return e;
  }();
  return *engine;
}

void PutMemoryFile(const std::string& name, const uint8_t* data, std::size_t size) {
  TEngineFile file(&FuzzEngine()->Files());
  file.InMemory = true;
  file.FileName = name;
  file.CreateNew();
  if (size > 0) file.Write(data, int32_t(size));
  file.Close();
}

void DropMemoryFile(const std::string& name) {
  TEngineFile file(&FuzzEngine()->Files());
  file.InMemory = true;
  file.FileName = name;
  try {
    if (file.Exists()) file.Delete();
  } catch (const EVIZARAEngineError&) {
  }
}

// Every field of the current record, BLOBs read whole.
void ReadFields(TDataCursor& cursor, TRecord& record) {
  std::vector<uint8_t> value;
  for (int32_t f = 1; f <= cursor.FieldCount; ++f) {
    const FieldDescriptor& field = cursor.GetFieldDef(f);
    bool isNull = true;
    if (field.DataType == kTypeBlob) {
      int32_t size = 0;
      cursor.OpenBlob(uint16_t(f), record, 1, false, true, size, false);
      if (size > 0 && size <= kMaxBlobBytes) {
        value.assign(std::size_t(size), 0);
        int32_t copied = 0;
        cursor.ReadBlob(uint16_t(f), record, 0, value.data(), size, copied, false);
      }
      cursor.FreeBlob(uint16_t(f), record, false, true);
      continue;
    }
    value.assign(std::size_t(field.PhysicalSize) + 16, 0);
    cursor.GetFieldValue(f, record, value.data(), isNull);
  }
}

void Walk(TDataCursor& cursor, bool forward) {
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  if (forward) {
    cursor.SetToBegin();
  } else {
    cursor.SetToEnd();
  }
  for (int i = 0; i < kMaxRecordsPerWalk; ++i) {
    const uint16_t result =
        forward ? cursor.GetNextRecord(record.get()) : cursor.GetPriorRecord(record.get());
    if (result != 0) break;
    ReadFields(cursor, *record);
  }
}

void ReadTable(TDataDirectory& directory) {
  TDataCursor cursor(directory, false);
  cursor.SetTableName("Fuzz");
  try {
    cursor.OpenCursor();
  } catch (const EVIZARAEngineError&) {
    return;
  }
  try {
    const int32_t indexes = cursor.GetIndexCount();
    for (int32_t slot = 0; slot <= indexes + 1; ++slot) {
      try {
        // The slot after the last index stands for physical order.
        cursor.SwitchToIndex(slot <= indexes ? uint8_t(slot) : kPhysicalOrderSlot);
        Walk(cursor, true);
        Walk(cursor, false);
      } catch (const EVIZARAEngineError&) {
      }
    }
  } catch (const EVIZARAEngineError&) {
  }
  try {
    cursor.CloseCursor(true);
  } catch (const EVIZARAEngineError&) {
  }
}

// The upgrade reads the old files as they come; what it writes must then open, verify
// and read like any table.
void UpgradeTable(TDataDirectory& directory) {
  TDataCursor cursor(directory, false);
  cursor.SetTableName("Fuzz");
  cursor.Exclusive = true;
  try {
    cursor.UpgradeTable(false, false);
    cursor.RepairTable(true, false, false, false, false);
  } catch (const EVIZARAEngineError&) {
  }
}

void WriteSeeds(const char* folder) {
  std::filesystem::create_directories(folder);
  for (const fuzz::TTableSeed& seed : fuzz::MakeTableSeeds(*FuzzEngine())) {
    const std::filesystem::path file = std::filesystem::path(folder) / ("seed-" + seed.Name);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(seed.Input.data()), std::streamsize(seed.Input.size()));
    if (!out.good()) {
      std::fprintf(stderr, "table_fuzz: cannot write %s\n", file.c_str());
      std::abort();
    }
  }
}

}  // namespace

// Runs before libFuzzer reads its corpus, so that the seeds written here are read.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzEngine();
  if (const char* folder = std::getenv("VIZARA_TABLE_FUZZ_SEEDS")) WriteSeeds(folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzEngine();
  fuzz::TTableFiles files;
  if (size > (1u << 20) || !fuzz::SplitTableInput(data, size, files)) return 0;
  PutMemoryFile("Fuzz.dat", files.Data, files.DataLength);
  PutMemoryFile("Fuzz.idx", files.Index, files.IndexLength);
  PutMemoryFile("Fuzz.blb", files.Blob, files.BlobLength);
  {
    TDataSession session(*FuzzEngine());
    TDataDirectory* directory = session.OpenDirectory("Memory", "", false, false, false);
    if (files.DataLength > 8 && files.Data[8] < 6) {
      session.AddPassword("fuzz");
      UpgradeTable(*directory);
    }
    ReadTable(*directory);
    session.CloseAllDirectories();
  }
  DropMemoryFile("Fuzz.dat");
  DropMemoryFile("Fuzz.idx");
  DropMemoryFile("Fuzz.blb");
  for (const char* left : {"Fuzz.dup", "Fuzz.iup", "Fuzz.bup", "Fuzz.dbk", "Fuzz.ibk", "Fuzz.bbk"}) {
    DropMemoryFile(left);
  }
  DropMemoryFile("vizara.lck");
  return 0;
}
