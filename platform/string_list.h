// TStringList: a list of texts, optionally kept sorted, each with an integer tag;
// TLocaleStringList: the same sorted and searched under a locale, case ignored
// (full-text word lists, stop words, table maintenance). The data-set framework's
// string lists keep their items in a TStringList too, so that both sides index,
// compare and refuse alike.
//
// A sorted list keeps its items in the order of its comparison; Add inserts at the
// place Find reports, and Duplicates decides what happens to an equal text. Find is a
// binary search and finds an item only while the list is sorted. Texts are engine
// text (single-byte, compared up to the first zero byte).
//
// Not thread-safe: one thread at a time, under the lock of the list's owner.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/locale.h"

namespace vizara {

enum class TDuplicates : uint8_t { dupIgnore, dupAccept, dupError };

class TStringList;
// Negative, 0 or positive for the items at the two indexes.
using TStringListSortCompare =
    std::function<int(const TStringList& list, int32_t index1, int32_t index2)>;

class TStringList {
 public:
  TStringList() = default;
  virtual ~TStringList() = default;

  int32_t Count() const { return int32_t(Items.size()); }
  // The text and the tag at an index. An index outside the list, and changes that a
  // sorted list or its Duplicates refuse, raise Exception.
  const std::string& Get(int32_t index) const;
  const std::string& operator[](int32_t index) const { return Get(index); }
  intptr_t GetObject(int32_t index) const;
  void PutObject(int32_t index, intptr_t object);

  // The index of the new item; in a sorted list an equal text is ignored (its index
  // is returned), accepted, or refused by Duplicates.
  int32_t Add(std::string_view text);
  int32_t AddObject(std::string_view text, intptr_t object);
  // Only for an unsorted list.
  void Insert(int32_t index, std::string_view text);
  void Put(int32_t index, std::string_view text);
  void Delete(int32_t index);
  void Clear() { Items.clear(); }
  // Raises the list's index error for an index outside the list.
  void CheckIndex(int32_t index) const;
  // The index of an equal text, or -1.
  int32_t IndexOf(std::string_view text) const;

  // True when an item equals the text; index: its position, or where the text would
  // be inserted.
  virtual bool Find(std::string_view text, int32_t& index) const;
  // Sorts an unsorted list; a sorted one is in order already.
  virtual void Sort();
  void CustomSort(const TStringListSortCompare& compare);

  bool GetSorted() const { return Sorted; }
  // Sorts the list when the flag is turned on.
  void SetSorted(bool sorted);
  TDuplicates GetDuplicates() const { return Duplicates; }
  void SetDuplicates(TDuplicates duplicates) { Duplicates = duplicates; }
  bool GetCaseSensitive() const { return CaseSensitive; }
  // A sorted list is sorted again under the new setting.
  void SetCaseSensitive(bool caseSensitive);

 protected:
  // The list's own comparison: engine byte order (locale 0), case by CaseSensitive.
  virtual int CompareStrings(const std::string& a, const std::string& b) const;
  void InsertItem(int32_t index, std::string_view text, intptr_t object);

 private:
  struct Item {
    std::string Text;
    intptr_t Object;
  };
  std::vector<Item> Items;
  bool Sorted = false;
  TDuplicates Duplicates = TDuplicates::dupIgnore;
  bool CaseSensitive = false;
};

class TLocaleStringList : public TStringList {
 public:
  LocaleId GetLocaleID() const { return LocaleID; }
  void SetLocaleID(LocaleId locale) { LocaleID = locale; }

  void Sort() override;
  bool Find(std::string_view text, int32_t& index) const override;
  // As Find, but an item that ends in "*" also matches every text that begins with
  // the item's part before the star.
  virtual bool FindMatch(std::string_view text, int32_t& index) const;
  // As Find over the positions from index on, comparing only the first length
  // characters of item and text (0: whole texts).
  virtual bool FindPrefix(std::string_view text, int32_t& index, uint16_t length) const;

 private:
  // The binary search of all three finds over [low, Count - 1].
  bool Search(std::string_view text, int32_t low, std::size_t length, int32_t& index) const;

  LocaleId LocaleID = 0;
};

// LocaleCompareStr (LocaleID, item 1, item 2, whole texts, ignore case).
int CompareLocaleListItems(const TStringList& list, int32_t index1, int32_t index2);

}  // namespace vizara
