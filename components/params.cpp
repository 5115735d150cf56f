/*
 * Holds statement parameters and moves their values between variants, native byte forms, engine
 * buffers and streams. ParseStatement cuts one statement out of a script and adds an item per
 * named marker; items of one name share the first one's type and value through ParamRef, whose
 * cached pointer is good for one FGeneration of the collection. SaveToBuffers packs the values
 * into slots and moves BLOBs and long texts to a side list, and LoadFromBuffers reads that layout
 * back. GetDataSize, GetData and SetData must agree on the byte form of a type, since slots are
 * sized and offsets computed from it.
 */
#include "components/params.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "components/db_data_set.h"
#include "components/field_index_defs.h"
#include "platform/classes/string_list.h"
#include "platform/db/database_error.h"
#include "platform/bcd.h"
#include "platform/byte_codec.h"
#include "platform/db/field.h"
#include "platform/rtl/text.h"
#include "platform/strings.h"

namespace vizara::components {

namespace {

using fw::Variant;

constexpr int kLongTextLength = 512;  // longer texts travel as memos
constexpr int kLongFormSize = 8;      // 32-bit length and 32-bit reference
constexpr uint8_t kEngineBlob = 3;
constexpr uint8_t kEngineString = 1;
constexpr uint8_t kEngineBcd = 8;
// SaveToBuffers gives this subtype to short-string types whose text is too long for a slot.
// SetTypeFromEngine maps engine type 3 with it to ftMemo, so on loading the value takes the BLOB
// path.
constexpr uint8_t kSubMemo = 22;
// The one string subtype whose trailing spaces SaveToBuffers keeps; SetTypeFromEngine maps it to
// ftFixedChar.
constexpr uint8_t kSubFixed = 31;

// ftMemo is in this group and in the BLOB family too. Where both are tested, the text test comes
// first, so a memo gets a terminating zero in GetDataSize and GetData.
bool IsTextType(TFieldType type) {
  return type == fw::ftString || type == fw::ftMemo || type == fw::ftFixedChar ||
         type == fw::ftWideString || type == fw::ftGuid;
}

// ftBlob to ftTypedBinary: the types whose native form is their bytes.
bool IsBlobFamily(TFieldType type) { return type >= fw::ftBlob && type <= fw::ftTypedBinary; }

// The types that switch to the long form by length. ftMemo is missing because it is a BLOB at any
// length, and ftGuid because it stays inline.
bool IsShortStringType(TFieldType type) {
  return type == fw::ftString || type == fw::ftFixedChar || type == fw::ftWideString;
}

// The noreturn mark matters to the callers: the ftUnknown cases stand directly before other labels
// without a break, and GetDataSize has no return statement after its last call.
[[noreturn]] void TypeError(const char* pattern, const std::string& name) {
  fw::DatabaseErrorFmt(pattern, {name});
}

// The variant type a design-time type change converts the value to; 10 means none.
uint16_t DesignVariantType(TFieldType type) {
  switch (type) {
    case fw::ftString: case fw::ftBytes: case fw::ftVarBytes: case fw::ftFixedChar:
    case fw::ftWideString: case fw::ftOraBlob: case fw::ftOraClob:
      return fw::varOleStr;
    case fw::ftSmallint: case fw::ftWord: return fw::varSmallint;
    case fw::ftInteger: case fw::ftAutoInc: return fw::varInteger;
    case fw::ftBoolean: return fw::varBoolean;
    case fw::ftFloat: return fw::varDouble;
    case fw::ftCurrency: case fw::ftBCD: return fw::varCurrency;
    case fw::ftDate: case fw::ftTime: case fw::ftDateTime: return fw::varDate;
    case fw::ftVariant: return fw::varVariant;
    // ConvertVariant has no case for 13 or 9, so a design-time change to one of these two types
    // clears the value.
    case fw::ftInterface: return 13;
    case fw::ftIDispatch: return 9;
    default:
      // These tests work by enumeration order, after the cases above have taken the types named
      // there. Reordering the field types would change which of them convert to text.
      if (IsBlobFamily(type)) return fw::varOleStr;
      if (type >= fw::ftGuid) return fw::varOleStr;
      return 10;  // ftUnknown, ftCursor, ftLargeint, ftADT to ftDataSet
  }
}

// The value converted to a variant type; false when it does not convert.
bool ConvertVariant(const Variant& value, uint16_t type, Variant& result) {
  // A failed conversion is an ordinary outcome here: the exception becomes false, and SetDataType
  // then clears the value instead of passing the error on.
  try {
    switch (type) {
      case fw::varOleStr: result = Variant(value.AsString()); return true;
      case fw::varSmallint: result = Variant::Typed(fw::varSmallint, value.AsInteger()); return true;
      case fw::varInteger: result = Variant(value.AsInteger()); return true;
      case fw::varBoolean: result = Variant(value.AsBoolean()); return true;
      case fw::varDouble: result = Variant(value.AsDouble()); return true;
      case fw::varCurrency: result = Variant(value.AsCurrency()); return true;
      case fw::varDate: result = Variant::Date(value.AsDateTime()); return true;
      case fw::varVariant: result = value; return true;
      default: return false;  // interfaces: nothing converts to them here
    }
  } catch (const vizara::Exception&) {
    return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------
// TVIZARAParam

TVIZARAParam::TVIZARAParam(fw::TCollection* collection) : fw::TCollectionItem(collection) {
  // The name is still empty, so ParamRef yields this item itself and the type change cannot reach
  // another parameter.
  SetDataType(fw::ftUnknown);
  FValue = Variant();
  FBound = false;
  FNull = true;
}

TVIZARAParams* TVIZARAParam::Params() const { return static_cast<TVIZARAParams*>(Collection()); }

// A statement such as "a = :id or b = :ID" has two items, and the second must use the value of the
// first. The first item of the name is looked up again when FGeneration has moved since the last
// look-up. An item without a name or a collection refers to itself.
TVIZARAParam* TVIZARAParam::ParamRef() {
  const uint64_t generation = Collection() != nullptr ? Params()->FGeneration : 0;
  if (FParamRef == nullptr || FRefGeneration != generation) {
    FRefGeneration = generation;
    TVIZARAParam* first = Collection() != nullptr && !FName.empty() ? Params()->LookupParam(FName)
                                                                    : nullptr;
    FParamRef = first != nullptr ? first : this;
  }
  return FParamRef;
}

void TVIZARAParam::SetName(const std::string& name) {
  if (FName == name) return;
  FName = name;
  if (Collection() != nullptr) ++Params()->FGeneration;  // also inside an update bracket
  Changed(true);
}

TFieldType TVIZARAParam::DataType() { return ParamRef()->FDataType; }

// Changing the type clears the value, even when the type stays the same. The exception is a
// component being designed: there a non-null value is converted to the new type's variant and kept
// if that succeeds, so editing the type does not lose what was typed in.
void TVIZARAParam::SetDataType(TFieldType type) {
  TVIZARAParam* ref = ParamRef();
  ref->FDataType = type;
  const TVIZARAParams* params = Params();
  const bool designing = params != nullptr && params->Owner() != nullptr &&
                         params->Owner()->IsDesigning();
  if (designing && !ref->IsNull()) {
    const uint16_t variantType = DesignVariantType(type);
    Variant converted;
    if (variantType != 10 && ConvertVariant(ref->FValue, variantType, converted)) {
      ref->FValue = converted;
      return;
    }
  }
  ref->Clear();
}

Variant TVIZARAParam::Value() { return ParamRef()->FValue; }

// Empty and Null differ here: Empty leaves the parameter unbound, Null makes it bound and null.
// The type is derived from the value just while it is ftUnknown, so after an integer has made it
// ftInteger, a later string is stored without changing the type.
void TVIZARAParam::SetValue(const Variant& value) {
  TVIZARAParam* ref = ParamRef();
  if (ref != this) {
    ref->SetValue(value);
    return;
  }
  FBound = !value.IsEmpty();
  FNull = value.IsEmptyOrNull();
  if (FDataType == fw::ftUnknown) TypeFromValue(value);
  FValue = value;
}

// Currency becomes ftBCD and not ftCurrency, and a byte becomes ftSmallint. Variants without a
// case, such as Null or an array, leave the type unknown.
void TVIZARAParam::TypeFromValue(const Variant& value) {
  switch (value.VarType()) {
    case fw::varSmallint: case fw::varByte: FDataType = fw::ftSmallint; break;
    case fw::varInteger: case fw::varLongWord: FDataType = fw::ftInteger; break;
    case fw::varSingle: case fw::varDouble: FDataType = fw::ftFloat; break;
    case fw::varCurrency: FDataType = fw::ftBCD; break;
    case fw::varDate: FDataType = fw::ftDateTime; break;
    case fw::varOleStr: case fw::varString: FDataType = fw::ftString; break;
    case fw::varBoolean: FDataType = fw::ftBoolean; break;
    case fw::varWord: FDataType = fw::ftWord; break;
    case fw::varInt64: FDataType = fw::ftLargeint; break;
    default: FDataType = fw::ftUnknown; break;
  }
}

// Passes Empty and not Null, so clearing also unbinds the parameter. A known type survives,
// because SetValue derives one just for ftUnknown.
void TVIZARAParam::Clear() {
  FNull = true;
  SetValue(Variant());
}

// This and the As getters read the item's own fields, whereas DataType and Value follow ParamRef.
// On an item obtained from Items of the collection, which is already resolved, both views agree.
bool TVIZARAParam::IsNull() const { return FNull || FValue.IsEmptyOrNull(); }

// Variant types are compared first, so values of different types are unequal without being
// converted: integer 1 and text "1" differ. Names are compared with exact case here, unlike in
// LookupParam.
bool TVIZARAParam::IsEqual(TVIZARAParam& other) {
  if (FValue.VarType() != other.FValue.VarType()) return false;
  if (!FValue.IsEmpty() && !(FValue == other.FValue)) return false;
  return FName == other.FName && DataType() == other.DataType() && IsNull() == other.IsNull() &&
         FBound == other.FBound;
}

std::string TVIZARAParam::GetDisplayName() const {
  return FName.empty() ? fw::TCollectionItem::GetDisplayName() : FName;
}

// In these setters the type has to come first: SetDataType clears the old value and would clear
// the new one too if called after SetValue. With the type already known, SetValue does not derive
// one, which is how ftCurrency and ftBCD stay apart although both hold a currency variant.
void TVIZARAParam::SetAsBoolean(bool value) { SetDataType(fw::ftBoolean); SetValue(Variant(value)); }
void TVIZARAParam::SetAsFloat(double value) { SetDataType(fw::ftFloat); SetValue(Variant(value)); }
void TVIZARAParam::SetAsCurrency(fw::Currency value) {
  SetDataType(fw::ftCurrency);
  SetValue(Variant(value));
}
void TVIZARAParam::SetAsBCD(fw::Currency value) { SetDataType(fw::ftBCD); SetValue(Variant(value)); }
void TVIZARAParam::SetAsInteger(int32_t value) { SetDataType(fw::ftInteger); SetValue(Variant(value)); }
void TVIZARAParam::SetAsLargeInt(int64_t value) {
  SetDataType(fw::ftLargeint);
  SetValue(Variant(value));
}
// Keeps the low 16 bits: 65537 is stored as 1 and -1 as 65535.
void TVIZARAParam::SetAsWord(int32_t value) {
  SetDataType(fw::ftWord);
  SetValue(Variant::Typed(fw::varWord, value & 0xFFFF));
}
// The cast wraps values outside the 16-bit range: 40000 is stored as -25536.
void TVIZARAParam::SetAsSmallInt(int32_t value) {
  SetDataType(fw::ftSmallint);
  SetValue(Variant::Typed(fw::varSmallint, int16_t(value)));
}
// Date, time and date-time share one variant type and keep the full value; the field type alone
// decides which part GetData writes.
void TVIZARAParam::SetAsDate(fw::TDateTime value) { SetDataType(fw::ftDate); SetValue(Variant::Date(value)); }
void TVIZARAParam::SetAsTime(fw::TDateTime value) { SetDataType(fw::ftTime); SetValue(Variant::Date(value)); }
void TVIZARAParam::SetAsDateTime(fw::TDateTime value) {
  SetDataType(fw::ftDateTime);
  SetValue(Variant::Date(value));
}
void TVIZARAParam::SetAsMemo(const std::string& value) { SetDataType(fw::ftMemo); SetValue(Variant(value)); }
void TVIZARAParam::SetAsBlob(const std::string& value) { SetDataType(fw::ftBlob); SetValue(Variant(value)); }

bool TVIZARAParam::AsBoolean() const { return IsNull() ? false : FValue.AsBoolean(); }
double TVIZARAParam::AsFloat() const { return IsNull() ? 0 : FValue.AsDouble(); }
fw::Currency TVIZARAParam::AsCurrency() const { return IsNull() ? fw::Currency{} : FValue.AsCurrency(); }
int32_t TVIZARAParam::AsInteger() const { return IsNull() ? 0 : FValue.AsInteger(); }
int64_t TVIZARAParam::AsLargeInt() const { return IsNull() ? 0 : FValue.AsInt64(); }
fw::TDateTime TVIZARAParam::AsDateTime() const { return IsNull() ? 0 : FValue.AsDateTime(); }

std::string TVIZARAParam::AsString() const {
  if (IsNull()) return {};
  if (FDataType == fw::ftBoolean) return FValue.AsBoolean() ? "True" : "False";
  return FValue.AsString();
}

// Must return exactly what GetData writes, because SaveToBuffers places the next slot right behind
// it. Text counts its terminating zero and BLOB bytes do not: "abc" takes 4 bytes as ftString and
// 3 as ftBlob. A byte-array type whose value is no array takes none.
int32_t TVIZARAParam::GetDataSize() {
  const TFieldType type = DataType();
  switch (type) {
    case fw::ftSmallint: case fw::ftWord: case fw::ftBoolean: return 2;
    case fw::ftInteger: case fw::ftAutoInc: case fw::ftDate: case fw::ftTime: return 4;
    case fw::ftFloat: case fw::ftCurrency: case fw::ftDateTime: case fw::ftLargeint: return 8;
    case fw::ftBCD: return kBCDValueSize;
    case fw::ftBytes: case fw::ftVarBytes:
      return FValue.IsArray() ? int32_t(FValue.ArrayCount()) : 0;
    case fw::ftUnknown: TypeError("Field '%s' is of an unknown type", FName);
    default:
      if (IsTextType(type)) return int32_t(AsString().size()) + 1;
      if (IsBlobFamily(type)) return int32_t(AsString().size());
      TypeError("Field '%s' is of an unsupported type", FName);
  }
}

// The buffer must hold GetDataSize bytes, as nothing is checked here. A null value writes zero,
// False or an empty text through the getters, so the caller has to record nullness separately, as
// the presence byte of SaveToBuffers does.
void TVIZARAParam::GetData(void* buffer) {
  const TFieldType type = DataType();
  auto* out = static_cast<uint8_t*>(buffer);
  switch (type) {
    case fw::ftSmallint: PutLE<int16_t>(out, int16_t(AsInteger())); return;
    case fw::ftWord: PutLE<uint16_t>(out, uint16_t(AsInteger())); return;
    case fw::ftBoolean: PutLE<int16_t>(out, AsBoolean() ? 1 : 0); return;
    case fw::ftInteger: case fw::ftAutoInc: PutLE<int32_t>(out, AsInteger()); return;
    case fw::ftDate: PutLE<int32_t>(out, fw::DateTimeToTimeStamp(AsDateTime()).Date); return;
    case fw::ftTime: PutLE<int32_t>(out, fw::DateTimeToTimeStamp(AsDateTime()).Time); return;
    case fw::ftFloat: PutLE<double>(out, AsFloat()); return;
    case fw::ftCurrency: PutLE<double>(out, AsCurrency().ToDouble()); return;
    // Date and time travel together as one count of milliseconds in a double; SetData splits it
    // again with MSecsToTimeStamp.
    case fw::ftDateTime:
      PutLE<double>(out, fw::TimeStampToMSecs(fw::DateTimeToTimeStamp(AsDateTime())));
      return;
    case fw::ftLargeint: PutLE<int64_t>(out, AsLargeInt()); return;
    case fw::ftBCD: {
      uint8_t bcd[kBCDValueSize];
      // The scale of 4 matches the four decimals of a currency value and the PhysicalDecimals that
      // SaveToBuffers writes for this type.
      CurrToBCDValue(4, bcd, AsCurrency().Scaled);
      std::memcpy(out, bcd, sizeof bcd);
      return;
    }
    case fw::ftBytes: case fw::ftVarBytes:
      if (FValue.IsArray()) {
        for (std::size_t i = 0; i < FValue.ArrayCount(); ++i) out[i] = uint8_t(FValue[i].AsInteger());
      }
      return;
    case fw::ftUnknown: TypeError("Field '%s' is of an unknown type", FName);
    default: {
      const std::string text = AsString();
      if (IsTextType(type)) {
        std::memcpy(out, text.c_str(), text.size() + 1);
      } else if (IsBlobFamily(type)) {
        std::memcpy(out, text.data(), text.size());
      } else {
        TypeError("Field '%s' is of an unsupported type", FName);
      }
    }
  }
}

// Reads the forms GetData writes, choosing by the current type, so the type must be set
// beforehand. No length is passed: the caller guarantees enough bytes for a fixed form and a
// terminating zero for a text.
void TVIZARAParam::SetData(const void* buffer) {
  const TFieldType type = DataType();
  const auto* in = static_cast<const uint8_t*>(buffer);
  switch (type) {
    case fw::ftSmallint: SetAsSmallInt(GetLE<int16_t>(in)); return;
    case fw::ftWord: SetAsWord(GetLE<uint16_t>(in)); return;
    case fw::ftBoolean: SetAsBoolean(GetLE<int16_t>(in) != 0); return;
    case fw::ftInteger: SetAsInteger(GetLE<int32_t>(in)); return;
    case fw::ftAutoInc: SetValue(Variant(GetLE<int32_t>(in))); return;  // keeps its type
    case fw::ftDate:
      SetAsDate(fw::TimeStampToDateTime({0, GetLE<int32_t>(in)}));
      return;
    case fw::ftTime:
      // With kDateDelta as the date, the day part of the resulting date-time is zero and the time
      // of day alone remains.
      SetAsTime(fw::TimeStampToDateTime({GetLE<int32_t>(in), fw::kDateDelta}));
      return;
    case fw::ftFloat: SetAsFloat(GetLE<double>(in)); return;
    case fw::ftCurrency:
      // Rounded and not truncated, because the product of a double can fall just below a whole
      // unit and would then lose one.
      SetAsCurrency(fw::Currency::FromScaled(std::llround(GetLE<double>(in) * fw::Currency::kScale)));
      return;
    case fw::ftDateTime:
      SetAsDateTime(fw::TimeStampToDateTime(fw::MSecsToTimeStamp(GetLE<double>(in))));
      return;
    case fw::ftLargeint: SetAsLargeInt(GetLE<int64_t>(in)); return;
    case fw::ftBCD: {
      int64_t value = 0;
      TryBCDValueToCurr(in, value);  // a value outside the currency range reads as 0
      SetAsBCD(fw::Currency::FromScaled(value));
      return;
    }
    case fw::ftUnknown: TypeError("Field '%s' is of an unknown type", FName);
    default:
      if (IsTextType(type) || IsBlobFamily(type)) {
        // Stops at the first zero byte. Binary data that may contain zeros has to come in through
        // SetBlobData, which takes a length.
        SetValue(Variant(std::string(reinterpret_cast<const char*>(in))));
        return;
      }
      TypeError("Field '%s' is of an unsupported type", FName);
  }
}

// The type becomes ftBlob whatever BLOB type the parameter had before. A negative length counts as
// 0.
void TVIZARAParam::SetBlobData(const void* bytes, int32_t length) {
  SetAsBlob(std::string(static_cast<const char*>(bytes), std::size_t(std::max(length, 0))));
}

// Several engine types share a field type, for example 6 and 13 both give ftInteger, so the
// mapping cannot be reversed exactly. An unlisted code gives ftUnknown. Since SetDataType at the
// end clears the value, the data must be stored after this call.
void TVIZARAParam::SetTypeFromEngine(uint8_t engineType, uint8_t subType) {
  TFieldType type = fw::ftUnknown;
  switch (engineType) {
    case 1:
      type = subType == 31 ? fw::ftFixedChar
           : subType == 32 ? fw::ftWideString
           : subType == 50 ? fw::ftGuid
                           : fw::ftString;
      break;
    case 2: type = fw::ftDate; break;
    case 3:
      type = subType == 22 || subType == 24 || subType == 33 ? fw::ftMemo
           : subType == 26                                  ? fw::ftGraphic
                                                            : fw::ftBlob;
      break;
    case 4: type = fw::ftBoolean; break;
    case 5: type = fw::ftSmallint; break;
    case 6: type = subType == 29 ? fw::ftAutoInc : fw::ftInteger; break;
    case 7: type = subType == 21 ? fw::ftCurrency : fw::ftFloat; break;
    case 8: type = fw::ftBCD; break;
    case 9: type = fw::ftBytes; break;
    case 10: type = fw::ftTime; break;
    case 11: type = fw::ftDateTime; break;
    case 12: type = fw::ftWord; break;
    case 13: type = fw::ftInteger; break;
    case 15: type = fw::ftVarBytes; break;
    case 18: case 19: type = fw::ftLargeint; break;
    case 20: type = fw::ftADT; break;
    case 21: type = fw::ftArray; break;
    case 22: type = fw::ftReference; break;
    case 23: type = fw::ftDataSet; break;
    default: break;
  }
  SetDataType(type);
}

// Rewinds first, so the whole stream is taken whatever its current position.
void TVIZARAParam::LoadFromStream(fw::TStream& stream, TFieldType blobType) {
  SetDataType(blobType);
  stream.SetPosition(0);
  SetValue(Variant(stream.ReadRest()));
}

void TVIZARAParam::SaveToStream(fw::TStream& stream) {
  stream.SetPosition(0);
  const std::string text = AsString();
  stream.WriteBuffer(text.data(), int32_t(text.size()));
}

void TVIZARAParam::Assign(fw::TPersistent* source) {
  if (auto* param = dynamic_cast<TVIZARAParam*>(source)) {
    // Written directly, since SetDataType would clear or convert the old value; Clear or SetValue
    // replaces it right below.
    ParamRef()->FDataType = param->DataType();
    if (param->IsNull()) {
      Clear();
    } else {
      SetValue(param->FValue);
    }
    // Clear and SetValue have just derived the bound state from the value, so the source's own
    // state is put back afterwards. Without this a source that is bound to null would arrive
    // unbound. The name follows last, because a new name can make ParamRef lead to a different
    // item.
    FBound = param->FBound;
    SetName(param->FName);
  } else if (auto* field = dynamic_cast<fw::TField*>(source)) {
    AssignField(field);
  } else if (auto* lines = dynamic_cast<fw::TStrings*>(source)) {
    SetAsMemo(lines->GetText());
  } else if (auto* dataSet = dynamic_cast<TVIZARADBDataSet*>(source)) {
    // A table or query travels as its table stream.
    fw::TMemoryStream stream;
    dataSet->SaveToStream(stream);
    LoadFromStream(stream, fw::ftBlob);
  } else {
    fw::TCollectionItem::Assign(source);
  }
}

void TVIZARAParam::AssignField(fw::TField* field) {
  AssignFieldValue(field, field->AsVariant());
  SetName(field->FieldName());
}

void TVIZARAParam::AssignFieldValue(fw::TField* field, const Variant& value) {
  TFieldType type = field->DataType();
  if (auto* text = dynamic_cast<fw::TStringField*>(field); text != nullptr && text->FixedChar) {
    type = fw::ftFixedChar;
  } else if (type == fw::ftMemo && field->Size() > kLongTextLength) {
    // A memo field declared with more than 512 is handed on as a string; PacksLong then decides by
    // the length of the actual text whether it travels inline or as a BLOB.
    type = fw::ftString;
  }
  SetDataType(type);
  if (value.IsNull()) {
    Clear();
  } else {
    SetValue(value);
  }
  // Clear has unbound the parameter for a null field, but a null taken from a field counts as a
  // supplied value.
  FBound = true;
}

// Counterpart of Assign: a field receives the resolved value, and a data set reloads itself from
// the table stream the parameter holds.
void TVIZARAParam::AssignTo(fw::TPersistent* destination) {
  if (auto* field = dynamic_cast<fw::TField*>(destination)) {
    field->SetAsVariant(Value());
  } else if (auto* dataSet = dynamic_cast<TVIZARADBDataSet*>(destination)) {
    fw::TMemoryStream stream;
    SaveToStream(stream);
    dataSet->LoadFromStream(stream);
  } else {
    fw::TCollectionItem::AssignTo(destination);
  }
}

// The limit is inclusive and counts bytes: a text of 512 stays inline, one of 513 goes to the side
// list. BLOB engine types go there at any length, even when empty.
bool TVIZARAParam::PacksLong() {
  const TFieldType type = DataType();
  const uint8_t engineType = FieldTypeToEngine(type).Type;
  return engineType == kEngineBlob ||
         (IsShortStringType(type) && AsString().size() > std::size_t(kLongTextLength));
}

// ---------------------------------------------------------------------------------
// TParamBuffers

std::string_view TParamBuffers::Blob(uint32_t reference) const {
  // References count from 1, so 0 can mean none; a number past the list gives empty bytes as well.
  // The view points into the string held by these buffers and must not outlive them.
  if (reference == 0 || reference > Blobs.size()) return {};
  return *Blobs[reference - 1];
}

// ---------------------------------------------------------------------------------
// TVIZARAParams

TVIZARAParams::TVIZARAParams(fw::TComponent* owner)
    : fw::TOwnedCollection(owner, [](fw::TCollection* c) { return new TVIZARAParam(c); }),
      FOwner(owner) {}

void TVIZARAParams::Update(fw::TCollectionItem* item) {
  ++FGeneration;  // every item looks its reference up again
  fw::TOwnedCollection::Update(item);
}

// Adding or removing an item can change which one is first of its name. Moving the generation on
// makes ParamRef discard its cached pointer, which might otherwise lead to an item that is gone.
void TVIZARAParams::Notify(fw::TCollectionItem* item, fw::TCollectionNotification action) {
  ++FGeneration;
  fw::TOwnedCollection::Notify(item, action);
}

// For a repeated name this returns the first item, not the one at the position. Code that needs
// the position's own item calls the base class's Items.
TVIZARAParam* TVIZARAParams::Items(int index) const {
  return static_cast<TVIZARAParam*>(fw::TCollection::Items(index))->ParamRef();
}

TVIZARAParam* TVIZARAParams::AddParam() { return static_cast<TVIZARAParam*>(fw::TCollection::Add()); }

// Walks the stored items through the base class, because the resolving Items would call ParamRef,
// which itself calls this look-up. Case is ignored and the lowest position wins.
TVIZARAParam* TVIZARAParams::LookupParam(std::string_view name) const {
  for (int i = 0; i < Count(); ++i) {
    auto* param = static_cast<TVIZARAParam*>(fw::TCollection::Items(i));
    if (fw::CompareText(param->Name(), name) == 0) return param;
  }
  return nullptr;
}

TVIZARAParam* TVIZARAParams::FindParam(const std::string& name) const {
  TVIZARAParam* param = LookupParam(name);
  if (param == nullptr) fw::DatabaseErrorFmt("Parameter '%s' not found", {name}, FOwner);
  return param;
}

void TVIZARAParams::AssignTo(fw::TPersistent* destination) {
  if (auto* params = dynamic_cast<TVIZARAParams*>(destination)) {
    params->Assign(this);
  } else {
    fw::TOwnedCollection::AssignTo(destination);
  }
}

// Values are matched by name and not by position; source names without a counterpart here are
// skipped, and no items are added.
void TVIZARAParams::AssignValues(TVIZARAParams& source) {
  for (int i = 0; i < source.Count(); ++i) {
    auto* item = static_cast<TVIZARAParam*>(source.fw::TCollection::Items(i));
    if (TVIZARAParam* target = LookupParam(item->Name())) target->Assign(item);
  }
}

// Compares position by position, so the same parameters in a different order count as unequal.
bool TVIZARAParams::IsEqual(TVIZARAParams& other) {
  if (Count() != other.Count()) return false;
  for (int i = 0; i < Count(); ++i) {
    auto* mine = static_cast<TVIZARAParam*>(fw::TCollection::Items(i));
    auto* theirs = static_cast<TVIZARAParam*>(other.fw::TCollection::Items(i));
    if (!mine->IsEqual(*theirs)) return false;
  }
  return true;
}

// Takes one statement starting at the 1-based where.Position and moves where to the next one. For
// "select :a; update t" the statement becomes "select ? ", an item "a" is added if create is set,
// and where ends at position 12, the "u". Without create the text is cut the same way but the
// items stay untouched.
void TVIZARAParams::ParseStatement(std::string_view script, TStatementPosition& where,
                                   bool create, int& statementLine, int& statementColumn,
                                   std::string& statement) {
  if (create) Clear();
  statement.clear();
  statementLine = where.Line;
  statementColumn = where.Column;
  // Script index of the current line's first character, so that a statement starting
  // in the middle of a line reports the next one's column on that same line.
  std::size_t pos = std::size_t(std::max(where.Position, 1)) - 1;
  std::ptrdiff_t lineStart = std::ptrdiff_t(pos) - (where.Column - 1);
  int line = where.Line;
  const std::size_t end = script.size();

  // Returns a zero character past the end, so the two-character tests need no bounds check of
  // their own.
  auto at = [&](std::size_t i) { return i < end ? script[i] : '\0'; };
  // A line break at pos (CR LF, CR or LF): counts the line and returns its length.
  auto lineBreak = [&](std::size_t i) -> std::size_t {
    if (script[i] == '\r') return at(i + 1) == '\n' ? 2 : 1;
    return script[i] == '\n' ? 1 : 0;
  };
  auto copyChar = [&]() {
    // Line breaks go through here so that line and lineStart stay in step with pos; a CR LF pair
    // counts as one line.
    if (const std::size_t n = lineBreak(pos); n > 0) {
      statement.append(script.substr(pos, n));
      pos += n;
      ++line;
      lineStart = std::ptrdiff_t(pos);
    } else {
      statement += script[pos++];
    }
  };
  auto skipSpaceAndComments = [&]() {
    while (pos < end) {
      const char c = script[pos];
      // The cast keeps bytes above 127 from turning negative where char is signed, which would
      // make them pass for white space.
      if (static_cast<unsigned char>(c) < 33) {
        copyChar();
      } else if (c == '-' && at(pos + 1) == '-') {
        while (pos < end && script[pos] != '\r' && script[pos] != '\n') statement += script[pos++];
      } else if (c == '/' && at(pos + 1) == '*') {
        statement += "/*";
        pos += 2;
        while (pos < end && !(script[pos] == '*' && at(pos + 1) == '/')) {
          if (const std::size_t n = lineBreak(pos); n > 0) {
            pos += n;
            ++line;
            lineStart = std::ptrdiff_t(pos);
          } else {
            ++pos;
          }
        }
        if (pos < end) {
          statement += "*/";
          pos += 2;
        }
      } else {
        return;
      }
    }
  };

  while (pos < end) {
    skipSpaceAndComments();
    if (pos >= end) break;
    const char c = script[pos];
    // Quoted text is copied as it is, so a colon or semicolon inside it has no effect. A doubled
    // quote does not end it: 'a;b''c' is a single literal.
    if (c == '\'' || c == '"') {
      copyChar();
      while (pos < end) {
        if (script[pos] == c) {
          if (at(pos + 1) == c) {
            statement.append(2, c);
            pos += 2;
            continue;
          }
          copyChar();
          break;
        }
        copyChar();
      }
    } else if (c == ':') {
      // A name can be quoted, bracketed or a plain identifier, and the first two forms allow
      // characters an identifier refuses.
      ++pos;
      std::string name;
      if (at(pos) == '"') {
        ++pos;
        while (pos < end) {
          if (script[pos] == '"') {
            if (at(pos + 1) != '"') {
              ++pos;
              break;
            }
            // Skips the first of two quotes and lets the line below add the second, so :"a""b"
            // yields the name a"b.
            ++pos;
          }
          name += script[pos++];
        }
      } else if (at(pos) == '[') {
        ++pos;
        while (pos < end && script[pos] != ']') name += script[pos++];
        if (pos < end) ++pos;
      } else {
        while (pos < end && (IsIdentChar(script[pos]) || IsIdentExtraChar(script[pos]))) {
          name += script[pos++];
        }
      }
      // One item per occurrence, also for a repeated name, so the item's position matches that of
      // its question mark; ParamRef makes the repeats share one value.
      if (create && !name.empty()) AddParam()->SetName(name);
      statement += '?';
    } else if (c == '[') {
      while (pos < end && script[pos] != ']') copyChar();
      if (pos < end) copyChar();
    } else if (c == ';') {
      // The semicolon is dropped, and the space and comments behind it are added to this
      // statement, so that the next one starts, and reports its line and column, at its first real
      // character.
      ++pos;
      skipSpaceAndComments();
      break;
    } else {
      copyChar();
    }
  }
  where.Position = int(pos) + 1;
  where.Line = line;
  where.Column = int(std::ptrdiff_t(pos) - lineStart) + 1;
}

// Works in two passes: the first measures, the second fills. A slot is a presence byte followed by
// the value, so an integer and the string "abc" take 5 bytes each, at offsets 0 and 5, 10 in
// total. Without parameters the buffers come back empty and the result is 0.
uint16_t TVIZARAParams::SaveToBuffers(TParamBuffers& buffers, int maxParams) {
  buffers = TParamBuffers{};
  const int count = Count();
  if (count == 0) return 0;
  if (count > maxParams) {
    fw::DatabaseErrorFmt("Too many parameters: %s", {std::to_string(count)}, FOwner);
  }
  std::vector<TVIZARAParam*> items;
  std::vector<int32_t> sizes;
  int64_t total = 0;
  for (int i = 0; i < count; ++i) {
    TVIZARAParam* param = Items(i);
    const int32_t size = param->PacksLong() ? kLongFormSize : param->GetDataSize();
    items.push_back(param);
    sizes.push_back(size);
    total += int64_t{size} + 1;
  }
  // Offsets are stored in 16 bits, so the total has to stay below 65536. A string of 512 bytes
  // takes 514 with its zero and presence byte; 127 of them fit with 65278, while 128 would need
  // 65792.
  if (total >= 0x10000) {
    fw::DatabaseError("The parameter values take 64 KB or more", FOwner);
  }
  // Filled with zeros, so a slot counts as null until its presence byte is set. Sized once before
  // the loop, which keeps the slot pointers valid.
  buffers.Values.assign(std::size_t(total), 0);
  std::size_t offset = 0;
  for (int i = 0; i < count; ++i) {
    TVIZARAParam* param = items[std::size_t(i)];
    // The name comes from the item at this position, the value from the resolved one; the two
    // differ for a repeated name.
    const auto* named = static_cast<TVIZARAParam*>(fw::TCollection::Items(i));
    const TFieldType type = param->DataType();
    TEngineFieldType engine = FieldTypeToEngine(type);
    const bool longForm = param->PacksLong();
    // A long text is described as a memo, because its slot holds a length and a reference and no
    // characters.
    if (longForm && engine.Type != kEngineBlob) engine = {kEngineBlob, kSubMemo, 0};
    if (engine.Type == 0) {
      fw::DatabaseErrorFmt("No parameter type for parameter '%s'", {named->Name()}, FOwner);
    }
    FieldDescriptor descriptor;
    descriptor.FieldNumber = int16_t(i + 1);
    descriptor.Name = named->Name().substr(0, 60);
    descriptor.DataType = engine.Type;
    descriptor.SubType = engine.SubType;
    descriptor.PhysicalSize = uint16_t(sizes[std::size_t(i)]);
    descriptor.PhysicalDecimals = engine.Type == kEngineBcd ? 4 : 0;
    descriptor.Offset = uint16_t(offset);
    uint8_t* slot = buffers.Values.data() + offset;
    const bool present = !param->IsNull();
    if (longForm) {
      buffers.Blobs.push_back(std::make_unique<std::string>(param->AsString()));
      PutLE<uint32_t>(slot + 1, uint32_t(buffers.Blobs.back()->size()));
      // The list size after the push is the 1-based reference that TParamBuffers::Blob expects. A
      // null value gets an entry too, an empty one, but its presence byte stays 0.
      PutLE<uint32_t>(slot + 5, uint32_t(buffers.Blobs.size()));
      if (present) slot[0] = 1;
    } else {
      param->GetData(slot + 1);
      if (present && engine.Type == kEngineString) {
        auto* text = reinterpret_cast<char*>(slot + 1);
        std::size_t length = strnlen(text, std::size_t(sizes[std::size_t(i)]));
        // Trailing spaces are overwritten with zeros while the slot keeps its size: "ab  " still
        // occupies 5 value bytes but reads back as "ab".
        if (engine.SubType != kSubFixed) {
          while (length > 0 && text[length - 1] == ' ') text[--length] = 0;
        }
        // A text that is empty, or becomes empty by the trimming, keeps presence byte 0 and
        // therefore loads as null.
        if (length > 0) slot[0] = 1;
      } else if (present) {
        slot[0] = 1;
      }
    }
    buffers.Descriptors.push_back(std::move(descriptor));
    offset += std::size_t(sizes[std::size_t(i)]) + 1;
  }
  return uint16_t(count);
}

void TVIZARAParams::LoadFromBuffers(const std::vector<FieldDescriptor>& descriptors,
                                    const uint8_t* values, const TParamBuffers* blobs) {
  LoadFromBuffers(descriptors, values, [blobs](uint32_t reference, uint32_t length) {
    const std::string_view bytes = blobs != nullptr ? blobs->Blob(reference) : std::string_view{};
    // A recorded length beyond the stored bytes yields just those bytes, and a null buffers
    // pointer yields none.
    return std::string(bytes.substr(0, length));
  });
}

void TVIZARAParams::LoadFromBuffers(const std::vector<FieldDescriptor>& descriptors,
                                    const uint8_t* values, const TBlobResolver& resolve) {
  Clear();
  for (const FieldDescriptor& descriptor : descriptors) {
    TVIZARAParam* param = AddParam();
    param->SetName(descriptor.Name);
    // Has to precede the data: the type selects how the slot is read, and setting it clears the
    // value.
    param->SetTypeFromEngine(descriptor.DataType, descriptor.SubType);
    const uint8_t* slot = values + descriptor.Offset;
    // The value bytes of an absent parameter are ignored; it keeps its type and stays unbound.
    if (slot[0] == 0) {
      param->Clear();
    } else if (IsBlobFamily(param->DataType())) {
      const std::string bytes =
          resolve ? resolve(GetLE<uint32_t>(slot + 5), GetLE<uint32_t>(slot + 1)) : std::string{};
      param->SetBlobData(bytes.data(), int32_t(bytes.size()));
    } else {
      param->SetData(slot + 1);
    }
  }
}

// Replaces the items by those in the stream. Per item it expects the name with its length, a type
// byte, the data with its length unless the type is ftUnknown, and then a null byte and a bound
// byte. A count of zero or less leaves the list empty.
void TVIZARAParams::ReadData(fw::TStream& stream) {
  auto readInt = [&stream]() {
    int32_t value = 0;
    stream.ReadBuffer(&value, sizeof value);
    return value;
  };
  auto readBytes = [&stream](int32_t length) {
    // Checked against the rest of the stream before the string is allocated, so a damaged length
    // raises an error instead of asking for a huge block.
    if (length < 0 || length > stream.Size() - stream.Position()) {
      throw fw::EStreamError("Stream read error");
    }
    std::string bytes(std::size_t(length), '\0');
    stream.ReadBuffer(bytes.data(), length);
    return bytes;
  };
  auto readByte = [&stream]() {
    uint8_t value = 0;
    stream.ReadBuffer(&value, 1);
    return value;
  };
  // Holds back change notices until the list is complete. The handler below closes the bracket
  // before passing an error on, and the items read up to then remain.
  BeginUpdate();
  try {
    Clear();
    const int32_t count = readInt();
    for (int32_t i = 0; i < count; ++i) {
      TVIZARAParam* param = AddParam();
      param->SetName(readBytes(readInt()));
      const uint8_t type = readByte();
      // Tested before the cast, because the number is used as a field type right afterwards.
      if (type >= fw::kFieldTypeCount) throw fw::EStreamError("Invalid parameter type");
      param->SetDataType(TFieldType(type));
      if (type != fw::ftUnknown) {
        std::string data = readBytes(readInt());
        if (IsBlobFamily(TFieldType(type))) {
          param->SetBlobData(data.data(), int32_t(data.size()));
        } else {
          // The fixed forms read at most a BCD record; the texts up to their zero.
          data.resize(std::max<std::size_t>(data.size(), kBCDValueSize) + 1, '\0');
          param->SetData(data.data());
        }
      }
      // Replaces the data just read by Null but keeps the type, so a null parameter still knows
      // what it is.
      if (readByte() != 0) param->SetValue(Variant::Null());
      // Comes last because the value setters above derive the bound state themselves and would
      // overwrite the stored one.
      param->SetBound(readByte() != 0);
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

}  // namespace vizara::components
