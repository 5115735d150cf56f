#include "engine/sql/local_statement.h"

#include <cstring>

#include "engine/core/data_directory.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_evaluator.h"
#include "engine/sql/query_statement.h"
#include "platform/byte_codec.h"

namespace vizara {

namespace {

// A memo or BLOB value in the parameter record: its length and its reference.
constexpr std::size_t kLongValueSize = 8;

}  // namespace

void TLocalStatement::Prepare(std::string_view text, int32_t startLine, int32_t startColumn) {
  Parse(text, startLine, startColumn);
  TQueryStatement& statement = Handle;
  statement.Query->Prepare();
  Prepared = true;
  statement.LiveResult = statement.Query->Prepared.LiveResult;
  statement.ResultIsSourceCursor = statement.Query->Prepared.ResultIsSourceCursor;
  statement.SelectStar = statement.Query->Parsed().SelectStar;
  statement.ParamCount = static_cast<int32_t>(statement.Params.size());
}

void TLocalStatement::Parse(std::string_view text, int32_t startLine, int32_t startColumn) {
  // A text parsed but not (yet) prepared is not run.
  Prepared = false;
  TQueryStatement& statement = Handle;
  statement.StatementKind = kStatementNone;
  statement.LiveResult = false;
  statement.ResultIsSourceCursor = false;
  statement.SelectStar = false;
  statement.TargetTableName.clear();
  statement.ParamCount = 0;
  // A new text never builds on what an earlier one left in the query.
  statement.Params.clear();
  statement.Query = std::make_unique<TDataQuery>(statement);

  const std::string databaseName = statement.Directory.GetDisplayName();
  TExpressionParser& parser = *statement.Parser;
  TExpressionVerifier& verifier = *statement.Verifier;
  parser.ErrorCode = VIZARA_SQLPARSE;
  parser.DatabaseName = databaseName;
  parser.TableName.clear();
  parser.ContextName = std::string(kSqlContextName);
  parser.Query = statement.Query.get();
  verifier.ErrorCode = VIZARA_SQLPARSE;
  verifier.DatabaseName = databaseName;
  verifier.TableName.clear();
  verifier.ContextName = std::string(kSqlContextName);
  parser.SetExpression(text, startLine, startColumn);
  parser.NextToken();

  TDataQuery& query = *statement.Query;
  query.Parse(nullptr);
  statement.StatementKind = query.Parsed().StatementKind;
  if (statement.StatementKind == kStatementSelect) {
    // A SELECT ... INTO writes a table of its own, whatever the caller wished.
    query.RequestLive = statement.RequestLive && query.Parsed().TargetTable.empty();
    query.MaxRowCount = statement.MaxRowCount;
  } else {
    query.RequestLive = true;
    query.MaxRowCount = -1;
  }
  statement.SelectStar = query.Parsed().SelectStar;
  statement.ParamCount = static_cast<int32_t>(statement.Params.size());
  const uint8_t kind = statement.StatementKind;
  if (kind >= kStatementInsert && kind <= kStatementDelete) {
    if (!query.Parsed().SourceTables.empty()) {
      statement.TargetTableName = query.Parsed().SourceTables.front()->TableName;
    }
  } else if (kind >= kStatementCreateTable && kind <= kStatementDropIndex) {
    TSourceTable target(&query);
    target.SetTableName(query.Parsed().TargetTable);
    statement.TargetTableName = target.TableName;
  }
}

void TLocalStatement::SetParams(const TStatementParams& params) {
  const std::vector<TExpToken*>& tokens = Handle.Params;
  const std::size_t given = params.Descriptors.size();
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    TExpToken& token = *tokens[i];
    if (i >= given) {
      // A "?" without a value of its own reads NULL, never the previous run's value.
      token.IsNull = 1;
      SetNullValue(token);
      continue;
    }
    const FieldDescriptor& descriptor = params.Descriptors[i];
    const std::size_t offset = descriptor.Offset;
    const bool isLong = descriptor.DataType == kTypeBlob;
    const std::size_t valueSize = isLong ? kLongValueSize : descriptor.PhysicalSize;
    if (offset + 1 + valueSize > params.Record.size()) {
      Handle.RaiseExecutionError("The value of parameter " + std::to_string(i + 1) +
                                 " lies outside the parameter record");
    }
    const uint8_t* slot = params.Record.data() + offset;
    const bool present = slot[0] != 0;
    token.DataType = descriptor.DataType;
    token.SubType = descriptor.SubType;
    token.IsNull = present ? 0 : 1;
    if (!isLong) {
      token.SetDataSize(static_cast<int32_t>(valueSize));
      token.Scale = descriptor.PhysicalDecimals;
      if (valueSize > 0) std::memcpy(token.Value(), slot + 1, valueSize);
      continue;
    }
    const uint32_t length = GetU32(slot + 1);
    const uint32_t reference = GetU32(slot + 5);
    std::string bytes;
    if (present && params.Blobs) bytes = params.Blobs(reference, length);
    // The length only ever shrinks to what the side table holds, so a forged length
    // cannot make the token read or allocate beyond the value itself.
    if (bytes.size() > length) bytes.resize(length);
    const bool memo = descriptor.SubType == kSubMemo;
    token.Scale = 0;
    token.SetDataSize(static_cast<int32_t>(bytes.size() + (memo ? 1 : 0)));
    std::memset(token.Value(), 0, static_cast<std::size_t>(token.DataSize));
    if (!bytes.empty()) std::memcpy(token.Value(), bytes.data(), bytes.size());
  }
}

bool TLocalStatement::Execute(TDataCursor*& cursor, const TStatementParams& params,
                              bool wantPlan, std::string& planText, bool /*progressWanted*/,
                              bool /*dataLossWanted*/, bool /*logWanted*/) {
  // A local run serves whichever callbacks are bound; the wishes matter to a server.
  TQueryStatement& statement = Handle;
  statement.WantPlan = wantPlan;
  statement.PlanText.clear();
  SetParams(params);
  cursor = nullptr;
  planText.clear();
  bool done = false;
  try {
    done = statement.Query->Execute(cursor);
  } catch (...) {
    // A change that failed part way reports the rows that stayed.
    statement.RowsAffected = statement.Query->RowsAffected;
    throw;
  }
  statement.ExecutionTime = statement.Query->ExecutionTime;
  statement.RowsAffected = statement.Query->RowsAffected;
  if (statement.WantPlan) {
    for (const std::string& line : statement.PlanText) planText += line + "\r\n";
  }
  return done;
}

void TLocalStatement::SaveResult(const std::string& databaseName, const std::string& tableName,
                                 bool /*progressWanted*/) {
  Handle.Query->SaveResult(databaseName, tableName, false);
}

TDataCursor* TLocalStatement::GetResultCursor() const { return Handle.Query->GetResultCursor(); }

}  // namespace vizara
