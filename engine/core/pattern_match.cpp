/*
 * Decides whether a text fits a wildcard pattern, in two separate ways. The LIKE matcher hands a
 * comparison under the language id to the shared template walk, which keeps one place to fall back
 * to. The file-mask matcher builds a table for one call and works recursively on pairs of text and
 * pattern positions. The stepping and comparing helpers carry the lead-byte rules, which stay idle
 * while no byte counts as a lead byte.
 */
#include "engine/core/pattern_match.h"

#include <cstring>
#include <vector>

namespace vizara {
namespace {

class WildcardMatcher {
 public:
  WildcardMatcher(std::string_view text, std::string_view pattern, bool sqlStyle,
                  std::string_view escapeText, bool caseSensitive)
      : text_(text),
        pattern_(pattern),
        anyRun_(sqlStyle ? '%' : '*'),
        sqlStyle_(sqlStyle),
        hasEscape_(escapeText.size() == 1),
        escape_(hasEscape_ ? escapeText[0] : '\0'),
        caseSensitive_(caseSensitive),
        memo_((text.size() + 1) * (pattern.size() + 1), kUnknown) {}

  bool Match(size_t t, size_t p) {
    // Each text position has a row of pattern_.size() + 1 cells, the end position included: with a
    // 3-character pattern, t = 2 and p = 1 is cell 2 * 4 + 1 = 9. The reference survives the
    // recursion because memo_ is never resized.
    uint8_t& known = memo_[t * (pattern_.size() + 1) + p];
    if (known == kUnknown) known = Compute(t, p) ? kTrue : kFalse;
    return known == kTrue;
  }

 private:
  static constexpr uint8_t kUnknown = 0, kFalse = 1, kTrue = 2;

  bool SameChar(char a, char b) const {
    if (caseSensitive_) return a == b;
    return AnsiUpperChar(a) == AnsiUpperChar(b);
  }

  bool Compute(size_t t, size_t p) {
    std::string_view pat = pattern_.substr(p);
    // A pattern of any-run wildcards alone matches everything, the empty text too.
    if (!pat.empty() && pat.find_first_not_of(anyRun_) == std::string_view::npos) return true;
    if (t == text_.size()) return pat.empty();
    if (pat.empty()) return false;
    char first = pat[0];
    // An escape character that ends the pattern has nothing to make literal and falls through to
    // the tests below.
    if (hasEscape_ && first == escape_ && pat.size() >= 2) {
      return SameChar(text_[t], pat[1]) && Match(t + 1, p + 2);
    }
    // The run ends here or takes one more character: for "ab" and "*b", Match(0, 1) fails on a
    // against b, then Match(1, 0) leads to Match(1, 1), which succeeds.
    if (first == anyRun_) return Match(t, p + 1) || Match(t + 1, p);
    if (sqlStyle_ && first == '_') return Match(t + 1, p + 1);
    return SameChar(text_[t], first) && Match(t + 1, p + 1);
  }

  std::string_view text_;
  std::string_view pattern_;
  char anyRun_;
  bool sqlStyle_;
  bool hasEscape_;
  char escape_;
  bool caseSensitive_;
  // Every (text position, pattern position) is decided once, so a pattern with many
  // any-runs costs at most text length x pattern length steps.
  std::vector<uint8_t> memo_;
};

}  // namespace

bool IsSystemLeadByte(uint8_t) { return false; }

void StepChar(LocaleId locale, const char*& p) {
  if (locale == 0) {
    ++p;
    return;
  }
  if (*p == '\0') return;
  if (IsSystemLeadByte(static_cast<uint8_t>(*p))) {
    ++p;
    if (*p == '\0') return;
  }
  ++p;
}

int CompareLocaleChars(LocaleId locale, char a, char b) { return LocaleCompareChar(locale, a, b); }

int LocaleCompareCharAt(uint16_t language, const char* t, const char* p) {
  int c = LocaleCompareChar(language, *t, *p);
  if (language == 0 || c != 0 || !IsSystemLeadByte(static_cast<uint8_t>(*t))) return c;
  char tt = t[1];
  char pt = *p == '\0' ? '\0' : p[1];
  // With equal lead bytes the second byte decides; a character cut short by the terminator sorts
  // before a whole one.
  if (tt == '\0' && pt == '\0') return 0;
  if (tt == '\0') return -1;
  if (pt == '\0') return 1;
  return LocaleCompareChar(language, tt, pt);
}

bool MatchLike(LocaleId locale, const char* text, const char* pattern, char escape) {
  const uint16_t language = LanguageIdOf(locale);
  return MatchLikeWith(locale, text, pattern, escape, [language](const char* t, const char* p) {
    return LocaleCompareCharAt(language, t, p) == 0;
  });
}

bool MatchWildcard(std::string_view text, std::string_view pattern, bool sqlStyle,
                   std::string_view escapeText, bool caseSensitive) {
  WildcardMatcher matcher(text, pattern, sqlStyle, escapeText, caseSensitive);
  return matcher.Match(0, 0);
}

}  // namespace vizara
