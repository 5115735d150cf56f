#include "engine/sql/prepared_target.h"

#include "engine/cursor/data_cursor.h"

namespace vizara {

TPreparedTarget::TPreparedTarget() = default;
TPreparedTarget::~TPreparedTarget() = default;

}  // namespace vizara
