// The change campaign's clients run through the engine's own statements.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/engine_error.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/query_statement.h"
#include "tests/engine/sql/change_campaign.h"
#include "tests/engine/sql/sql_rows.h"

namespace vizara::test {

// A link through a directory of this process, local or on a server: the statements
// are the engine's own.
class TStatementLink : public changes::TLink {
 public:
  explicit TStatementLink(TDataDirectory& directory) : Directory(directory) {}

  // Prepared is called inside the try, so an engine error from preparing the text ends up in Code
  // just as one from executing it does; other exceptions pass through to the caller.
  changes::TRan Run(const std::string& text, const std::vector<int32_t>& values) override {
    changes::TRan ran;
    try {
      TQueryStatement& statement = Prepared(text, false);
      TDataCursor* cursor = nullptr;
      const IntegerParams bound(values);
      std::string plan;
      statement.Execute(cursor, bound.Params(), false, plan);
      ran.Rows = statement.RowsAffected;
    } catch (const EVIZARAEngineError& error) {
      // An error that carries code 0 is reported as 1, so a caught error never comes back as 0.
      ran.Code = error.ErrorCode != 0 ? error.ErrorCode : 1;
    }
    return ran;
  }

  // Gives nullopt when the engine raises an error, and the single row "no cursor" when the
  // statement ran without yielding one, so neither is taken for an empty result.
  std::optional<std::vector<std::string>> Select(const std::string& text,
                                                 const std::vector<int32_t>& values,
                                                 bool live) override {
    try {
      TQueryStatement& statement = Prepared(text, live);
      TDataCursor* cursor = nullptr;
      const IntegerParams bound(values);
      std::string plan;
      statement.Execute(cursor, bound.Params(), false, plan);
      if (cursor == nullptr) return std::vector<std::string>{"no cursor"};
      // The cast picks the ReadRows overload that takes a cursor by reference.
      return static_cast<std::vector<std::string> (*)(TDataCursor&)>(&ReadRows)(*cursor);
    } catch (const EVIZARAEngineError&) {
      return std::nullopt;
    }
  }

 private:
  TQueryStatement& Prepared(const std::string& text, bool live) {
    auto found = Statements.find({text, live});
    if (found == Statements.end()) {
      auto statement = std::make_unique<TQueryStatement>(Directory);
      statement->RequestLive = live;
      // A text that fails here throws before the emplace, so no half-prepared statement is kept
      // and the next call prepares it afresh.
      statement->Prepare(text);
      found = Statements.emplace(std::make_pair(text, live), std::move(statement)).first;
    }
    return *found->second;
  }

  TDataDirectory& Directory;
  // Keyed by text and live flag, so one text asked for both ways holds two statements.
  std::map<std::pair<std::string, bool>, std::unique_ptr<TQueryStatement>> Statements;
};

}  // namespace vizara::test
