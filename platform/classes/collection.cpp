/*
 * Keeps an ordered list of owned items in step with the back pointer each item holds to its
 * collection. Changes of membership, whether started from the item (SetCollection, its destructor)
 * or from the collection (Add, Insert, Delete, Clear), go through InsertItem and RemoveItem; only
 * the collection's own destructor unlinks items directly. FUpdateCount holds back Update while it
 * is above zero, but Notify is sent regardless.
 */
#include "platform/classes/collection.h"

#include <algorithm>

#include "platform/exceptions.h"
#include "platform/rtl/text.h"

namespace vizara::framework {
namespace {

[[noreturn]] void IndexError(int index) {
  throw Exception(FormatMessage("List index out of bounds (%d)", {IntToStr(index)}));
}

}  // namespace

TCollectionItem::TCollectionItem(TCollection* collection) { SetCollection(collection); }

TCollectionItem::~TCollectionItem() { SetCollection(nullptr); }

// A move between collections is a removal followed by an append, so the item lands last in the new
// collection and gets a new ID there.
void TCollectionItem::SetCollection(TCollection* collection) {
  if (FCollection == collection) return;
  if (FCollection != nullptr) FCollection->RemoveItem(this);
  if (collection != nullptr) collection->InsertItem(this);
}

int TCollectionItem::Index() const { return FCollection != nullptr ? FCollection->IndexOf(this) : -1; }

void TCollectionItem::SetIndex(int index) {
  const int current = Index();
  if (current < 0 || current == index) return;
  auto& items = FCollection->FItems;
  if (index < 0 || index >= int(items.size())) IndexError(index);
  // The index is the final position, counted after the removal: with A B C D, moving A to 2 leaves
  // B C D and then gives B C A D.
  items.erase(items.begin() + current);
  items.insert(items.begin() + index, this);
  Changed(true);
}

std::string TCollectionItem::GetDisplayName() const { return ClassName(); }

void TCollectionItem::SetDisplayName(const std::string& /*name*/) { Changed(false); }

std::string TCollectionItem::GetNamePath() const {
  if (FCollection == nullptr) return ClassName();
  return FCollection->GetNamePath() + "[" + IntToStr(Index()) + "]";
}

void TCollectionItem::Changed(bool allItems) {
  if (FCollection == nullptr || FCollection->FUpdateCount != 0) return;
  if (allItems) {
    FCollection->Update(nullptr);
  } else {
    FCollection->Update(this);
  }
}

TPersistent* TCollectionItem::GetOwner() const { return FCollection; }

TCollection::TCollection(ItemFactory factory) : FFactory(std::move(factory)) {}

TCollection::~TCollection() {
  // No notices while the collection goes: its derived part is already gone.
  ++FUpdateCount;
  while (!FItems.empty()) {
    TCollectionItem* item = FItems.back();
    FItems.pop_back();
    // With the back pointer cleared first, SetCollection(nullptr) in the item's destructor returns
    // at once instead of calling RemoveItem on a collection that is being torn down.
    item->FCollection = nullptr;
    delete item;
  }
}

TCollectionItem* TCollection::Add() {
  BeginUpdate();
  TCollectionItem* item = nullptr;
  try {
    // Nothing is inserted here: the factory must construct the item with this collection, and the
    // item's constructor then appends it through InsertItem.
    item = FFactory(this);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
  return item;
}

TCollectionItem* TCollection::Insert(int index) {
  BeginUpdate();
  TCollectionItem* item = nullptr;
  try {
    item = FFactory(this);
    // The factory has already appended the item. With three items, Insert(1) sees a size of 4, and
    // as 1 < 3 the last entry is popped and put back at 1. Index 3, a larger one or a negative one
    // leaves the item at the end.
    if (index >= 0 && index < int(FItems.size()) - 1) {
      FItems.pop_back();
      FItems.insert(FItems.begin() + index, item);
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
  return item;
}

void TCollection::Delete(int index) {
  if (index < 0 || index >= int(FItems.size())) IndexError(index);
  TCollectionItem* item = FItems[std::size_t(index)];
  // Sent while the item is still whole. The delete then reaches RemoveItem through
  // ~TCollectionItem, which sends cnExtracting when the derived part of the item is already gone.
  Notify(item, TCollectionNotification::cnDeleting);
  delete item;
}

void TCollection::Clear() {
  if (FItems.empty()) return;
  BeginUpdate();
  try {
    while (!FItems.empty()) Delete(int(FItems.size()) - 1);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

TCollectionItem* TCollection::Items(int index) const {
  if (index < 0 || index >= int(FItems.size())) IndexError(index);
  return FItems[std::size_t(index)];
}

TCollectionItem* TCollection::FindItemID(int id) const {
  for (TCollectionItem* item : FItems) {
    if (item->FID == id) return item;
  }
  return nullptr;
}

int TCollection::IndexOf(const TCollectionItem* item) const {
  auto it = std::find(FItems.begin(), FItems.end(), item);
  return it == FItems.end() ? -1 : int(it - FItems.begin());
}

void TCollection::BeginUpdate() { ++FUpdateCount; }

void TCollection::EndUpdate() {
  // A call without a matching BeginUpdate leaves the count at zero, yet still sends
  // Update(nullptr) through Changed.
  if (FUpdateCount > 0) --FUpdateCount;
  Changed();
}

void TCollection::Changed() {
  if (FUpdateCount == 0) Update(nullptr);
}

void TCollection::ItemChanged(TCollectionItem* item) {
  if (FUpdateCount == 0) Update(item);
}

void TCollection::Assign(TPersistent* source) {
  auto* other = dynamic_cast<TCollection*>(source);
  if (other == nullptr) {
    TPersistent::Assign(source);
    return;
  }
  BeginUpdate();
  try {
    Clear();
    for (TCollectionItem* item : other->FItems) Add()->Assign(item);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

std::string TCollection::GetNamePath() const {
  TPersistent* owner = GetOwner();
  return owner != nullptr ? owner->GetNamePath() : ClassName();
}

void TCollection::Update(TCollectionItem* /*item*/) {}

void TCollection::Notify(TCollectionItem* /*item*/, TCollectionNotification /*action*/) {}

void TCollection::InsertItem(TCollectionItem* item) {
  FItems.push_back(item);
  item->FCollection = this;
  // IDs count up and are not handed out again by this collection: after 0, 1 and 2, deleting item
  // 2 and adding another gives 3. That keeps FindItemID unambiguous while indexes shift.
  item->FID = FNextID++;
  Notify(item, TCollectionNotification::cnAdded);
  Changed();
}

void TCollection::RemoveItem(TCollectionItem* item) {
  Notify(item, TCollectionNotification::cnExtracting);
  FItems.erase(std::remove(FItems.begin(), FItems.end(), item), FItems.end());
  item->FCollection = nullptr;
  Changed();
}

}  // namespace vizara::framework
