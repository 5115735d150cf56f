// TField and its family: one column of a data set, reading and writing the active
// record through the data set (GetFieldData / SetFieldData) in the field's native
// form, and converting to and from the As* forms.
//
// Native forms (the engine's): string types the text and a terminating zero (Size + 1
// bytes); small integer and word 16-bit; integer and auto-increment 32-bit; large
// integer 64-bit; float and currency a double; BCD the 34-byte BCD record; Boolean
// 16-bit 0 or 1; date the 32-bit day number (1 January of year 1 is day 1); time the
// 32-bit milliseconds since midnight; date-time the double milliseconds of the time
// stamp; bytes Size bytes; variable bytes a 16-bit length and Size bytes. BLOB fields
// have no buffer form: they go through the data set's BLOB streams.
//
// A null field reads as the empty value of the As* form asked for (empty text, 0,
// False, date-time 0); as a Variant it is Null.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/classes/component.h"
#include "platform/classes/stream.h"
#include "platform/db/db_types.h"
#include "platform/rtl/currency.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/variant.h"

namespace vizara::framework {

class TDataSet;

class TField : public TComponent {
 public:
  using TFieldNotifyEvent = std::function<void(TField* sender)>;

  explicit TField(TComponent* owner);
  ~TField() override;

  TDataSet* DataSet() const { return FDataSet; }
  void SetDataSet(TDataSet* dataSet);
  const std::string& FieldName() const { return FFieldName; }
  void SetFieldName(const std::string& name);
  int FieldNo() const { return FFieldNo; }
  TFieldKind FieldKind() const { return FFieldKind; }
  void SetFieldKind(TFieldKind kind);
  TFieldType DataType() const { return FDataType; }
  int Size() const { return FSize; }
  void SetSize(int size);
  // Bytes of the native form (0 for BLOB fields).
  virtual int DataSize() const { return 0; }
  // Offset of a calculated or lookup field's value within the calculated-fields area.
  int Offset() const { return FOffset; }
  int Index() const;
  bool Calculated() const { return FFieldKind == fkCalculated; }
  bool Lookup() const { return FFieldKind == fkLookup; }
  virtual bool IsBlob() const { return false; }
  bool IsIndexField() const;

  bool Required = false;
  bool ReadOnly = false;
  bool Visible = true;
  std::string Origin;
  // Set by BLOB streams that changed the value of the current record.
  bool Modified = false;
  const std::string& DisplayLabel() const { return FDisplayLabel.empty() ? FFieldName : FDisplayLabel; }
  void SetDisplayLabel(const std::string& label) { FDisplayLabel = label; }
  const std::string& DisplayName() const { return DisplayLabel(); }

  TFieldNotifyEvent OnChange;
  TFieldNotifyEvent OnValidate;

  // The native value into buffer (nothing copied for a nil buffer); false when null.
  bool GetData(void* buffer) const;
  // Stores the native value (nil: null) through the data set.
  void SetData(const void* buffer);
  bool IsNull() const;
  virtual void Clear();
  // Runs OnValidate before a value is stored (the data set calls it).
  virtual void Validate(const void* buffer);
  // Fires OnChange after a value was stored.
  virtual void Change();

  virtual std::string AsString() const;
  virtual void SetAsString(const std::string& value);
  virtual int32_t AsInteger() const;
  virtual void SetAsInteger(int32_t value);
  virtual int64_t AsLargeInt() const;
  virtual void SetAsLargeInt(int64_t value);
  virtual double AsFloat() const;
  virtual void SetAsFloat(double value);
  virtual Currency AsCurrency() const;
  virtual void SetAsCurrency(Currency value);
  virtual bool AsBoolean() const;
  virtual void SetAsBoolean(bool value);
  virtual TDateTime AsDateTime() const;
  virtual void SetAsDateTime(TDateTime value);
  virtual Variant AsVariant() const;
  virtual void SetAsVariant(const Variant& value);
  virtual std::vector<uint8_t> AsBytes() const;
  virtual void SetAsBytes(const std::vector<uint8_t>& value);
  Variant Value() const { return AsVariant(); }
  void SetValue(const Variant& value) { SetAsVariant(value); }
  Variant OldValue() const;
  // Set by the classes themselves (one class serves several types).
  void SetDataType(TFieldType type) { FDataType = type; }

 protected:
  [[noreturn]] void AccessError(const char* typeName) const;
  void CheckInactive() const;
  // Typed helpers for the native forms; false when null.
  template <typename T>
  bool ReadNative(T& value) const {
    return GetData(&value);
  }
  template <typename T>
  void WriteNative(const T& value) {
    SetData(&value);
  }

 private:
  friend class TDataSet;
  TDataSet* FDataSet = nullptr;
  std::string FFieldName;
  std::string FDisplayLabel;
  int FFieldNo = 0;
  TFieldKind FFieldKind = fkData;
  TFieldType FDataType = ftUnknown;
  int FSize = 0;
  int FOffset = 0;
};

// Text fields: ftString, ftFixedChar (FixedChar set), ftWideString, ftGuid.
class TStringField : public TField {
 public:
  explicit TStringField(TComponent* owner);
  int DataSize() const override { return Size() + 1; }
  bool FixedChar = false;
  bool GetValue(std::string& value) const;
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  int32_t AsInteger() const override;
  void SetAsInteger(int32_t value) override;
  int64_t AsLargeInt() const override;
  void SetAsLargeInt(int64_t value) override;
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  bool AsBoolean() const override;
  void SetAsBoolean(bool value) override;
  TDateTime AsDateTime() const override;
  void SetAsDateTime(TDateTime value) override;
  Variant AsVariant() const override;
  void SetAsVariant(const Variant& value) override;
};

class TWideStringField : public TStringField {
 public:
  explicit TWideStringField(TComponent* owner);
};

class TGuidField : public TStringField {
 public:
  explicit TGuidField(TComponent* owner);
};

// Numbers kept as 64-bit integers of some width.
class TIntegerField : public TField {
 public:
  explicit TIntegerField(TComponent* owner);
  int DataSize() const override;
  bool GetValue(int64_t& value) const;
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  int32_t AsInteger() const override;
  void SetAsInteger(int32_t value) override;
  int64_t AsLargeInt() const override;
  void SetAsLargeInt(int64_t value) override;
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  bool AsBoolean() const override;
  void SetAsBoolean(bool value) override;
  Variant AsVariant() const override;
  void SetAsVariant(const Variant& value) override;

