/*
 * Carries each file operation either to the registry, which works by file name, or to the shared
 * TBaseFile obtained at opening, and turns a negative registry result or a short transfer into an
 * engine error. Open and CreateNew store the object and handle that reading, writing and seeking
 * then use; while File is null those methods raise an error or return a neutral value such as 0 or
 * false. CutEnd runs through the methods as the memory of the last cut: opening, closing and
 * writing data clear it to -1, while a zero-length write or TakeEndAsCut can set it, so that a
 * repeated cut at the same place is skipped.
 */
#include "engine/core/engine_file.h"

#include <cstdlib>

#include "engine/core/engine_error.h"
#include "platform/short_string.h"

namespace vizara {

TEngineFile::TEngineFile(TFileRegistry* registry)
    : Files(registry != nullptr ? registry : &EngineFileRegistry()) {}

TEngineFile::~TEngineFile() {
  if (Opened) {
    try {
      // Derived parts are already destroyed at this point, so an overriding Close could not run;
      // naming the class makes that plain.
      TEngineFile::Close();
    } catch (...) {
      // A destructor must not throw; the registry's close raises nothing anyway.
    }
  }
}

std::string TEngineFile::GetContextName() const { return FileName; }

void TEngineFile::RaiseFileError(uint16_t code) const {
  RaiseError(code, {.Table = GetContextName()});
}

void TEngineFile::Open() {
  CutEnd = -1;
  if (!Exists()) RaiseFileError(VIZARA_OSENOENT);
  ReadOnlyOnDisk = false;
  TBaseFile* file = nullptr;
  int32_t result = Files->OpenFile(FileName, InMemory, file, ReadOnlyOnDisk, ReadOnly, Exclusive,
                                   Temporary, Hidden);
  // The registry answers with a handle or with a negated error code: -5 raises error 5. File and
  // Handle are stored only after this check, so a failure leaves no half-set handle behind.
  if (result < 0) RaiseFileError(static_cast<uint16_t>(-result));
  File = file;
  Handle = result;
  Opened = true;
}

void TEngineFile::Close() {
  CutEnd = -1;
  // A second Close finds no handle and only resets the flags, so the registry is not asked to
  // release the same handle twice.
  if (Handle > 0 && File != nullptr) {
    Files->CloseFile(File, InMemory, Handle);
    File = nullptr;
    Handle = 0;
  }
  Opened = false;
}

// Makes no Exists check of its own: a name already in use is left to the registry's result.
// ReadOnly and Exclusive are not passed on, unlike in Open.
void TEngineFile::CreateNew() {
  CutEnd = -1;
  TBaseFile* file = nullptr;
  int32_t result = Files->CreateFile(FileName, InMemory, file, Temporary, Hidden);
  if (result < 0) RaiseFileError(static_cast<uint16_t>(-result));
  File = file;
  Handle = result;
  Opened = true;
}

void TEngineFile::Delete() {
  CutEnd = -1;
  int32_t result = Files->DeleteFile(FileName, InMemory);
  if (result < 0) RaiseFileError(static_cast<uint16_t>(-result));
}

void TEngineFile::Rename(std::string_view newName) {
  CheckShortName(newName);
  int32_t result = Files->RenameFile(FileName, InMemory, newName);
  if (result < 0) RaiseFileError(static_cast<uint16_t>(-result));
  // The name changes only after the registry has succeeded, so after an error the object still
  // names the file it had.
  FileName = std::string(newName);
}

void TEngineFile::CopyToCompressedFile(std::string_view copyName, uint8_t level,
                                       void* progressContext, FileProgressCallback callback,
                                       uint16_t progressStep) {
  if (File == nullptr) RaiseFileError(VIZARA_READERR);
  int32_t result = Files->CopyToCompressedFile(File, Handle, InMemory, copyName, level,
                                               progressContext, callback, progressStep);
  if (result < 0) RaiseFileError(static_cast<uint16_t>(-result));
}

void TEngineFile::CopyFromCompressedFile(std::string_view copyName, void* progressContext,
                                         FileProgressCallback callback, uint16_t progressStep) {
  if (File == nullptr) RaiseError(VIZARA_WRITEERR, {.Table = FileName});
  // The copy replaces content behind Write's back, so a remembered cut would no longer tell where
  // the file ends.
  CutEnd = -1;
  int32_t result = Files->CopyFromCompressedFile(File, Handle, InMemory, copyName,
                                                 progressContext, callback, progressStep);
  if (result < 0) RaiseError(static_cast<uint16_t>(-result), {.Table = FileName});
}

void TEngineFile::AppendToStream(TEngineFile& stream, uint8_t level, void* progressContext,
                                 FileProgressCallback callback, uint16_t progressStep) {
  if (File == nullptr) RaiseFileError(VIZARA_READERR);
  if (stream.File == nullptr) RaiseFileError(VIZARA_WRITEERR);
  // The stream is the file being written here, so its remembered cut is dropped and this file's
  // own is kept.
  stream.CutEnd = -1;
  Files->AppendFileToStream(File, Handle, stream.File, stream.Handle, level, progressContext,
                            callback, progressStep);
}

void TEngineFile::ExtractFromStream(TEngineFile& stream, void* progressContext,
                                    int64_t sectionSize, FileProgressCallback callback,
                                    uint16_t progressStep) {
  if (File == nullptr) RaiseFileError(VIZARA_WRITEERR);
  CutEnd = -1;
  if (stream.File == nullptr) RaiseFileError(VIZARA_READERR);
  Files->ExtractFileFromStream(File, Handle, stream.File, stream.Handle, sectionSize,
                               progressContext, callback, progressStep);
}

// Touches only the stream, so this file itself need not be open; its name still appears in the
// error.
void TEngineFile::SkipInStream(TEngineFile& stream, int64_t sectionSize) {
  if (stream.File == nullptr) RaiseFileError(VIZARA_READERR);
  Files->SkipFileInStream(stream.File, stream.Handle, sectionSize);
}

int32_t TEngineFile::Read(void* buffer, int32_t count, bool allowShort) {
  if (File == nullptr) RaiseFileError(VIZARA_READERR);
  int32_t result = File->Read(Handle, buffer, count);
  if (!allowShort && result != count) RaiseFileError(VIZARA_READERR);
  return result;
}

// Exclusive is this object's own request, while File->Exclusive and HandleCount describe the
// shared object. All must agree, because through a second handle the file could grow without this
// object's CutEnd noticing.
bool TEngineFile::SoleWriter() const {
  return File != nullptr && !InMemory && Exclusive && File->Exclusive && File->HandleCount == 1;
}

// A cut at 512 stores 512 in CutEnd, and another zero-length write at 512 returns early. Writing
// 10 bytes in between resets CutEnd to -1, so the next cut at 512 is carried out again.
void TEngineFile::Write(const void* buffer, int32_t count) {
  if (File == nullptr) RaiseFileError(VIZARA_WRITEERR);
  int64_t cutAt = -1;
  if (count == 0 && SoleWriter()) {
    cutAt = File->Seek(Handle, kSeekFromCurrent, 0);
    // Emptying a result table again and again would cut its files to their headers
    // each time although nothing reached them since.
    if (cutAt >= 0 && cutAt == CutEnd) return;
  }
  // Forgotten before the write and set again only after success, so a failed write or cut leaves
  // nothing to skip by. For a data write cutAt is still -1, which keeps it forgotten.
  CutEnd = -1;
  int32_t result = File->Write(Handle, buffer, count);
  if (result != count) RaiseFileError(VIZARA_WRITEERR);
  CutEnd = cutAt;
}

void TEngineFile::TakeEndAsCut() {
  if (!SoleWriter()) return;
  CutEnd = GetSize();
}

void TEngineFile::Flush() {
  if (File == nullptr) return;
  // A flush that fails has lost the guarantee the caller asked for; say so.
  if (!File->Flush(Handle)) RaiseFileError(VIZARA_WRITEERR);
}

int64_t TEngineFile::Seek(int16_t origin, int64_t offset) {
  if (File == nullptr) return 0;
  return File->Seek(Handle, origin, offset);
}

// Finds the size by moving to the end and back. The guard covers the whole trip because other
// handles may share the position, and the old position is put back on failure too.
int64_t TEngineFile::GetSize() {
  if (File == nullptr) return 0;
  FileAccessGuard guard(File);
  int64_t position = File->Seek(Handle, kSeekFromCurrent, 0);
  int64_t size = 0;
  try {
    size = File->Seek(Handle, kSeekFromEnd, 0);
  } catch (...) {
    File->Seek(Handle, kSeekFromStart, position);
    throw;
  }
  File->Seek(Handle, kSeekFromStart, position);
  return size;
}

bool TEngineFile::LockRegion(bool lock, int64_t offset, int64_t length) {
  if (File == nullptr) return false;
  return lock ? File->LockRegion(offset, length) : File->UnlockRegion(offset, length);
}

bool TEngineFile::LockRegionRun(int64_t offset, int64_t length, int64_t count) {
  if (File == nullptr) return false;
  return File->LockRegionRun(offset, length, count);
}

bool TEngineFile::LockRegions(const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  if (File == nullptr) return false;
  return File->LockRegions(ranges);
}

std::size_t TEngineFile::UnlockRegions(const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  if (File == nullptr) return 0;
  return File->UnlockRegions(ranges);
}

bool TEngineFile::Exists() { return Files->FileExists(FileName, InMemory); }

// File must not change between LockAccess and UnlockAccess: opening or closing in between would
// enter one object and leave another, or none.
void TEngineFile::LockAccess() {
  if (File != nullptr) File->EnterAccess();
}

void TEngineFile::UnlockAccess() {
  if (File != nullptr) File->LeaveAccess();
}

}  // namespace vizara
