// Calculated fields that a cursor's caller adds: an expression over the table's
// fields, parsed and typed, and the cursor's definitions extended by one calculated
// field per expression behind the table's fields.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/field_descriptor.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_parser.h"
#include "engine/expr/exp_verifier.h"

namespace vizara::test {

// Parses and types the text over the cursor's table fields.
inline std::unique_ptr<TExpToken> CompileCalcExpression(TDataCursor& cursor,
                                                        const std::string& text) {
  TExpressionParser parser(&cursor);
  std::unique_ptr<TExpToken> tree = parser.ParseFilter(text);
  TExpressionVerifier verifier(&cursor);
  verifier.SetColumnResolver(&cursor, [](IExpressionOwner* owner, TExpToken& column) {
    auto* c = dynamic_cast<TDataCursor*>(owner);
    const FieldDescriptor* field = c->FindTableFieldDefByName(column.Name);
    if (field == nullptr) return false;
    column.FieldNumber = field->FieldNumber;
    column.DataType = field->DataType;
    column.SubType = field->SubType;
    column.DataSize = field->DataType == kTypeBlob ? 8 : field->PhysicalSize;
    column.Scale = field->PhysicalDecimals;
    return true;
  });
  verifier.Verify(*tree, false, false);
  return tree;
}

// The cursor's fields followed by one calculated field per (descriptor, expression);
// the trees are kept in trees, which must outlive the cursor's use of them.
inline void AddCalcFields(TDataCursor& cursor,
                          const std::vector<std::pair<FieldDescriptor, std::string>>& calcs,
                          std::vector<TCalcExpression>& trees) {
  std::vector<FieldDescriptor> fields;
  for (int32_t n = 1; n <= cursor.FieldCount; ++n) fields.push_back(cursor.GetFieldDef(n));
  for (const auto& [descriptor, text] : calcs) {
    FieldDescriptor field = descriptor;
    field.FieldNumber = int16_t(fields.size() + 1);
    SetPhysicalFieldSize(field);
    field.Calculated = 1;
    trees.emplace_back(CompileCalcExpression(cursor, text));
    field.Expression = trees.back().Handle();
    fields.push_back(field);
  }
  std::vector<const FieldDescriptor*> pointers;
  for (const FieldDescriptor& f : fields) pointers.push_back(&f);
  cursor.SetFieldDefs(int32_t(pointers.size()), pointers.data(), kMaxFieldNumber);
}

}  // namespace vizara::test
