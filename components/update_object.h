// TVIZARADataSetUpdateObject: the object a data set hands its cached changes to (the
// base of update objects that apply a change by SQL), and the filling of an update
// statement's parameters from a data set's old and new field values.
#pragma once

#include <string>

#include "components/component_types.h"
#include "platform/db/data_set.h"

namespace vizara::components {

class TVIZARADataSet;
class TVIZARAParams;

class TVIZARADataSetUpdateObject : public fw::TComponent {
 public:
  explicit TVIZARADataSetUpdateObject(fw::TComponent* owner) : fw::TComponent(owner) {}
  ~TVIZARADataSetUpdateObject() override;

  TVIZARADataSet* DataSet() const { return FDataSet; }
  // Points the object at a data set (the data set's UpdateObject setter calls it).
  virtual void SetDataSet(TVIZARADataSet* dataSet) { FDataSet = dataSet; }
  // An update object that applies changes by SQL gives the statement of each kind;
  // the others give none.
  virtual std::string GetSQL(fw::TUpdateKind /*kind*/) const { return {}; }

 private:
  TVIZARADataSet* FDataSet = nullptr;
};

// An update object that applies each kind of change by one SQL statement, whose
// ":name" and ":OLD_name" markers take the changed record's values.
class TVIZARAUpdateSQL : public TVIZARADataSetUpdateObject {
 public:
  explicit TVIZARAUpdateSQL(fw::TComponent* owner) : TVIZARADataSetUpdateObject(owner) {}

  std::string ModifySQL;
  std::string InsertSQL;
  std::string DeleteSQL;

  std::string GetSQL(fw::TUpdateKind kind) const override;
};


// A parameter named "OLD_" (any case) and a field name takes that field's value from
// before the change; a parameter named like a field takes its new value, or its old
// value when the new one is empty; parameters without a matching field stay as they
// are.
void AssignUpdateParams(fw::TDataSet* dataSet, TVIZARAParams& params);

}  // namespace vizara::components
