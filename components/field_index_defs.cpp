/*
 * Describes a table's fields and indexes and translates them between the engine's numeric type
 * codes and byte descriptors, the component definitions, and the platform's TFieldDef and
 * TIndexDef. Two lookup tables drive the type conversion in each direction, and the descriptor
 * reader builds on them. The definition setters adjust related values as they go, so the order of
 * calls matters: a field's type goes before its size, and an index's fields and descending fields
 * go before its options. The two collections create definitions, raise a database error when a
 * lookup by name finds nothing, and refresh themselves through their data set when they have one.
 */
#include "components/field_index_defs.h"

#include <cstring>

#include "platform/db/data_set.h"
#include "platform/db/database_error.h"
#include "platform/rtl/text.h"

namespace vizara::components {

using fw::DatabaseError;
using fw::DatabaseErrorFmt;
using fw::SameText;

namespace {

// Engine type, subtype and default size of every field type, in type order.
constexpr TEngineFieldType kFieldTypeTable[fw::kFieldTypeCount] = {
    {0, 0, 0},    // ftUnknown
    {1, 0, 20},   // ftString
    {5, 0, 0},    // ftSmallint
    {6, 0, 0},    // ftInteger
    {12, 0, 0},   // ftWord
    {4, 0, 0},    // ftBoolean
    {7, 0, 0},    // ftFloat
    {7, 21, 0},   // ftCurrency
    {8, 0, 4},    // ftBCD
    {2, 0, 0},    // ftDate
    {10, 0, 0},   // ftTime
    {11, 0, 0},   // ftDateTime
    {9, 0, 16},   // ftBytes
    {15, 0, 16},  // ftVarBytes
    {6, 29, 0},   // ftAutoInc
    {3, 0, 0},    // ftBlob
    {3, 22, 0},   // ftMemo
    {3, 26, 0},   // ftGraphic
    {3, 22, 0},   // ftFmtMemo
    {3, 0, 0},    // ftParadoxOle
    {3, 0, 0},    // ftDBaseOle
    {3, 0, 0},    // ftTypedBinary
    {17, 0, 0},   // ftCursor
    {1, 31, 20},  // ftFixedChar
    {1, 32, 20},  // ftWideString
    {18, 0, 0},   // ftLargeint
    {20, 0, 0},   // ftADT
    {21, 0, 10},  // ftArray
    {22, 0, 0},   // ftReference
    {23, 0, 0},   // ftDataSet
    {3, 0, 0},    // ftOraBlob
    {3, 0, 0},    // ftOraClob
    {0, 0, 0},    // ftVariant
    {0, 0, 0},    // ftInterface
    {0, 0, 0},    // ftIDispatch
    {1, 50, 38},  // ftGuid
    {0, 0, 0},    // ftTimeStamp
    {0, 0, 0},    // ftFMTBcd
    {0, 0, 0},    // ftFixedWideChar
    {0, 0, 0},    // ftWideMemo
    {0, 0, 0},    // ftOraTimeStamp
    {0, 0, 0},    // ftOraInterval
};

// Indexed by engine type code, 0 to 23. Codes 13 and 19 also read as ftInteger and ftLargeint,
// although the table above never produces them. Subtypes play no part here: code 6 gives ftInteger
// even for an auto-increment field, and DescriptorToFieldDef refines the result afterwards.
constexpr TFieldType kEngineTypeTable[24] = {
    fw::ftUnknown, fw::ftString,  fw::ftDate,     fw::ftBlob,    fw::ftBoolean, fw::ftSmallint,
    fw::ftInteger, fw::ftFloat,   fw::ftBCD,      fw::ftBytes,   fw::ftTime,    fw::ftDateTime,
    fw::ftWord,    fw::ftInteger, fw::ftUnknown,  fw::ftVarBytes, fw::ftUnknown, fw::ftUnknown,
    fw::ftLargeint, fw::ftLargeint, fw::ftADT,    fw::ftArray,   fw::ftReference, fw::ftDataSet};

// Reads a text stored as one length byte followed by its characters. The length is cut to the
// slot's room, so a damaged length byte cannot pull in the next slot: a name at offset 2 with
// length byte 200 still yields 60 characters, bytes 3 to 62, and stops before the description's
// length byte at 63.
std::string ReadShortText(const uint8_t* descriptor, int offset, int room) {
  int length = descriptor[offset];
  if (length > room) length = room;
  return std::string(reinterpret_cast<const char*>(descriptor + offset + 1), std::size_t(length));
}

// Assembles the value low byte first, whatever the host's byte order and the offset's alignment:
// bytes 0x2C 0x01 give 300.
uint16_t ReadWord(const uint8_t* descriptor, int offset) {
  return uint16_t(descriptor[offset] | descriptor[offset + 1] << 8);
}

}  // namespace

// The bound check keeps an out-of-range type from reading past the table; such a type gets an
// empty entry. Several field types share an engine type and differ only by subtype: ftFloat is
// type 7 subtype 0, ftCurrency type 7 subtype 21.
TEngineFieldType FieldTypeToEngine(TFieldType type) {
  return type < fw::kFieldTypeCount ? kFieldTypeTable[type] : TEngineFieldType{};
}

// Codes of 24 and above lie outside the table and give ftUnknown instead of an error.
TFieldType EngineTypeToFieldType(uint8_t engineType) {
  return engineType < 24 ? kEngineTypeTable[engineType] : fw::ftUnknown;
}

// Several subtypes fold into one field type, so the trip is not reversible: ftFmtMemo is written
// as subtype 22 and comes back as ftMemo.
TFieldType BlobSubTypeToFieldType(uint8_t subType) {
  switch (subType) {
    case 22: case 24: case 33: return fw::ftMemo;
    case 26: return fw::ftGraphic;
    default: return fw::ftBlob;
  }
}

// Text and byte types need a size from 1 to 512, ftBCD accepts 0 to 32, and the remaining types
// accept only 0. A zero size is therefore refused for ftString here, which is why SetSize lets
// zero through before calling.
void CheckFieldSize(TFieldType dataType, uint32_t size) {
  const uint16_t low = uint16_t(size & 0xFFFF);
  bool valid = false;
  switch (dataType) {
    case fw::ftString: case fw::ftFixedChar: case fw::ftWideString: case fw::ftGuid:
    case fw::ftBytes: case fw::ftVarBytes:
      valid = low >= 1 && low <= 512;
      break;
    case fw::ftBCD:
      valid = low <= 32;
      break;
    default:
      valid = low == 0;
      break;
  }
  if (!valid) DatabaseError("Invalid field size");
}

// Decodes one field descriptor by fixed offsets. The caller must supply at least 480 bytes, since
// the last one read is at 479. The text slots sit back to back: the minimum's length byte is at
// 176, the maximum's at 277 and the default's at 378, each with room for 100 characters.
TFieldDefValues DescriptorToFieldDef(const uint8_t* descriptor) {
  TFieldDefValues values;
  // The number is signed 16-bit, so the bytes 0xFF 0xFF give -1, not 65535.
  values.FieldNo = int16_t(ReadWord(descriptor, 0));
  values.Name = ReadShortText(descriptor, 2, 60);
  values.Required = descriptor[174] != 0;
  values.DefaultValue = ReadShortText(descriptor, 378, 100);
  values.MinValue = ReadShortText(descriptor, 176, 100);
  values.MaxValue = ReadShortText(descriptor, 277, 100);
  values.Description = ReadShortText(descriptor, 63, 100);
  // The data file stores 1 for upper and 2 for lower case, the reverse of the
  // enumeration's order.
  switch (descriptor[175]) {
    case 1: values.CharCase = fcUpperCase; break;
    case 2: values.CharCase = fcLowerCase; break;
    default: values.CharCase = fcNoChange; break;
  }
  values.Compression = descriptor[479];
  const uint8_t type = descriptor[164];
  const uint8_t subType = descriptor[165];
  values.DataType = EngineTypeToFieldType(type);
  values.Size = 0;
  // Completes the plain type looked up above with its size and subtype. Types not handled here
  // keep size 0 and the table's field type.
  switch (type) {
    case 1: case 9: case 15:
      // For example, type 1 with subtype 50 and size word 38 starts as ftString and ends as ftGuid
      // of size 38. An unlisted subtype keeps the type from the table.
      values.Size = ReadWord(descriptor, 166);
      if (subType == 31) values.DataType = fw::ftFixedChar;
      if (subType == 32) values.DataType = fw::ftWideString;
      if (subType == 50) values.DataType = fw::ftGuid;
      break;
    case 3:
      // Subtypes outside 22 to 36 stay ftBlob, as the type table already gave.
      if (subType >= 22 && subType <= 36) values.DataType = BlobSubTypeToFieldType(subType);
      break;
    case 6:
      if (subType == 29) values.DataType = fw::ftAutoInc;
      break;
    case 7:
      if (subType == 21) values.DataType = fw::ftCurrency;
      break;
    case 8:
      // The ftBCD size is a single byte of its own at 168, just after the size word used by the
      // text and byte types.
      values.Size = descriptor[168];
      break;
    default:
      break;
  }
  return values;
}

// ---------------------------------------------------------------------------------
// TVIZARAFieldDef
// ---------------------------------------------------------------------------------

void TVIZARAFieldDef::SetDataType(TFieldType type) {
  // Choosing a type discards the previous size for the type's default, for example 20 for ftString
  // and 0 for ftInteger. Callers that want another size must set it after the type.
  FDataType = type;
  FSize = FieldTypeToEngine(type).DefaultSize;
  Changed(false);
}

// Zero is stored without a check for any type, and so is any size while the type is still
// ftUnknown.
void TVIZARAFieldDef::SetSize(int32_t size) {
  // Checked first: a refused size never reaches the definition.
  if (FDataType != fw::ftUnknown && size != 0) CheckFieldSize(FDataType, uint32_t(size));
  FSize = size;
  Changed(false);
}

void TVIZARAFieldDef::SetAttributes(TFieldAttributes attributes) {
  FAttributes = attributes;
  Changed(false);
}

void TVIZARAFieldDef::SetRequired(bool value) {
  // Goes through the attribute set so that the other attributes are kept; required is not stored
  // separately.
  SetAttributes(value ? FAttributes.With(fw::faRequired) : FAttributes.Without(fw::faRequired));
}

// Accepts either a component definition or a platform one and leaves any other source to the base
// class. A platform source has no default, minimum, maximum, description, case or compression, so
// those fields keep whatever they held before.
void TVIZARAFieldDef::Assign(fw::TPersistent* source) {
  auto* own = dynamic_cast<TVIZARAFieldDef*>(source);
  auto* platform = dynamic_cast<fw::TFieldDef*>(source);
  if (own == nullptr && platform == nullptr) {
    fw::TNamedItem::Assign(source);
    return;
  }
  fw::TCollection* collection = Collection();
  if (collection != nullptr) collection->BeginUpdate();
  try {
    if (own != nullptr) {
      FieldNo = own->FieldNo;
      SetName(own->Name());
      SetDataType(own->DataType());
      // Must follow SetDataType, which would otherwise overwrite the copied size with the type's
      // default and would leave the size checked against the old type.
      SetSize(own->Size());
      SetAttributes(own->Attributes());
      DefaultValue = own->DefaultValue;
      MinValue = own->MinValue;
      MaxValue = own->MaxValue;
      Description = own->Description;
      CharCase = own->CharCase;
      Compression = own->Compression;
    } else {
      FieldNo = platform->FieldNo;
      SetName(platform->Name());
      SetDataType(platform->DataType());
      SetSize(platform->Size());
      SetAttributes(platform->Attributes());
    }
  } catch (...) {
    // SetSize can raise for a size the type does not allow. The update begun above must be ended
    // on this path too, or the collection would stay in its updating state.
    if (collection != nullptr) collection->EndUpdate();
    throw;
  }
  if (collection != nullptr) collection->EndUpdate();
}

// Copies only what the platform definition can hold; the default, minimum, maximum, description,
// case and compression are left behind.
void TVIZARAFieldDef::AssignTo(fw::TPersistent* destination) {
  auto* platform = dynamic_cast<fw::TFieldDef*>(destination);
  if (platform == nullptr) {
    fw::TNamedItem::AssignTo(destination);
    return;
  }
  fw::TCollection* collection = platform->Collection();
  if (collection != nullptr) collection->BeginUpdate();
  platform->FieldNo = FieldNo;
  platform->SetName(Name());
  platform->SetDataType(FDataType);
  platform->SetSize(FSize);
  // Precision and InternalCalcField have no counterpart here, so they are reset to keep a reused
  // destination from holding old values.
  platform->Precision = 0;
  platform->SetAttributes(FAttributes);
  platform->InternalCalcField = false;
  if (collection != nullptr) collection->EndUpdate();
}

// ---------------------------------------------------------------------------------
// TVIZARAFieldDefs
// ---------------------------------------------------------------------------------

TVIZARAFieldDefs::TVIZARAFieldDefs(fw::TDataSet* dataSet)
    : fw::TDefCollection(dataSet, dataSet,
                         [](fw::TCollection* c) { return new TVIZARAFieldDef(c); }) {}

TVIZARAFieldDef* TVIZARAFieldDefs::AddFieldDef() {
  // The cast holds because the factory passed to the base constructor creates TVIZARAFieldDef
  // items.
  return static_cast<TVIZARAFieldDef*>(fw::TCollection::Add());
}

TVIZARAFieldDef* TVIZARAFieldDefs::InsertFieldDef(int index) {
  return static_cast<TVIZARAFieldDef*>(fw::TCollection::Insert(index));
}

// Shared by the Add and Insert overloads. A negative index appends; any other index inserts at
// that position. An empty name is refused before an item is created, so that failure leaves the
// collection unchanged.
TVIZARAFieldDef* TVIZARAFieldDefs::AddDefinition(
    int index, int32_t fieldNo, const std::string& name, TFieldType dataType, int32_t size,
    bool required, const std::string& defaultValue, const std::string& minValue,
    const std::string& maxValue, const std::string& description, TFieldCharCase charCase,
    uint8_t compression) {
  if (name.empty()) DatabaseError("Field name missing", DataSet());
  BeginUpdate();
  TVIZARAFieldDef* def = nullptr;
  try {
    def = index < 0 ? AddFieldDef() : InsertFieldDef(index);
    def->FieldNo = fieldNo;
    def->SetName(name);
    def->SetDataType(dataType);
    // Comes after the type so that the caller's size wins: ftString with size 50 goes from the
    // default 20 to 50. A size of 0 also replaces the default.
    def->SetSize(size);
    def->SetRequired(required);
    def->DefaultValue = defaultValue;
    def->MinValue = minValue;
    def->MaxValue = maxValue;
    def->Description = description;
    def->CharCase = charCase;
    def->Compression = compression;
  } catch (...) {
    // Discards the partly filled item when a setter raises, for example on a size of 600 for
    // ftString. If creating the item itself failed, def is still null and the delete does nothing.
    delete def;
    EndUpdate();
    throw;
  }
  EndUpdate();
  return def;
}

TVIZARAFieldDef* TVIZARAFieldDefs::Add(const std::string& name, TFieldType dataType, int32_t size,
                                       bool required, const std::string& defaultValue,
                                       const std::string& minValue, const std::string& maxValue,
                                       const std::string& description, TFieldCharCase charCase,
                                       uint8_t compression) {
  // This overload takes no field number and stores 0.
  return AddDefinition(-1, 0, name, dataType, size, required, defaultValue, minValue, maxValue,
                       description, charCase, compression);
}

TVIZARAFieldDef* TVIZARAFieldDefs::Add(int32_t fieldNo, const std::string& name,
                                       TFieldType dataType, int32_t size, bool required,
                                       const std::string& defaultValue,
                                       const std::string& minValue, const std::string& maxValue,
                                       const std::string& description, TFieldCharCase charCase,
                                       uint8_t compression) {
  return AddDefinition(-1, fieldNo, name, dataType, size, required, defaultValue, minValue,
                       maxValue, description, charCase, compression);
}

TVIZARAFieldDef* TVIZARAFieldDefs::Insert(int index, const std::string& name, TFieldType dataType,
                                          int32_t size, bool required,
                                          const std::string& defaultValue,
                                          const std::string& minValue, const std::string& maxValue,
                                          const std::string& description, TFieldCharCase charCase,
                                          uint8_t compression) {
  // A negative index is raised to 0 because AddDefinition reads a negative one as a request to
  // append; Insert with -1 therefore puts the field first.
  return AddDefinition(index < 0 ? 0 : index, 0, name, dataType, size, required, defaultValue,
                       minValue, maxValue, description, charCase, compression);
}

TVIZARAFieldDef* TVIZARAFieldDefs::Insert(int index, int32_t fieldNo, const std::string& name,
                                          TFieldType dataType, int32_t size, bool required,
                                          const std::string& defaultValue,
                                          const std::string& minValue, const std::string& maxValue,
                                          const std::string& description, TFieldCharCase charCase,
                                          uint8_t compression) {
  return AddDefinition(index < 0 ? 0 : index, fieldNo, name, dataType, size, required,
                       defaultValue, minValue, maxValue, description, charCase, compression);
}

// Unlike the base lookup, which reports a missing name as null, this one raises, so callers need
// no null test.
TVIZARAFieldDef* TVIZARAFieldDefs::Find(const std::string& name) const {
  auto* def = static_cast<TVIZARAFieldDef*>(fw::TDefCollection::Find(name));
  if (def == nullptr) DatabaseErrorFmt("Field '%s' not found", {name}, DataSet());
  return def;
}

TVIZARAFieldDef* TVIZARAFieldDefs::Items(int index) const {
  return static_cast<TVIZARAFieldDef*>(fw::TCollection::Items(index));
}

// Delegates to the data set's own field definitions. The updated flag is copied there first so
// that both lists start from the same state, and copied back afterwards to take over the outcome.
// Without a data set nothing happens.
void TVIZARAFieldDefs::Update() {
  fw::TDataSet* dataSet = DataSet();
  if (dataSet == nullptr) return;
  dataSet->FieldDefs().SetUpdated(Updated());
  dataSet->FieldDefs().Update();
  SetUpdated(dataSet->FieldDefs().Updated());
}

// ---------------------------------------------------------------------------------
// TVIZARAIndexDef
// ---------------------------------------------------------------------------------

std::string TVIZARAIndexDef::Fields() const {
  // While the index is marked as an expression the stored text is not a field list, so callers get
  // an empty one.
  return FOptions.Has(fw::ixExpression) ? std::string() : FFields;
}

void TVIZARAIndexDef::SetFields(const std::string& fields) {
  // With ixExpression set, even the same text must go on, because setting fields also turns the
  // index back into one on plain fields.
  if (fields == FFields && !FOptions.Has(fw::ixExpression)) return;
  FOptions.Exclude(fw::ixExpression);
  FFields = fields;
  Changed(false);
}

void TVIZARAIndexDef::SetDescFields(const std::string& fields) {
  if (fields == FDescFields) return;
  // A non-empty list switches ixDescending on; clearing the list leaves the option as it is.
  if (!fields.empty()) FOptions.Include(fw::ixDescending);
  FDescFields = fields;
  Changed(false);
}

void TVIZARAIndexDef::SetOptions(TIndexOptions options) {
  if (options == FOptions) return;
  FOptions = options;
  // Descending without a list means all fields descend: with fields "A;B" and no descending
  // fields, the list becomes "A;B". The fields must be set before the options for this to pick
  // them up.
  if (FOptions.Has(fw::ixDescending) && FDescFields.empty()) FDescFields = Fields();
  Changed(false);
}

std::string TVIZARAIndexDef::GetDisplayName() const {
  std::string name = fw::TNamedItem::GetDisplayName();
  // A primary index may have no name, so a placeholder is shown for it; the stored name stays
  // empty.
  if (name.empty() && FOptions.Has(fw::ixPrimary)) name = "<Primary>";
  return name;
}

void TVIZARAIndexDef::Assign(fw::TPersistent* source) {
  auto* own = dynamic_cast<TVIZARAIndexDef*>(source);
  auto* platform = dynamic_cast<fw::TIndexDef*>(source);
  if (own == nullptr && platform == nullptr) {
    fw::TNamedItem::Assign(source);
    return;
  }
  fw::TCollection* collection = Collection();
  if (collection != nullptr) collection->BeginUpdate();
  if (own != nullptr) {
    SetName(own->Name());
    SetFields(own->Fields());
    // Set before the options, so that a source list such as "B" is already in place and SetOptions
    // does not fill in the whole field list.
    SetDescFields(own->DescFields());
    SetOptions(own->Options());
    Compression = own->Compression;
  } else {
    SetName(platform->Name());
    SetFields(platform->Fields);
    SetDescFields(platform->DescFields);
    SetOptions(platform->Options);
    // Platform definitions carry no compression setting, so an earlier value is cleared.
    Compression = icNone;
  }
  if (collection != nullptr) collection->EndUpdate();
}

// The index's compression is not passed on. An expression index hands over an empty field list,
// because the text is taken through Fields().
void TVIZARAIndexDef::AssignTo(fw::TPersistent* destination) {
  auto* platform = dynamic_cast<fw::TIndexDef*>(destination);
  if (platform == nullptr) {
    fw::TNamedItem::AssignTo(destination);
    return;
  }
  fw::TCollection* collection = platform->Collection();
  if (collection != nullptr) collection->BeginUpdate();
  platform->SetName(Name());
  platform->Fields = Fields();
  platform->DescFields = FDescFields;
  platform->Options = FOptions;
  if (collection != nullptr) collection->EndUpdate();
}

// ---------------------------------------------------------------------------------
// TVIZARAIndexDefs
// ---------------------------------------------------------------------------------

TVIZARAIndexDefs::TVIZARAIndexDefs(fw::TDataSet* dataSet)
    : fw::TDefCollection(dataSet, dataSet,
                         [](fw::TCollection* c) { return new TVIZARAIndexDef(c); }) {}

TVIZARAIndexDef* TVIZARAIndexDefs::AddIndexDef() {
  return static_cast<TVIZARAIndexDef*>(fw::TCollection::Add());
}

TVIZARAIndexDef* TVIZARAIndexDefs::Add(const std::string& name, const std::string& fields,
                                       TIndexOptions options, const std::string& descFields,
                                       TIndexCompression compression) {
  // Calls the base lookup on purpose: this class's own Find raises for a missing name, which is
  // the normal case here.
  if (fw::TDefCollection::Find(name) != nullptr) {
    DatabaseErrorFmt("Duplicate index name '%s'", {name}, DataSet());
  }
  TVIZARAIndexDef* def = AddIndexDef();
  def->SetName(name);
  def->SetFields(fields);
  // Needed before the options: for fields "A;B" and descending fields "B" it switches ixDescending
  // on, and the next step merges that into the caller's options. Passing the caller's options
  // alone would switch it off again.
  def->SetDescFields(descFields);
  // A non-empty list of descending fields always makes the index descending.
  def->SetOptions(def->Options().Has(fw::ixDescending) ? options.With(fw::ixDescending) : options);
  def->Compression = compression;
  return def;
}

TVIZARAIndexDef* TVIZARAIndexDefs::Find(const std::string& name) const {
  auto* def = static_cast<TVIZARAIndexDef*>(fw::TDefCollection::Find(name));
  if (def == nullptr) DatabaseErrorFmt("Index '%s' not found", {name}, DataSet());
  return def;
}

TVIZARAIndexDef* TVIZARAIndexDefs::Items(int index) const {
  return static_cast<TVIZARAIndexDef*>(fw::TCollection::Items(index));
}

// Refreshes the definitions first, then offers each index's options and fields to the platform's
// matching routine. Gives null when no index fits; FindIndexForFields turns that into an error.
TVIZARAIndexDef* TVIZARAIndexDefs::GetIndexForFields(const std::string& fields,
                                                     bool caseInsensitiveOnly) {
  Update();
  const int at = fw::IndexForFields(
      Count(), [this](int i) { return fw::TIndexShape{Items(i)->Options(), Items(i)->Fields()}; },
      fields, caseInsensitiveOnly);
  return at >= 0 ? Items(at) : nullptr;
}

TVIZARAIndexDef* TVIZARAIndexDefs::FindIndexForFields(const std::string& fields) {
  // Passes false, so the search is not limited to case-insensitive indexes.
  TVIZARAIndexDef* def = GetIndexForFields(fields, false);
  if (def == nullptr) DatabaseErrorFmt("No index for fields '%s'", {fields}, DataSet());
  return def;
}

void TVIZARAIndexDefs::Update() {
  // The data set does the refreshing; a collection without one keeps the definitions it has.
  if (DataSet() != nullptr) DataSet()->UpdateIndexDefs();
}

}  // namespace vizara::components
