// The parse records of a SELECT: one select-list item (TResultField), one ORDER BY
// item (TOrderByField) and one GROUP BY item (TGroupByField). Each belongs to its
// query and owns its expression trees. The grammar writes the select list into the
// parsed statement; preparation makes the result columns from copies of it
// (TPreparedQuery) and fills in their result-column fields.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/expr/exp_token.h"

namespace vizara {

class TDataQuery;
class TSourceTable;

// The data type, subtype, size and scale of a value or of a result column.
struct TColumnType {
  uint8_t DataType = 0;
  uint8_t SubType = 0;
  int32_t Size = 0;
  uint8_t Scale = 0;
};

// Aggregate kinds of a result column.
enum TAggregateKind : uint8_t {
  kAggregateNone = 0,
  kAggregateSum = 1,
  kAggregateRunSum = 2,
  kAggregateMin = 3,
  kAggregateMax = 4,
  kAggregateAvg = 5,
  kAggregateStdDev = 6,
  kAggregateCount = 8,
};

class TResultField {
 public:
  explicit TResultField(TDataQuery* query) : Query(query) {}
  virtual ~TResultField() = default;
  TResultField(const TResultField&) = delete;
  TResultField& operator=(const TResultField&) = delete;

  TDataQuery* Query;
  std::string Name;            // a plain column's name ("*" for all columns)
  std::string TableQualifier;  // the table or correlation name written before it
  std::string ResultName;      // the alias, else a plain column's name
  bool NameDerived = true;     // until an alias is given
  bool Calculated = false;
  bool AggregateExpression = false;
  // 0 none, 1 SUM, 2 RUNSUM, 3 MIN, 4 MAX, 5 AVG, 6 STDDEV, 8 COUNT.
  uint8_t AggregateKind = 0;
  bool CountAll = false;
  bool Hidden = false;
  std::string Text;  // as written, through the alias, line breaks removed
  std::unique_ptr<TExpToken> Expression;
  std::unique_ptr<TExpToken> Alias;

  // Set by preparation.
  TSourceTable* SourceTable = nullptr;
  int16_t SourceFieldNumber = 0;  // the field in SourceTable; 0 for none
  TColumnType ValueType;          // the value that goes in (an aggregate's argument)
  TColumnType ResultType;         // the column itself
  uint16_t ResultNumber = 0;      // 1-based position in the result
  uint16_t CountColumn = 0;       // hidden count of AVG and STDDEV
  uint16_t SumColumn = 0;         // hidden sum of STDDEV
};

// One ORDER BY item; a GROUP BY item is the same without a direction.
class TGroupByField {
 public:
  explicit TGroupByField(TDataQuery* query) : Query(query) {}
  virtual ~TGroupByField() = default;
  TGroupByField(const TGroupByField&) = delete;
  TGroupByField& operator=(const TGroupByField&) = delete;

  TDataQuery* Query;
  std::string Name;
  std::string TableQualifier;
  // The 1-based select-list position an integer item names; 0 for a column item.
  // The column a named item finds is preparation's (TPreparedQuery::OrderByColumns and
  // GroupByColumns).
  uint16_t ColumnNumber = 0;
  std::string Text;
  std::unique_ptr<TExpToken> Token;
};

class TOrderByField : public TGroupByField {
 public:
  using TGroupByField::TGroupByField;
  bool Descending = false;
};

}  // namespace vizara
