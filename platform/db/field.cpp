/*
 * Converts one column of the active record between its stored native form and the typed As* values
 * callers use. A read goes from an As* getter through the class's GetValue, or straight through
 * GetData, to the data set, which reports null by returning false. A write converts the value,
 * builds a native buffer and hands it to SetData, where a nil buffer means null. BLOB classes use
 * the data set's streams for their content instead. The data type held by each field picks the
 * buffer layout, so size, read and write code must agree on it. A field needs a data set before
 * its value can be read or written, while name, kind and size can be changed only if CheckInactive
 * lets them.
 */
#include "platform/db/field.h"

#include <algorithm>
#include <cstring>

#include "platform/bcd.h"
#include "platform/db/data_set.h"
#include "platform/db/database_error.h"
#include "platform/rtl/text.h"

namespace vizara::framework {

// ---------------------------------------------------------------------------------
// TField
// ---------------------------------------------------------------------------------

TField::TField(TComponent* owner) : TComponent(owner) {}

// Detaches the field first, so the data set's list does not keep a pointer to a destroyed object.
TField::~TField() {
  if (FDataSet != nullptr) FDataSet->RemoveField(this);
}

// Both data sets are checked before either list is touched, so a check that throws leaves the
// field where it was. FDataSet is not assigned here: that is left to TDataSet, which is a friend
// of this class. Passing nil just detaches the field.
void TField::SetDataSet(TDataSet* dataSet) {
  if (dataSet == FDataSet) return;
  if (FDataSet != nullptr) FDataSet->CheckInactive();
  if (dataSet != nullptr) dataSet->CheckInactive();
  if (FDataSet != nullptr) FDataSet->RemoveField(this);
  if (dataSet != nullptr) dataSet->AddField(this);
}

void TField::SetFieldName(const std::string& name) {
  CheckInactive();
  FFieldName = name;
}

void TField::SetFieldKind(TFieldKind kind) {
  CheckInactive();
  FFieldKind = kind;
}

// Constructors may call this freely, because FDataSet is still nil then and CheckInactive does
// nothing. Text and byte classes derive DataSize from this value, so it must not move under an
// open data set.
void TField::SetSize(int size) {
  CheckInactive();
  FSize = size;
}

// The position is searched for on each call rather than stored, so it follows changes to the list.
// A field without a data set gives -1.
int TField::Index() const { return FDataSet != nullptr ? FDataSet->Fields().IndexOf(this) : -1; }

bool TField::IsIndexField() const { return FDataSet != nullptr && FDataSet->GetIsIndexField(const_cast<TField*>(this)); }

void TField::CheckInactive() const {
  if (FDataSet != nullptr) FDataSet->CheckInactive();
}

// Declared noreturn, so DatabaseErrorFmt has to leave by throwing. The As* bodies below rely on
// this when they have no return statement.
void TField::AccessError(const char* typeName) const {
  DatabaseErrorFmt("Field '%s' cannot be read or written as %s", {DisplayName(), typeName});
}

bool TField::GetData(void* buffer) const {
  if (FDataSet == nullptr) DatabaseErrorFmt("Field '%s' has no dataset", {DisplayName()});
  return FDataSet->GetFieldData(const_cast<TField*>(this), buffer);
}

void TField::SetData(const void* buffer) {
  if (FDataSet == nullptr) DatabaseErrorFmt("Field '%s' has no dataset", {DisplayName()});
  FDataSet->SetFieldData(this, buffer);
}

// Passing no buffer asks the data set only whether a value exists, without copying it. BLOB fields
// are tested this way too, although their content travels through streams.
bool TField::IsNull() const { return !GetData(nullptr); }

void TField::Clear() { SetData(nullptr); }

// The base version ignores the native buffer and passes only the field to the handler. An override
// can look at the buffer to check the value about to be stored.
void TField::Validate(const void* /*buffer*/) {
  if (OnValidate) OnValidate(this);
}

void TField::Change() {
  if (OnChange) OnChange(this);
}

// Conversions a class does not override end in an error that names the field and the form asked
// for. The exceptions are large integer, currency, bytes and SetAsVariant, which are built on the
// other virtual accessors, so a class that supports those gets them without more code.
std::string TField::AsString() const { AccessError("String"); }
void TField::SetAsString(const std::string&) { AccessError("String"); }
int32_t TField::AsInteger() const { AccessError("Integer"); }
void TField::SetAsInteger(int32_t) { AccessError("Integer"); }
int64_t TField::AsLargeInt() const { return AsInteger(); }
void TField::SetAsLargeInt(int64_t value) {
  // The value is checked before it is narrowed, so 5000000000 raises an error instead of being cut
  // to its low 32 bits. Classes that keep this version, such as TBooleanField and TBCDField,
  // accept only the 32-bit range here.
  if (value < INT32_MIN || value > INT32_MAX) AccessError("Largeint");
  SetAsInteger(int32_t(value));
}
double TField::AsFloat() const { AccessError("Float"); }
void TField::SetAsFloat(double) { AccessError("Float"); }
Currency TField::AsCurrency() const { return Currency::FromDouble(AsFloat()); }
void TField::SetAsCurrency(Currency value) { SetAsFloat(value.ToDouble()); }
bool TField::AsBoolean() const { AccessError("Boolean"); }
void TField::SetAsBoolean(bool) { AccessError("Boolean"); }
TDateTime TField::AsDateTime() const { AccessError("DateTime"); }
void TField::SetAsDateTime(TDateTime) { AccessError("DateTime"); }
Variant TField::AsVariant() const { AccessError("Variant"); }
// The bytes are those of the text form, not of the native form: an integer field holding 12 gives
// the two characters '1' and '2'.
std::vector<uint8_t> TField::AsBytes() const {
  const std::string text = AsString();
  return std::vector<uint8_t>(text.begin(), text.end());
}
void TField::SetAsBytes(const std::vector<uint8_t>& value) {
  SetAsString(std::string(value.begin(), value.end()));
}

void TField::SetAsVariant(const Variant& value) {
  if (value.IsEmptyOrNull()) {
    Clear();
  } else {
    SetAsString(value.AsString());
  }
}

// Without a data set this returns Null, whereas GetData raises an error in the same situation.
Variant TField::OldValue() const {
  if (FDataSet == nullptr) return Variant::Null();
  return FDataSet->GetStateFieldValue(dsOldValue, const_cast<TField*>(this));
}

// ---------------------------------------------------------------------------------
// Text fields
// ---------------------------------------------------------------------------------

TStringField::TStringField(TComponent* owner) : TField(owner) {
  SetDataType(ftString);
  SetSize(20);
}

bool TStringField::GetValue(std::string& value) const {
  // One byte more than the native form, all zero, so the text is terminated even if the data set
  // fills all DataSize bytes. With Size 20 the native form is 21 bytes and this buffer 22.
  std::vector<char> buffer(std::size_t(DataSize()) + 1, '\0');
  if (!GetData(buffer.data())) {
    value.clear();
    return false;
  }
  // Copies up to the first zero byte, so anything stored after an embedded zero is not seen.
  value.assign(buffer.data());
  // Trailing padding is dropped from the returned text only; the stored value keeps it.
  if (FixedChar) value = TrimRight(value);
  return true;
}

std::string TStringField::AsString() const {
  std::string value;
  GetValue(value);
  return value;
}

// Text longer than Size is cut without an error. The buffer has Size + 1 zeroed bytes and at most
// Size are copied, so the terminator is always there. Empty text is stored as an empty value, not
// as null, unlike in the numeric classes, where it clears the field.
void TStringField::SetAsString(const std::string& value) {
  std::vector<char> buffer(std::size_t(DataSize()), '\0');
  const std::size_t length = std::min(value.size(), std::size_t(Size()));
  std::memcpy(buffer.data(), value.data(), length);
  SetData(buffer.data());
}

int32_t TStringField::AsInteger() const { return StrToInt(AsString()); }
void TStringField::SetAsInteger(int32_t value) { SetAsString(IntToStr(value)); }
int64_t TStringField::AsLargeInt() const { return StrToInt64(AsString()); }
void TStringField::SetAsLargeInt(int64_t value) { SetAsString(IntToStr(value)); }
double TStringField::AsFloat() const { return StrToFloat(AsString()); }
void TStringField::SetAsFloat(double value) { SetAsString(FloatToStr(value)); }
// Only the first character counts, so "yes" and "True" read as true, while "1", empty text and
// null read as false.
bool TStringField::AsBoolean() const {
  const std::string text = AsString();
  return !text.empty() && (text[0] == 'T' || text[0] == 't' || text[0] == 'Y' || text[0] == 'y');
}
void TStringField::SetAsBoolean(bool value) { SetAsString(value ? "T" : "F"); }
TDateTime TStringField::AsDateTime() const { return StrToDateTime(AsString()); }
void TStringField::SetAsDateTime(TDateTime value) { SetAsString(DateTimeToStr(value)); }
// Uses GetValue's result rather than AsString, because the text alone cannot tell a null from a
// stored empty string.
Variant TStringField::AsVariant() const {
  std::string value;
  return GetValue(value) ? Variant(value) : Variant::Null();
}
void TStringField::SetAsVariant(const Variant& value) {
  if (value.IsEmptyOrNull()) {
    Clear();
  } else {
    SetAsString(value.AsString());
  }
}

// The base constructor has already set ftString and Size 20. The type set here wins because this
// body runs afterwards, and the size stays at 20. The other derived field classes depend on the
// same order.
TWideStringField::TWideStringField(TComponent* owner) : TStringField(owner) {
  SetDataType(ftWideString);
}

TGuidField::TGuidField(TComponent* owner) : TStringField(owner) {
  // Replaces the inherited size of 20, which makes the native form 39 bytes with its terminator.
  SetDataType(ftGuid);
  SetSize(38);
}

// ---------------------------------------------------------------------------------
// Integer fields
// ---------------------------------------------------------------------------------

TIntegerField::TIntegerField(TComponent* owner) : TField(owner) { SetDataType(ftInteger); }

// These widths must match the memcpy sizes in GetValue and SetAsLargeInt. ftInteger and ftAutoInc
// both take the 4-byte default.
int TIntegerField::DataSize() const {
  switch (DataType()) {
    case ftSmallint: case ftWord: return 2;
    case ftLargeint: return 8;
    default: return 4;
  }
}

int64_t TIntegerField::MinValue() const {
  switch (DataType()) {
    case ftSmallint: return INT16_MIN;
    case ftWord: return 0;
    case ftLargeint: return INT64_MIN;
    default: return INT32_MIN;
  }
}

int64_t TIntegerField::MaxValue() const {
  switch (DataType()) {
    case ftSmallint: return INT16_MAX;
    case ftWord: return UINT16_MAX;
    case ftLargeint: return INT64_MAX;
    default: return INT32_MAX;
  }
}

// Copies the bytes into a variable of the stored type before widening, so the sign comes out
// right: two bytes of 0xFF give -1 for ftSmallint but 65535 for ftWord. On null the value is 0 and
// the result false.
bool TIntegerField::GetValue(int64_t& value) const {
  uint8_t buffer[8] = {};
  value = 0;
  if (!GetData(buffer)) return false;
  switch (DataType()) {
    case ftSmallint: { int16_t v; std::memcpy(&v, buffer, 2); value = v; break; }
    case ftWord: { uint16_t v; std::memcpy(&v, buffer, 2); value = v; break; }
    case ftLargeint: { int64_t v; std::memcpy(&v, buffer, 8); value = v; break; }
    default: { int32_t v; std::memcpy(&v, buffer, 4); value = v; break; }
  }
  return true;
}

// The other setters of this class reach the data set through here, unless they clear the field, so
// this one range check covers them. It has to come before the narrowing casts: 70000 in an ftWord
// field is refused, where the cast alone would have stored 4464.
void TIntegerField::SetAsLargeInt(int64_t value) {
  if (value < MinValue() || value > MaxValue()) {
    DatabaseErrorFmt("%s is not a valid value for field '%s'. The allowed range is %s to %s",
                     {IntToStr(value), DisplayName(), IntToStr(MinValue()), IntToStr(MaxValue())});
  }
  uint8_t buffer[8] = {};
  switch (DataType()) {
    case ftSmallint: { int16_t v = int16_t(value); std::memcpy(buffer, &v, 2); break; }
    case ftWord: { uint16_t v = uint16_t(value); std::memcpy(buffer, &v, 2); break; }
    case ftLargeint: std::memcpy(buffer, &value, 8); break;
    default: { int32_t v = int32_t(value); std::memcpy(buffer, &v, 4); break; }
  }
  SetData(buffer);
}

int64_t TIntegerField::AsLargeInt() const {
  int64_t value = 0;
  GetValue(value);
  return value;
}

int32_t TIntegerField::AsInteger() const {
  const int64_t value = AsLargeInt();
  // Can fail only for ftLargeint, as the narrower types always fit into 32 bits.
  if (value < INT32_MIN || value > INT32_MAX) AccessError("Integer");
  return int32_t(value);
}
void TIntegerField::SetAsInteger(int32_t value) { SetAsLargeInt(value); }
std::string TIntegerField::AsString() const {
  int64_t value = 0;
  return GetValue(value) ? IntToStr(value) : std::string();
}
void TIntegerField::SetAsString(const std::string& value) {
  if (value.empty()) {
    Clear();
  } else {
    SetAsLargeInt(StrToInt64(value));
  }
}
double TIntegerField::AsFloat() const { return double(AsLargeInt()); }
// Goes through Variant so that a fraction is turned into an integer by the same rule as in a
// variant conversion. The range check in SetAsLargeInt still follows.
void TIntegerField::SetAsFloat(double value) { SetAsLargeInt(Variant(value).AsInt64()); }
bool TIntegerField::AsBoolean() const { return AsLargeInt() != 0; }
void TIntegerField::SetAsBoolean(bool value) { SetAsLargeInt(value ? 1 : 0); }
Variant TIntegerField::AsVariant() const {
  int64_t value = 0;
  if (!GetValue(value)) return Variant::Null();
  // Keeps the stored width in the variant's type, so a caller can tell a small integer or word
  // from a 32-bit or 64-bit value.
  switch (DataType()) {
    case ftSmallint: return Variant::Typed(varSmallint, value);
    case ftWord: return Variant::Typed(varWord, value);
    case ftLargeint: return Variant(value);
    default: return Variant(int32_t(value));
  }
}
void TIntegerField::SetAsVariant(const Variant& value) {
  if (value.IsEmptyOrNull()) {
    Clear();
  } else {
    SetAsLargeInt(value.AsInt64());
  }
}

TSmallintField::TSmallintField(TComponent* owner) : TIntegerField(owner) { SetDataType(ftSmallint); }
TWordField::TWordField(TComponent* owner) : TIntegerField(owner) { SetDataType(ftWord); }
TAutoIncField::TAutoIncField(TComponent* owner) : TIntegerField(owner) { SetDataType(ftAutoInc); }
TLargeintField::TLargeintField(TComponent* owner) : TIntegerField(owner) { SetDataType(ftLargeint); }

// ---------------------------------------------------------------------------------
// Float, currency and BCD fields
// ---------------------------------------------------------------------------------

TFloatField::TFloatField(TComponent* owner) : TField(owner) { SetDataType(ftFloat); }

bool TFloatField::GetValue(double& value) const {
  // Set to 0 before the read because AsFloat ignores the result and returns whatever is left in
  // the variable.
  value = 0;
  return GetData(&value);
}
double TFloatField::AsFloat() const {
  double value = 0;
  GetValue(value);
  return value;
}
void TFloatField::SetAsFloat(double value) { SetData(&value); }
std::string TFloatField::AsString() const {
  double value = 0;
  return GetValue(value) ? FloatToStr(value) : std::string();
}
void TFloatField::SetAsString(const std::string& value) {
  if (value.empty()) {
    Clear();
  } else {
    SetAsFloat(StrToFloat(value));
  }
}
int32_t TFloatField::AsInteger() const { return Variant(AsFloat()).AsInteger(); }
void TFloatField::SetAsInteger(int32_t value) { SetAsFloat(value); }
int64_t TFloatField::AsLargeInt() const { return Variant(AsFloat()).AsInt64(); }
void TFloatField::SetAsLargeInt(int64_t value) { SetAsFloat(double(value)); }
Currency TFloatField::AsCurrency() const { return Currency::FromDouble(AsFloat()); }
void TFloatField::SetAsCurrency(Currency value) { SetAsFloat(value.ToDouble()); }
Variant TFloatField::AsVariant() const {
  double value = 0;
  return GetValue(value) ? Variant(value) : Variant::Null();
}
void TFloatField::SetAsVariant(const Variant& value) {
  if (value.IsEmptyOrNull()) {
    Clear();
  } else {
    SetAsFloat(value.AsDouble());
  }
}

TCurrencyField::TCurrencyField(TComponent* owner) : TFloatField(owner) { SetDataType(ftCurrency); }
// The native form is still the inherited double; only the variant is turned into a Currency, so
// that its type shows what the field holds.
Variant TCurrencyField::AsVariant() const {
  double value = 0;
  return GetValue(value) ? Variant(Currency::FromDouble(value)) : Variant::Null();
}

TBCDField::TBCDField(TComponent* owner) : TField(owner) {
  SetDataType(ftBCD);
  // Size is not a byte count in this class. SetAsCurrency passes it to the BCD conversion, while
  // DataSize stays at 34 whatever it is.
  SetSize(4);
}

bool TBCDField::GetValue(Currency& value) const {
  uint8_t buffer[kBCDValueSize] = {};
  value = Currency{};
  if (!GetData(buffer)) return false;
  // A BCD record can hold numbers that Currency cannot. Such a value raises an error instead of
  // being returned truncated, and since AsString, AsFloat and AsInteger also read through here,
  // they raise it too.
  if (!TryBCDValueToCurr(buffer, value.Scaled)) {
    DatabaseErrorFmt("Field '%s' holds a value outside the currency range", {DisplayName()});
  }
  return true;
}
Currency TBCDField::AsCurrency() const {
  Currency value;
  GetValue(value);
  return value;
}
void TBCDField::SetAsCurrency(Currency value) {
  uint8_t buffer[kBCDValueSize];
  // The clamp must come before the cast to an unsigned byte, otherwise a Size of -1 would become
  // 255. With it, -1 is passed as 0 and 40 as 32.
  CurrToBCDValue(uint8_t(std::clamp(Size(), 0, 32)), buffer, value.Scaled);
  SetData(buffer);
}
std::string TBCDField::AsString() const {
  Currency value;
  return GetValue(value) ? CurrToStr(value) : std::string();
}
void TBCDField::SetAsString(const std::string& value) {
  if (value.empty()) {
    Clear();
  } else {
    SetAsCurrency(StrToCurr(value));
  }
}
int32_t TBCDField::AsInteger() const { return Variant(AsCurrency()).AsInteger(); }
void TBCDField::SetAsInteger(int32_t value) { SetAsCurrency(Currency::FromInt(value)); }
double TBCDField::AsFloat() const { return AsCurrency().ToDouble(); }
void TBCDField::SetAsFloat(double value) { SetAsCurrency(Currency::FromDouble(value)); }
Variant TBCDField::AsVariant() const {
  Currency value;
  return GetValue(value) ? Variant(value) : Variant::Null();
}
void TBCDField::SetAsVariant(const Variant& value) {
  if (value.IsEmptyOrNull()) {
    Clear();
  } else {
    SetAsCurrency(value.AsCurrency());
  }
}

// ---------------------------------------------------------------------------------
// Boolean fields
// ---------------------------------------------------------------------------------

TBooleanField::TBooleanField(TComponent* owner) : TField(owner) { SetDataType(ftBoolean); }

bool TBooleanField::AsBoolean() const {
  int16_t value = 0;
  // Any stored value other than 0 counts as true, though SetAsBoolean writes only 0 or 1. Null
  // reads as false; AsString and AsVariant keep it apart from a stored false.
  return GetData(&value) && value != 0;
}
void TBooleanField::SetAsBoolean(bool value) {
  const int16_t stored = value ? 1 : 0;
  SetData(&stored);
}
std::string TBooleanField::AsString() const {
  int16_t value = 0;
  if (!GetData(&value)) return std::string();
  return value != 0 ? "True" : "False";
}
// Accepts any leading part of "True" or "False" in either case, after trimming: "t", "TRU" and
// "fal" all work, while "yes" and "1" raise an error. The empty test must stay first, because
// empty text equals the empty beginning of "True" and would otherwise be stored as true instead of
// clearing the field.
void TBooleanField::SetAsString(const std::string& value) {
  const std::string text = Trim(value);
  if (text.empty()) {
    Clear();
  } else if (text.size() <= 4 && SameText(text, std::string("True").substr(0, text.size()))) {
    SetAsBoolean(true);
  } else if (text.size() <= 5 && SameText(text, std::string("False").substr(0, text.size()))) {
    SetAsBoolean(false);
  } else {
    DatabaseErrorFmt("'%s' is not a valid boolean value for field '%s'", {value, DisplayName()});
  }
}
int32_t TBooleanField::AsInteger() const { return AsBoolean() ? 1 : 0; }
void TBooleanField::SetAsInteger(int32_t value) { SetAsBoolean(value != 0); }
Variant TBooleanField::AsVariant() const {
  int16_t value = 0;
  return GetData(&value) ? Variant(value != 0) : Variant::Null();
}
void TBooleanField::SetAsVariant(const Variant& value) {
  if (value.IsEmptyOrNull()) {
    Clear();
  } else {
    SetAsBoolean(value.AsBoolean());
  }
}

// ---------------------------------------------------------------------------------
// Date and time fields
// ---------------------------------------------------------------------------------

TDateTimeField::TDateTimeField(TComponent* owner) : TField(owner) { SetDataType(ftDateTime); }
TDateField::TDateField(TComponent* owner) : TDateTimeField(owner) { SetDataType(ftDate); }
TTimeField::TTimeField(TComponent* owner) : TDateTimeField(owner) { SetDataType(ftTime); }

// The three types have different native forms, so the data type decides how many bytes are read
// and what they mean. A stored 0 in a date or date-time field returns true with the value 0: it is
// not null, but day 0 lies before the first valid day and is not passed to the conversion.
bool TDateTimeField::GetValue(TDateTime& value) const {
  value = 0;
  if (DataType() == ftDateTime) {
    double msecs = 0;
    if (!GetData(&msecs)) return false;
    value = msecs == 0 ? 0 : TimeStampToDateTime(MSecsToTimeStamp(msecs));
    return true;
  }
  int32_t stored = 0;
  if (!GetData(&stored)) return false;
  if (DataType() == ftDate) {
    value = stored == 0 ? 0 : TimeStampToDateTime(TTimeStamp{0, stored});
  } else {
    // A time field stores no day, so kDateDelta supplies the one that TDateTime counts as 0. The
    // result is then a fraction of a day alone: 21600000 milliseconds, or six hours, gives 0.25.
    value = TimeStampToDateTime(TTimeStamp{stored, kDateDelta});
  }
  return true;
}

TDateTime TDateTimeField::AsDateTime() const {
  TDateTime value = 0;
  GetValue(value);
  return value;
}

// The part the type cannot hold is dropped without an error. A value of 1.5 reads back as 1 from
// an ftDate field and as 0.5 from an ftTime field, which stores 43200000 milliseconds.
void TDateTimeField::SetAsDateTime(TDateTime value) {
  const TTimeStamp stamp = DateTimeToTimeStamp(value);
  if (DataType() == ftDateTime) {
    const double msecs = TimeStampToMSecs(stamp);
    SetData(&msecs);
  } else if (DataType() == ftDate) {
    SetData(&stamp.Date);
  } else {
    SetData(&stamp.Time);
  }
}

std::string TDateTimeField::AsString() const {
  TDateTime value = 0;
  if (!GetValue(value)) return std::string();
  switch (DataType()) {
    case ftDate: return DateToStr(value);
    case ftTime: return TimeToStr(value);
    default: return DateTimeToStr(value);
  }
}

void TDateTimeField::SetAsString(const std::string& value) {
  if (value.empty()) {
    Clear();
    return;
  }
  // Each type parses with the counterpart of the function AsString formats with, so the field's
  // own text can be assigned back to it.
  switch (DataType()) {
    case ftDate: SetAsDateTime(StrToDate(value)); break;
    case ftTime: SetAsDateTime(StrToTime(value)); break;
    default: SetAsDateTime(StrToDateTime(value)); break;
  }
}

double TDateTimeField::AsFloat() const { return AsDateTime(); }
void TDateTimeField::SetAsFloat(double value) { SetAsDateTime(value); }
Variant TDateTimeField::AsVariant() const {
  TDateTime value = 0;
  return GetValue(value) ? Variant::Date(value) : Variant::Null();
}
void TDateTimeField::SetAsVariant(const Variant& value) {
  if (value.IsEmptyOrNull()) {
    Clear();
  } else {
    SetAsDateTime(value.AsDateTime());
  }
}

// ---------------------------------------------------------------------------------
// Byte fields
// ---------------------------------------------------------------------------------

TBytesField::TBytesField(TComponent* owner) : TField(owner) {
  SetDataType(ftBytes);
  SetSize(16);
}
TVarBytesField::TVarBytesField(TComponent* owner) : TBytesField(owner) { SetDataType(ftVarBytes); }

// The 2 extra bytes of ftVarBytes hold the length in front of the data. AsBytes and SetAsBytes
// rely on that offset.
int TBytesField::DataSize() const { return DataType() == ftVarBytes ? Size() + 2 : Size(); }

std::vector<uint8_t> TBytesField::AsBytes() const {
  std::vector<uint8_t> buffer(static_cast<std::size_t>(DataSize()));
  if (!GetData(buffer.data())) return {};
  if (DataType() == ftVarBytes) {
    uint16_t length = 0;
    std::memcpy(&length, buffer.data(), 2);
    // The stored length is limited to Size, since a larger one would read past the buffer. With
    // Size 16 the buffer has 18 bytes, and a length of 500 is treated as 16.
    length = uint16_t(std::min<int>(length, Size()));
    return std::vector<uint8_t>(buffer.begin() + 2, buffer.begin() + 2 + length);
  }
  return buffer;
}

// Bytes beyond Size are dropped and a shorter value is padded with zeros. Storing 3 bytes with
// Size 16 reads back as 16 bytes, 13 of them zero, from ftBytes, but as exactly 3 from ftVarBytes,
// which records the length.
void TBytesField::SetAsBytes(const std::vector<uint8_t>& value) {
  std::vector<uint8_t> buffer(std::size_t(DataSize()), 0);
  const std::size_t length = std::min(value.size(), std::size_t(Size()));
  if (DataType() == ftVarBytes) {
    const uint16_t stored = uint16_t(length);
    std::memcpy(buffer.data(), &stored, 2);
    std::memcpy(buffer.data() + 2, value.data(), length);
  } else {
    std::memcpy(buffer.data(), value.data(), length);
  }
  SetData(buffer.data());
}

std::string TBytesField::AsString() const {
  const std::vector<uint8_t> bytes = AsBytes();
  return std::string(bytes.begin(), bytes.end());
}
void TBytesField::SetAsString(const std::string& value) {
  SetAsBytes(std::vector<uint8_t>(value.begin(), value.end()));
}
Variant TBytesField::AsVariant() const {
  // Null has to be asked for separately, because AsBytes returns an empty vector both for null and
  // for a variable-length value of length 0.
  if (IsNull()) return Variant::Null();
  return Variant(AsString());
}
void TBytesField::SetAsVariant(const Variant& value) {
  if (value.IsEmptyOrNull()) {
    Clear();
  } else {
    SetAsString(value.AsString());
  }
}

// ---------------------------------------------------------------------------------
// BLOB fields
// ---------------------------------------------------------------------------------

TBlobField::TBlobField(TComponent* owner) : TField(owner) { SetDataType(ftBlob); }
TMemoField::TMemoField(TComponent* owner) : TBlobField(owner) { SetDataType(ftMemo); }
TGraphicField::TGraphicField(TComponent* owner) : TBlobField(owner) { SetDataType(ftGraphic); }

// The inherited Clear would go through SetData, but BLOB content has no buffer form. Instead a
// write stream is opened and destroyed with nothing written, the same steps SetAsString takes for
// empty text.
void TBlobField::Clear() {
  std::unique_ptr<TStream> stream = DataSet()->CreateBlobStream(this, bmWrite);
}

std::string TBlobField::AsString() const {
  if (DataSet() == nullptr) DatabaseErrorFmt("Field '%s' has no dataset", {DisplayName()});
  std::unique_ptr<TStream> stream = DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead);
  if (!stream) return std::string();
  // Reading starts at the beginning wherever the data set left the new stream. If it supplies no
  // stream, the result is empty text.
  stream->SetPosition(0);
  return stream->ReadRest();
}

