// TSpillFile: bytes set aside while a statement or an index build works, written one
// after the other and read back by their places. They lie in a file without a name
// beside the table, which goes with its handle: nothing of it outlives the holder, nor
// a process that is killed. A table that lies in memory keeps them in memory too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
  // Forgets every byte; the file is gone.
  void Close();

 private:
  [[noreturn]] void Fail(uint16_t code) const;

  std::string Directory;
  // The table's data file, which errors name.
  std::string TableFile;
  bool InMemory = false;
  int32_t Handle = -1;
  std::vector<uint8_t> Memory;
  int64_t End = 0;
};

}  // namespace vizara
