/*
 * Looks up the right for a statement kind in a table indexed by the kind's number, so its entries
 * must keep the order of TStatementKind.
 */
#include "engine/sql/statement_kind.h"

#include <array>

namespace vizara {

int32_t RequiredRight(uint8_t kind) {
  static constexpr std::array<int32_t, 21> kRights = {
      kRightNone,     kRightRead,     kRightInsert,   kRightUpdate,   kRightDelete,
      kRightCreate,   kRightAlter,    kRightDelete,   kRightMaintain, kRightRead,
      kRightInsert,   kRightMaintain, kRightMaintain, kRightMaintain, kRightDrop,
      kRightRename,   kRightCreate,   kRightDrop,     kRightNone,     kRightNone,
      kRightNone,
  };
  // Kind 7, for example, gives kRightDelete.
  return kind < kRights.size() ? kRights[kind] : kRightNone;
}

}  // namespace vizara
