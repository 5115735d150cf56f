// TKeyMap: the migration's in-memory map from version 1.x keys to version 2.x keys.
//
// A row maps one old key (OrigID, as text) to its new key (NewID, a braced GUID text)
// for one kind of key (Type: "DepartmentID", "StaffID", "HolidayID"). Rows get the
// IDs 1, 2, 3, ... in the order they are added; texts are cut to the field sizes (50,
// 50, 20) as they are stored. Several rows may share a (Type, OrigID) pair; a look-up
// finds the first one added, exactly and case-sensitively.
//
// Invariant: Index_ maps each (Type, OrigID) pair present to the position of the first
// row added with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vizara::portwell {

inline constexpr std::size_t kKeyMapOrigIDSize = 50;
inline constexpr std::size_t kKeyMapNewIDSize = 50;
inline constexpr std::size_t kKeyMapTypeSize = 20;

inline constexpr std::string_view kDepartmentKeyType = "DepartmentID";
inline constexpr std::string_view kStaffKeyType = "StaffID";
inline constexpr std::string_view kHolidayKeyType = "HolidayID";

class TKeyMap {
 public:
  struct Row {
    int32_t ID = 0;
    std::string OrigID;
    std::string NewID;
    std::string Type;
  };

  // Adds a row and returns its ID.
  int32_t Add(std::string_view type, std::string_view origID, std::string_view newID);
  // The first row added for the pair, or nullptr.
  const Row* Locate(std::string_view type, std::string_view origID) const;
  const std::vector<Row>& Rows() const { return Rows_; }
  std::size_t Count() const { return Rows_.size(); }
  // Drops the rows added after the first `count` (the map as it was then); the IDs of
  // dropped rows are not given out again.
  void TruncateTo(std::size_t count);

 private:
  struct PairHash {
    std::size_t operator()(const std::pair<std::string, std::string>& key) const {
      const std::size_t a = std::hash<std::string>()(key.first);
      return a ^ (std::hash<std::string>()(key.second) + 0x9E3779B97F4A7C15ull + (a << 6) +
                  (a >> 2));
    }
  };

  std::vector<Row> Rows_;
  std::unordered_map<std::pair<std::string, std::string>, std::size_t, PairHash> Index_;
  int32_t LastID_ = 0;
};

}  // namespace vizara::portwell
