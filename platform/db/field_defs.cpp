/*
 * Keeps named column and index definitions in ordered collections, makes field objects from the
 * former and searches the latter. Setters store a value and call Changed, while the collections'
 * Update override passes change notices on to the data set. The parameterless Update methods work
 * the other way: they ask the data set to refresh the definitions, as GetIndexForFields does
 * before it searches. Items are downcast without a check, which relies on each collection holding
 * just the type its factory makes.
 */
#include "platform/db/field_defs.h"

#include "platform/db/data_set.h"
#include "platform/db/database_error.h"
#include "platform/rtl/text.h"

namespace vizara::framework {

void TNamedItem::SetName(const std::string& name) {
  // The comparison is case-sensitive, so a new spelling in other letter case is stored and
  // announced, although look-ups treat both names as equal.
  if (name == FName) return;
  FName = name;
  Changed(false);
}

std::string TNamedItem::GetDisplayName() const { return FName; }

TDefCollection::TDefCollection(TDataSet* dataSet, TPersistent* owner, ItemFactory factory)
    : TOwnedCollection(owner, std::move(factory)), FDataSet(dataSet) {}

TNamedItem* TDefCollection::Find(const std::string& name) const {
  const int index = IndexOf(name);
  return index >= 0 ? static_cast<TNamedItem*>(Items(index)) : nullptr;
}

int TDefCollection::IndexOf(const std::string& name) const {
  for (int i = 0; i < Count(); ++i) {
    if (SameText(static_cast<TNamedItem*>(Items(i))->Name(), name)) return i;
  }
  return -1;
}

void TDefCollection::Update(TCollectionItem* /*item*/) {
  // The data set is handed the whole collection, whichever item changed, and hears nothing once
  // its destruction has begun.
  if (FDataSet != nullptr && !FDataSet->IsDestroying()) FDataSet->DefChanged(this);
}

void TFieldDef::SetDataType(TFieldType type) {
  FDataType = type;
  Changed(false);
}

void TFieldDef::SetSize(int size) {
  FSize = size;
  Changed(false);
}

void TFieldDef::SetAttributes(TFieldAttributes attributes) {
  FAttributes = attributes;
  Changed(false);
}

void TFieldDef::SetRequired(bool value) {
  // Going through SetAttributes keeps the other attributes and announces the change.
  SetAttributes(value ? FAttributes.With(faRequired) : FAttributes.Without(faRequired));
}

TField* TFieldDef::CreateField(TComponent* owner) {
  auto* defs = static_cast<TDefCollection*>(Collection());
  // A definition outside a collection can still make a field, which is then attached to no data
  // set.
  TDataSet* dataSet = defs != nullptr ? defs->DataSet() : nullptr;
  TField* field = CreateFieldOfType(FDataType, owner);
  if (field == nullptr) {
    // This call has to raise, because the null field would be dereferenced below.
    DatabaseErrorFmt("Field '%s' is of an unknown type", {Name()}, dataSet);
  }
  try {
    // For a field of any other type the definition's size is not passed on.
    if (field->DataType() == ftString || field->DataType() == ftFixedChar ||
        field->DataType() == ftWideString || field->DataType() == ftGuid ||
        field->DataType() == ftBytes || field->DataType() == ftVarBytes ||
        field->DataType() == ftBCD) {
      field->SetSize(FSize);
    }
    field->SetFieldName(Name());
    field->Required = Required();
    field->ReadOnly = FAttributes.Has(faReadonly);
    field->Visible = !FAttributes.Has(faHiddenCol);
    if (InternalCalcField) field->SetFieldKind(fkInternalCalc);
    // The data set comes last, so it receives a field whose name, kind and flags are set.
    if (dataSet != nullptr) field->SetDataSet(dataSet);
  } catch (...) {
    delete field;
    throw;
  }
  return field;
}

void TFieldDef::Assign(TPersistent* source) {
  auto* other = dynamic_cast<TFieldDef*>(source);
  if (other == nullptr) {
    TNamedItem::Assign(source);
    return;
  }
  // Brackets the setters, each of which may call Changed. Both ways out call EndUpdate, or the
  // collection would stay in its updating state.
  if (Collection() != nullptr) Collection()->BeginUpdate();
  try {
    FieldNo = other->FieldNo;
    SetName(other->Name());
    SetDataType(other->DataType());
    SetSize(other->Size());
    Precision = other->Precision;
    SetAttributes(other->Attributes());
    InternalCalcField = other->InternalCalcField;
  } catch (...) {
    if (Collection() != nullptr) Collection()->EndUpdate();
    throw;
  }
  if (Collection() != nullptr) Collection()->EndUpdate();
}

TFieldDefs::TFieldDefs(TDataSet* dataSet)
    : TDefCollection(dataSet, dataSet, [](TCollection* c) { return new TFieldDef(c); }) {}

TFieldDef* TFieldDefs::AddFieldDef() { return static_cast<TFieldDef*>(TCollection::Add()); }

TFieldDef* TFieldDefs::Add(const std::string& name, TFieldType type, int size, bool required) {
  if (name.empty()) DatabaseError("Field name missing", DataSet());
  BeginUpdate();
  TFieldDef* def = nullptr;
  try {
    def = AddFieldDef();
    def->SetName(name);
    def->SetDataType(type);
    def->SetSize(size);
    def->SetRequired(required);
    // Count already includes the new item, so numbers start at 1: added after two others, a
    // definition gets 3.
    def->FieldNo = Count();
  } catch (...) {
    // If AddFieldDef itself threw, def is still null and the delete does nothing.
    delete def;
    EndUpdate();
    throw;
  }
  EndUpdate();
  return def;
}

TFieldDef* TFieldDefs::FindDef(const std::string& name) const {
  auto* def = static_cast<TFieldDef*>(Find(name));
  if (def == nullptr) DatabaseErrorFmt("Field '%s' not found", {name}, DataSet());
  return def;
}

void TFieldDefs::Update() {
  if (DataSet() != nullptr) DataSet()->UpdateFieldDefs();
}

void TIndexDef::Assign(TPersistent* source) {
  auto* other = dynamic_cast<TIndexDef*>(source);
  if (other == nullptr) {
    TNamedItem::Assign(source);
    return;
  }
  SetName(other->Name());
  Fields = other->Fields;
  DescFields = other->DescFields;
  CaseInsFields = other->CaseInsFields;
  Expression = other->Expression;
  Options = other->Options;
  // The plain members above announce nothing, and SetName returns early on an equal name, so the
  // change is reported here.
  Changed(false);
}

TIndexDefs::TIndexDefs(TDataSet* dataSet)
    : TDefCollection(dataSet, dataSet, [](TCollection* c) { return new TIndexDef(c); }) {}

TIndexDef* TIndexDefs::AddIndexDef() { return static_cast<TIndexDef*>(TCollection::Add()); }

TIndexDef* TIndexDefs::Add(const std::string& name, const std::string& fields,
                           TIndexOptions options) {
  TIndexDef* def = AddIndexDef();
  BeginUpdate();
  def->SetName(name);
  def->Fields = fields;
  def->Options = options;
  EndUpdate();
  return def;
}

TIndexDef* TIndexDefs::FindDef(const std::string& name) const {
  auto* def = static_cast<TIndexDef*>(Find(name));
  if (def == nullptr) DatabaseErrorFmt("Index '%s' not found", {name}, DataSet());
  return def;
}

int IndexForFields(int count, const std::function<TIndexShape(int)>& indexAt,
                   const std::string& fields, bool caseInsensitive) {
  auto usable = [&](const TIndexShape& shape) {
    if (shape.Options.Has(ixDescending) || shape.Options.Has(ixExpression)) return false;
    // A case-insensitive index also serves a request that doesn't ask for one.
    return !caseInsensitive || shape.Options.Has(ixCaseInsensitive);
  };
  // Exact matches get their own pass so that a longer index placed earlier can't win: for "A;B",
  // with "A;B;C" at 0 and "A;B" at 1, the result is 1.
  for (int i = 0; i < count; ++i) {
    const TIndexShape shape = indexAt(i);
    if (usable(shape) && SameText(shape.Fields, fields)) return i;
  }
  for (int i = 0; i < count; ++i) {
    const TIndexShape shape = indexAt(i);
    const std::string& own = shape.Fields;
    if (!usable(shape) || own.size() < fields.size()) continue;
    // The match must end at a field boundary: for "Name", "Name;City" has a semicolon at position
    // 4 and serves, while "NameKey" has a K there and doesn't. The size check above keeps that
    // position in range.
    if (SameText(own.substr(0, fields.size()), fields) &&
        (own.size() == fields.size() || own[fields.size()] == ';')) {
      return i;
    }
  }
  return -1;
}

TIndexDef* TIndexDefs::GetIndexForFields(const std::string& fields, bool caseInsensitive) {
  // Refreshing comes before Count is read, since it may change the items, and the position found
  // is valid just for the list as searched.
  Update();
  const int at = IndexForFields(
      Count(), [this](int i) { return TIndexShape{Items(i)->Options, Items(i)->Fields}; }, fields,
      caseInsensitive);
  return at >= 0 ? Items(at) : nullptr;
}

TIndexDef* TIndexDefs::FindIndexForFields(const std::string& fields) {
  TIndexDef* def = GetIndexForFields(fields, false);
  if (def == nullptr) DatabaseErrorFmt("No index for fields '%s'", {fields}, DataSet());
  return def;
}

void TIndexDefs::Update() {
  // Without a data set, searches use the items already held.
  if (DataSet() != nullptr) DataSet()->UpdateIndexDefs();
}

}  // namespace vizara::framework