void TBlobField::SetAsString(const std::string& value) {
  if (DataSet() == nullptr) DatabaseErrorFmt("Field '%s' has no dataset", {DisplayName()});
  std::unique_ptr<TStream> stream = DataSet()->CreateBlobStream(this, bmWrite);
  if (stream && !value.empty()) stream->WriteBuffer(value.data(), int32_t(value.size()));
}

std::vector<uint8_t> TBlobField::AsBytes() const {
  const std::string text = AsString();
  return std::vector<uint8_t>(text.begin(), text.end());
}
void TBlobField::SetAsBytes(const std::vector<uint8_t>& value) {
  SetAsString(std::string(value.begin(), value.end()));
}
Variant TBlobField::AsVariant() const {
  if (IsNull()) return Variant::Null();
  return Variant(AsString());
}
void TBlobField::SetAsVariant(const Variant& value) {
  if (value.IsEmptyOrNull()) {
    Clear();
  } else {
    SetAsString(value.AsString());
  }
}

// Rewinds the source, so its whole content is loaded whatever position the caller left it at.
// SaveToStream does not rewind: it writes at the target's current position, and writes nothing for
// an empty value.
void TBlobField::LoadFromStream(TStream& stream) {
  stream.SetPosition(0);
  SetAsString(stream.ReadRest());
}

