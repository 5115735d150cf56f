/*
 * Keeps appended bytes in a vector or in an unnamed file in the table's folder, as the constructor
 * decides once. Append returns the offset at which its bytes start, and the caller hands that back
 * to Read with a length; End is both the next write position and the size. After Close the offsets
 * given out before are void and appending starts again at 0.
 */
#include "engine/cursor/spill_file.h"

#include <cstring>

#include "engine/core/data_table.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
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
  TableFile = table->DataFile->FileName;
  Directory = ExtractFilePath(TableFile);
}

TSpillFile::~TSpillFile() { Close(); }

void TSpillFile::Fail(uint16_t code) const { RaiseError(code, {.Table = TableFile}); }

int64_t TSpillFile::Append(const uint8_t* bytes, std::size_t length) {
  const int64_t at = End;
  if (length == 0) return at;
  if (InMemory) {
    Memory.insert(Memory.end(), bytes, bytes + length);
  } else {
    if (Handle < 0) {
      Handle = CreateUnnamedEngineFile(Directory);
      if (Handle < 0) {
        Handle = -1;
        Fail(VIZARA_WRITEERR);
      }
    }
    // The seek is needed each time because a Read in between moves the file position. End grows
    // only after a complete write, so the next Append overwrites what a failed one left.
    if (SeekEngineFile(Handle, kSeekFromStart, End) != End ||
        WriteEngineFile(Handle, bytes, int32_t(length)) != int32_t(length)) {
      Fail(VIZARA_WRITEERR);
    }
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
  if (Handle < 0 || SeekEngineFile(Handle, kSeekFromStart, offset) != offset ||
      ReadEngineFile(Handle, into, int32_t(length)) != int32_t(length)) {
    Fail(VIZARA_READERR);
  }
}

void TSpillFile::Close() {
  std::vector<uint8_t>().swap(Memory);
  End = 0;
  if (Handle >= 0) CloseEngineFile(Handle);
  Handle = -1;
}

}  // namespace vizara
