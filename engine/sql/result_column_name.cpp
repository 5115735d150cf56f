/*
 * Derives one result column's name: a base is put together first, then numbered variants of it are
 * tried until one is free.
 */
#include "engine/sql/result_column_name.h"

#include "platform/locale.h"

namespace vizara {

namespace {

std::string_view AggregatePrefix(uint8_t kind) {
  switch (kind) {
    case 1: return "Sum Of ";
    case 2: return "Running Sum Of ";
    case 3: return "Min Of ";
    case 4: return "Max Of ";
    case 5: return "Average Of ";
    case 6: return "StdDev Of ";
    case 8: return "Count Of ";
    default: return "";
  }
}

// Keeps the end of the text, so a long name loses its beginning.
std::string LastCharacters(std::string_view text, std::size_t count) {
  return std::string(text.size() > count ? text.substr(text.size() - count) : text);
}

bool NameTaken(const std::string& name, const std::vector<std::string>& earlier) {
  if (CompareShortText(name, "RecordID") == 0 || CompareShortText(name, "RecordHash") == 0) {
    return true;
  }
  for (const std::string& other : earlier) {
    if (CompareShortText(name, other) == 0) return true;
  }
  return false;
}

}  // namespace

std::string MakeResultColumnName(std::string_view alias, std::string_view source,
                                 uint8_t aggregateKind, const std::vector<std::string>& earlier) {
  std::string base;
  if (!alias.empty()) {
    base = LastCharacters(alias, kResultNameMax);
  } else {
    base.append(AggregatePrefix(aggregateKind));
    if (!source.empty()) {
      base.append(source);
    } else {
      // With an aggregate the prefix is already there, so a summed expression becomes "Sum Of
      // Expr".
      base.append(aggregateKind == 0 ? "Expression" : "Expr");
    }
    base = LastCharacters(base, kResultNameMax);
  }
  std::string name = base;
  for (uint32_t n = 1; NameTaken(name, earlier); ++n) {
    std::string suffix = "_";
    suffix.append(std::to_string(n));
    // Each try cuts the base again, so suffixes never pile up. A base of 60 characters keeps its
    // last 58 before "_1" and its last 57 before "_10", staying at 60.
    name = LastCharacters(base, kResultNameMax - suffix.size());
    name.append(suffix);
  }
  return name;
}

}  // namespace vizara
