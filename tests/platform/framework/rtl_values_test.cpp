// Tables of cases for the run time's values: date-time texts, currency, GUID text,
// variant conversions and equality, and the database error's name prefix.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/classes/component.h"
#include "platform/db/database_error.h"
#include "platform/rtl/currency.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/guid.h"
#include "platform/rtl/text.h"
#include "platform/rtl/variant.h"

namespace vizara::framework {
namespace {

// The value counts days from 1899-12-30 with the time of day as a fraction, while the stamp's Date
// gives 0001-01-01 the number 1, so the two day counts differ by 693594. Time holds milliseconds
// since midnight.
TEST(TimeStamp, ConvertsBothWays) {
  struct Case {
    TDateTime value;
    int32_t date;
    int32_t time;
    const char* text;
  };
  // Below zero the fraction still runs forward from midnight: -1.25 is day -1, so 693594 - 1 =
  // 693593, plus a quarter of a day, 0.25 * 86400000 = 21600000, which reads 06:00 and not 18:00.
  // The first and last dates that four year digits can write bound the range.
  const Case cases[] = {
      {0.0, 693594, 0, "1899-12-30"},
      {1.0, 693595, 0, "1899-12-31"},
      {36526.0, 730120, 0, "2000-01-01"},
      {36526.5, 730120, 43200000, "2000-01-01 12:00:00"},
      {-1.25, 693593, 21600000, "1899-12-29 06:00:00"},
      {-693593.0, 1, 0, "0001-01-01"},
      {2958465.0, 3652059, 0, "9999-12-31"},
  };
  for (const Case& c : cases) {
    const TTimeStamp stamp = DateTimeToTimeStamp(c.value);
    EXPECT_EQ(stamp.Date, c.date) << c.text;
    EXPECT_EQ(stamp.Time, c.time) << c.text;
    EXPECT_DOUBLE_EQ(TimeStampToDateTime(stamp), c.value) << c.text;
    EXPECT_EQ(DateTimeToStr(c.value), c.text);
    EXPECT_DOUBLE_EQ(StrToDateTime(c.text), c.value) << c.text;
    EXPECT_EQ(MSecsToTimeStamp(TimeStampToMSecs(stamp)), stamp) << c.text;
  }
  EXPECT_THROW(DateTimeToStr(-693594.0), EConvertError);  // no year 0 in four digits
  // Date 0 is the day before 0001-01-01, so the way back from a stamp refuses it just as the text
  // form above does.
  EXPECT_THROW(TimeStampToDateTime(TTimeStamp{0, 0}), EConvertError);
  // 2001 is no leap year: the text is well formed, yet the day is out of range and must not roll
  // over into March.
  EXPECT_THROW(StrToDate("2001-02-29"), EConvertError);
  // A slash separates the parts as well as the hyphen that the writer uses.
  EXPECT_DOUBLE_EQ(StrToDate("2000/01/01"), 36526.0);
  // Milliseconds are written only when there are some: 20 gives ".020", padded to three digits,
  // while noon in the table ends at the seconds.
  EXPECT_EQ(TimeToStr(EncodeTime(7, 5, 3, 20)), "07:05:03.020");
}

TEST(CurrencyText, RoundsAndReads) {
  struct Case {
    double value;
    int64_t scaled;
    const char* text;
  };
  // Scaled counts ten-thousandths, so 1.5 is 15000, and the text drops trailing zeros. The row
  // with -1 checks that the sign is kept although the whole part is 0.
  const Case cases[] = {
      {0.0, 0, "0"},
      {1.5, 15000, "1.5"},
      {-0.0001, -1, "-0.0001"},
      {0.00012, 1, "0.0001"},  // rounded at the fourth decimal
      {0.00018, 2, "0.0002"},
      {123456.789, 1234567890, "123456.789"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Currency::FromDouble(c.value).Scaled, c.scaled) << c.text;
    EXPECT_EQ(CurrToStr(Currency{c.scaled}), c.text);
    EXPECT_EQ(StrToCurr(c.text).Scaled, c.scaled) << c.text;
  }
  // The lowest 64-bit value has no positive counterpart, so a writer that negates first and then
  // prints the digits would overflow here.
  EXPECT_EQ(CurrToStr(Currency{INT64_MIN}), "-922337203685477.5808");
  // A number too large for the scaled form is a math error, whereas text that cannot be read is a
  // conversion error; callers can tell the two apart by type.
  EXPECT_THROW(Currency::FromDouble(1e300), EMathError);
  EXPECT_THROW(StrToCurr("1.2.3"), EConvertError);
  EXPECT_THROW(StrToCurr(""), EConvertError);
}

TEST(GuidText, ReadsAndWritesTheBracedForm) {
  const char* text = "{EBB39B33-6FF4-4E93-A8F4-D3C66AE7DD7B}";
  const TGUID guid = StringToGUID(text);
  EXPECT_EQ(guid.D1, 0xEBB39B33u);
  EXPECT_EQ(guid.D2, 0x6FF4);
  EXPECT_EQ(guid.D3, 0x4E93);
  EXPECT_EQ(guid.D4[0], 0xA8);
  EXPECT_EQ(guid.D4[7], 0x7B);
  EXPECT_EQ(GUIDToString(guid), text);
  // Lower-case digits are read too, but the written form is upper case.
  EXPECT_EQ(GUIDToString(StringToGUID("{ebb39b33-6ff4-4e93-a8f4-d3c66ae7dd7b}")), text);
  // In turn: no text, no braces, two digits short, a plus sign where a hyphen belongs, and a last
  // digit that is not hexadecimal.
  const char* bad[] = {"", "EBB39B33-6FF4-4E93-A8F4-D3C66AE7DD7B",
                       "{EBB39B33-6FF4-4E93-A8F4-D3C66AE7DD7}", "{EBB39B33+6FF4-4E93-A8F4-D3C66AE7DD7B}",
                       "{EBB39B33-6FF4-4E93-A8F4-D3C66AE7DD7G}"};
  for (const char* b : bad) EXPECT_THROW(StringToGUID(b), EConvertError) << b;
  const std::string fresh = GUIDToString(CreateGUID());
  // 32 digits, 4 hyphens and 2 braces make 38. The version digit opens the third group: 1 brace, 8
  // digits, a hyphen, 4 digits and a hyphen stand before it, 15 characters in all.
  EXPECT_EQ(fresh.size(), 38u);
  EXPECT_EQ(fresh[15], '4');  // version 4
  EXPECT_NE(fresh, GUIDToString(CreateGUID()));
}

TEST(VariantValue, Conversions) {
  // An empty variant converts quietly to 0 or to no text; Null, in the table further down, throws
  // for the same calls.
  EXPECT_EQ(Variant().AsInteger(), 0);
  EXPECT_EQ(Variant().AsString(), "");
  // True as a number is -1 and not 1, which the equality table below relies on as well.
  EXPECT_EQ(Variant(true).AsInteger(), -1);
  EXPECT_EQ(Variant(true).AsString(), "True");
  EXPECT_EQ(Variant("42").AsInteger(), 42);
  EXPECT_DOUBLE_EQ(Variant("2.5").AsDouble(), 2.5);
  // Two ties are needed to tell the rule: rounding half up would also give 4 for 3.5, but 3 for
  // 2.5.
  EXPECT_EQ(Variant(2.5).AsInteger(), 2);  // half to even
  EXPECT_EQ(Variant(3.5).AsInteger(), 4);
  EXPECT_TRUE(Variant("true").AsBoolean());
  EXPECT_FALSE(Variant("0").AsBoolean());
  EXPECT_EQ(Variant(Currency{15000}).AsString(), "1.5");
  EXPECT_EQ(Variant::Date(36526.5).AsString(), "2000-01-01 12:00:00");
  EXPECT_DOUBLE_EQ(Variant("2000-01-01").AsDateTime(), 36526.0);
  EXPECT_EQ(Variant(int64_t(1) << 40).AsString(), "1099511627776");
  // 70000 - 65536 = 4464: the value wraps and no range error is raised.
  EXPECT_EQ(Variant::Typed(varSmallint, 70000).AsInteger(), 4464);  // cut to 16 bits
  EXPECT_EQ(Variant("1.25").AsCurrency().Scaled, 12500);
  EXPECT_EQ(Variant(0.1).AsString(), "0.1");

  struct Bad {
    Variant value;
    std::function<void(const Variant&)> convert;
    const char* message;
  };
  // The target type in the message depends on what failed: AsInteger names Int64 for Null, but
  // Integer for 2^40, which is a number and merely too large for 32 bits.
  const Bad bad[] = {
      {Variant::Null(), [](const Variant& v) { v.AsInteger(); },
       "Could not convert variant of type (Null) into type (Int64)"},
      {Variant::Null(), [](const Variant& v) { v.AsString(); },
       "Could not convert variant of type (Null) into type (String)"},
      {Variant("abc"), [](const Variant& v) { v.AsDouble(); },
       "Could not convert variant of type (String) into type (Double)"},
      {Variant("maybe"), [](const Variant& v) { v.AsBoolean(); },
       "Could not convert variant of type (String) into type (Boolean)"},
      {Variant(int64_t(1) << 40), [](const Variant& v) { v.AsInteger(); },
       "Could not convert variant of type (Int64) into type (Integer)"},
  };
  for (const Bad& b : bad) {
    try {
      b.convert(b.value);
      // Reached only if the conversion did not throw; an exception of another type passes the
      // handler below and fails the test as well.
      ADD_FAILURE() << b.message;
    } catch (const EVariantTypeCastError& error) {
      EXPECT_STREQ(error.what(), b.message);
    }
  }
}

TEST(VariantValue, Equality) {
  struct Case {
    Variant a;
    Variant b;
    bool equal;
  };
  // Mixed types compare by value, so "3.0" equals 3.0, and text that is no number is unequal
  // instead of raising an error. Null equals only Null here, not an empty variant or 0. Arrays
  // need the same length and equal elements, where 1 and 1.0 count as equal.
  const Case cases[] = {
      {Variant(), Variant(), true},
      {Variant::Null(), Variant::Null(), true},
      {Variant::Null(), Variant(), false},
      {Variant::Null(), Variant(int32_t(0)), false},
      {Variant(), Variant(""), false},
      {Variant(int32_t(3)), Variant(int64_t(3)), true},
      {Variant(int32_t(3)), Variant(3.0), true},
      {Variant(Currency{30000}), Variant(3.0), true},
      {Variant("3"), Variant(int32_t(3)), true},
      {Variant("3.0"), Variant(3.0), true},
      {Variant("x"), Variant(int32_t(3)), false},
      {Variant("abc"), Variant("abc"), true},
      {Variant("abc"), Variant("ABC"), false},
      {Variant(true), Variant(int32_t(-1)), true},
      {Variant(true), Variant("True"), true},
      {Variant::Array({Variant(int32_t(1)), Variant("a")}),
       Variant::Array({Variant(1.0), Variant("a")}), true},
      {Variant::Array({Variant(int32_t(1))}), Variant::Array({Variant(int32_t(1)), Variant()}),
       false},
      {Variant::Array({Variant(int32_t(1))}), Variant(int32_t(1)), false},
  };
  // Both orders are tried because the two sides often have different types, and the result must
  // not depend on which one is converted.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].a == cases[i].b, cases[i].equal) << "case " << i;
    EXPECT_EQ(cases[i].b == cases[i].a, cases[i].equal) << "case " << i << " reversed";
  }
}

TEST(DatabaseErrorText, PrefixesTheComponentName) {
  TComponent named(nullptr);
  named.SetName("tblStaffs");
  // It is never given a name, so no prefix and no stray colon may appear, just as with no
  // component at all.
  TComponent unnamed(nullptr);
  struct Case {
    const TComponent* component;
    const char* expected;
  };
  const Case cases[] = {{&named, "tblStaffs: Missing table name"},
                        {&unnamed, "Missing table name"},
                        {nullptr, "Missing table name"}};
  for (const Case& c : cases) {
    try {
      DatabaseError("Missing table name", c.component);
    } catch (const EDatabaseError& error) {
      EXPECT_STREQ(error.what(), c.expected);
    }
  }
  try {
    // The argument itself holds format marks. They must come out as they are, so inserted text may
    // not be scanned for marks again.
    DatabaseErrorFmt("Field '%s' not found", {"%s%d"}, &named);
  } catch (const EDatabaseError& error) {
    EXPECT_STREQ(error.what(), "tblStaffs: Field '%s%d' not found");
  }
}

TEST(TextHelpers, NumbersAndNames) {
  EXPECT_EQ(FloatToStr(1e20), "1E+20");
  EXPECT_EQ(FloatToStr(-12.5), "-12.5");
  EXPECT_THROW(StrToInt("12a"), EConvertError);
  // The text is a valid number, but above 2147483647, the largest 32-bit value.
  EXPECT_THROW(StrToInt("3000000000"), EConvertError);
  EXPECT_EQ(StrToInt(" +7 "), 7);
  // Names are trimmed and the empty one between the two semicolons is dropped.
  EXPECT_EQ(SplitNames(" a ; b;;c "), (std::vector<std::string>{"a", "b", "c"}));
  // The sharp s is the same on both sides; only the plain letters around it differ in case.
  EXPECT_TRUE(SameText("Straße", "STRAßE"));
  // %u finds no argument left and gives nothing, while %x is no known mark and is copied
  // unchanged.
  EXPECT_EQ(FormatMessage("%s-%d-%u-%x", {"a", "1"}), "a-1--%x");
}

}  // namespace
}  // namespace vizara::framework
