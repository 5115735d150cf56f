// Transfer of a data set's table to and from delimited text files and table streams,
// on whichever cursor the component chooses (its own, or one opened for the call).
#include <cstdint>
#include <memory>
#include <vector>

#include "components/data_set.h"
#include "platform/db/database_error.h"

namespace vizara::components {

namespace {

// The cursor's descriptor array of an import or export has this many entries.
constexpr int kMaxTransferFields = 1024;

// A stream load with the table's own records replaced, never per-record identities.
constexpr uint8_t kTableStreamMode = 0;

// A null list passes, as it stands for all fields or for names read elsewhere. A list of 1024
// names is accepted and 1025 raises an error.
void CheckFieldListSize(const fw::TStrings* fieldNames) {
  if (fieldNames != nullptr && fieldNames->Count() > kMaxTransferFields) {
    fw::DatabaseError("Too many fields for import or export");
  }
}

// Copies of every field's descriptor, in field order.
std::vector<std::unique_ptr<FieldDescriptor>> AllFieldCopies(TDataCursor& cursor) {
  std::vector<std::unique_ptr<FieldDescriptor>> copies;
  // Field numbers start at 1, so a table with 3 fields yields the descriptors 1, 2 and 3.
  for (int32_t n = 1; n <= int32_t(cursor.FieldCount); ++n) {
    copies.push_back(std::make_unique<FieldDescriptor>(cursor.GetFieldDef(n)));
  }
  return copies;
}

// The pointers only borrow: the copies must stay alive until the cursor call has returned. An
// empty copy gives a null pointer and keeps its place.
std::vector<const FieldDescriptor*> Pointers(
    const std::vector<std::unique_ptr<FieldDescriptor>>& copies) {
  std::vector<const FieldDescriptor*> pointers;
  pointers.reserve(copies.size());
  for (const auto& copy : copies) pointers.push_back(copy.get());
  return pointers;
}

[[noreturn]] void AbstractError() { throw Exception("Abstract error"); }

}  // namespace

// At this level the four public transfer calls only raise an error. The working code is in the
// methods below, which take the cursor as an argument so that the caller can choose it.
void TVIZARADataSet::ImportTable(const std::string&, char, bool, const fw::TStrings*,
                                 const std::string&, const std::string&, char) {
  AbstractError();
}
void TVIZARADataSet::ExportTable(const std::string&, char, bool, const fw::TStrings*,
                                 const std::string&, const std::string&, char) {
  AbstractError();
}
void TVIZARADataSet::LoadFromStream(fw::TStream&) { AbstractError(); }
void TVIZARADataSet::SaveToStream(fw::TStream&) { AbstractError(); }

// Frames every transfer: pending work is settled first, then the transfer runs, then the data set
// catches up with the cursor. Import and load pass true for resync because they change the
// records; export and save pass false.
void TVIZARADataSet::RunTransfer(bool resync, const std::function<void()>& transfer) {
  // A closed data set skips the framing and just runs the transfer, which then works on a cursor
  // opened for the call.
  const bool open = Active();
  if (open) CheckBrowseMode();
  auto follow = [this, resync] {
    CursorPosChanged();
    UpdateCursorPos();
    if (resync) Resync({});
  };
  try {
    transfer();
  } catch (...) {
    if (open) {
      // The data set is brought back in line even after a failure, since part of the transfer may
      // have taken place.
      try {
        follow();
      } catch (...) {
        // The transfer's own error is the one the caller needs to see.
      }
    }
    // Once the inner handler has finished, this rethrows the transfer's exception and not one from
    // follow.
    throw;
  }
  if (open) follow();
}

void TVIZARADataSet::ImportIntoCursor(TDataCursor& cursor, const std::string& fileName,
                                      char delimiter, bool firstLineFieldNames,
                                      const fw::TStrings* fieldNames,
                                      const std::string& dateFormat,
                                      const std::string& timeFormat, char decimalSeparator) {
  // Checked ahead of RunTransfer, so a list that is too long fails before browse mode is touched.
  CheckFieldListSize(fieldNames);
  RunTransfer(true, [&] {
    std::vector<std::unique_ptr<FieldDescriptor>> copies;
    // When the first line carries the names, fieldNames is ignored and the cursor gets a count of
    // 0 along with the flag.
    if (!firstLineFieldNames) {
      if (fieldNames == nullptr) {
        copies = AllFieldCopies(cursor);
      } else {
        // A name the table lacks keeps its position empty: that column is skipped.
        for (int i = 0; i < fieldNames->Count(); ++i) {
          const std::string& name = fieldNames->Get(i);
          copies.push_back(cursor.FieldExists(name)
                               ? std::make_unique<FieldDescriptor>(cursor.GetFieldDefByName(name))
                               : nullptr);
        }
      }
    }
    // For the names A, X, B with X missing from the table, the array is A, null, B with count 3,
    // so B still matches the third column.
    const std::vector<const FieldDescriptor*> fields = Pointers(copies);
    // Set for each import on the given cursor, which may not be the data set's own. The last
    // argument of the call below tells the cursor whether a handler is there to report to.
    cursor.SetProgressCallback(this, &TVIZARADataSet::ImportProgressAdapter);
    cursor.ImportTable(fileName, delimiter, int32_t(fields.size()), fields.data(), dateFormat,
                       timeFormat, decimalSeparator, firstLineFieldNames,
                       bool(OnImportProgress));
  });
}

void TVIZARADataSet::ExportFromCursor(TDataCursor& cursor, const std::string& fileName,
                                      char delimiter, bool writeFieldNames,
                                      const fw::TStrings* fieldNames,
                                      const std::string& dateFormat,
                                      const std::string& timeFormat, char decimalSeparator) {
  CheckFieldListSize(fieldNames);
  RunTransfer(false, [&] {
    std::vector<std::unique_ptr<FieldDescriptor>> copies;
    if (fieldNames == nullptr) {
      copies = AllFieldCopies(cursor);
    } else {
      for (int i = 0; i < fieldNames->Count(); ++i) {
        // Unlike the import, no name is skipped here: each one goes straight to the lookup without
        // an existence check.
        copies.push_back(
            std::make_unique<FieldDescriptor>(cursor.GetFieldDefByName(fieldNames->Get(i))));
      }
    }
    const std::vector<const FieldDescriptor*> fields = Pointers(copies);
    cursor.SetProgressCallback(this, &TVIZARADataSet::ExportProgressAdapter);
    cursor.ExportTable(fileName, delimiter, int32_t(fields.size()), fields.data(), dateFormat,
                       timeFormat, decimalSeparator, writeFieldNames, bool(OnExportProgress));
  });
}

void TVIZARADataSet::LoadCursorFromStream(TDataCursor& cursor, fw::TStream& stream) {
  RunTransfer(true, [&] {
    cursor.SetProgressCallback(this, &TVIZARADataSet::LoadFromStreamProgressAdapter);
    const int64_t size = stream.Size();
    // The cursor and the stream calls take 32-bit sizes, so a larger stream is refused before
    // memory is allocated.
    if (size > INT32_MAX) fw::DatabaseError("Stream too large to load");
    std::vector<uint8_t> block(std::size_t(size > 0 ? size : 0));
    // The whole stream is loaded from its start, wherever its position was. An empty one skips the
    // read but is still handed to the cursor with size 0.
    stream.SetPosition(0);
    if (!block.empty()) stream.ReadBuffer(block.data(), int32_t(block.size()));
    cursor.LoadFromStream(block.data(), int32_t(block.size()), kTableStreamMode,
                          bool(OnLoadFromStreamProgress), false);
  });
}

void TVIZARADataSet::SaveCursorToStream(TDataCursor& cursor, fw::TStream& stream) {
  RunTransfer(false, [&] {
    cursor.SetProgressCallback(this, &TVIZARADataSet::SaveToStreamProgressAdapter);
    std::vector<uint8_t> block;
    // The table is written to memory first, so if this throws, the stream still has its old
    // content.
    cursor.SaveToStream(block, kTableStreamMode, bool(OnSaveToStreamProgress));
    // Cutting the stream to nothing keeps the tail of a longer earlier content from remaining
    // behind the new data.
    stream.SetSize(0);
    stream.SetPosition(0);
    if (!block.empty()) stream.WriteBuffer(block.data(), int32_t(block.size()));
  });
}

}  // namespace vizara::components
