/*
 * Carries one remote cursor request from its start to its checked reply. Constructing a
 * TCursorRequest takes the channel's lock and starts the request, the Add methods and
 * AddTableDefinition append items to the same cursor, and Run sends them and checks the answer.
 * Items may be added through the cursor or the request object alike, but they must all be there
 * before Run.
 */
#include "engine/cursor/remote_requests.h"

#include "engine/cursor/data_cursor.h"
#include "platform/byte_codec.h"

namespace vizara {

// The initializer list takes the lock before the body runs, so connecting and starting the request
// already happen under it. It is held until the object is destroyed, so a caller that reads reply
// items after Run must keep the object alive.
TCursorRequest::TCursorRequest(TDataCursor& cursor, uint16_t code, bool positioned)
    : Cursor(cursor), Lock(cursor.Channel()) {
  Cursor.EnsureConnected();
  Cursor.SetRequestCode(code);
  Cursor.BeginRequest();
  if (positioned) {
    Cursor.AddPositionedPrefix();
  } else {
    Cursor.AddRequestInt32(Cursor.ServerCursorID);
  }
}

void TCursorRequest::AddInt16(int16_t value) {
  uint8_t bytes[2];
  PutI16(bytes, value);
  Cursor.AddRequestItem(bytes, 2);
}

void TCursorRequest::AddFieldDescriptor(const FieldDescriptor& field) {
  const FieldDescriptorImage image = EncodeFieldDescriptor(field);
  Cursor.AddRequestItem(image.data(), int32_t(image.size()));
}

void TCursorRequest::AddIndexDescriptor(const IndexDescriptor& index) {
  Cursor.AddRequestItem(index.data(), kIndexDescriptorSize);
}

void TCursorRequest::Run() {
  Cursor.FinishRequest();
  Cursor.ReceiveReply();
  Cursor.CheckReply();
}

void AddTableDefinition(TDataCursor& cursor, TCursorRequest& request,
                        const TTableDefinitionItems& definition, const uint8_t* options,
                        int32_t optionCount) {
  cursor.AddRequestInt32(int32_t(definition.LocaleID));
  request.AddInt16(int16_t(definition.UserMajor));
  request.AddInt16(int16_t(definition.UserMinor));
  cursor.AddRequestByte(definition.Encrypted ? 1 : 0);
  cursor.AddRequestText(definition.Password);
  cursor.AddRequestText(definition.Description);
  cursor.AddRequestInt32(definition.IndexPageSize);
  cursor.AddRequestInt32(definition.BlobBlockSize);
  cursor.AddRequestInt32(definition.LastAutoIncValue);
  cursor.WriteTextIndexParams(definition.StopWords, definition.SpaceChars,
                              definition.IncludeChars);
  for (int32_t i = 0; i < optionCount; ++i) cursor.AddRequestByte(options[i]);
  request.AddInt16(int16_t(definition.FieldCount));
  for (int32_t i = 0; i < definition.FieldCount; ++i)
    request.AddFieldDescriptor(definition.Fields[i]);
  cursor.AddRequestByte(uint8_t(definition.IndexCount));
  const IndexDescriptor empty{};
  // Slot 0 is sent besides the counted slots: an IndexCount of 3 sends slots 0 to 3 and then the
  // kTextIndexSlot descriptor, five in all.
  for (int32_t slot = 0; slot <= definition.IndexCount; ++slot)
    request.AddIndexDescriptor(definition.Indexes != nullptr ? definition.Indexes[slot] : empty);
  request.AddIndexDescriptor(definition.Indexes != nullptr ? definition.Indexes[kTextIndexSlot]
                                                           : empty);
}

}  // namespace vizara
