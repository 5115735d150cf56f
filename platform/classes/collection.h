// TCollection and TCollectionItem: an owned, ordered list of items of one class.
//
// Change notices: every change (an item added, deleted or moved, an item's property
// changed through Changed) calls Update once, with the item concerned or with nil
// when the whole collection may have changed; inside BeginUpdate/EndUpdate brackets
// nothing is sent, and the outermost EndUpdate sends one Update(nil). Notify tells a
// derived collection of each item added, about to be extracted or about to be deleted.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/classes/persistent.h"

namespace vizara::framework {

class TCollection;

class TCollectionItem : public TPersistent {
 public:
  explicit TCollectionItem(TCollection* collection);
  ~TCollectionItem() override;

  TCollection* Collection() const { return FCollection; }
  void SetCollection(TCollection* collection);
  int ID() const { return FID; }
  int Index() const;
  void SetIndex(int index);
  virtual std::string GetDisplayName() const;
  void SetDisplayName(const std::string& name);
  std::string GetNamePath() const override;

 protected:
  // Tells the collection that this item (allItems false) or everything changed.
  void Changed(bool allItems);
  TPersistent* GetOwner() const override;

 private:
  friend class TCollection;
  TCollection* FCollection = nullptr;
  int FID = 0;
};

enum class TCollectionNotification { cnAdded, cnExtracting, cnDeleting };

class TCollection : public TPersistent {
 public:
  using ItemFactory = std::function<TCollectionItem*(TCollection*)>;

  // The factory makes one item of the collection's item class for Add and Insert.
  explicit TCollection(ItemFactory factory);
  ~TCollection() override;

  TCollectionItem* Add();
  TCollectionItem* Insert(int index);
  void Delete(int index);
  void Clear();
  int Count() const { return int(FItems.size()); }
  TCollectionItem* Items(int index) const;
  TCollectionItem* FindItemID(int id) const;
  int IndexOf(const TCollectionItem* item) const;

  virtual void BeginUpdate();
  virtual void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }

  void Assign(TPersistent* source) override;
  std::string GetNamePath() const override;

 protected:
  friend class TCollectionItem;
  // Sent once per change (see above).
  virtual void Update(TCollectionItem* item);
  virtual void Notify(TCollectionItem* item, TCollectionNotification action);
  void Changed();
  void ItemChanged(TCollectionItem* item);

 private:
  void InsertItem(TCollectionItem* item);
  void RemoveItem(TCollectionItem* item);

  ItemFactory FFactory;
  std::vector<TCollectionItem*> FItems;
  int FUpdateCount = 0;
  int FNextID = 0;
};

// A collection whose owner is a given object (for naming and the owner's notices).
class TOwnedCollection : public TCollection {
 public:
  TOwnedCollection(TPersistent* owner, ItemFactory factory)
      : TCollection(std::move(factory)), FOwner(owner) {}
  TPersistent* GetOwner() const override { return FOwner; }

 private:
  TPersistent* FOwner;
};

}  // namespace vizara::framework
