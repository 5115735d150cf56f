#include "engine/cursor/spill_file.h"

#include <cstring>

#include "engine/core/base_file.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "platform/files.h"
#include "platform/strings.h"

namespace vizara {

TSpillFile::TSpillFile(const TDataCursor& cursor) {
  const TDataTable* table = cursor.Table;
  if (table == nullptr || cursor.RemoteSession || table->DataFile == nullptr ||
      table->DataFile->InMemory) {
    InMemory = true;
    return;
  }
  Directory = ExtractFilePath(table->DataFile->FileName);
}

TSpillFile::~TSpillFile() {
  try {
    Close();
  } catch (...) {
  }
}

int64_t TSpillFile::Append(const uint8_t* bytes, std::size_t length) {
  const int64_t at = End;
  if (length == 0) return at;
  if (InMemory) {
    Memory.insert(Memory.end(), bytes, bytes + length);
  } else {
    if (!File.Opened) {
      File.Temporary = true;
      File.Exclusive = true;
      File.FileName = File.Registry().MakeTempFileName(Directory, ".tmp", false);
      File.CreateNew();
    }
    FileAccessGuard guard(File.File);
    File.Seek(kSeekFromStart, End);
    File.Write(bytes, int32_t(length));
  }
  End += int64_t(length);
  return at;
}

void TSpillFile::Read(int64_t offset, uint8_t* into, std::size_t length) {
  if (length == 0) return;
  if (InMemory) {
    std::memcpy(into, Memory.data() + offset, length);
    return;
  }
  FileAccessGuard guard(File.File);
  File.Seek(kSeekFromStart, offset);
  File.Read(into, int32_t(length));
}

void TSpillFile::Close() {
  std::vector<uint8_t>().swap(Memory);
  End = 0;
  if (File.Opened) File.Close();
}

}  // namespace vizara
