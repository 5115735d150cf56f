// The cursor's own copies of the field definitions: taken from the table at open or
// given by the SQL engine for a result, with a value slot behind the record image for
// every calculated field.
#include <algorithm>

#include "engine/core/data_types.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "platform/short_string.h"

namespace vizara {

namespace {

bool MarksConstraint(const FieldDescriptor& field) {
  return field.Required != 0 || !field.MinValue.empty() || !field.MaxValue.empty();
}

}  // namespace

void TDataCursor::SetFieldOrigin(FieldDescriptor& field) const {
  field.Origin = CutShort(TableName + "." + field.Name, kMaxOriginChars);
  field.SourceField = field.FieldNumber;
  const std::string database =
      GetSession().ServesRemoteClient() ? Directory->DatabaseName : Directory->Path;
  field.OriginDatabase = CutShort(database, kMaxOriginChars);
}

void TDataCursor::CopyTableFieldDefs() {
  HasConstraints = HasDefaults = HasCalcFields = HasAutoInc = false;
  FieldDefs.clear();
  const uint16_t count = Table->GetFieldCount();
  FieldDefs.reserve(count);
  for (int32_t n = 1; n <= count; ++n) {
    auto field = std::make_unique<FieldDescriptor>(*Table->GetFieldDef(n));
    if (field->DataType == kTypeInteger && field->SubType == kSubAutoInc) HasAutoInc = true;
    if (MarksConstraint(*field)) HasConstraints = true;
    if (!field->DefaultValue.empty()) HasDefaults = true;
    if (!QueryResult) {
      SetFieldOrigin(*field);
    } else if (!QuerySource) {
      field->SourceField = field->FieldNumber;
    }
    FieldDefs.push_back(std::move(field));
  }
  FieldCount = count;
}

void TDataCursor::AssignCalcFieldSlots() {
  HasCalcFields = false;
  // The slots follow the stored image afresh each time, so that setting the
  // definitions again does not pile new slots behind the old ones.
  if (Table != nullptr) RecordSize = Table->GetRecordSize();
  for (std::unique_ptr<FieldDescriptor>& field : FieldDefs) {
    if (field->Calculated == 0) continue;
    HasCalcFields = true;
    // The slot holds the null flag and the value, as a stored field does.
    const int32_t grown = int32_t(RecordSize) + int32_t(field->PhysicalSize) + 1;
    if (grown > 0xFFFF) RaiseCursorError(VIZARA_RECTOOBIG);
    field->Offset = RecordSize;
    RecordSize = uint16_t(grown);
  }
  // The cursor's own buffers were made for the former size.
  for (TRecord* record : {CurrentRecord.get(), OldRecord.get(), PostRecord.get(), HashRecord.get()}) {
    if (record != nullptr && record->DataSize < int32_t(RecordSize)) record->SetDataSize(RecordSize);
  }
}

void TDataCursor::SetFieldDefs(int32_t count, const FieldDescriptor* const* fields,
                               int32_t highestNumber) {
  if (count < 0 || count > highestNumber + 1 || count > kMaxCursorFields) {
    RaiseCursorError(VIZARA_FLDLIMIT);
  }
  std::vector<FieldDescriptor> checked;
  checked.reserve(std::size_t(count));
  for (int32_t i = 0; i < count; ++i) checked.push_back(*fields[i]);
  VerifyFieldDefs(false, count, checked.data(), true);
  FreeFieldDefs();
  for (FieldDescriptor& field : checked) {
    FieldDefs.push_back(std::make_unique<FieldDescriptor>(std::move(field)));
  }
  FieldCount = uint16_t(count);
  AssignCalcFieldSlots();
}

void TDataCursor::InitFieldOrigins() {
  AssignCalcFieldSlots();
  for (std::unique_ptr<FieldDescriptor>& field : FieldDefs) SetFieldOrigin(*field);
}

void TDataCursor::FreeFieldDefs() {
  FieldDefs.clear();
  // A remote cursor made its expression trees when it read the definitions; a local
  // cursor's trees belong to whoever set them.
  if (RemoteSession) OwnedCalcExpressions.clear();
}

// CalcFields and GetCalcColumnValue: data_cursor_calc.cpp.

}  // namespace vizara
