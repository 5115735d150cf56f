// Field and index definitions of a table component, the size rule of the field types,
// the field-type tables both ways, and the reading of a 768-byte field descriptor back
// into definition values.
//
// Unlike the definitions the original components kept, an invalid field size is
// refused before it is stored, so a later table creation can never write it.
#pragma once

#include <cstdint>
#include <string>

#include "components/component_types.h"
#include "platform/db/field_defs.h"

namespace vizara::components {

struct TEngineFieldType {
  uint8_t Type = 0;
  uint8_t SubType = 0;
  int DefaultSize = 0;
};

// The engine type, subtype and default size of a field type.
TEngineFieldType FieldTypeToEngine(TFieldType type);
// The field type of an engine type (types above 23: ftUnknown) and BLOB subtype.
TFieldType EngineTypeToFieldType(uint8_t engineType);
TFieldType BlobSubTypeToFieldType(uint8_t subType);

// Raises "Invalid field size" unless the low 16 bits of the size suit the type.
void CheckFieldSize(TFieldType dataType, uint32_t size);

// The definition values of a 768-byte field descriptor, in the order of the
// parameters of TVIZARAFieldDefs::Add.
struct TFieldDefValues {
  int32_t FieldNo = 0;
  std::string Name;
  TFieldType DataType = fw::ftUnknown;
  uint16_t Size = 0;
  bool Required = false;
  std::string DefaultValue;
  std::string MinValue;
  std::string MaxValue;
  std::string Description;
  TFieldCharCase CharCase = fcNoChange;
  uint8_t Compression = 0;
};
TFieldDefValues DescriptorToFieldDef(const uint8_t* descriptor);

class TVIZARAFieldDef : public fw::TNamedItem {
 public:
  explicit TVIZARAFieldDef(fw::TCollection* collection) : fw::TNamedItem(collection) {}

  int32_t FieldNo = 0;
  TFieldType DataType() const { return FDataType; }
  // Stores the type and gives the definition the type's default size.
  void SetDataType(TFieldType type);
  int32_t Size() const { return FSize; }
  // Raises "Invalid field size" (nothing stored) for a size the type refuses.
  void SetSize(int32_t size);
  TFieldAttributes Attributes() const { return FAttributes; }
  void SetAttributes(TFieldAttributes attributes);
  bool Required() const { return FAttributes.Has(fw::faRequired); }
  void SetRequired(bool value);
  std::string DefaultValue;
  std::string MinValue;
  std::string MaxValue;
  std::string Description;
  TFieldCharCase CharCase = fcNoChange;
  uint8_t Compression = 0;

  void Assign(fw::TPersistent* source) override;

 protected:
  void AssignTo(fw::TPersistent* destination) override;

 private:
  TFieldType FDataType = fw::ftUnknown;
  int32_t FSize = 0;
  TFieldAttributes FAttributes;
};

class TVIZARAFieldDefs : public fw::TDefCollection {
 public:
  // The table component is both the collection's data set and its owner.
  explicit TVIZARAFieldDefs(fw::TDataSet* dataSet);

  TVIZARAFieldDef* AddFieldDef();
  TVIZARAFieldDef* InsertFieldDef(int index);
  TVIZARAFieldDef* Add(const std::string& name, TFieldType dataType, int32_t size = 0,
                       bool required = false, const std::string& defaultValue = "",
                       const std::string& minValue = "", const std::string& maxValue = "",
                       const std::string& description = "", TFieldCharCase charCase = fcNoChange,
                       uint8_t compression = 0);
  TVIZARAFieldDef* Add(int32_t fieldNo, const std::string& name, TFieldType dataType,
                       int32_t size = 0, bool required = false,
                       const std::string& defaultValue = "", const std::string& minValue = "",
                       const std::string& maxValue = "", const std::string& description = "",
                       TFieldCharCase charCase = fcNoChange, uint8_t compression = 0);
  TVIZARAFieldDef* Insert(int index, const std::string& name, TFieldType dataType,
                          int32_t size = 0, bool required = false,
                          const std::string& defaultValue = "", const std::string& minValue = "",
                          const std::string& maxValue = "", const std::string& description = "",
                          TFieldCharCase charCase = fcNoChange, uint8_t compression = 0);
  TVIZARAFieldDef* Insert(int index, int32_t fieldNo, const std::string& name,
                          TFieldType dataType, int32_t size = 0, bool required = false,
                          const std::string& defaultValue = "", const std::string& minValue = "",
                          const std::string& maxValue = "", const std::string& description = "",
                          TFieldCharCase charCase = fcNoChange, uint8_t compression = 0);
  // Raises "Field '%s' not found".
  TVIZARAFieldDef* Find(const std::string& name) const;
  TVIZARAFieldDef* Items(int index) const;
  // Refreshes the definitions from the table through the data set's own definitions;
  // the collection's own change notice keeps its name beside it.
  using TCollection::Update;
  void Update();

 private:
  TVIZARAFieldDef* AddDefinition(int index, int32_t fieldNo, const std::string& name,
                                 TFieldType dataType, int32_t size, bool required,
                                 const std::string& defaultValue, const std::string& minValue,
                                 const std::string& maxValue, const std::string& description,
                                 TFieldCharCase charCase, uint8_t compression);
};

class TVIZARAIndexDef : public fw::TNamedItem {
 public:
  explicit TVIZARAIndexDef(fw::TCollection* collection) : fw::TNamedItem(collection) {}

  // Empty for an expression index.
  std::string Fields() const;
  void SetFields(const std::string& fields);
  const std::string& DescFields() const { return FDescFields; }
  void SetDescFields(const std::string& fields);
  TIndexOptions Options() const { return FOptions; }
  void SetOptions(TIndexOptions options);
  TIndexCompression Compression = icNone;

  // The name, or "<Primary>" for an unnamed primary index.
  std::string GetDisplayName() const override;
  void Assign(fw::TPersistent* source) override;

 protected:
  void AssignTo(fw::TPersistent* destination) override;

 private:
  std::string FFields;
  std::string FDescFields;
  TIndexOptions FOptions;
};

class TVIZARAIndexDefs : public fw::TDefCollection {
 public:
  explicit TVIZARAIndexDefs(fw::TDataSet* dataSet);

  TVIZARAIndexDef* AddIndexDef();
  // Raises "Duplicate index name '%s'" for a name already present.
  TVIZARAIndexDef* Add(const std::string& name, const std::string& fields, TIndexOptions options,
                       const std::string& descFields = "", TIndexCompression compression = icNone);
  // Raises "Index '%s' not found".
  TVIZARAIndexDef* Find(const std::string& name) const;
  TVIZARAIndexDef* Items(int index) const;
  TVIZARAIndexDef* GetIndexForFields(const std::string& fields, bool caseInsensitiveOnly);
  // Raises "No index for fields '%s'".
  TVIZARAIndexDef* FindIndexForFields(const std::string& fields);
  using TCollection::Update;
  void Update();
};

}  // namespace vizara::components
