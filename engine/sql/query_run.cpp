#include "engine/sql/query_run.h"

#include "engine/cursor/data_cursor.h"

namespace vizara {

TQueryRun::TQueryRun() = default;
TQueryRun::~TQueryRun() = default;
TQueryRun::TQueryRun(TQueryRun&&) noexcept = default;
TQueryRun& TQueryRun::operator=(TQueryRun&&) noexcept = default;

}  // namespace vizara
