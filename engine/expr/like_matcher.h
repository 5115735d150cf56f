// A LIKE pattern prepared once for the many texts of a scan. The answers are those of
// MatchLike; what is prepared is the way to reach them:
// - where the locale compares every byte of the pattern equal to itself alone (locale
//   0 always), characters compare as bytes, and a pattern without "_" or escape whose
//   only "%" runs stand at its ends is an equality, prefix, suffix or substring test;
// - under any other locale each pattern byte carries the set of text bytes the
//   locale's collation ranks equal to it, asked of the collation once per process.
#pragma once

#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/locale.h"

namespace vizara {

class TLikeMatcher {
 public:
  // True when the matcher was prepared for exactly this locale, pattern and escape.
  bool PreparedFor(LocaleId locale, std::string_view pattern, char escape) const {
    return Ready_ && locale == Locale_ && escape == Escape_ && pattern == Pattern_;
  }

  // PreparedFor the text that a buffer of capacity bytes holds up to its first zero
  // byte (or whole), without measuring it first.
  bool PreparedForBuffer(LocaleId locale, const char* buffer, std::size_t capacity,
                         char escape) const {
    const std::size_t size = Pattern_.size();
    return Ready_ && locale == Locale_ && escape == Escape_ && size <= capacity &&
           Pattern_.compare(0, size, buffer, size) == 0 && (size == capacity || buffer[size] == 0);
  }

  // Prepares for a pattern (without its terminator; it holds no zero byte).
  void Prepare(LocaleId locale, std::string_view pattern, char escape);

  // MatchLike(locale, text, pattern, escape) for the prepared ones; text[length] is
  // the text's terminator and no zero byte comes before it.
  bool Matches(const char* text, std::size_t length) const;

 private:
  static constexpr std::size_t kShortLiteral = 8;

  bool Contains(const char* text, std::size_t length) const;

  enum class Form { General, Everything, Equal, Prefix, Suffix, Contains };

  bool Ready_ = false;
  LocaleId Locale_ = 0;
  char Escape_ = 0;
  std::string Pattern_;
  Form Form_ = Form::General;
  // The pattern's characters between its "%" runs, for the forms other than General.
  std::string Literal_;
  // Characters compare as bytes.
  bool Plain_ = true;
  // The text's characters may span two bytes: MatchLike itself decides.
  bool Direct_ = false;
  // Without Plain_: for each byte of the pattern, the text bytes equal to it.
  std::vector<const std::bitset<256>*> EqualBytes_;
};

// The text bytes (never 0) that the language's collation ranks equal to the byte,
// found once per process for each language and byte.
const std::bitset<256>& LocaleEqualBytes(uint16_t language, unsigned char byte);

}  // namespace vizara
