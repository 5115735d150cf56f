// The value SELECT @@IDENTITY answers: the last auto-increment value that an INSERT
// statement of the session produced (0 before any). It is the session's own and ends
// with it.
#pragma once

#include <cstdint>

namespace vizara {

class TDataSession;

int32_t LastIdentityValue(const TDataSession& session);
void SetLastIdentityValue(TDataSession& session, int32_t value);

}  // namespace vizara
