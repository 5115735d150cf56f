// g++ 12 at -O2 and above reports overlapping copies, out-of-bounds writes and over-long
// reads inside the standard library's inlined string and vector code when it cannot prove
// a length non-negative: a one-character literal assigned or inserted into a std::string,
// a vector resized to a constant. No such access can happen there. The macros bracket one
// statement where such a report was seen and checked, and silence only the named warning
// there; everywhere else it stays an error.
//
//   VZ_FALSE_WARNING_BEGIN("-Wrestrict")
//   text = "0";
//   VZ_FALSE_WARNING_END
#pragma once

#define VZ_PRAGMA(text) _Pragma(#text)

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#define VZ_FALSE_WARNING_BEGIN(warning) \
  VZ_PRAGMA(GCC diagnostic push) VZ_PRAGMA(GCC diagnostic ignored warning)
#define VZ_FALSE_WARNING_END VZ_PRAGMA(GCC diagnostic pop)
#else
#define VZ_FALSE_WARNING_BEGIN(warning)
#define VZ_FALSE_WARNING_END
#endif
