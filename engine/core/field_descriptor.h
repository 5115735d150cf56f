// FieldDescriptor: one field's definition as the table files store it (768 bytes after
// the data file header) and as the engine's layers hand definitions to each other.
// The struct is the decoded form; ReadFieldDescriptor / WriteFieldDescriptor move it
// to and from the 768-byte image field by field (see table_format.h for the offsets).
//
// Invariants kept by the codec: texts never exceed their slots (60 characters for the
// name, 100 for the other texts), and bytes of a slot past its text are written zero.
// The cursor-only members (Calculated to OriginDatabase) are zero in a data file.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/core/table_format.h"

namespace vizara {

struct FieldDescriptor {
  int16_t FieldNumber = 0;  // 1-based position; -1 RecordID, -2 RecordHash
  std::string Name;         // at most 60 characters
  std::string Description;  // at most 100 characters
  uint8_t DataType = 0;     // EngineDataType
  uint8_t SubType = 0;      // EngineSubType
  uint16_t Size = 0;        // declared size (strings, bytes, variable bytes)
  uint8_t Decimals = 0;     // declared decimals (BCD)
  uint16_t PhysicalSize = 0;      // stored size of the value in the record
  uint8_t PhysicalDecimals = 0;   // copy of Decimals
  uint16_t Offset = 0;      // record offset of the null flag (pseudo-fields: the value)
  uint8_t Required = 0;
  uint8_t CharCase = 0;     // 0 as entered, 1 upper case, 2 lower case
  std::string MinValue;     // at most 100 characters each; empty = none
  std::string MaxValue;
  std::string DefaultValue;
  uint8_t Compression = 0;  // BLOB compression level 0..9
  // Cursor-only bytes.
  uint8_t Calculated = 0;     // the field takes no room in the record
  int32_t Expression = 0;     // handle of the calculated field's expression
  uint8_t Hidden = 0;         // hidden column of an SQL result
  std::string Origin;         // "table.field", at most 100 characters
  int16_t SourceField = 0;    // table field behind a cursor field
  uint16_t Position = 0;      // position remembered by a look-up by number
  std::string OriginDatabase; // at most 100 characters

  bool operator==(const FieldDescriptor&) const = default;
};

using FieldDescriptorImage = std::array<uint8_t, field_desc::kImageSize>;

FieldDescriptor ReadFieldDescriptor(const uint8_t* image);
// Writes all 768 bytes.
void WriteFieldDescriptor(uint8_t* image, const FieldDescriptor& descriptor);
FieldDescriptorImage EncodeFieldDescriptor(const FieldDescriptor& descriptor);

}  // namespace vizara
