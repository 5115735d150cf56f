// Item groups of the remote cursor requests that several operations send: 16-bit
// values, descriptors, and a table's whole definition as the create and alter
// requests carry it.
#pragma once

#include <cstdint>
#include <string>

#include "engine/core/field_descriptor.h"
#include "engine/core/index_format.h"
#include "engine/core/request_codes.h"
#include "platform/strings.h"

namespace vizara {

class TDataCursor;
class TStringList;

void AddRequestInt16(TDataCursor& cursor, int16_t value);
void AddFieldDescriptorItem(TDataCursor& cursor, const FieldDescriptor& field);
void AddIndexDescriptorItem(TDataCursor& cursor, const IndexDescriptor& index);

// Options go between the full-text parameters and the fields; indexes holds slots
// 0..31 (null: empty descriptors).
struct TTableDefinitionItems {
  uint32_t LocaleID = 0;
  uint16_t UserMajor = 0;
  uint16_t UserMinor = 0;
  bool Encrypted = false;
  std::string Password;
  std::string Description;
  int32_t IndexPageSize = 0;
  int32_t BlobBlockSize = 0;
  int32_t LastAutoIncValue = 0;
  const TStringList* StopWords = nullptr;
  TCharSet SpaceChars{};
  TCharSet IncludeChars{};
  int32_t FieldCount = 0;
  const FieldDescriptor* Fields = nullptr;
  int32_t IndexCount = 0;
  const IndexDescriptor* Indexes = nullptr;
};

void AddTableDefinition(TDataCursor& cursor, const TTableDefinitionItems& definition,
                        const uint8_t* options, int32_t optionCount);

}  // namespace vizara