 protected:
  int64_t MinValue() const;
  int64_t MaxValue() const;
};

class TSmallintField : public TIntegerField {
 public:
  explicit TSmallintField(TComponent* owner);
};
class TWordField : public TIntegerField {
 public:
  explicit TWordField(TComponent* owner);
};
class TAutoIncField : public TIntegerField {
 public:
  explicit TAutoIncField(TComponent* owner);
};
class TLargeintField : public TIntegerField {
 public:
  explicit TLargeintField(TComponent* owner);
};

class TFloatField : public TField {
 public:
  explicit TFloatField(TComponent* owner);
  int DataSize() const override { return 8; }
  bool GetValue(double& value) const;
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  int32_t AsInteger() const override;
  void SetAsInteger(int32_t value) override;
  int64_t AsLargeInt() const override;
  void SetAsLargeInt(int64_t value) override;
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  Currency AsCurrency() const override;
  void SetAsCurrency(Currency value) override;
  Variant AsVariant() const override;
  void SetAsVariant(const Variant& value) override;
};

class TCurrencyField : public TFloatField {
 public:
  explicit TCurrencyField(TComponent* owner);
  Variant AsVariant() const override;
};

class TBCDField : public TField {
 public:
  explicit TBCDField(TComponent* owner);
  int DataSize() const override { return 34; }
  bool GetValue(Currency& value) const;
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  int32_t AsInteger() const override;
  void SetAsInteger(int32_t value) override;
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  Currency AsCurrency() const override;
  void SetAsCurrency(Currency value) override;
  Variant AsVariant() const override;
  void SetAsVariant(const Variant& value) override;
};

class TBooleanField : public TField {
 public:
  explicit TBooleanField(TComponent* owner);
  int DataSize() const override { return 2; }
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  bool AsBoolean() const override;
  void SetAsBoolean(bool value) override;
  int32_t AsInteger() const override;
  void SetAsInteger(int32_t value) override;
  Variant AsVariant() const override;
  void SetAsVariant(const Variant& value) override;
};

// ftDate, ftTime and ftDateTime.
class TDateTimeField : public TField {
 public:
  explicit TDateTimeField(TComponent* owner);
  int DataSize() const override { return DataType() == ftDateTime ? 8 : 4; }
  bool GetValue(TDateTime& value) const;
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  TDateTime AsDateTime() const override;
  void SetAsDateTime(TDateTime value) override;
  Variant AsVariant() const override;
  void SetAsVariant(const Variant& value) override;
};
class TDateField : public TDateTimeField {
 public:
  explicit TDateField(TComponent* owner);
};
class TTimeField : public TDateTimeField {
 public:
  explicit TTimeField(TComponent* owner);
};

// ftBytes (Size bytes) and ftVarBytes (a 16-bit length, then up to Size bytes).
class TBytesField : public TField {
 public:
  explicit TBytesField(TComponent* owner);
  int DataSize() const override;
  std::vector<uint8_t> AsBytes() const override;
  void SetAsBytes(const std::vector<uint8_t>& value) override;
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  Variant AsVariant() const override;
  void SetAsVariant(const Variant& value) override;
};
class TVarBytesField : public TBytesField {
 public:
  explicit TVarBytesField(TComponent* owner);
};

// ftBlob, ftMemo, ftGraphic and the other BLOB types: the value goes through the data
// set's BLOB stream of the field.
class TBlobField : public TField {
 public:
  explicit TBlobField(TComponent* owner);
  bool IsBlob() const override { return true; }
  void Clear() override;
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  std::vector<uint8_t> AsBytes() const override;
  void SetAsBytes(const std::vector<uint8_t>& value) override;
  Variant AsVariant() const override;
  void SetAsVariant(const Variant& value) override;
  void LoadFromStream(TStream& stream);
  void SaveToStream(TStream& stream) const;
  int64_t BlobSize() const;
};
class TMemoField : public TBlobField {
 public:
  explicit TMemoField(TComponent* owner);
};
class TGraphicField : public TBlobField {
 public:
  explicit TGraphicField(TComponent* owner);
};

// A new field of the class that serves the type, or nil for a type without one.
TField* CreateFieldOfType(TFieldType type, TComponent* owner);

// The fields of a data set in their order (not owned).
class TFields {
 public:
  int Count() const { return int(FList.size()); }
  TField* Fields(int index) const { return FList.at(std::size_t(index)); }
  TField* operator[](int index) const { return Fields(index); }
  TField* FindField(const std::string& name) const;
  TField* FieldByNumber(int fieldNo) const;
  int IndexOf(const TField* field) const;
  void Add(TField* field);
  void Remove(TField* field);
  void Clear() { FList.clear(); }
  auto begin() const { return FList.begin(); }
  auto end() const { return FList.end(); }

 private:
  std::vector<TField*> FList;
};

}  // namespace vizara::framework
