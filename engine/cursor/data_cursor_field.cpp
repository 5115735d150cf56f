// Field access of the cursor's record buffers: reading and writing one field's null
// flag and value, and the look-up of field and index descriptors by position, stored
// number or name.
//
// A field's bytes are bounds-checked against the buffer before they are touched: a
// damaged definition (an offset beyond the record) raises 8961 instead of reading or
// writing past the image.
#include <algorithm>
#include <cstring>
#include <string>

#include "engine/core/data_types.h"
#include "engine/core/error_codes.h"
#include "engine/core/field_convert.h"
#include "engine/cursor/data_cursor.h"
#include "platform/byte_codec.h"
#include "platform/locale.h"

namespace vizara {

namespace {

// These two fields are told by their numbers. They lie in the record image without a null flag
// byte in front, so reading handles them apart and writing leaves them alone.
bool IsPseudoField(const FieldDescriptor& field) {
  return field.FieldNumber == kRecordIDFieldNumber || field.FieldNumber == kRecordHashFieldNumber;
}

// The views are copied into strings because the comparison takes zero-terminated text, which a
// string_view does not promise.
bool SameName(std::string_view a, std::string_view b) {
  const std::string left(a);
  const std::string right(b);
  return LocaleCompareStr(0, left.c_str(), right.c_str(), 0, true) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Reading and writing one field

bool TDataCursor::ReadFieldValue(const FieldDescriptor& field, const TRecord& record,
                                 void* destination, bool& isNull) {
  // An ordinary field takes one null flag byte at Offset, followed by PhysicalSize bytes of value.
  // The result is the opposite of isNull.
  const std::size_t size = field.PhysicalSize;
  const std::size_t limit = record.Data.size();
  if (IsPseudoField(field)) {
    // RecordID and RecordHash live in the record header and are never NULL.
    if (std::size_t(field.Offset) + size > limit) RaiseCursorError(VIZARA_HEADERCORRUPT);
    isNull = false;
    // Without a destination the caller only learns the null state.
    if (destination == nullptr) return true;
    // With deferred hashes the digest comes from RecordHashOf instead of the stored header bytes.
    // The copy stops at the shorter of field and digest.
    if (HashesDeferred && field.FieldNumber == kRecordHashFieldNumber) {
      const TMD5Digest hash = RecordHashOf(record);
      std::memcpy(destination, hash.data(), std::min(size, hash.size()));
      return true;
    }
    std::memcpy(destination, record.Data.data() + field.Offset, size);
    return true;
  }
  // The extra 1 is the null flag: a field at offset 10 with size 4 covers bytes 10 to 14, so the
  // buffer must hold at least 15. The cast keeps the sum in size_t.
  if (std::size_t(field.Offset) + 1 + size > limit) RaiseCursorError(VIZARA_HEADERCORRUPT);
  const uint8_t* at = record.Data.data() + field.Offset;
  isNull = at[0] == 0;
  // The value is copied even when the flag says NULL. This matters for a blob written with
  // blobEmpty, whose negative reference stays stored behind a zero flag. A blob hands over just
  // its 4-byte reference, whatever its PhysicalSize.
  if (destination != nullptr) {
    const std::size_t count = field.DataType == kTypeBlob ? 4 : size;
    std::memcpy(destination, at + 1, count);
  }
  return !isNull;
}

// Stores the value in the form its type needs and sets the null flag to match; a null source
// stores NULL. String sources must not point into this field's own bytes, which are cleared before
// the text is read.
void TDataCursor::WriteFieldValue(const FieldDescriptor& field, TRecord& record, const void* source,
                                  bool blobEmpty) {
  if (IsPseudoField(field)) return;
  const std::size_t size = field.PhysicalSize;
  if (std::size_t(field.Offset) + 1 + size > record.Data.size()) {
    RaiseCursorError(VIZARA_HEADERCORRUPT);
  }
  uint8_t* at = record.Data.data() + field.Offset;
  uint8_t* data = at + 1;
  if (source == nullptr) {
    // Clearing the value keeps old data from staying behind a zero flag, since ReadFieldValue
    // copies the bytes regardless.
    std::memset(data, 0, field.DataType == kTypeBlob ? 4 : size);
    at[0] = 0;
  } else if (field.DataType == kTypeString && field.SubType == kSubWide) {
    // Two bytes per character up to a zero character, at most the declared size;
    // trailing blanks go as in any other string.
    std::memset(data, 0, size);
    const uint8_t* text = static_cast<const uint8_t*>(source);
    // No room is kept for a terminator: a size of 20 takes 10 characters. The text "ab " is
    // trimmed to 2 characters, so 4 bytes are copied; blanks alone leave length 0 and become NULL.
    const std::size_t room = size / 2;
    std::size_t length = 0;
    while (length < room && GetU16(text + 2 * length) != 0) ++length;
    while (length > 0 && GetU16(text + 2 * (length - 1)) == ' ') --length;
    std::memcpy(data, text, 2 * length);
    at[0] = length > 0 ? 1 : 0;
  } else if (field.DataType == kTypeString) {
    std::memset(data, 0, size);
    const char* text = static_cast<const char*>(source);
    // One byte stays reserved for the terminating zero, so a size of 21 keeps at most 20
    // characters and longer text is cut without an error. The check avoids wrapping below zero
    // when size is 0.
    const std::size_t room = size > 0 ? size - 1 : 0;
    std::size_t length = 0;
    while (length < room && text[length] != '\0') ++length;
    std::memcpy(data, text, length);
    char* stored = reinterpret_cast<char*>(data);
    // Fixed strings keep their trailing blanks, so a text of blanks alone is a value there but
    // NULL in the other subtypes.
    if (field.SubType != kSubFixed) {
      while (length > 0 && stored[length - 1] == ' ') stored[--length] = '\0';
    }
    if (field.CharCase == 1) {
      LocaleUpperCase(LocaleID, stored, length);
    } else if (field.CharCase == 2) {
      LocaleLowerCase(LocaleID, stored, length);
    }
    // An empty text is NULL.
    at[0] = length > 0 ? 1 : 0;
  } else if (field.DataType == kTypeBlob) {
    const int32_t reference = GetI32(static_cast<const uint8_t*>(source));
    PutI32(data, reference);
    // For a negative reference the caller decides through blobEmpty: -3 with blobEmpty set is
    // stored as -3 but flagged NULL. Otherwise only 0 means NULL.
    if (reference < 0) {
      at[0] = blobEmpty ? 0 : 1;
    } else {
      at[0] = reference != 0 ? 1 : 0;
    }
  } else {
    std::memcpy(data, source, size);
    // Normalizing after the copy changes the record's bytes and leaves the caller's source
    // untouched.
    if (field.DataType == kTypeBoolean) PutU16(data, NormalizeBoolean(GetU16(data)));
    at[0] = 1;
  }
  // A changed stored field may feed calculated ones, so they are computed again. Writing a
  // calculated field does not trigger this, so storing a result here cannot start another round.
  if (field.Calculated == 0) CalcFields(record);
}

bool TDataCursor::GetFieldValue(int32_t fieldNumber, const TRecord& record, void* destination,
                                bool& isNull) {
  return ReadFieldValue(GetFieldDef(fieldNumber), record, destination, isNull);
}

void TDataCursor::SetFieldValue(int32_t fieldNumber, TRecord& record, const void* source,
                                bool calculatedAllowed, bool blobEmpty) {
  const FieldDescriptor& field = GetFieldDef(fieldNumber);
  // A write to a calculated field is dropped silently unless the caller allows it.
  if (field.Calculated != 0 && !calculatedAllowed) return;
  WriteFieldValue(field, record, source, blobEmpty);
}

// Works on the same record image as GetFieldValue, but takes the layout from the table's
// definitions instead of the cursor's copies.
bool TDataCursor::GetTableFieldValue(int32_t fieldNumber, const TRecord& record, void* destination,
                                     bool& isNull) {
  const FieldDescriptor* field = GetTableFieldDef(fieldNumber);
  if (field == nullptr) RaiseCursorError(VIZARA_OUTOFRANGE, std::to_string(fieldNumber));
  return ReadFieldValue(*field, record, destination, isNull);
}

void TDataCursor::SetTableFieldValue(int32_t fieldNumber, TRecord& record, const void* source,
                                     bool blobEmpty) {
  const FieldDescriptor* field = GetTableFieldDef(fieldNumber);
  if (field == nullptr) RaiseCursorError(VIZARA_OUTOFRANGE, std::to_string(fieldNumber));
  if (field->Calculated != 0) return;
  WriteFieldValue(*field, record, source, blobEmpty);
}

// ---------------------------------------------------------------------------------
// Descriptor look-up

FieldDescriptor& TDataCursor::GetFieldDefAt(int32_t position) {
  // The pseudo fields are answered by the table before the range check. Without a table their
  // numbers are treated as plain positions.
  if ((position == kRecordIDFieldNumber || position == kRecordHashFieldNumber) &&
      Table != nullptr) {
    return *Table->GetFieldDef(position);
  }
  if (position < 1 || position > int32_t(FieldDefs.size())) {
    RaiseCursorError(VIZARA_OUTOFRANGE, std::to_string(position));
  }
  // Positions start at 1, so position 1 is element 0. The descriptor belongs to FieldDefs, and the
  // reference dies when the definitions are replaced or freed.
  return *FieldDefs[std::size_t(position - 1)];
}

FieldDescriptor* TDataCursor::FindFieldDefByNumber(int32_t number) {
  if ((number == kRecordIDFieldNumber || number == kRecordHashFieldNumber) && Table != nullptr) {
    return Table->GetFieldDef(number);
  }
  for (std::unique_ptr<FieldDescriptor>& field : FieldDefs) {
    if (field->FieldNumber == number) return field.get();
  }
  return nullptr;
}

// The meaning of n depends on the cursor: with stored numbers 1, 3 and 4, n = 3 finds the second
// field by number but the third by position. Remote sessions go by position even when
// FieldsByNumber is set.
FieldDescriptor& TDataCursor::GetFieldDef(int32_t n) {
  if (FieldsByNumber && !RemoteSession) {
    FieldDescriptor* field = FindFieldDefByNumber(n);
    if (field == nullptr) RaiseCursorError(VIZARA_OUTOFRANGE, std::to_string(n));
    return *field;
  }
  return GetFieldDefAt(n);
}

// An unknown name raises an error; FieldExists asks the same question without raising.
FieldDescriptor& TDataCursor::GetFieldDefByName(std::string_view name) {
  for (std::unique_ptr<FieldDescriptor>& field : FieldDefs) {
    if (SameName(field->Name, name)) return *field;
  }
  RaiseCursorError(VIZARA_OUTOFRANGE, name);
}

bool TDataCursor::FieldExists(std::string_view name) const {
  return std::any_of(
      FieldDefs.begin(), FieldDefs.end(),
      [&](const std::unique_ptr<FieldDescriptor>& f) { return SameName(f->Name, name); });
}

FieldDescriptor* TDataCursor::GetTableFieldDefAt(int32_t position) {
  return Table != nullptr ? Table->GetFieldDef(position) : nullptr;
}

FieldDescriptor* TDataCursor::FindTableFieldDefByNumber(int32_t number) {
  return Table != nullptr ? Table->FindFieldDefByNumber(number) : nullptr;
}

// Follows the same number-or-position rule as GetFieldDef, but returns null when there is no
// table.
FieldDescriptor* TDataCursor::GetTableFieldDef(int32_t n) {
  if (FieldsByNumber && !RemoteSession) return FindTableFieldDefByNumber(n);
  return GetTableFieldDefAt(n);
}

FieldDescriptor* TDataCursor::FindTableFieldDefByName(std::string_view name) {
  return Table != nullptr ? Table->FindFieldDefByName(name) : nullptr;
}

uint16_t TDataCursor::GetTableFieldCount() const {
  return Table != nullptr ? Table->GetFieldCount() : 0;
}

int32_t TDataCursor::GetTableFieldNumber(std::string_view name) const {
  return Table != nullptr ? Table->FindFieldIndex(name) : 0;
}

// Null means the cursor field has no table field behind it, as with SourceField 0, or none was
// found. An unknown name raises instead.
FieldDescriptor* TDataCursor::GetSourceFieldDef(std::string_view name) {
  const FieldDescriptor& field = GetFieldDefByName(name);
  if (field.SourceField == 0) return nullptr;
  return GetTableFieldDef(field.SourceField);
}

// Needs an attached table. The cursor's own copy in FieldDefs is not updated.
void TDataCursor::SetTableFieldDef(int32_t n, const FieldDescriptor& descriptor) {
  Table->SetFieldDef(n, descriptor);
}

uint16_t TDataCursor::GetBlobFieldCount() const {
  return Table != nullptr ? Table->GetBlobFieldCount() : 0;
}

uint16_t TDataCursor::GetPhysicalRecordSize() const {
  return Table != nullptr ? Table->GetRecordSize() : 0;
}

}  // namespace vizara
