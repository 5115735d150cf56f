#include "portwell/key_map.h"

namespace vizara::portwell {
namespace {

std::string Cut(std::string_view text, std::size_t size) {
  return std::string(text.substr(0, size));
}

}  // namespace

int32_t TKeyMap::Add(std::string_view type, std::string_view origID, std::string_view newID) {
  Row row;
  row.ID = ++LastID_;
  row.OrigID = Cut(origID, kKeyMapOrigIDSize);
  row.NewID = Cut(newID, kKeyMapNewIDSize);
  row.Type = Cut(type, kKeyMapTypeSize);
  Index_.try_emplace({row.Type, row.OrigID}, Rows_.size());
  Rows_.push_back(std::move(row));
  return Rows_.back().ID;
}

const TKeyMap::Row* TKeyMap::Locate(std::string_view type, std::string_view origID) const {
  const auto found = Index_.find({std::string(type), std::string(origID)});
  return found == Index_.end() ? nullptr : &Rows_[found->second];
}

void TKeyMap::TruncateTo(std::size_t count) {
  while (Rows_.size() > count) {
    const Row& row = Rows_.back();
    // The first row of a pair comes before any other of it, so a dropped row that is
    // the first leaves no other row of its pair behind.
    const auto found = Index_.find({row.Type, row.OrigID});
    if (found != Index_.end() && found->second == Rows_.size() - 1) Index_.erase(found);
    Rows_.pop_back();
  }
}

}  // namespace vizara::portwell
