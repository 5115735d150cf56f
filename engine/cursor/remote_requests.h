// The steps of one remote cursor request, for the operations that send a request and
// read a short reply: the request lock held for the whole exchange, the server
// cursor's handle (or the positioned prefix) first, the reply checked before its items
// are read. Also the item groups that several requests share.
#pragma once

#include <cstdint>
#include <string>

#include "engine/core/data_session.h"
#include "engine/core/field_descriptor.h"
#include "engine/core/index_format.h"
#include "engine/core/request_codes.h"
#include "platform/strings.h"

namespace vizara {

class TDataCursor;
class TStringList;

class TCursorRequest {
 public:
  // positioned: the request acts at the client's position (the positioned prefix).
  TCursorRequest(TDataCursor& cursor, uint16_t code, bool positioned);
  TCursorRequest(const TCursorRequest&) = delete;
  TCursorRequest& operator=(const TCursorRequest&) = delete;

  void AddInt16(int16_t value);
  void AddFieldDescriptor(const FieldDescriptor& field);
  void AddIndexDescriptor(const IndexDescriptor& index);
  // Sends the request, serves the server's callbacks and raises an error reply.
  void Run();

 private:
  TDataCursor& Cursor;
  TRequestLockGuard Lock;
};

// A table's definition as the create and alter requests carry it, options between
// the full-text parameters and the fields; indexes holds slots 0..31.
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

void AddTableDefinition(TDataCursor& cursor, TCursorRequest& request,
                        const TTableDefinitionItems& definition, const uint8_t* options,
                        int32_t optionCount);

}  // namespace vizara
