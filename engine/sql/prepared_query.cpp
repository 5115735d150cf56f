#include "engine/sql/prepared_query.h"

#include "engine/cursor/data_cursor.h"

namespace vizara {

TPreparedQuery::TPreparedQuery() = default;
TPreparedQuery::~TPreparedQuery() = default;

}  // namespace vizara
