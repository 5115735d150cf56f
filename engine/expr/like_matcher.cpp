/*
 * Answers LIKE by the cheapest test the pattern allows. Prepare sorts the pattern into a form and
 * stores its literal, or leaves it General; Matches then either compares bytes directly or walks
 * the pattern with a character test chosen by Plain_ and Direct_. The sets of equal bytes are
 * shared by all matchers in the process, built on first use under a lock and never removed, so a
 * matcher keeps plain pointers to them and reads them without locking.
 */
#include "engine/expr/like_matcher.h"

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "engine/core/pattern_match.h"

namespace vizara {

namespace {

// Each set has its own heap allocation, so its address stays the same while the map grows.
// References given out by LocaleEqualBytes depend on that.
struct EqualByteTables {
  std::mutex Lock;
  std::map<uint16_t, std::array<std::unique_ptr<std::bitset<256>>, 256>> ByLanguage;
};

EqualByteTables& Tables() {
  static EqualByteTables tables;
  return tables;
}

bool AnyLeadByte() {
  for (int byte = 1; byte < 256; ++byte) {
    if (IsSystemLeadByte(static_cast<uint8_t>(byte))) return true;
  }
  return false;
}

}  // namespace

const std::bitset<256>& LocaleEqualBytes(uint16_t language, unsigned char byte) {
  EqualByteTables& tables = Tables();
  std::lock_guard<std::mutex> guard(tables.Lock);
  std::unique_ptr<std::bitset<256>>& entry = tables.ByLanguage[language][byte];
  if (entry == nullptr) {
    auto equal = std::make_unique<std::bitset<256>>();
    const char pattern[2] = {static_cast<char>(byte), '\0'};
    for (int other = 1; other < 256; ++other) {
      const char text[2] = {static_cast<char>(other), '\0'};
      if (LocaleCompareCharAt(language, text, pattern) == 0) equal->set(std::size_t(other));
    }
    // Stored only when complete: if a comparison raises midway, the entry stays null and the next
    // call starts over. Bit 0 is never set, so a text's terminator equals no pattern byte.
    entry = std::move(equal);
  }
  return *entry;
}

void TLikeMatcher::Prepare(LocaleId locale, std::string_view pattern, char escape) {
  // Cleared first and set again at the very end, so that an exception in between leaves a matcher
  // that PreparedFor rejects.
  Ready_ = false;
  Locale_ = locale;
  Escape_ = escape;
  Pattern_.assign(pattern);
  Literal_.clear();
  Form_ = Form::General;
  Plain_ = true;
  Direct_ = false;
  EqualBytes_.assign(256, nullptr);

  // A lead byte makes a character two bytes: only MatchLike's own walk knows that.
  static const bool leadBytes = AnyLeadByte();
  const uint16_t language = LanguageIdOf(locale);
  if (language != 0 || leadBytes) {
    for (const char c : Pattern_) {
      const auto byte = static_cast<unsigned char>(c);
      if (EqualBytes_[byte] != nullptr) continue;
      EqualBytes_[byte] = &LocaleEqualBytes(language, byte);
      std::bitset<256> self;
      self.set(byte);
      // If the collation ranks "A" equal to "a", the set for "a" holds two bytes, and the pattern
      // "a%" cannot become a byte-wise prefix test.
      if (*EqualBytes_[byte] != self) Plain_ = false;
    }
    if (leadBytes) Plain_ = false;
  }
  Direct_ = leadBytes;

  const bool escapes = escape != '\0' && Pattern_.find(escape) != std::string::npos;
  if (Plain_ && !escapes && Pattern_.find('_') == std::string::npos) {
    const std::size_t first = Pattern_.find_first_not_of('%');
    // Tested before the next case because an empty pattern also yields npos, and would otherwise
    // match every text.
    if (Pattern_.empty()) {
      Form_ = Form::Equal;  // only the empty text
    } else if (first == std::string::npos) {
      Form_ = Form::Everything;
    } else {
      // For "%ab%%" first is 1 and last is 2, so the middle is "ab" with "%" on both sides:
      // Contains. For "a%b" the middle keeps its "%" and the form stays General.
      const std::size_t last = Pattern_.find_last_not_of('%');
      const std::string_view middle = std::string_view(Pattern_).substr(first, last + 1 - first);
      // "%" only at the ends: a run of "%" stands for one, and the walk tries every
      // start of the text behind a leading one.
      if (middle.find('%') == std::string_view::npos) {
        Literal_.assign(middle);
        const bool leading = first > 0;
        const bool trailing = last + 1 < Pattern_.size();
        Form_ = leading ? (trailing ? Form::Contains : Form::Suffix)
                        : (trailing ? Form::Prefix : Form::Equal);
      }
    }
  }
  Ready_ = true;
}

bool TLikeMatcher::Contains(const char* text, std::size_t length) const {
  const std::size_t n = Literal_.size();
  // A short literal is looked for by its first byte, which most texts hold only a few
  // times; a long one by the library's search, which stays linear in the text.
  if (n > kShortLiteral) return memmem(text, length, Literal_.data(), n) != nullptr;
  // Must precede the subtraction below, which would wrap. With length 10 and n 3 the last possible
  // start is text + 7, so the first memchr covers 8 bytes. The literal is never empty in this
  // form.
  if (length < n) return false;
  const char first = Literal_[0];
  const char* at = text;
  const char* const last = text + (length - n);
  while (at <= last) {
    const void* found = std::memchr(at, first, std::size_t(last - at) + 1);
    if (found == nullptr) return false;
    at = static_cast<const char*>(found);
    if (std::memcmp(at + 1, Literal_.data() + 1, n - 1) == 0) return true;
    ++at;
  }
  return false;
}

bool TLikeMatcher::Matches(const char* text, std::size_t length) const {
  const std::size_t n = Literal_.size();
  switch (Form_) {
    case Form::Everything: return true;
    case Form::Equal: return length == n && std::memcmp(text, Literal_.data(), n) == 0;
    case Form::Prefix: return length >= n && std::memcmp(text, Literal_.data(), n) == 0;
    case Form::Suffix:
      return length >= n && std::memcmp(text + (length - n), Literal_.data(), n) == 0;
    case Form::Contains: return Contains(text, length);
    case Form::General: break;
  }
  // Direct_ goes first because Plain_ is false as well when lead bytes exist, and the byte sets
  // know nothing of two-byte characters.
  if (Direct_) return MatchLike(Locale_, text, Pattern_.c_str(), Escape_);
  if (Plain_) {
    return MatchLikeWith(Locale_, text, Pattern_.c_str(), Escape_,
                         [](const char* t, const char* p) { return *t == *p; });
  }
  // The set is chosen by the pattern's byte and tested with the text's. It is not null here:
  // Plain_ turns false only after Prepare has looked up a set for the pattern's bytes.
  return MatchLikeWith(Locale_, text, Pattern_.c_str(), Escape_, [this](const char* t, const char* p) {
    return EqualBytes_[static_cast<unsigned char>(*p)]->test(static_cast<unsigned char>(*t));
  });
}

}  // namespace vizara
