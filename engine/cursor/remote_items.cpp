/*
 * Turns values, descriptors and a table's whole definition into consecutive items of a cursor's
 * request. The helpers encode their argument and append it to the cursor, so the order of the
 * calls is the order in which the items lie in the request. AddTableDefinition neither begins nor
 * sends the request; its caller does both.
 */
#include "engine/cursor/remote_items.h"

#include "engine/cursor/data_cursor.h"
#include "platform/byte_codec.h"

namespace vizara {

void AddRequestInt16(TDataCursor& cursor, int16_t value) {
  uint8_t bytes[2];
  PutI16(bytes, value);
  cursor.AddRequestItem(bytes, 2);
}

void AddFieldDescriptorItem(TDataCursor& cursor, const FieldDescriptor& field) {
  const FieldDescriptorImage image = EncodeFieldDescriptor(field);
  cursor.AddRequestItem(image.data(), int32_t(image.size()));
}

void AddIndexDescriptorItem(TDataCursor& cursor, const IndexDescriptor& index) {
  cursor.AddRequestItem(index.data(), kIndexDescriptorSize);
}

void AddTableDefinition(TDataCursor& cursor, const TTableDefinitionItems& definition,
                        const uint8_t* options, int32_t optionCount) {
  cursor.AddRequestInt32(int32_t(definition.LocaleID));
  AddRequestInt16(cursor, int16_t(definition.UserMajor));
  AddRequestInt16(cursor, int16_t(definition.UserMinor));
  cursor.AddRequestByte(definition.Encrypted ? 1 : 0);
  cursor.AddRequestText(definition.Password);
  cursor.AddRequestText(definition.Description);
  cursor.AddRequestInt32(definition.IndexPageSize);
  cursor.AddRequestInt32(definition.BlobBlockSize);
  cursor.AddRequestInt32(definition.LastAutoIncValue);
  cursor.WriteTextIndexParams(definition.StopWords, definition.SpaceChars,
                              definition.IncludeChars);
  for (int32_t i = 0; i < optionCount; ++i) cursor.AddRequestByte(options[i]);
  AddRequestInt16(cursor, int16_t(definition.FieldCount));
  for (int32_t i = 0; i < definition.FieldCount; ++i)
    AddFieldDescriptorItem(cursor, definition.Fields[i]);
  cursor.AddRequestByte(uint8_t(definition.IndexCount));
  const IndexDescriptor empty{};
  // The bound is inclusive, since slot 0 goes in addition to the counted slots: an IndexCount of 2
  // sends slots 0, 1 and 2, and the kTextIndexSlot descriptor follows as a fourth. A null Indexes
  // sends the same number of items, so the layout does not change.
  for (int32_t slot = 0; slot <= definition.IndexCount; ++slot)
    AddIndexDescriptorItem(cursor, definition.Indexes != nullptr ? definition.Indexes[slot] : empty);
  AddIndexDescriptorItem(
      cursor, definition.Indexes != nullptr ? definition.Indexes[kTextIndexSlot] : empty);
}

}  // namespace vizara
