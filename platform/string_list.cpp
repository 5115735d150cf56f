/*
 * Holds tagged texts in one vector and, once the sorted flag is on, lets a binary search decide
 * where AddObject inserts and what IndexOf returns. While the flag is set, Insert and Put are
 * refused and CustomSort does nothing, so sorting again needs the flag cleared first. AddObject,
 * IndexOf and SetSorted reach Find and Sort through virtual calls; the locale list overrides both
 * as a pair, so the inherited methods place and look up items in the same locale order.
 */
#include "platform/string_list.h"

#include <algorithm>
#include <numeric>

#include "platform/exceptions.h"

namespace vizara {

namespace {

// A locale comparison that is always a total order: should the locale be unusable
// (-2), byte order decides, so that sorting and searching stay consistent.
int CompareUnderLocale(LocaleId locale, const std::string& a, const std::string& b,
                       std::size_t length) {
  // A length of 0 compares whole texts, a larger one only that many leading characters. Case is
  // ignored here whatever the list's CaseSensitive says.
  int c = LocaleCompareStr(locale, a.c_str(), b.c_str(), length, true);
  if (c == -2) c = LocaleCompareStr(kAnsiStandardLocale, a.c_str(), b.c_str(), length, true);
  return c;
}

[[noreturn]] void RaiseIndexError(int32_t index) {
  throw Exception("List index out of bounds (" + std::to_string(index) + ")");
}

[[noreturn]] void RaiseSortedError() { throw Exception("Operation not allowed on sorted list"); }

}  // namespace

void TStringList::CheckIndex(int32_t index) const {
  if (index < 0 || index >= Count()) RaiseIndexError(index);
}

const std::string& TStringList::Get(int32_t index) const {
  CheckIndex(index);
  return Items[std::size_t(index)].Text;
}

intptr_t TStringList::GetObject(int32_t index) const {
  CheckIndex(index);
  return Items[std::size_t(index)].Object;
}

void TStringList::PutObject(int32_t index, intptr_t object) {
  CheckIndex(index);
  Items[std::size_t(index)].Object = object;
}

int32_t TStringList::Add(std::string_view text) { return AddObject(text, 0); }

int32_t TStringList::AddObject(std::string_view text, intptr_t object) {
  int32_t index = Count();
  // An unsorted list keeps index at Count, so the item is appended. In a sorted list Find
  // overwrites index even when it returns false, which gives the insertion place.
  if (Sorted && Find(text, index)) {
    switch (Duplicates) {
      case TDuplicates::dupIgnore:
        // The item already in the list keeps its own tag; the object passed in is dropped.
        return index;
      case TDuplicates::dupError:
        throw Exception("String list does not allow duplicates");
      case TDuplicates::dupAccept:
        break;
    }
  }
  InsertItem(index, text, object);
  return index;
}

void TStringList::Insert(int32_t index, std::string_view text) {
  if (Sorted) RaiseSortedError();
  // Count itself is allowed here, unlike in CheckIndex, and appends the text.
  if (index < 0 || index > Count()) RaiseIndexError(index);
  InsertItem(index, text, 0);
}

void TStringList::Put(int32_t index, std::string_view text) {
  if (Sorted) RaiseSortedError();
  CheckIndex(index);
  Items[std::size_t(index)].Text = text;
}

void TStringList::InsertItem(int32_t index, std::string_view text, intptr_t object) {
  Items.insert(Items.begin() + index, Item{std::string(text), object});
}

void TStringList::Delete(int32_t index) {
  CheckIndex(index);
  Items.erase(Items.begin() + index);
}

int32_t TStringList::IndexOf(std::string_view text) const {
  int32_t index = -1;
  // Find sets index on a miss too, so its result, not the index, tells whether the text is there.
  if (Sorted) return Find(text, index) ? index : -1;
  const std::string wanted(text);
  for (int32_t i = 0; i < Count(); ++i) {
    if (CompareStrings(Items[std::size_t(i)].Text, wanted) == 0) return i;
  }
  return -1;
}

int TStringList::CompareStrings(const std::string& a, const std::string& b) const {
  return LocaleCompareStr(kAnsiStandardLocale, a.c_str(), b.c_str(), 0, !CaseSensitive);
}

bool TStringList::Find(std::string_view text, int32_t& index) const {
  const std::string wanted(text);
  bool result = false;
  int32_t low = 0, high = Count() - 1;
  while (low <= high) {
    const int32_t mid = low + (high - low) / 2;
    const int c = CompareStrings(Items[std::size_t(mid)].Text, wanted);
    if (c < 0) {
      low = mid + 1;
    } else {
      high = mid - 1;
      if (c == 0) {
        result = true;
        // Without dupAccept the first hit ends the loop, since low now exceeds high. With
        // dupAccept the search goes on to the left and ends at the first equal item: for "b" in a,
        // b, b, c it hits position 1, then sees "a" at 0, and low stops at 1.
        if (Duplicates != TDuplicates::dupAccept) low = mid;
      }
    }
  }
  index = low;
  return result;
}

void TStringList::Sort() {
  CustomSort([](const TStringList& list, int32_t i, int32_t j) {
    return list.CompareStrings(list.Items[std::size_t(i)].Text, list.Items[std::size_t(j)].Text);
  });
}

void TStringList::CustomSort(const TStringListSortCompare& compare) {
  if (Sorted || Count() < 2) return;
  // Sort positions rather than items, so that the comparison sees the list as it is.
  std::vector<int32_t> order(Items.size());
  std::iota(order.begin(), order.end(), 0);
  // The sort is stable, so items that compare equal keep their relative order. Items may be moved
  // out only after it ends, because the comparison still reads them through the list.
  std::stable_sort(order.begin(), order.end(),
                   [&](int32_t i, int32_t j) { return compare(*this, i, j) < 0; });
  std::vector<Item> sorted;
  sorted.reserve(Items.size());
  for (int32_t i : order) sorted.push_back(std::move(Items[std::size_t(i)]));
  Items.swap(sorted);
}

void TStringList::SetSorted(bool sorted) {
  if (sorted == Sorted) return;
  // Must run before the flag is set, as CustomSort returns at once on a sorted list.
  if (sorted) Sort();
  Sorted = sorted;
}

void TStringList::SetCaseSensitive(bool caseSensitive) {
  if (caseSensitive == CaseSensitive) return;
  CaseSensitive = caseSensitive;
  if (Sorted) {
    // Cleared only so that Sort does its work; Find relies on the items following the new case
    // rule.
    Sorted = false;
    Sort();
    Sorted = true;
  }
}

int CompareLocaleListItems(const TStringList& list, int32_t index1, int32_t index2) {
  // Any TStringList may be passed to this comparison; one that is not a locale list is compared
  // under the standard locale.
  const auto* localeList = dynamic_cast<const TLocaleStringList*>(&list);
  const LocaleId locale = localeList != nullptr ? localeList->GetLocaleID() : kAnsiStandardLocale;
  return CompareUnderLocale(locale, list.Get(index1), list.Get(index2), 0);
}

void TLocaleStringList::Sort() { CustomSort(CompareLocaleListItems); }

bool TLocaleStringList::Search(std::string_view text, int32_t low, std::size_t length,
                               int32_t& index) const {
  const std::string wanted(text);
  bool result = false;
  int32_t high = Count() - 1;
  while (low <= high) {
    const int32_t mid = low + (high - low) / 2;
    const int c = CompareUnderLocale(LocaleID, Get(mid), wanted, length);
    if (c < 0) {
      low = mid + 1;
    } else {
      high = mid - 1;
      if (c == 0) {
        result = true;
        if (GetDuplicates() != TDuplicates::dupAccept) low = mid;
      }
    }
  }
  index = low;
  return result;
}

bool TLocaleStringList::Find(std::string_view text, int32_t& index) const {
  return Search(text, 0, 0, index);
}

bool TLocaleStringList::FindMatch(std::string_view text, int32_t& index) const {
  // Star items compare over their own prefix length, which does not follow the
  // list's order, so a binary search over them could step past a match: the whole
  // texts are searched first, the star items one by one afterwards.
  if (Find(text, index)) return true;
  const std::string wanted(text);
  for (int32_t i = 0; i < Count(); ++i) {
    const std::string& item = Get(i);
    if (item.empty() || item.back() != '*') continue;
    // The star is left out of the length: "data*" compares 4 characters, so "database" matches.
    // When no star item matches, index still holds the insertion place from Find.
    if (CompareUnderLocale(LocaleID, item, wanted, item.size() - 1) == 0) {
      index = i;
      return true;
    }
  }
  return false;
}

bool TLocaleStringList::FindPrefix(std::string_view text, int32_t& index,
                                   uint16_t length) const {
  // A negative index starts the search at 0. One at or past Count leaves nothing to search, so the
  // result is false and index stays as it was.
  return Search(text, std::max(index, 0), length, index);
}

}  // namespace vizara
