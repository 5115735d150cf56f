/*
 * Implements a value whose Type code tells which member holds the data: Int for integers, booleans
 * and scaled currency, Real for floating point and dates, Text for strings and Items for arrays.
 * The As functions convert on reading and do not change the stored value. A conversion that has no
 * meaning ends in CastError, while Empty converts to zero, false or an empty string and Null is
 * refused. Equality picks the most exact common form for the two types before it falls back to
 * doubles.
 */
#include "platform/rtl/variant.h"

#include <cmath>

#include "platform/rtl/text.h"

namespace vizara::framework {

Variant::Variant(bool value) : Type(varBoolean), Int(value ? 1 : 0) {}
Variant::Variant(int32_t value) : Type(varInteger), Int(value) {}
Variant::Variant(int64_t value) : Type(varInt64), Int(value) {}
Variant::Variant(double value) : Type(varDouble), Real(value) {}
Variant::Variant(Currency value) : Type(varCurrency), Int(value.Scaled) {}
// A null pointer becomes an empty string, since building a std::string from it is undefined.
Variant::Variant(const char* value) : Type(varString), Text(value != nullptr ? value : "") {}
Variant::Variant(std::string value) : Type(varString), Text(std::move(value)) {}
Variant::Variant(std::string_view value) : Type(varString), Text(value) {}

Variant Variant::Null() {
  Variant v;
  v.Type = varNull;
  return v;
}

Variant Variant::Typed(uint16_t type, int64_t value) {
  Variant v;
  v.Type = type;
  // Narrows the value so that Int always fits the declared type; excess bits are dropped, so 300
  // as varByte is stored as 44. A type code outside this list turns into varInt64 with the full
  // value.
  switch (type) {
    case varSmallint: v.Int = int16_t(value); break;
    case varShortInt: v.Int = int8_t(value); break;
    case varByte: v.Int = uint8_t(value); break;
    case varWord: v.Int = uint16_t(value); break;
    case varLongWord: v.Int = uint32_t(value); break;
    case varInteger: v.Int = int32_t(value); break;
    default: v.Type = varInt64; v.Int = value; break;
  }
  return v;
}

Variant Variant::Single(float value) {
  Variant v;
  v.Type = varSingle;
  // The float widens without change, so its binary error shows in text: 0.1f prints as
  // 0.10000000149011612.
  v.Real = value;
  return v;
}

Variant Variant::Date(TDateTime value) {
  Variant v;
  v.Type = varDate;
  v.Real = value;
  return v;
}

Variant Variant::Array(std::vector<Variant> items) {
  Variant v;
  v.Type = varArray | varVariant;
  v.Items = std::move(items);
  return v;
}

bool Variant::IsIntegerType() const {
  switch (Type) {
    case varSmallint: case varInteger: case varShortInt: case varByte:
    case varWord: case varLongWord: case varInt64:
      return true;
    default:
      return false;
  }
}

// Dates and booleans count as numbers here, which lets AsDateTime pass them on to AsDouble.
bool Variant::IsNumeric() const {
  return IsIntegerType() || Type == varSingle || Type == varDouble || Type == varCurrency ||
         Type == varDate || Type == varBoolean;
}

void Variant::CastError(uint16_t target) const {
  // FormatMessage takes views, and the temporary names from VarTypeName live until this full
  // expression ends. CastError always throws, so the cases that call it never run into the next
  // one.
  throw EVariantTypeCastError(FormatMessage("Could not convert variant of type (%s) into type (%s)",
                                            {VarTypeName(Type), VarTypeName(target)}));
}

int64_t Variant::AsInt64() const {
  if (IsIntegerType()) return Int;
  switch (Type) {
    case varEmpty: return 0;
    // True converts to -1 although it is stored as 1; AsDouble does the same.
    case varBoolean: return Int != 0 ? -1 : 0;
    case varCurrency: return int64_t(std::nearbyint(double(Int) / Currency::kScale));
    case varSingle: case varDouble: case varDate: {
      const double rounded = std::nearbyint(Real);
      // The upper bound is exclusive because 2^63 is one past the largest int64_t. The test comes
      // before the cast, which is undefined for values out of range.
      if (!std::isfinite(rounded) || rounded >= 9223372036854775808.0 ||
          rounded < -9223372036854775808.0) {
        CastError(varInt64);
      }
      return int64_t(rounded);
    }
    case varString: case varOleStr: {
      int64_t value = 0;
      // The integer reading comes first to keep large values exact: "9007199254740993" would lose
      // its last digit as a double. Only then is text such as "2.5" read as a real and rounded
      // half to even, giving 2.
      if (TryStrToInt64(Text, value)) return value;
      double real = 0;
      if (TryStrToFloat(Text, real) && std::fabs(real) < 9.2e18) return int64_t(std::nearbyint(real));
      CastError(varInt64);
    }
    default:
      CastError(varInt64);
  }
}

int32_t Variant::AsInteger() const {
  const int64_t value = AsInt64();
  // The wider conversion has already succeeded, so this error names Integer as the target.
  if (value < INT32_MIN || value > INT32_MAX) CastError(varInteger);
  return int32_t(value);
}

double Variant::AsDouble() const {
  if (IsIntegerType()) return double(Int);
  switch (Type) {
    case varEmpty: return 0;
    case varBoolean: return Int != 0 ? -1 : 0;
    case varCurrency: return double(Int) / Currency::kScale;
    case varSingle: case varDouble: case varDate: return Real;
    case varString: case varOleStr: {
      double value = 0;
      if (TryStrToFloat(Text, value)) return value;
      CastError(varDouble);
    }
    default:
      CastError(varDouble);
  }
}

Currency Variant::AsCurrency() const {
  // Copies the scaled count directly, which keeps every digit that a trip through double could
  // lose.
  if (Type == varCurrency) return Currency{Int};
  if (IsIntegerType()) return Currency::FromInt(Int);
  if (Type == varString || Type == varOleStr) {
    // Turns the parser's error into the cast error that callers of a variant expect. StrToCurr
    // knows no exponents, so "1E3" is refused here although AsDouble reads it.
    try {
      return StrToCurr(Text);
    } catch (const EConvertError&) {
      CastError(varCurrency);
    }
  }
  // Reached by Empty, booleans, floats and dates. Null and arrays raise inside AsDouble, and a
  // double outside the currency range raises EMathError instead of a cast error.
  return Currency::FromDouble(AsDouble());
}

bool Variant::AsBoolean() const {
  // For currency the scaled count is tested, so even 0.0001 is true.
  if (IsIntegerType() || Type == varBoolean || Type == varCurrency) return Int != 0;
  switch (Type) {
    case varEmpty: return false;
    case varSingle: case varDouble: case varDate: return Real != 0;
    case varString: case varOleStr: {
      // The words are tried first in any case, then any number: "2" is true and "0" is false.
      if (SameText(Text, "True")) return true;
      if (SameText(Text, "False")) return false;
      double value = 0;
      if (TryStrToFloat(Text, value)) return value != 0;
      CastError(varBoolean);
    }
    default:
      CastError(varBoolean);
  }
}

std::string Variant::AsString() const {
  if (IsIntegerType()) return IntToStr(Int);
  switch (Type) {
    case varEmpty: return std::string();
    case varBoolean: return Int != 0 ? "True" : "False";
    case varCurrency: return CurrToStr(Currency{Int});
    case varSingle: case varDouble: return FloatToStr(Real);
    // A date outside the printable years raises EConvertError from DateToStr, not a cast error.
    case varDate: return DateTimeToStr(Real);
    case varString: case varOleStr: return Text;
    default:
      CastError(varString);
  }
}

TDateTime Variant::AsDateTime() const {
  switch (Type) {
    case varDate: return Real;
    case varString: case varOleStr: {
      // A date with an optional time is tried first and a bare time second: "10:30" fails the date
      // reading at the colon and then gives only a day fraction. The first failure is swallowed
      // because the second reading may still succeed.
      try {
        return StrToDateTime(Text);
      } catch (const EConvertError&) {
      }
      try {
        return StrToTime(Text);
      } catch (const EConvertError&) {
      }
      CastError(varDate);
    }
    default:
      // A number is taken as a day count with a fraction, so 1.5 is day 1 at noon.
      if (IsNumeric() || Type == varEmpty) return AsDouble();
      CastError(varDate);
  }
}

bool Variant::operator==(const Variant& other) const {
  // Empty equals only Empty, and Null equals only Null. Settling both here keeps them away from
  // the conversions below, where Null would raise.
  if (Type == varEmpty || other.Type == varEmpty) return Type == other.Type;
  if (Type == varNull || other.Type == varNull) return Type == other.Type;
  if (IsArray() || other.IsArray()) {
    // An array never equals a scalar. Elements are compared by these same rules, so nested arrays
    // recurse.
    if (!IsArray() || !other.IsArray() || Items.size() != other.Items.size()) return false;
    for (std::size_t i = 0; i < Items.size(); ++i) {
      if (!(Items[i] == other.Items[i])) return false;
    }
    return true;
  }
  // Two strings compare byte for byte, including case.
  if (IsString() && other.IsString()) return Text == other.Text;
  if (IsString() || other.IsString()) {
    const Variant& text = IsString() ? *this : other;
    const Variant& number = IsString() ? other : *this;
    // Text is compared with a boolean by its truth value, so "true" and "1" both equal True;
    // unreadable text means unequal rather than an error.
    if (number.Type == varBoolean) {
      bool flag = false;
      try {
        flag = text.AsBoolean();
      } catch (const EVariantTypeCastError&) {
        return false;
      }
      return flag == (number.Int != 0);
    }
    double value = 0;
    // Text is read only as a number here: "1.0" equals 1, while a written date does not equal a
    // date value.
    if (!TryStrToFloat(text.Text, value)) return false;
    return value == number.AsDouble();
  }
  // Compared as integers because doubles cannot tell 9007199254740992 from 9007199254740993.
  // Booleans enter as -1 or 0, so True equals the integer -1 and not 1.
  if ((IsIntegerType() || Type == varBoolean) && (other.IsIntegerType() || other.Type == varBoolean)) {
    return AsInt64() == other.AsInt64();
  }
  // The scaled counts are compared without conversion, which is exact over the whole range.
  if (Type == varCurrency && other.Type == varCurrency) return Int == other.Int;
  return AsDouble() == other.AsDouble();
}

// Supplies the type names for cast errors. An unlisted code still gets a name, so building the
// message does not fail.
std::string VarTypeName(uint16_t type) {
  switch (type) {
    case varEmpty: return "Empty";
    case varNull: return "Null";
    case varSmallint: return "Smallint";
    case varInteger: return "Integer";
    case varSingle: return "Single";
    case varDouble: return "Double";
    case varCurrency: return "Currency";
    case varDate: return "Date";
    case varOleStr: return "OleStr";
    case varBoolean: return "Boolean";
    case varShortInt: return "ShortInt";
    case varByte: return "Byte";
    case varWord: return "Word";
    case varLongWord: return "LongWord";
    case varInt64: return "Int64";
    case varString: return "String";
    case varArray | varVariant: return "Array of Variant";
    default: return "Unknown";
  }
}

}  // namespace vizara::framework
