// Parameters: named, typed values kept in a collection. The query component keeps the
// parameters of its statement in one, the engine component hands custom-function
// arguments in one, the update objects fill one from a record.
//
// Items that share a name (without regard to case) share one type and one value: the
// first item of that name is each item's ParamRef, and DataType and Value read and write
// through it. The typed getters, IsNull, GetDataSize and GetData work on the item's own
// value, and packing takes each position's resolved item.
//
// Packing builds what the engine takes for a list of values: one 768-byte field
// descriptor per parameter and a value record holding, per parameter, a null-flag byte
// (1 = a value is present) and its native form. A BLOB value, and a text longer than
// 512 characters, travels as a 32-bit length and a 32-bit reference to a separate copy
// of its bytes; pointers do not fit in 32 bits here, so the reference is the copy's
// 1-based place in the buffers' BLOB list, and readers resolve it through that list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "components/component_types.h"
#include "engine/core/field_descriptor.h"
#include "platform/classes/collection.h"
#include "platform/classes/stream.h"
#include "platform/rtl/variant.h"

namespace vizara::framework {
class TField;
}

namespace vizara::components {

class TVIZARAParams;

class TVIZARAParam : public fw::TCollectionItem {
 public:
  explicit TVIZARAParam(fw::TCollection* collection);

  // The first item of the collection with this item's name (itself when unnamed, first
  // or alone).
  TVIZARAParam* ParamRef();

  const std::string& Name() const { return FName; }
  void SetName(const std::string& name);
  TFieldType DataType();
  void SetDataType(TFieldType type);
  fw::Variant Value();
  void SetValue(const fw::Variant& value);
  bool Bound() const { return FBound; }
  void SetBound(bool bound) { FBound = bound; }

  void Clear();
  bool IsNull() const;
  bool IsEqual(TVIZARAParam& other);
  std::string GetDisplayName() const override;

  void SetAsBoolean(bool value);
  void SetAsFloat(double value);
  void SetAsCurrency(fw::Currency value);
  void SetAsBCD(fw::Currency value);
  void SetAsInteger(int32_t value);
  void SetAsLargeInt(int64_t value);
  void SetAsWord(int32_t value);
  void SetAsSmallInt(int32_t value);
  void SetAsDate(fw::TDateTime value);
  void SetAsTime(fw::TDateTime value);
  void SetAsDateTime(fw::TDateTime value);
  void SetAsMemo(const std::string& value);
  void SetAsBlob(const std::string& value);

  bool AsBoolean() const;
  double AsFloat() const;
  fw::Currency AsCurrency() const;
  int32_t AsInteger() const;
  int64_t AsLargeInt() const;
  fw::TDateTime AsDateTime() const;
  std::string AsString() const;

  // The size and native form of the value by DataType (see the packing above); raise
  // "Field '%s' is of an unknown type" / "... unsupported type".
  int32_t GetDataSize();
  void GetData(void* buffer);
  void SetData(const void* buffer);
  void SetBlobData(const void* bytes, int32_t length);
  // The data type of an engine type and subtype.
  void SetTypeFromEngine(uint8_t engineType, uint8_t subType);

  void LoadFromStream(fw::TStream& stream, TFieldType blobType);
  void SaveToStream(fw::TStream& stream);

  void Assign(fw::TPersistent* source) override;
  void AssignField(fw::TField* field);
  void AssignFieldValue(fw::TField* field, const fw::Variant& value);

 protected:
  void AssignTo(fw::TPersistent* destination) override;

 private:
  friend class TVIZARAParams;
  TVIZARAParams* Params() const;
  // The value's type when none was given, from its variant type.
  void TypeFromValue(const fw::Variant& value);
  // Size of the value in the packed record: 8 for the long forms.
  bool PacksLong();

  TVIZARAParam* FParamRef = nullptr;
  uint64_t FRefGeneration = 0;  // the collection's change count FParamRef belongs to
  fw::Variant FValue;
  bool FNull = true;
  std::string FName;
  TFieldType FDataType = fw::ftUnknown;
  bool FBound = false;
};

// The bytes a long form's reference and length name.
using TBlobResolver = std::function<std::string(uint32_t reference, uint32_t length)>;

// What packing produces; BLOB copies live as long as the buffers.
struct TParamBuffers {
  std::vector<FieldDescriptor> Descriptors;
  std::vector<uint8_t> Values;
  std::vector<std::unique_ptr<std::string>> Blobs;

  // The bytes behind a long form's reference, empty for an unknown reference.
  std::string_view Blob(uint32_t reference) const;
};

// Where one statement of a script begins and what it holds.
struct TStatementPosition {
  int Position = 1;  // 1-based, within the script
  int Line = 1;
  int Column = 1;
};

class TVIZARAParams : public fw::TOwnedCollection {
 public:
  // The owner component is the collection's owner; its design state decides what a type
  // change does to a value.
  explicit TVIZARAParams(fw::TComponent* owner);

  fw::TComponent* Owner() const { return FOwner; }
  int Count() const { return fw::TCollection::Count(); }
  TVIZARAParam* Items(int index) const;
  TVIZARAParam* AddParam();
  // Raises "Parameter '%s' not found".
  TVIZARAParam* FindParam(const std::string& name) const;
  TVIZARAParam* LookupParam(std::string_view name) const;
  void AssignValues(TVIZARAParams& source);
  bool IsEqual(TVIZARAParams& other);

  // Cuts the statement that begins at the script position out of the script: markers
  // (":name", ':"name"', ":[name]") become "?", and with create set the collection is
  // cleared and gets one item per named marker. The position moves past the statement's
  // ";" and the space and comments after it; statementLine/Column tell where it began.
  void ParseStatement(std::string_view script, TStatementPosition& position, bool create,
                      int& statementLine, int& statementColumn, std::string& statement);

  // Packs the values (at most maxParams, a value record under 64 KB); returns the count.
  uint16_t SaveToBuffers(TParamBuffers& buffers, int maxParams = 1024);
  // Rebuilds the collection from packed descriptors and a value record; long forms are
  // resolved through the buffers' copies or the resolver (read as empty without one).
  void LoadFromBuffers(const std::vector<FieldDescriptor>& descriptors, const uint8_t* values,
                       const TParamBuffers* blobs = nullptr);
  void LoadFromBuffers(const std::vector<FieldDescriptor>& descriptors, const uint8_t* values,
                       const TBlobResolver& resolve);
  // Reads the older binary form of a parameter list (the form property "Data").
  void ReadData(fw::TStream& stream);

 protected:
  void Update(fw::TCollectionItem* item) override;
  void Notify(fw::TCollectionItem* item, fw::TCollectionNotification action) override;
  void AssignTo(fw::TPersistent* destination) override;

 private:
  friend class TVIZARAParam;
  fw::TComponent* FOwner;
  // Counts the collection's changes: a reference cached before the last change is stale.
  uint64_t FGeneration = 1;
};

}  // namespace vizara::components
