/*
 * Reads and writes the session's LastIdentity, sparing callers the include of data_session.h.
 */
#include "engine/sql/identity_value.h"

#include "engine/core/data_session.h"

namespace vizara {

int32_t LastIdentityValue(const TDataSession& session) { return session.LastIdentity; }

// The last call wins, even with a lower value.
void SetLastIdentityValue(TDataSession& session, int32_t value) { session.LastIdentity = value; }

}  // namespace vizara
