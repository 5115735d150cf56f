// The records of INSERT and UPDATE: a target column (TUpdateField) and a new value
// (TUpdateValue). The grammar writes them into the parsed statement; preparation binds
// copies of its own (TPreparedQuery). Each belongs to its query and owns its expression
// tree.
#pragma once

#include <memory>
#include <string>

#include "engine/expr/exp_token.h"

namespace vizara {

class TDataQuery;

class TUpdateField {
 public:
  explicit TUpdateField(TDataQuery* query) : Query(query) {}
  virtual ~TUpdateField() = default;
  TUpdateField(const TUpdateField&) = delete;
  TUpdateField& operator=(const TUpdateField&) = delete;

  TDataQuery* Query;
  std::string Name;            // "*" stands for every column of an INSERT
  std::string TableQualifier;
  std::string Text;
  std::unique_ptr<TExpToken> Token;
};

class TUpdateValue {
 public:
  explicit TUpdateValue(TDataQuery* query) : Query(query) {}
  virtual ~TUpdateValue() = default;
  TUpdateValue(const TUpdateValue&) = delete;
  TUpdateValue& operator=(const TUpdateValue&) = delete;

  TDataQuery* Query;
  std::string Text;  // line breaks removed
  std::unique_ptr<TExpToken> Token;
};

}  // namespace vizara