void TBlobField::SaveToStream(TStream& stream) const {
  const std::string text = AsString();
  if (!text.empty()) stream.WriteBuffer(text.data(), int32_t(text.size()));
}

// Asks the stream for its size without reading the content, so it costs less than measuring
// AsString on a large value.
int64_t TBlobField::BlobSize() const {
  std::unique_ptr<TStream> stream = DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead);
  return stream ? stream->Size() : 0;
}

// ---------------------------------------------------------------------------------
// Field classes and the field list
// ---------------------------------------------------------------------------------

TField* CreateFieldOfType(TFieldType type, TComponent* owner) {
  // Types that share a class get their exact type set after construction, because the constructor
  // has already put in its own default. The new field is not attached to a data set yet; that
  // takes SetDataSet. Callers must be ready for nil, which is returned for types not listed.
  switch (type) {
    case ftString: return new TStringField(owner);
    case ftFixedChar: {
      auto* field = new TStringField(owner);
      field->FixedChar = true;
      field->SetDataType(ftFixedChar);
      return field;
    }
    case ftWideString: return new TWideStringField(owner);
    case ftGuid: return new TGuidField(owner);
    case ftSmallint: return new TSmallintField(owner);
    case ftInteger: return new TIntegerField(owner);
    case ftWord: return new TWordField(owner);
    case ftAutoInc: return new TAutoIncField(owner);
    case ftLargeint: return new TLargeintField(owner);
    case ftFloat: return new TFloatField(owner);
    case ftCurrency: return new TCurrencyField(owner);
    case ftBCD: return new TBCDField(owner);
    case ftBoolean: return new TBooleanField(owner);
    case ftDate: return new TDateField(owner);
    case ftTime: return new TTimeField(owner);
    case ftDateTime: return new TDateTimeField(owner);
    case ftBytes: return new TBytesField(owner);
    case ftVarBytes: return new TVarBytesField(owner);
    case ftBlob: return new TBlobField(owner);
    case ftMemo: case ftFmtMemo: {
      auto* field = new TMemoField(owner);
      field->SetDataType(type);
      return field;
    }
    case ftGraphic: return new TGraphicField(owner);
    case ftParadoxOle: case ftDBaseOle: case ftTypedBinary: case ftOraBlob: case ftOraClob: {
      auto* field = new TBlobField(owner);
      field->SetDataType(type);
      return field;
    }
    default: return nullptr;
  }
}

// Names are compared without regard to case, and the first match in list order wins if two fields
// share a name. No match gives nil, not an error.
TField* TFields::FindField(const std::string& name) const {
  for (TField* field : FList) {
    if (SameText(field->FieldName(), name)) return field;
  }
  return nullptr;
}

TField* TFields::FieldByNumber(int fieldNo) const {
  for (TField* field : FList) {
    if (field->FieldNo() == fieldNo) return field;
  }
  return nullptr;
}

int TFields::IndexOf(const TField* field) const {
  auto it = std::find(FList.begin(), FList.end(), field);
  return it == FList.end() ? -1 : int(it - FList.begin());
}

// Neither Add nor Remove touches the field's own data set pointer, and Add does not look for
// duplicates. To attach or detach a field, use SetDataSet, which goes through the data set.
void TFields::Add(TField* field) { FList.push_back(field); }

// Takes out every occurrence of the pointer and does nothing if it is absent. The field itself is
// not deleted, as the list does not own it.
void TFields::Remove(TField* field) {
  FList.erase(std::remove(FList.begin(), FList.end(), field), FList.end());
}

}  // namespace vizara::framework
