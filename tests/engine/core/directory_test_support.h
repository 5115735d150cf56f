// Helpers for tests of sessions and directories: an engine with short lock retries,
// small tables made through a directory ("Name" string 20, "Qty" integer and, when
// asked, "Memo" BLOB), and records written straight through the shared table's record
// buffers in the order a cursor writes them (write lock, changes, write-back, unlock).
#pragma once

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/index_definitions.h"
#include "engine/core/index_format.h"
#include "engine/core/md5.h"
#include "engine/core/table_format.h"
#include "platform/byte_codec.h"
#include "tests/engine/core/table_builder.h"

namespace vizara::test {

inline void StartQuickEngine(TDataEngine& engine) {
  engine.TableReadLockRetryCount = 4;
  engine.TableReadLockWaitTime = 2;
  engine.TableWriteLockRetryCount = 4;
  engine.TableWriteLockWaitTime = 2;
  engine.TableTransLockRetryCount = 4;
  engine.TableTransLockWaitTime = 2;
  engine.Startup("vizara.lck");
}

// The engine error code a call raises, 0 when none, -1 for any other exception.
inline int EngineErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const EVIZARAEngineError& error) {
    return error.ErrorCode;
  } catch (...) {
    return -1;
  }
  return 0;
}

// Name at 25 (null flag + 21 bytes), Qty at 47, Memo at 52.
inline std::vector<FieldDescriptor> SampleFields(bool withBlob) { return TestFields(withBlob); }
inline constexpr int32_t kSampleQtyOffset = 48;

// Creates the table through the directory and releases it again (files closed).
inline void CreateSampleTable(TDataDirectory& directory, const std::string& name,
                              bool withBlob = false, bool encrypted = false,
                              const std::string& password = {}) {
  const auto fields = SampleFields(withBlob);
  std::array<IndexDescriptor, 32> indexes{};
  indexes[0] = TIndexDefinitions::DefaultPrimaryDescriptor();
  IndexDescriptor& text = indexes[kTextIndexSlot];
  text.SetName(kTextIndexName);
  text.SetKeySize(uint16_t(kTextIndexKeySize));
  text.SetCompression(kCompressBoth);
  text.SetNoCounts(true);
  TDataTable* table = directory.CreateTable(name, 0, 1, 0, encrypted, password, "Sample", 4096, 512, -1,
                                            uint16_t(fields.size()), fields.data(), 0,
                                            indexes.data(), false);
  directory.ReleaseTable(table, false, false, false, false);
}

inline TMD5Digest SampleBodyHash(const TRecord& record) {
  TMD5Digest hash;
  MD5DigestBuffer(record.Data.data() + 25, std::size_t(record.DataSize - 25), hash);
  return hash;
}

inline void PutSampleQty(TRecord& record, int32_t qty) {
  record.Data[kSampleQtyOffset - 1] = 1;
  PutI32(record.Data.data() + kSampleQtyOffset, qty);
  record.SetRecordHash(SampleBodyHash(record));
  record.Changed = true;
}

// Runs one write the way a cursor posts: table write lock, the change, write-back,
// unlock. Inside a transaction the write-back only marks the headers.
inline void PostToTable(TDataTable& table, const std::function<void()>& change) {
  table.WriteLock();
  change();
  table.WriteChanges(true, false, false, false, false);
  table.WriteUnlock();
}

inline int32_t AppendSample(TDataTable& table, int32_t qty) {
  int32_t n = 0;
  PostToTable(table, [&] {
    n = table.GetLastRecordNumber() + 1;
    TRecord* record = nullptr;
    table.GetRecordBuffer(nullptr, n, false, 0, record);
    record->SetRecordID(table.AdvanceNextRecordID());
    record->Data[25] = 1;
    std::memcpy(record->Data.data() + 26, "item", 4);
    PutSampleQty(*record, qty);
    table.ReleaseRecordBuffer(record);
    table.IncRecordCount();
  });
  return n;
}

inline void UpdateSample(TDataTable& table, int32_t n, int32_t qty) {
  PostToTable(table, [&] {
    TRecord* record = nullptr;
    table.GetRecordBuffer(nullptr, n, false, 0, record);
    PutSampleQty(*record, qty);
    table.ReleaseRecordBuffer(record);
  });
}

inline void DeleteSample(TDataTable& table, int32_t n) {
  PostToTable(table, [&] {
    TRecord* record = nullptr;
    table.GetRecordBuffer(nullptr, n, false, 0, record);
    record->SetState(kRecordStateDeleted);
    record->SetNextFree(table.GetNextFreeRecord());
    record->Changed = true;
    table.ReleaseRecordBuffer(record);
    table.SetFirstFreeRecord(n);
    table.DecRecordCount();
  });
}

inline int32_t ReadSampleQty(TDataTable& table, int32_t n) {
  TRecord* record = nullptr;
  table.GetRecordBuffer(nullptr, n, false, 0, record);
  const int32_t qty = GetI32(record->Data.data() + kSampleQtyOffset);
  table.ReleaseRecordBuffer(record);
  return qty;
}

inline std::vector<char> FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Files by name with their bytes; a failure prints the names and sizes only.
struct TFiles {
  std::map<std::string, std::vector<char>> Bytes;
  bool operator==(const TFiles&) const = default;
};

inline void PrintTo(const TFiles& files, std::ostream* out) {
  for (const auto& [name, bytes] : files.Bytes) *out << name << " (" << bytes.size() << ") ";
}

// Every file of the folder but the engine's lock file.
inline TFiles FolderFiles(const std::string& folder) {
  TFiles files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != "vizara.lck") files.Bytes[name] = FileBytes(entry.path());
  }
  return files;
}

}  // namespace vizara::test
