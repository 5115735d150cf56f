#include "components/update_object.h"

#include "components/data_set.h"
#include "components/params.h"
#include "platform/rtl/text.h"

namespace vizara::components {

TVIZARADataSetUpdateObject::~TVIZARADataSetUpdateObject() {
  if (FDataSet != nullptr && FDataSet->UpdateObject() == this) FDataSet->SetUpdateObject(nullptr);
}

std::string TVIZARAUpdateSQL::GetSQL(fw::TUpdateKind kind) const {
  switch (kind) {
    case fw::ukModify: return ModifySQL;
    case fw::ukInsert: return InsertSQL;
    case fw::ukDelete: return DeleteSQL;
  }
  return {};
}

void AssignUpdateParams(fw::TDataSet* dataSet, TVIZARAParams& params) {
  for (int i = 0; i < params.Count(); ++i) {
    TVIZARAParam& param = *params.Items(i);
    std::string name = param.Name();
    const bool old = name.size() >= 4 && fw::SameText(name.substr(0, 4), "OLD_");
    if (old) name = name.substr(4);
    fw::TField* field = dataSet->FindField(name);
    if (field == nullptr) continue;
    if (old) {
      param.SetValue(field->OldValue());
      continue;
    }
    // An unchanged field reads as its old value, so the current value is the new one
    // when there is one and the old one otherwise.
    param.SetValue(field->AsVariant());
  }
}

}  // namespace vizara::components
