// Names like "T12" for the many rows, fields and tables tests make in loops.
//
// Built by appending: "T" + std::to_string(n) draws a false overlap report from g++ 12 in
// optimised builds, and tests are built that way too.
#pragma once

#include <string>

namespace vizara::test {

inline std::string Numbered(const char* prefix, long long number) {
  std::string name(prefix);
  name += std::to_string(number);
  return name;
}

}  // namespace vizara::test
