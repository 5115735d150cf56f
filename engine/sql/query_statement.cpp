#include "engine/sql/query_statement.h"

#include <algorithm>
#include <cstring>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_evaluator.h"
#include "platform/byte_codec.h"

namespace vizara {

namespace {

// A memo or BLOB value in the parameter record: its length and its reference.
constexpr std::size_t kLongValueSize = 8;

}  // namespace

TQueryStatement::TQueryStatement(TDataDirectory& directory)
    : Directory(directory),
      Parser(std::make_unique<TExpressionParser>(this)),
      Verifier(std::make_unique<TExpressionVerifier>(this)),
      Query(std::make_unique<TDataQuery>(*this)) {
  if (IsRemote()) RemoteCreate();
  Directory.AddStatement(this);
}

TQueryStatement::~TQueryStatement() {
  Directory.RemoveStatement(this);
  if (IsRemote()) RemoteFree();
  // The parameter list refers into the query's trees; it goes first.
  Params.clear();
  Query.reset();
}

bool TQueryStatement::IsRemote() const { return Directory.IsRemote(); }

void TQueryStatement::SetMaxRowCount(int32_t count) {
  if (count == MaxRowCount) return;
  MaxRowCount = count;
  Query->MaxRowCount = count;
}

void TQueryStatement::Prepare(std::string_view text, int32_t startLine, int32_t startColumn) {
  Prepared = false;
  if (IsRemote()) return RemotePrepare(text, startLine, startColumn);
  Parse(text, startLine, startColumn);
  Query->Prepare();
  Prepared = true;
  LiveResult = Query->LiveResult;
  ResultIsSourceCursor = Query->ResultIsSourceCursor;
  SelectStar = Query->SelectStar;
  ParamCount = static_cast<int32_t>(Params.size());
}

void TQueryStatement::Parse(std::string_view text, int32_t startLine, int32_t startColumn) {
  // A remote statement is parsed by the server only.
  if (IsRemote()) RaiseExecutionError("A remote statement is parsed by its server");
  Prepared = false;
  StatementKind = kStatementNone;
  LiveResult = false;
  ResultIsSourceCursor = false;
  SelectStar = false;
  TargetTableName.clear();
  ParamCount = 0;
  // A new text never builds on what an earlier one left in the query.
  Params.clear();
  Query = std::make_unique<TDataQuery>(*this);

  const std::string databaseName = Directory.GetDisplayName();
  Parser->ErrorCode = VIZARA_SQLPARSE;
  Parser->DatabaseName = databaseName;
  Parser->TableName.clear();
  Parser->ContextName = std::string(kSqlContextName);
  Parser->Query = Query.get();
  Verifier->ErrorCode = VIZARA_SQLPARSE;
  Verifier->DatabaseName = databaseName;
  Verifier->TableName.clear();
  Verifier->ContextName = std::string(kSqlContextName);
  Parser->SetExpression(text, startLine, startColumn);
  Parser->NextToken();

  Query->Parse(nullptr);
  StatementKind = Query->StatementKind;
  if (StatementKind == kStatementSelect) {
    // A SELECT ... INTO writes a table of its own, whatever the caller wished.
    Query->RequestLive = RequestLive && Query->TargetTable.empty();
    Query->MaxRowCount = MaxRowCount;
  } else {
    Query->RequestLive = true;
    Query->MaxRowCount = -1;
  }
  SelectStar = Query->SelectStar;
  ParamCount = static_cast<int32_t>(Params.size());
  if (StatementKind >= kStatementInsert && StatementKind <= kStatementDelete) {
    if (const TSourceTable* driver = Query->GetDriverTable()) TargetTableName = driver->TableName;
  } else if (StatementKind >= kStatementCreateTable && StatementKind <= kStatementDropIndex) {
    TSourceTable target(Query.get());
    target.SetTableName(Query->TargetTable);
    TargetTableName = target.TableName;
  }
}

void TQueryStatement::SetParams(const TStatementParams& params) {
  const std::size_t given = params.Descriptors.size();
  for (std::size_t i = 0; i < Params.size(); ++i) {
    TExpToken& token = *Params[i];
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
      RaiseExecutionError("The value of parameter " + std::to_string(i + 1) +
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

bool TQueryStatement::Execute(TDataCursor*& cursor, const TStatementParams& params,
                              bool wantPlan, std::string& planText, bool progressWanted,
                              bool dataLossWanted, bool logWanted) {
  CheckPrepared();
  if (IsRemote()) {
    return RemoteExecute(cursor, params, wantPlan, planText, progressWanted, dataLossWanted,
                         logWanted);
  }
  WantPlan = wantPlan;
  PlanText.clear();
  SetParams(params);
  cursor = nullptr;
  planText.clear();
  bool done = false;
  try {
    done = Query->Execute(cursor);
  } catch (...) {
    // A change that failed part way reports the rows that stayed.
    RowsAffected = Query->RowsAffected;
    throw;
  }
  ExecutionTime = Query->ExecutionTime;
  RowsAffected = Query->RowsAffected;
  if (WantPlan) {
    for (const std::string& line : PlanText) planText += line + "\r\n";
  }
  return done;
}

void TQueryStatement::SaveResult(const std::string& databaseName, const std::string& tableName,
                                 bool progressWanted) {
  CheckPrepared();
  if (IsRemote()) return RemoteSaveResult(databaseName, tableName, progressWanted);
  Query->SaveResult(databaseName, tableName, false);
}

TDataCursor* TQueryStatement::GetResultCursor() const {
  if (IsRemote()) return RemoteResult.get();
  return Query->GetResultCursor();
}

void TQueryStatement::SetQueryProgressCallback(void* data, TQueryProgressProc procedure) {
  QueryProgress_ = {data, std::move(procedure)};
}
void TQueryStatement::SetProgressCallback(void* data, TProgressProc procedure) {
  Progress_ = {data, std::move(procedure)};
}
void TQueryStatement::SetStepProgressCallback(void* data, TStepProgressProc procedure) {
  StepProgress_ = {data, std::move(procedure)};
}
void TQueryStatement::SetDataLostCallback(void* data, TDataLostProc procedure) {
  DataLost_ = {data, std::move(procedure)};
}
void TQueryStatement::SetLogCallback(void* data, TLogProc procedure) {
  Log_ = {data, std::move(procedure)};
}

void TQueryStatement::DoQueryProgress(uint16_t percent, bool& abort) {
  if (QueryProgress_.Procedure_) QueryProgress_.Procedure_(QueryProgress_.Data, percent, abort);
}
void TQueryStatement::DoProgress(uint16_t percent) {
  if (Progress_.Procedure_) Progress_.Procedure_(Progress_.Data, percent);
}
void TQueryStatement::DoStepProgress(const std::string& step, uint16_t percent) {
  if (StepProgress_.Procedure_) StepProgress_.Procedure_(StepProgress_.Data, step, percent);
}
void TQueryStatement::DoDataLost(uint8_t cause, const std::string& context, bool& goOn,
                                 bool& stopAsking) {
  if (DataLost_.Procedure_) DataLost_.Procedure_(DataLost_.Data, cause, context, goOn, stopAsking);
}
void TQueryStatement::DoLog(const std::string& message) {
  if (Log_.Procedure_) Log_.Procedure_(Log_.Data, message);
}

void TQueryStatement::SetCallbackThread(void* thread) {
  if (QueryProgress_.Procedure_) QueryProgress_.Data = thread;
  if (Progress_.Procedure_) Progress_.Data = thread;
  if (StepProgress_.Procedure_) StepProgress_.Data = thread;
  if (DataLost_.Procedure_) DataLost_.Data = thread;
  if (Log_.Procedure_) Log_.Data = thread;
}

void TQueryStatement::RaiseExecutionError(const std::string& message) const {
  ErrorContext context;
  context.Database = Directory.GetDisplayName();
  context.Message = message;
  RaiseError(VIZARA_SQLEXEC, context);
}

void TQueryStatement::CheckPrepared() const {
  if (!Prepared) RaiseExecutionError("The statement is not prepared");
}

TDataSession& TQueryStatement::GetSession() const { return Directory.Session; }

std::string TQueryStatement::GetDatabaseName() const { return Directory.GetDisplayName(); }

uint16_t TQueryStatement::GetProgressStep() const { return Directory.GetProgressStep(); }

std::unique_ptr<ISqlQuery> TQueryStatement::CreateQuery() {
  return std::make_unique<TDataQuery>(*this);
}

void TQueryStatement::AddParameter(TExpToken* parameter) { Params.push_back(parameter); }

void TQueryStatement::RemoveParameter(TExpToken* parameter) { std::erase(Params, parameter); }

}  // namespace vizara
