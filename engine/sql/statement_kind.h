// The twenty kinds of SQL statement and the database right each needs when the engine
// serves a remote client. The query component, the server and every stage of the SQL
// engine switch on these numbers, so they are fixed.
#pragma once

#include <cstdint>

#include "engine/core/engine_services.h"

namespace vizara {

enum TStatementKind : uint8_t {
  kStatementNone = 0,
  kStatementSelect = 1,
  kStatementInsert = 2,
  kStatementUpdate = 3,
  kStatementDelete = 4,
  kStatementCreateTable = 5,
  kStatementAlterTable = 6,
  kStatementEmptyTable = 7,
  kStatementOptimizeTable = 8,
  kStatementExportTable = 9,
  kStatementImportTable = 10,
  kStatementVerifyTable = 11,
  kStatementRepairTable = 12,
  kStatementUpgradeTable = 13,
  kStatementDropTable = 14,
  kStatementRenameTable = 15,
  kStatementCreateIndex = 16,
  kStatementDropIndex = 17,
  kStatementStartTransaction = 18,
  kStatementRollback = 19,
  kStatementCommit = 20,
};

// The database rights are the server's (engine_services.h); none is needed by the
// transaction statements.
inline constexpr int32_t kRightNone = -1;

// The right a statement of the kind needs; kRightNone for the transaction statements
// and for a kind outside 1..20.
int32_t RequiredRight(uint8_t kind);

}  // namespace vizara
