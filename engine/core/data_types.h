// Engine data types: a type code with a subtype, shared by the table files, the
// cursor, the expression language and the components.
#pragma once

#include <cstdint>

namespace vizara {

enum EngineDataType : uint8_t {
  kTypeUnknown = 0,  // undetermined (a NULL constant, a parameter, an unbound column)
  kTypeString = 1,
  kTypeDate = 2,     // int32 day number, 1 January of year 1 is day 1
  kTypeBlob = 3,     // 8 bytes in a record: int32 reference, int32 stamp
  kTypeBoolean = 4,  // 16-bit 0 or 1
  kTypeSmallInt = 5,
  kTypeInteger = 6,
  kTypeFloat = 7,
  kTypeBCD = 8,      // 34-byte BCD value
  kTypeBytes = 9,
  kTypeTime = 10,       // int32 milliseconds since midnight
  kTypeTimestamp = 11,  // double milliseconds: day number x 86,400,000 + time
  kTypeWord = 12,
  kTypeVarBytes = 15,
  kTypeLargeInt = 18,
};

enum EngineSubType : uint8_t {
  kSubNone = 0,
  kSubMoney = 21,      // float
  kSubMemo = 22,       // BLOB of text
  kSubGraphic = 26,    // BLOB
  kSubAutoInc = 29,    // integer
  kSubFixed = 31,      // fixed-length string
  kSubWide = 32,       // wide string, two bytes per character
  kSubGUID = 50,       // string of declared size 38
  kSubRecordHash = 100,
};

inline constexpr int32_t kMillisecondsPerDay = 86400000;

}  // namespace vizara
