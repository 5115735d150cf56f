// The parse records of table and index definitions: a column definition or change
// (TCreateField), an index definition (TCreateIndex) and one of its columns
// (TCreateIndexField). Preparation turns them into field and index descriptors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/expr/exp_token.h"

namespace vizara {

class TDataQuery;

class TCreateField {
 public:
  explicit TCreateField(TDataQuery* query) : Query(query) {}
  virtual ~TCreateField() = default;
  TCreateField(const TCreateField&) = delete;
  TCreateField& operator=(const TCreateField&) = delete;

  TDataQuery* Query;
  std::string Name;
  std::string NewName;  // REDEFINE: the new name, empty when the name stays
  uint8_t DataType = 0;
  uint8_t SubType = 0;
  int16_t Size = 0;  // the declared length or size
  uint8_t Scale = 0;
  std::string Description;
  bool HasDescription = false;
  bool Required = false;
  bool NullabilityGiven = false;
  uint8_t CharCase = 0;  // 0 no change, 1 lower case, 2 upper case
  bool CharCaseGiven = false;
  uint8_t Compression = 0;
  bool CompressionGiven = false;
  std::string MinValue;
  std::string MaxValue;
  std::string DefaultValue;
  bool HasMin = false;
  bool HasMax = false;
  bool HasDefault = false;
  bool AddColumn = false;
  bool RedefineColumn = false;
  bool DropColumn = false;
  uint16_t Position = 0;  // ALTER ... AT n; 0 when not given
  std::string Text;       // the (new) name as written
  // The declared type is kept in NameToken, also when a new name gives it.
  std::unique_ptr<TExpToken> NameToken;
  std::unique_ptr<TExpToken> NewNameToken;
  bool IfExists = false;
  bool IfNotExists = false;
};

class TCreateIndexField {
 public:
  explicit TCreateIndexField(TDataQuery* query) : Query(query) {}
  virtual ~TCreateIndexField() = default;
  TCreateIndexField(const TCreateIndexField&) = delete;
  TCreateIndexField& operator=(const TCreateIndexField&) = delete;

  TDataQuery* Query;
  std::string Name;
  bool Descending = false;
  std::string Text;
  std::unique_ptr<TExpToken> Token;
};

// Index compression levels.
enum TIndexCompression : uint8_t {
  kIndexCompressNone = 0,
  kIndexCompressDuplicates = 1,
  kIndexCompressTrailing = 2,
  kIndexCompressFull = 3,
};

class TCreateIndex {
 public:
  explicit TCreateIndex(TDataQuery* query) : Query(query) {}
  virtual ~TCreateIndex() = default;
  TCreateIndex(const TCreateIndex&) = delete;
  TCreateIndex& operator=(const TCreateIndex&) = delete;

  TDataQuery* Query;
  std::string Name;  // empty for a primary key
  std::vector<std::unique_ptr<TCreateIndexField>> Columns;
  bool Unique = false;
  bool NoCase = false;
  uint8_t Compression = kIndexCompressNone;
  bool AddIndex = false;
  bool RedefineIndex = false;
  bool DropIndex = false;
  // Where the definition starts, for later messages.
  int32_t Line = 0;
  int32_t Column = 0;
};

// The options a statement creates or alters a table with, and the locale it compares
// and sorts by. The parsed statement holds them as written; preparation's copy takes
// what was not written from the table (all of them from the table an ALTER TABLE
// changes; for the other statements the locale of the driver table).
struct TTableOptions {
  bool Encrypted = false;
  std::string Password;
  int32_t LocaleID = 0;
  int32_t IndexPageSize = 4096;
  int32_t BlobBlockSize = 512;
  std::string Description;
  uint16_t UserMajorVersion = 1;
  uint16_t UserMinorVersion = 0;
};

}  // namespace vizara
