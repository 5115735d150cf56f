// Variant: a value of one of the run time's simple types, Null, Empty (unassigned) or
// an array of variants. It carries what the data sets and parameters put in it and
// converts between its types on request.
//
// Conversions: Empty reads as 0, False or the empty text; Null converts to nothing and
// raises EVariantTypeCastError; a text converts to a number, a Boolean or a date when
// it reads as one; True is -1 as a number. Equality: two Nulls or two Empties are
// equal; Null and Empty equal nothing else; numbers compare by value across their
// types; a text equals a number when it reads as that number; texts compare exactly;
// arrays element by element.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exceptions.h"
#include "platform/rtl/currency.h"
#include "platform/rtl/date_time.h"

namespace vizara::framework {

// Variant type codes (the platform's numbering).
inline constexpr uint16_t varEmpty = 0x0000;
inline constexpr uint16_t varNull = 0x0001;
inline constexpr uint16_t varSmallint = 0x0002;
inline constexpr uint16_t varInteger = 0x0003;
inline constexpr uint16_t varSingle = 0x0004;
inline constexpr uint16_t varDouble = 0x0005;
inline constexpr uint16_t varCurrency = 0x0006;
inline constexpr uint16_t varDate = 0x0007;
inline constexpr uint16_t varOleStr = 0x0008;
inline constexpr uint16_t varBoolean = 0x000B;
inline constexpr uint16_t varVariant = 0x000C;
inline constexpr uint16_t varShortInt = 0x0010;
inline constexpr uint16_t varByte = 0x0011;
inline constexpr uint16_t varWord = 0x0012;
inline constexpr uint16_t varLongWord = 0x0013;
inline constexpr uint16_t varInt64 = 0x0014;
inline constexpr uint16_t varString = 0x0100;
inline constexpr uint16_t varArray = 0x2000;

class EVariantTypeCastError : public Exception {
 public:
  explicit EVariantTypeCastError(const std::string& message) : Exception(message) {}
};

class Variant {
 public:
  Variant() = default;  // Empty
  Variant(bool value);
  Variant(int32_t value);
  Variant(int64_t value);
  Variant(double value);
  Variant(Currency value);
  Variant(const char* value);
  Variant(std::string value);
  Variant(std::string_view value);

  static Variant Null();
  static Variant Typed(uint16_t type, int64_t value);  // the integer types
  static Variant Single(float value);
  static Variant Date(TDateTime value);
  static Variant Array(std::vector<Variant> items);

  uint16_t VarType() const { return Type; }
  bool IsEmpty() const { return Type == varEmpty; }
  bool IsNull() const { return Type == varNull; }
  bool IsEmptyOrNull() const { return Type == varEmpty || Type == varNull; }
  bool IsArray() const { return Type == (varArray | varVariant); }
  bool IsNumeric() const;
  bool IsString() const { return Type == varString || Type == varOleStr; }

  int32_t AsInteger() const;
  int64_t AsInt64() const;
  double AsDouble() const;
  Currency AsCurrency() const;
  bool AsBoolean() const;
  std::string AsString() const;
  TDateTime AsDateTime() const;

  std::size_t ArrayCount() const { return Items.size(); }
  const Variant& operator[](std::size_t index) const { return Items.at(index); }
  const std::vector<Variant>& ArrayItems() const { return Items; }

  bool operator==(const Variant& other) const;

 private:
  [[noreturn]] void CastError(uint16_t target) const;
  bool IsIntegerType() const;

  uint16_t Type = varEmpty;
  int64_t Int = 0;  // integer types, Boolean (0 / 1), currency (scaled)
  double Real = 0;  // single, double, date
  std::string Text;
  std::vector<Variant> Items;
};

// "Empty", "Null", "Integer", "String", ... for messages.
std::string VarTypeName(uint16_t type);

}  // namespace vizara::framework
