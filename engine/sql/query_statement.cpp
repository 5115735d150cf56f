/*
 * Puts one handle in front of two ways of running SQL: work in this process, or requests to a
 * server. The constructor picks the mode from the directory, and Prepare, Parse, Execute and
 * SaveResult pass on to it, the last two only after CheckPrepared. The handle keeps the bound
 * callbacks, which are run through its Do methods. It also keeps the parameter list, which is
 * changed through AddParameter and RemoveParameter.
 */
#include "engine/sql/query_statement.h"

#include <algorithm>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/core/engine_error.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/local_statement.h"
#include "engine/sql/remote_statement.h"

namespace vizara {

TQueryStatement::TQueryStatement(TDataDirectory& directory)
    : Directory(directory),
      Parser(std::make_unique<TExpressionParser>(this)),
      Verifier(std::make_unique<TExpressionVerifier>(this)),
      Query(std::make_unique<TDataQuery>(*this)) {
  // The remote mode's constructor already uses the handle: it reads Directory and writes
  // ServerHandle.
  if (Directory.IsRemote()) {
    Mode = std::make_unique<TRemoteStatement>(*this);
  } else {
    Mode = std::make_unique<TLocalStatement>(*this);
  }
  // Registered last: creating a remote mode sends a request and may throw, and the destructor,
  // which takes the entry out again, does not run for a handle whose constructor failed.
  Directory.AddStatement(this);
}

TQueryStatement::~TQueryStatement() {
  Directory.RemoveStatement(this);
  // A remote statement frees the server's one here.
  Mode.reset();
  // The parameter list refers into the query's trees; it goes first.
  Params.clear();
  Query.reset();
}

bool TQueryStatement::IsRemote() const { return Mode->IsRemote(); }

void TQueryStatement::SetMaxRowCount(int32_t count) {
  // The limit is kept on the handle, from which a remote Prepare sends it, and on the current
  // Query; both have to change together.
  if (count == MaxRowCount) return;
  MaxRowCount = count;
  Query->MaxRowCount = count;
}

void TQueryStatement::Prepare(std::string_view text, int32_t startLine, int32_t startColumn) {
  Mode->Prepare(text, startLine, startColumn);
}

void TQueryStatement::Parse(std::string_view text, int32_t startLine, int32_t startColumn) {
  Mode->Parse(text, startLine, startColumn);
}


bool TQueryStatement::Execute(TDataCursor*& cursor, const TStatementParams& params,
                              bool wantPlan, std::string& planText, bool progressWanted,
                              bool dataLossWanted, bool logWanted) {
  // Raises before the mode is reached, so cursor and planText then keep the values the caller had
  // in them.
  CheckPrepared();
  return Mode->Execute(cursor, params, wantPlan, planText, progressWanted, dataLossWanted,
                       logWanted);
}

void TQueryStatement::SaveResult(const std::string& databaseName, const std::string& tableName,
                                 bool progressWanted) {
  CheckPrepared();
  Mode->SaveResult(databaseName, tableName, progressWanted);
}

TDataCursor* TQueryStatement::GetResultCursor() const { return Mode->GetResultCursor(); }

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

// With no callback bound, abort is left as it came in, so the caller's starting value stands.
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
bool TQueryStatement::HasProgressCallback() const {
  return QueryProgress_.Procedure_ || Progress_.Procedure_ || StepProgress_.Procedure_;
}

void TQueryStatement::DoLog(const std::string& message) {
  if (Log_.Procedure_) Log_.Procedure_(Log_.Data, message);
}

// Replaces the data of bound callbacks only; one bound after this call passes the data it was
// bound with.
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
  if (!IsPrepared()) RaiseExecutionError("The statement is not prepared");
}

TDataSession& TQueryStatement::GetSession() const { return Directory.Session; }

std::string TQueryStatement::GetDatabaseName() const { return Directory.GetDisplayName(); }

uint16_t TQueryStatement::GetProgressStep() const { return Directory.GetProgressStep(); }

// The caller owns the new query; the handle's own Query is not replaced.
std::unique_ptr<ISqlQuery> TQueryStatement::CreateQuery() {
  return std::make_unique<TDataQuery>(*this);
}

void TQueryStatement::AddParameter(TExpToken* parameter) { Params.push_back(parameter); }

// Erases each entry equal to the pointer and closes the gap: with three parameters, removing the
// second makes the third number two. A pointer that is not listed changes nothing.
void TQueryStatement::RemoveParameter(TExpToken* parameter) { std::erase(Params, parameter); }

}  // namespace vizara
