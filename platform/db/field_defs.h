// Field and index definitions: the description of a data set's columns and indexes,
// kept apart from the field objects. TDefCollection keeps a data set, an "updated"
// flag (the definitions describe the data set as it is) and tells the data set of
// each change (DefChanged).
#pragma once

#include <functional>
#include <string>

#include "platform/classes/collection.h"
#include "platform/db/db_types.h"

namespace vizara::framework {

class TDataSet;
class TField;
class TComponent;

class TNamedItem : public TCollectionItem {
 public:
  explicit TNamedItem(TCollection* collection) : TCollectionItem(collection) {}
  const std::string& Name() const { return FName; }
  virtual void SetName(const std::string& name);
  std::string GetDisplayName() const override;

 private:
  std::string FName;
};

class TDefCollection : public TOwnedCollection {
 public:
  TDefCollection(TDataSet* dataSet, TPersistent* owner, ItemFactory factory);

  TDataSet* DataSet() const { return FDataSet; }
  bool Updated() const { return FUpdated; }
  void SetUpdated(bool value) { FUpdated = value; }
  // The first item of that name (ignoring case), or nil.
  TNamedItem* Find(const std::string& name) const;
  int IndexOf(const std::string& name) const;

 protected:
  void Update(TCollectionItem* item) override;

 private:
  TDataSet* FDataSet;
  bool FUpdated = false;
};

class TFieldDef : public TNamedItem {
 public:
  explicit TFieldDef(TCollection* collection) : TNamedItem(collection) {}

  int FieldNo = 0;
  TFieldType DataType() const { return FDataType; }
  void SetDataType(TFieldType type);
  int Size() const { return FSize; }
  void SetSize(int size);
  int Precision = 0;
  TFieldAttributes Attributes() const { return FAttributes; }
  void SetAttributes(TFieldAttributes attributes);
  bool Required() const { return FAttributes.Has(faRequired); }
  void SetRequired(bool value);
  bool InternalCalcField = false;

  // A new field of this definition's type and name, owned by `owner`, on the data set.
  TField* CreateField(TComponent* owner);
  void Assign(TPersistent* source) override;

 private:
  TFieldType FDataType = ftUnknown;
  int FSize = 0;
  TFieldAttributes FAttributes;
};

class TFieldDefs : public TDefCollection {
 public:
  explicit TFieldDefs(TDataSet* dataSet);

  TFieldDef* AddFieldDef();
  TFieldDef* Add(const std::string& name, TFieldType type, int size = 0, bool required = false);
  TFieldDef* Items(int index) const { return static_cast<TFieldDef*>(TCollection::Items(index)); }
  // Raises "Field '%s' not found".
  TFieldDef* FindDef(const std::string& name) const;
  // Brings the definitions up to date from the data set; the collection's own change
  // notice keeps its name beside it.
  using TCollection::Update;
  void Update();
};

class TIndexDef : public TNamedItem {
 public:
  explicit TIndexDef(TCollection* collection) : TNamedItem(collection) {}

  std::string Fields;
  std::string DescFields;
  std::string CaseInsFields;
  std::string Expression;
  TIndexOptions Options;
  void Assign(TPersistent* source) override;
};

// The position of the index that serves a search on the fields: the first usable one
// whose fields are exactly them, else the first whose fields begin with them; -1 for
// none. Descending and expression indexes never serve; with caseInsensitive only
// case-insensitive ones do. indexAt gives an index's options and fields.
struct TIndexShape {
  TIndexOptions Options;
  std::string Fields;
};
int IndexForFields(int count, const std::function<TIndexShape(int)>& indexAt,
                   const std::string& fields, bool caseInsensitive);

class TIndexDefs : public TDefCollection {
 public:
  explicit TIndexDefs(TDataSet* dataSet);

  TIndexDef* AddIndexDef();
  TIndexDef* Add(const std::string& name, const std::string& fields, TIndexOptions options);
  TIndexDef* Items(int index) const { return static_cast<TIndexDef*>(TCollection::Items(index)); }
  // Raises "Index '%s' not found".
  TIndexDef* FindDef(const std::string& name) const;
  // An index whose fields are the given list, else one whose fields begin with it;
  // descending and expression indexes never count.
  TIndexDef* GetIndexForFields(const std::string& fields, bool caseInsensitive);
  // Raises "No index for fields '%s'".
  TIndexDef* FindIndexForFields(const std::string& fields);
  using TCollection::Update;
  void Update();
};

}  // namespace vizara::framework
