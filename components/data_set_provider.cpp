// The data sets' answers to a resolving middle tier: refreshing, turning engine errors
// into update errors, and applying a change through OnUpdateRecord.
#include "components/data_set.h"
#include "engine/core/engine_error.h"
#include "platform/db/database_error.h"

namespace vizara::components {

void TVIZARADataSet::PSReset() {
  if (Active()) {
    // The jump to the first record needs browse mode, so this comes before First.
    CheckBrowseMode();
    First();
  }
  // The refresh depends on the cursor alone, so it also runs for a data set that has a cursor but
  // is not active.
  if (FCursor != nullptr) FCursor->Refresh();
}

// The error has to be rethrown to learn its type. Engine errors become update errors; others go
// back as the same pointer.
std::exception_ptr TVIZARADataSet::PSGetUpdateException(const std::exception_ptr& error,
                                                        const std::exception* previous) {
  try {
    std::rethrow_exception(error);
  } catch (const EVIZARAEngineError& engineError) {
    // Stays 0 when previous is null or of another type, because dynamic_cast then gives null.
    int previousCode = 0;
    if (const auto* update = dynamic_cast<const fw::EUpdateError*>(previous)) {
      previousCode = update->ErrorCode;
    } else if (const auto* engine = dynamic_cast<const EVIZARAEngineError*>(previous)) {
      previousCode = engine->ErrorCode;
    }
    return std::make_exception_ptr(
        fw::EUpdateError(engineError.what(), engineError.ErrorCode, previousCode));
  } catch (...) {
    return error;
  }
}

bool TVIZARADataSet::PSUpdateRecord(fw::TUpdateKind kind, fw::TDataSet* delta) {
  if (!OnUpdateRecord) return false;
  // Starting from uaFail means a handler that sets nothing reports the change as not applied.
  fw::TUpdateAction action = fw::uaFail;
  OnUpdateRecord(delta, kind, action);
  return action == fw::uaApplied;
}

}  // namespace vizara::components
