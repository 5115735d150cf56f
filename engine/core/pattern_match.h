// Pattern matching of engine text: the SQL LIKE matcher of the expression language,
// the wildcard matcher of file-name masks, and the character stepping they share.
//
// Engine text is single-byte: the system code page has no lead bytes, so a character
// is one byte; the multi-byte rules stay in place for a code page that has them.
// Nothing here keeps state. The counter and byte routines of the index keys live in
// keys.h (included here for the callers that look for them beside the matchers).
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/core/keys.h"
#include "platform/locale.h"

namespace vizara {

// True when `text` matches the LIKE `pattern` (both null-terminated) under the
// locale: "%" any run of characters (a run of "%" acts as one), "_" exactly one
// character, `escape` (0 for none) makes the next pattern character literal.
// Case-sensitive; characters compare under the locale's language id. Reads each text
// only up to its terminator.
bool MatchLike(LocaleId locale, const char* text, const char* pattern, char escape);

// MatchLike's walk with the character comparison handed in: `equal(t, p)` tells whether
// the text character at t (never its terminator) equals the pattern character at p
// (never its terminator). Prepared matchers that know the comparison's answers in
// advance walk the same way as MatchLike itself.
template <typename Equal>
bool MatchLikeWith(LocaleId locale, const char* text, const char* pattern, char escape,
                   Equal&& equal);

// True when `text` matches the file-name `pattern`: "*" (with sqlStyle "%") any run
// of characters, with sqlStyle "_" any one character; a one-character `escapeText`
// makes the next pattern character literal. Characters compare byte-wise, ignoring
// case (Windows-1252 tables) unless caseSensitive is set.
bool MatchWildcard(std::string_view text, std::string_view pattern, bool sqlStyle,
                   std::string_view escapeText, bool caseSensitive);

// Advances p past one character. With a locale a pointer at the terminator stays,
// and a lead byte followed by the terminator stops on the terminator; with locale 0
// it always moves one byte.
void StepChar(LocaleId locale, const char*& p);

// Compares the character at t with the one at p under the language id `language`.
int LocaleCompareCharAt(uint16_t language, const char* t, const char* p);

// LocaleCompareChar of the two characters.
int CompareLocaleChars(LocaleId locale, char a, char b);

// True for a lead byte of the system's multi-byte character set (there is none).
bool IsSystemLeadByte(uint8_t byte);

namespace pattern_detail {

// The rest of a LIKE pattern is one or more "%" and nothing else.
inline bool OnlyAnyRuns(const char* p) {
  if (*p != '%') return false;
  while (*p == '%') ++p;
  return *p == '\0';
}

}  // namespace pattern_detail

template <typename Equal>
bool MatchLikeWith(LocaleId locale, const char* text, const char* pattern, char escape,
                   Equal&& equal) {
  const char* t = text;
  const char* p = pattern;
  const char* backPattern = nullptr;
  const char* backText = nullptr;

  for (;;) {
    // When "%" is itself the escape, "%%" is a literal percent sign and only a single
    // "%" at the end is a run.
    if (escape == '%' ? std::strcmp(p, "%") == 0 : pattern_detail::OnlyAnyRuns(p)) return true;
    bool literal = false;
    bool compare = false;
    if (*t == '\0') {
      if (*p == '\0') return true;
      if (backPattern == nullptr) return false;
      compare = true;  // a mismatch: fall back to the last "%"
    } else if (escape != '\0' && *p == escape) {
      StepChar(locale, p);
      literal = true;
    }

    bool same = false;
    if (!compare) {
      if (!literal && *p == '%') {
        backPattern = p;
        backText = t;
        StepChar(locale, p);
        continue;
      }
      if (!literal && *p == '_') {
        StepChar(locale, t);
        StepChar(locale, p);
        continue;
      }
      // A pattern that ended after its escape character matches nothing; a collation
      // that ranks some character equal to the terminator must not step past it.
      same = *p != '\0' && equal(t, p);
    }
    if (same) {
      StepChar(locale, t);
      StepChar(locale, p);
      continue;
    }
    if (backPattern == nullptr) return false;
    p = backPattern;
    t = backText;
    StepChar(locale, t);
    backPattern = nullptr;
    backText = nullptr;
  }
}

}  // namespace vizara
