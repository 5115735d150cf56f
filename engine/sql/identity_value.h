// The value SELECT @@IDENTITY answers: the last auto-increment value that an INSERT
// statement of the session produced (0 before any).
#pragma once

#include <cstdint>

namespace vizara {

class TDataSession;

int32_t LastIdentityValue(const TDataSession& session);
void SetLastIdentityValue(const TDataSession& session, int32_t value);
// Forgets the session's value (the session ends).
void ForgetIdentityValue(const TDataSession& session);

}  // namespace vizara
