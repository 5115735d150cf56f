// The structure of a table as the table component describes it: field and index
// definitions turned into the engine's 768-byte descriptors and back, and the creation
// and restructuring of a table from them on a cursor that the caller made.
//
// Slot rules of the index descriptors: slot 0 holds the primary index (an all-zero
// slot 0 asks the engine for its default primary index on RecordID), slots 1..30 the
// secondary indexes, slot 31 the full-text index "Sys Text". The primary option of a
// definition is expressed only by its slot.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "components/component_types.h"
#include "components/field_index_defs.h"
#include "engine/core/field_descriptor.h"
#include "engine/core/index_format.h"

namespace vizara {
class TDataCursor;
}

namespace vizara::framework {
class TStrings;
}

namespace vizara::components {

inline constexpr int kDescriptorSize = 768;
// The descriptor arrays handed to the engine: 1,024 fields, 32 index slots.
inline constexpr int kMaxFieldDescriptors = 1024;
inline constexpr int kIndexSlots = 32;
inline constexpr uint16_t kRecordIDKeyField = 0xFFFF;
inline constexpr uint16_t kRecordHashKeyField = 0xFFFE;
inline constexpr const char* kTextIndexDefName = "Sys Text";

// The table parameters of a creation or restructuring, in the order the table
// component takes them. An empty text-index list or character text and no stop words
// mean the engine's defaults on creation and the table's current settings on a
// restructuring; a last auto-increment value of -1 keeps the table's counter there.
struct TTableParams {
  int32_t LocaleID = 0;
  uint16_t UserMajorVersion = 1;
  uint16_t UserMinorVersion = 0;
  bool Encrypted = false;
  std::string Password;
  std::string Description;
  int32_t IndexPageSize = 4096;
  int32_t BlobBlockSize = 512;
  int32_t LastAutoIncValue = -1;
  std::string TextIndexFields;
  const fw::TStrings* TextIndexStopWords = nullptr;
  std::string TextIndexSpaceChars;
  std::string TextIndexIncludeChars;
};

// Zeroes the 768 bytes and writes one field definition into them.
void FieldDefToDescriptor(uint8_t* descriptor, const std::string& name, int32_t fieldNo,
                          uint8_t compression, TFieldCharCase charCase,
                          const std::string& description, const std::string& maxValue,
                          const std::string& minValue, const std::string& defaultValue,
                          bool required, int32_t size, TFieldType dataType);

// Zeroes the 768 bytes and writes one index definition into them; the key fields are
// looked up by name in the field definitions ("Field '%s' not found").
void IndexDefToDescriptor(uint8_t* descriptor, const std::string& name, const std::string& fields,
                          TIndexOptions options, const std::string& descFields,
                          TIndexCompression compression, bool textIndex,
                          const TVIZARAFieldDefs& fieldDefs);

// The definition values of an index descriptor of the given slot; key field numbers
// are turned into the names of the field definitions at those positions.
struct TIndexDefValues {
  std::string Name;
  std::string Fields;
  std::string DescFields;
  TIndexOptions Options;
  TIndexCompression Compression = icNone;
};
TIndexDefValues DescriptorToIndexDef(const uint8_t* descriptor, int slot,
                                     const TVIZARAFieldDefs& fieldDefs);
void AddIndexDefFromValues(TVIZARAIndexDefs& indexDefs, const TIndexDefValues& values);

// Moves the first primary index to the front ("Only one primary index allowed per
// table" for a second one, "Duplicate index name '%s'" for a repeated name).
void MovePrimaryIndexFirst(TVIZARAIndexDefs& indexDefs);

// The descriptors of a set of definitions. Creation numbers the field definitions
// 1..n; a restructuring keeps their numbers and gives new ones (number 0) the next
// numbers above the largest.
struct TTableDescriptors {
  std::vector<FieldDescriptor> Fields;
  std::array<IndexDescriptor, kIndexSlots> Indexes{};
  int32_t SecondaryCount = 0;
};
TTableDescriptors BuildTableDescriptors(TVIZARAFieldDefs& fieldDefs, TVIZARAIndexDefs& indexDefs,
                                        const std::string& textIndexFields, bool renumber);

// Creates the table the cursor names (the cursor is exclusive, writable and closed).
void CreateTableFromDefs(TDataCursor& cursor, TVIZARAFieldDefs& fieldDefs,
                         TVIZARAIndexDefs& indexDefs, const TTableParams& params);
// Restructures the table the cursor names (exclusive and closed); the caller sets the
// cursor's progress and data-lost callbacks and says whether they are wanted.
void AlterTableFromDefs(TDataCursor& cursor, TVIZARAFieldDefs& fieldDefs,
                        TVIZARAIndexDefs& indexDefs, const TTableParams& params,
                        bool suppressBackups, bool progressWanted, bool dataLostWanted);

// The field definitions of an open cursor's visible fields (hidden fields skipped).
std::vector<TFieldDefValues> ReadFieldDefValues(TDataCursor& cursor);
// Clears the collection and fills it from the open cursor's fields.
void ReadFieldDefs(TDataCursor& cursor, TVIZARAFieldDefs& fieldDefs);
// Clears the collection and fills it from the open cursor's slots 0..secondary count;
// the field definitions give the key fields their names.
void ReadIndexDefs(TDataCursor& cursor, const TVIZARAFieldDefs& fieldDefs,
                   TVIZARAIndexDefs& indexDefs);

}  // namespace vizara::components
