// TSpillFile: bytes set aside while a statement or an index build works, written one
// after the other and read back by their places. They lie in a temporary file beside
// the table, which is deleted when closed (with the holder); one left by a crash has a
// name no table has, and nothing opens it again. A table that lies in memory keeps them
// in memory too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/engine_file.h"

namespace vizara {

class TDataCursor;

class TSpillFile {
 public:
  // The file goes beside the table's data file, or into memory.
  explicit TSpillFile(const TDataCursor& table);
  ~TSpillFile();
  TSpillFile(const TSpillFile&) = delete;
  TSpillFile& operator=(const TSpillFile&) = delete;

  // Where the bytes went.
  int64_t Append(const uint8_t* bytes, std::size_t length);
  void Read(int64_t offset, uint8_t* into, std::size_t length);
  int64_t Size() const { return End; }
  // Forgets every byte; the file is deleted.
  void Close();

 private:
  std::string Directory;
  bool InMemory = false;
  TEngineFile File;
  std::vector<uint8_t> Memory;
  int64_t End = 0;
};

}  // namespace vizara
