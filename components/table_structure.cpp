/*
 * Converts field and index definitions into the engine's descriptors and back, and passes the
 * results to a cursor that creates or restructures a table. On the way out, BuildTableDescriptors
 * orders the indexes, numbers the fields and then encodes both; the numbering has to come first
 * because index keys are stored as field numbers looked up by name. On the way in, a cursor's
 * descriptors are decoded into definitions, field definitions before index definitions, since key
 * numbers are turned back into names through them. Nothing is kept between calls: the state lives
 * in the caller's collections, which building also reorders and renumbers.
 */
#include "components/table_structure.h"

#include <algorithm>
#include <cstring>

#include "engine/core/table_format.h"
#include "engine/cursor/data_cursor.h"
#include "platform/byte_codec.h"
#include "platform/classes/string_list.h"
#include "platform/db/data_set.h"
#include "platform/db/database_error.h"
#include "platform/rtl/text.h"
#include "platform/string_list.h"
#include "platform/strings.h"

namespace vizara::components {

namespace {

namespace fd = field_desc;
namespace xd = index_desc;

// The field descriptor's character-case byte follows the data file's meaning (1 upper,
// 2 lower), which is the reverse of the enumeration's order.
uint8_t CharCaseToByte(TFieldCharCase charCase) {
  switch (charCase) {
    case fcUpperCase: return 1;
    case fcLowerCase: return 2;
    default: return 0;
  }
}

// The next name of a ";"-separated list, trimmed; pos moves past its separator.
std::string NextListName(const std::string& list, std::size_t& pos) {
  // Without a further separator the name runs to the end and pos lands one past the size, which
  // ends the callers' pos < size() loops. For "A; B" the calls give "A" with pos 2, then "B" with
  // pos 5. A trailing separator leaves pos equal to the size, so it yields no extra empty name.
  std::size_t end = list.find(';', pos);
  if (end == std::string::npos) end = list.size();
  std::string name = fw::Trim(list.substr(pos, end - pos));
  pos = end + 1;
  return name;
}

// The two pseudo names are matched first and without regard to case, so they take precedence over
// a definition of the same name. Other names give the definition's FieldNo, not its position, so
// the numbers must be assigned before an index is encoded.
uint16_t KeyFieldNumber(const std::string& name, const TVIZARAFieldDefs& fieldDefs) {
  if (fw::SameText(name, "RecordID")) return kRecordIDKeyField;
  if (fw::SameText(name, "RecordHash")) return kRecordHashKeyField;
  return uint16_t(fieldDefs.Find(name)->FieldNo);
}

// The reverse of KeyFieldNumber, but by position: number 3 names Items(2). known tells the caller
// whether the number could be resolved, so an empty result need not be interpreted.
std::string KeyFieldName(uint16_t number, const TVIZARAFieldDefs& fieldDefs, bool& known) {
  known = true;
  if (number == kRecordIDKeyField) return "RecordID";
  if (number == kRecordHashKeyField) return "RecordHash";
  if (number >= 1 && int(number) <= fieldDefs.Count()) return fieldDefs.Items(number - 1)->Name();
  known = false;
  return {};
}

void AppendName(std::string& list, const std::string& name) {
  if (!list.empty()) list += ';';
  list += name;
}

// A null source stays null, which keeps "no stop words given" distinct from an empty list.
// Otherwise the result points at the caller's copy, which must outlive the engine call that
// receives it.
TStringList* CopyStopWords(const fw::TStrings* source, TStringList& copy) {
  if (source == nullptr) return nullptr;
  for (int i = 0; i < source->Count(); ++i) copy.Add(source->Get(i));
  return &copy;
}

}  // namespace

void FieldDefToDescriptor(uint8_t* descriptor, const std::string& name, int32_t fieldNo,
                          uint8_t compression, TFieldCharCase charCase,
                          const std::string& description, const std::string& maxValue,
                          const std::string& minValue, const std::string& defaultValue,
                          bool required, int32_t size, TFieldType dataType) {
  // Clearing first lets callers reuse one buffer: no bytes of a previous definition survive in
  // parts that are not written below.
  std::memset(descriptor, 0, kDescriptorSize);
  PutI16(descriptor + fd::kFieldNumber, int16_t(fieldNo));
  PutShortString(descriptor + fd::kName, kFieldNameMax, name);
  PutShortString(descriptor + fd::kDescription, kFieldTextMax, description);
  const TEngineFieldType engine = FieldTypeToEngine(dataType);
  descriptor[fd::kDataType] = engine.Type;
  descriptor[fd::kSubType] = engine.SubType;
  uint16_t storedSize = 0;
  // The size is stored just for the types listed here; the others keep a stored size of 0.
  switch (dataType) {
    case fw::ftString: case fw::ftBytes: case fw::ftVarBytes: case fw::ftFixedChar:
    case fw::ftWideString:
      storedSize = uint16_t(size);
      break;
    // The stored size is fixed for this type, whatever size the definition carries.
    case fw::ftGuid:
      storedSize = 38;
      break;
    // Size means the number of decimals here, so it goes into its own byte and the stored size
    // remains 0.
    case fw::ftBCD:
      descriptor[fd::kDecimals] = uint8_t(size);
      break;
    default:
      break;
  }
  PutU16(descriptor + fd::kSize, storedSize);
  descriptor[fd::kRequired] = required ? 1 : 0;
  descriptor[fd::kCharCase] = CharCaseToByte(charCase);
  PutShortString(descriptor + fd::kMinValue, kFieldTextMax, minValue);
  PutShortString(descriptor + fd::kMaxValue, kFieldTextMax, maxValue);
  PutShortString(descriptor + fd::kDefaultValue, kFieldTextMax, defaultValue);
  descriptor[fd::kCompression] = compression;
}

void IndexDefToDescriptor(uint8_t* descriptor, const std::string& name, const std::string& fields,
                          TIndexOptions options, const std::string& descFields,
                          TIndexCompression compression, bool textIndex,
                          const TVIZARAFieldDefs& fieldDefs) {
  std::memset(descriptor, 0, kDescriptorSize);
  PutShortString(descriptor + xd::kName, kIndexNameMax, name);
  descriptor[xd::kDescending] = options.Has(fw::ixDescending) ? 1 : 0;
  descriptor[xd::kCaseInsensitive] = options.Has(fw::ixCaseInsensitive) ? 1 : 0;
  descriptor[xd::kUnique] = options.Has(fw::ixUnique) ? 1 : 0;
  int count = 0;
  // Each key number takes two bytes in key order. With A numbered 1 and B numbered 4, "B;A" writes
  // 4 at offset 0 and 1 at offset 2 of the number array.
  for (std::size_t pos = 0; pos < fields.size() && count < kMaxIndexKeyFields;) {
    const uint16_t number = KeyFieldNumber(NextListName(fields, pos), fieldDefs);
    PutU16(descriptor + xd::kFieldNumbers + 2 * count, number);
    ++count;
  }
  descriptor[xd::kFieldCount] = uint8_t(count);
  // Descending flags are set by key position, so each name is matched by number against the keys
  // just written. For fields "A;B" and descending fields "B", flag 1 is set and flag 0 stays
  // clear. A name that resolves but is not a key field changes nothing.
  for (std::size_t pos = 0; pos < descFields.size();) {
    const uint16_t number = KeyFieldNumber(NextListName(descFields, pos), fieldDefs);
    for (int i = 0; i < count; ++i) {
      if (GetU16(descriptor + xd::kFieldNumbers + 2 * i) == number) {
        descriptor[xd::kFieldDescending + i] = 1;
      }
    }
  }
  descriptor[xd::kCompression] = uint8_t(compression);
  descriptor[xd::kNoCounts] = textIndex ? 1 : 0;
}

TIndexDefValues DescriptorToIndexDef(const uint8_t* descriptor, int slot,
                                     const TVIZARAFieldDefs& fieldDefs) {
  TIndexDefValues values;
  values.Name = GetShortString(descriptor + xd::kName, kIndexNameMax);
  // The descriptor has no primary flag, so the option is restored from the slot alone.
  if (slot == kPrimaryIndexSlot) values.Options.Include(fw::ixPrimary);
  if (descriptor[xd::kUnique] != 0) values.Options.Include(fw::ixUnique);
  if (descriptor[xd::kDescending] != 0) values.Options.Include(fw::ixDescending);
  if (descriptor[xd::kCaseInsensitive] != 0) values.Options.Include(fw::ixCaseInsensitive);
  // The stored count is capped so that a larger value cannot lead the loop past the key arrays.
  const int count = std::min<int>(descriptor[xd::kFieldCount], kMaxIndexKeyFields);
  for (int i = 0; i < count; ++i) {
    bool known = false;
    const std::string name =
        KeyFieldName(GetU16(descriptor + xd::kFieldNumbers + 2 * i), fieldDefs, known);
    // An unresolved key number is left out of both lists, so the definition may name fewer fields
    // than the descriptor counts.
    if (!known) continue;
    AppendName(values.Fields, name);
    if (descriptor[xd::kFieldDescending + i] != 0) AppendName(values.DescFields, name);
  }
  // A stored value above icFull is read as 0, which keeps the cast within the enumeration.
  const uint8_t compression = descriptor[xd::kCompression];
  values.Compression = TIndexCompression(compression <= icFull ? compression : 0);
  return values;
}

// Appends to the collection without clearing it; a caller that wants a fresh set clears it first,
// as ReadIndexDefs does.
void AddIndexDefFromValues(TVIZARAIndexDefs& indexDefs, const TIndexDefValues& values) {
  TVIZARAIndexDef* def = indexDefs.AddIndexDef();
  def->SetName(values.Name);
  def->SetFields(values.Fields);
  def->SetDescFields(values.DescFields);
  def->SetOptions(values.Options);
  def->Compression = values.Compression;
}

void MovePrimaryIndexFirst(TVIZARAIndexDefs& indexDefs) {
  const int count = indexDefs.Count();
  if (count == 0) return;
  // Item 0 is tested here and the loop starts at 1, so primary holds the position of the one found
  // so far, or -1. A second primary raises before the collection has been changed.
  int primary = indexDefs.Items(0)->Options().Has(fw::ixPrimary) ? 0 : -1;
  for (int i = 1; i < count; ++i) {
    if (!indexDefs.Items(i)->Options().Has(fw::ixPrimary)) continue;
    if (primary >= 0) {
      fw::DatabaseError("Only one primary index allowed per table", indexDefs.DataSet());
    }
    primary = i;
  }
  // The new order is built in a separate collection and assigned back at the end, so an error
  // while adding leaves the caller's definitions as they were. X, P, Y with P primary becomes P,
  // X, Y: the others keep their relative order.
  TVIZARAIndexDefs ordered(indexDefs.DataSet());
  auto copy = [&](const TVIZARAIndexDef* def) {
    ordered.Add(def->Name(), def->Fields(), def->Options(), def->DescFields(), def->Compression);
  };
  if (primary >= 0) copy(indexDefs.Items(primary));
  for (int i = 0; i < count; ++i) {
    if (i != primary) copy(indexDefs.Items(i));
  }
  indexDefs.Assign(&ordered);
}

TTableDescriptors BuildTableDescriptors(TVIZARAFieldDefs& fieldDefs, TVIZARAIndexDefs& indexDefs,
                                        const std::string& textIndexFields, bool renumber) {
  // The engine's arrays hold 1,024 fields and 31 ordinary index slots; more would
  // overrun them, so they are refused before anything is built or written.
  if (fieldDefs.Count() > kMaxFieldDescriptors) {
    fw::DatabaseError("Too many field definitions", fieldDefs.DataSet());
  }
  // Must precede the test below, which looks for the primary option in item 0 alone.
  MovePrimaryIndexFirst(indexDefs);
  const int indexCount = indexDefs.Count();
  const bool primaryGiven = indexCount > 0 && indexDefs.Items(0)->Options().Has(fw::ixPrimary);
  if (indexCount > (primaryGiven ? 1 + kMaxSecondaryIndexes : kMaxSecondaryIndexes)) {
    fw::DatabaseError("Too many index definitions", indexDefs.DataSet());
  }

  if (renumber) {
    for (int i = 0; i < fieldDefs.Count(); ++i) fieldDefs.Items(i)->FieldNo = i + 1;
  } else {
    // New fields are numbered above the highest existing number, so they cannot collide with a
    // field that continues. Numbers 3, 0, 1, 0 become 3, 4, 1, 5. The numbers are written into the
    // caller's definitions.
    int32_t highest = 0;
    for (int i = 0; i < fieldDefs.Count(); ++i) {
      highest = std::max(highest, fieldDefs.Items(i)->FieldNo);
    }
    for (int i = 0; i < fieldDefs.Count(); ++i) {
      if (fieldDefs.Items(i)->FieldNo == 0) fieldDefs.Items(i)->FieldNo = ++highest;
    }
  }

  TTableDescriptors result;
  result.Fields.reserve(std::size_t(fieldDefs.Count()));
  // One buffer serves all fields: each pass rewrites it completely and decodes it into a
  // FieldDescriptor of its own.
  std::array<uint8_t, kDescriptorSize> image{};
  for (int i = 0; i < fieldDefs.Count(); ++i) {
    const TVIZARAFieldDef* def = fieldDefs.Items(i);
    FieldDefToDescriptor(image.data(), def->Name(), def->FieldNo, def->Compression, def->CharCase,
                         def->Description, def->MaxValue, def->MinValue, def->DefaultValue,
                         def->Required(), def->Size(), def->DataType());
    result.Fields.push_back(ReadFieldDescriptor(image.data()));
  }

  // The full-text slot is filled even for an empty field list, giving a named descriptor with a
  // key count of 0.
  IndexDefToDescriptor(result.Indexes[kTextIndexSlot].data(), kTextIndexDefName, textIndexFields,
                       {}, "", icFull, true, fieldDefs);
  // Without a primary definition slot 0 stays zeroed and the definitions start at slot 1. Three
  // definitions with a primary fill slots 0 to 2 and give a secondary count of 2; without one they
  // fill slots 1 to 3 and give 3.
  const int firstSlot = primaryGiven ? 0 : 1;
  for (int i = 0; i < indexCount; ++i) {
    const TVIZARAIndexDef* def = indexDefs.Items(i);
    IndexDefToDescriptor(result.Indexes[std::size_t(firstSlot + i)].data(), def->Name(),
                         def->Fields(), def->Options(), def->DescFields(), def->Compression, false,
                         fieldDefs);
  }
  result.SecondaryCount = primaryGiven ? indexCount - 1 : indexCount;
  return result;
}

void CreateTableFromDefs(TDataCursor& cursor, TVIZARAFieldDefs& fieldDefs,
                         TVIZARAIndexDefs& indexDefs, const TTableParams& params) {
  // The descriptors are built before the cursor is called, so a definition that cannot be encoded
  // raises before the engine is asked to create anything.
  const TTableDescriptors descriptors =
      BuildTableDescriptors(fieldDefs, indexDefs, params.TextIndexFields, true);
  TStringList stopWords;
  cursor.CreateTable(uint32_t(params.LocaleID), params.UserMajorVersion, params.UserMinorVersion,
                     params.Encrypted, params.Password, params.Description, params.IndexPageSize,
                     params.BlobBlockSize, params.LastAutoIncValue,
                     CopyStopWords(params.TextIndexStopWords, stopWords),
                     StringToCharSet(params.TextIndexSpaceChars),
                     StringToCharSet(params.TextIndexIncludeChars), false,
                     int32_t(descriptors.Fields.size()), descriptors.Fields.data(),
                     kMaxFieldDescriptors - 1, descriptors.SecondaryCount,
                     descriptors.Indexes.data(), kIndexSlots - 1);
}

void AlterTableFromDefs(TDataCursor& cursor, TVIZARAFieldDefs& fieldDefs,
                        TVIZARAIndexDefs& indexDefs, const TTableParams& params,
                        bool suppressBackups, bool progressWanted, bool dataLostWanted) {
  // Passing false keeps the existing field numbers, by which definitions continue the table's
  // fields; renumbering here would tie them to other fields.
  const TTableDescriptors descriptors =
      BuildTableDescriptors(fieldDefs, indexDefs, params.TextIndexFields, false);
  TStringList stopWords;
  cursor.AlterTable(uint32_t(params.LocaleID), params.UserMajorVersion, params.UserMinorVersion,
                    params.Encrypted, params.Password, params.Description, params.IndexPageSize,
                    params.BlobBlockSize, params.LastAutoIncValue,
                    CopyStopWords(params.TextIndexStopWords, stopWords),
                    StringToCharSet(params.TextIndexSpaceChars),
                    StringToCharSet(params.TextIndexIncludeChars), suppressBackups,
                    progressWanted, dataLostWanted, int32_t(descriptors.Fields.size()),
                    descriptors.Fields.data(), descriptors.SecondaryCount,
                    descriptors.Indexes.data());
}

std::vector<TFieldDefValues> ReadFieldDefValues(TDataCursor& cursor) {
  std::vector<TFieldDefValues> result;
  // Field numbers start at 1 and include FieldCount. Skipped hidden fields leave gaps: with field
  // 2 of 4 hidden, the result has three entries.
  for (int32_t n = 1; n <= cursor.FieldCount; ++n) {
    const FieldDescriptor& field = cursor.GetFieldDef(n);
    if (field.Hidden != 0) continue;
    // The decoded field is encoded again so that DescriptorToFieldDef, which works on the byte
    // image, can do the conversion.
    const FieldDescriptorImage image = EncodeFieldDescriptor(field);
    result.push_back(DescriptorToFieldDef(image.data()));
  }
  return result;
}

void ReadFieldDefs(TDataCursor& cursor, TVIZARAFieldDefs& fieldDefs) {
  // Read before the collection is touched, so a failure in the cursor leaves the old definitions
  // in place.
  const std::vector<TFieldDefValues> values = ReadFieldDefValues(cursor);
  fieldDefs.BeginUpdate();
  try {
    fieldDefs.Clear();
    for (const TFieldDefValues& v : values) {
      if (v.DataType == fw::ftUnknown) continue;
      fieldDefs.Add(v.FieldNo, v.Name, v.DataType, v.Size, v.Required, v.DefaultValue, v.MinValue,
                    v.MaxValue, v.Description, v.CharCase, v.Compression);
    }
  } catch (...) {
    // The update must be closed on the error path too, or BeginUpdate would stay unbalanced; the
    // exception then goes on to the caller.
    fieldDefs.EndUpdate();
    throw;
  }
  fieldDefs.EndUpdate();
}

void ReadIndexDefs(TDataCursor& cursor, const TVIZARAFieldDefs& fieldDefs,
                   TVIZARAIndexDefs& indexDefs) {
  indexDefs.BeginUpdate();
  try {
    indexDefs.Clear();
    // The bound is inclusive because slot 0 comes on top of the secondary indexes: a count of 2
    // reads slots 0, 1 and 2. fieldDefs must already describe this table, or keys would get wrong
    // names or be dropped.
    for (int32_t slot = 0; slot <= cursor.GetIndexCount(); ++slot) {
      AddIndexDefFromValues(indexDefs,
                            DescriptorToIndexDef(cursor.GetIndexDef(slot).data(), slot, fieldDefs));
    }
  } catch (...) {
    indexDefs.EndUpdate();
    throw;
  }
  indexDefs.EndUpdate();
}

}  // namespace vizara::components
