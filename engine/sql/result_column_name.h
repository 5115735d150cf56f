// The names of result columns: the alias as given, else a name made from the source
// column and the aggregate, made unique against RecordID, RecordHash and the columns
// before it by a suffix "_n".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vizara {

// Result column names hold at most this many characters.
inline constexpr std::size_t kResultNameMax = 60;

// alias: the name given with AS (empty when none); source: the source column's name
// (empty for an expression; "*" for COUNT(*)); aggregateKind: 0 for a column that is
// no aggregate; earlier: the names of the columns before it.
std::string MakeResultColumnName(std::string_view alias, std::string_view source,
                                 uint8_t aggregateKind, const std::vector<std::string>& earlier);

}  // namespace vizara
