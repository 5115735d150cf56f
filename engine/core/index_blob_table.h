// What the index and BLOB files need of the shared table that owns them, beyond what
// the data file needs: the sizes of their items, which come from the data file header,
// and the table's data fields, against which index definitions are checked.
#pragma once

#include <cstdint>

#include "engine/core/data_file.h"
#include "engine/core/index_definitions.h"

namespace vizara {

class TIndexBlobTable : public TDataFileTable {
 public:
  virtual bool IsEncrypted() const = 0;
  // The data file header's index page size and BLOB block size, as stored.
  virtual int32_t IndexPageSize() const = 0;
  virtual int32_t BlobBlockSize() const = 0;
  virtual const TIndexFieldSource& DataFields() const = 0;
};

}  // namespace vizara
