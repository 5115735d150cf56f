// TVIZARABlobStream: the stream through which a program reads and writes the value of
// a BLOB field (memo, graphic, binary) of a data set's current record, working
// directly on the BLOB the engine cursor holds open for the record buffer.
//
// Modes: read; write (the value is emptied at creation); read and write. A stream that
// changed the value marks the field modified and leaves the BLOB open with the record
// buffer, so that later streams of the same record see the change and the post writes
// it; a cancel gives it back.
//
// Positions are byte offsets from 0 up to 2^31 - 1; a seek outside them is refused
// and leaves the position where it was.
#pragma once

#include <cstdint>

#include "components/data_set.h"
#include "platform/classes/stream.h"

namespace vizara::components {

class TVIZARABlobStream : public fw::TStream {
 public:
  TVIZARABlobStream(fw::TField* field, fw::TBlobStreamMode mode);
  ~TVIZARABlobStream() override;

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, uint16_t origin) override;
  void SetSize(int64_t size) override;
  int64_t GetSize() override { return GetBlobSize(); }
  void Truncate();
  int32_t GetBlobSize();
  bool Opened() const { return FOpened; }

 private:
  bool ReadOnlyState() const;
  TRecord& Record() const;
  // The handle the record buffer's slot holds for the field now (0: a stored value).
  int32_t BufferHandle(TDataCursor& cursor) const;
  void FreeOwnHandle(TDataCursor& cursor);

  fw::TField* FField;
  TVIZARABaseDataSet* FDataSet;
  TRecordBuffer FBuffer = nullptr;
  uint16_t FFieldNo = 0;
  fw::TBlobStreamMode FMode;
  bool FOpened = false;
  bool FModified = false;
  int32_t FPosition = 0;
  // The BLOB handle this stream opened (0: none); an edit or a refresh may overwrite
  // the buffer's slot, and the handle must still go back.
  int32_t FHandle = 0;
};

}  // namespace vizara::components
