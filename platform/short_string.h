// Short strings: the engine's names, paths and literal texts hold at most 255 bytes
// (some fields less). They are kept as std::string; every assignment into such a
// field goes through CutShort so the limit holds wherever the text came from.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vizara {

inline constexpr std::size_t kShortStringMax = 255;

inline std::string CutShort(std::string_view text, std::size_t limit = kShortStringMax) {
  return std::string(text.substr(0, limit));
}

}  // namespace vizara
