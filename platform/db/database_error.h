// DatabaseError: raises EDatabaseError with the message, prefixed with "Name: " when a
// component with a name is given (the component that failed).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/exceptions.h"

namespace vizara::framework {

class TComponent;

// An error while applying one cached change: the original error's code and the code
// of the error before it.
class EUpdateError : public EDatabaseError {
 public:
  EUpdateError(const std::string& message, int errorCode, int previousError)
      : EDatabaseError(message), ErrorCode(errorCode), PreviousError(previousError) {}
  int ErrorCode = 0;
  int PreviousError = 0;
};

[[noreturn]] void DatabaseError(const std::string& message, const TComponent* component = nullptr);
// The pattern's "%s" filled in order (as text, never read as a format).
[[noreturn]] void DatabaseErrorFmt(std::string_view pattern,
                                   std::initializer_list<std::string_view> args,
                                   const TComponent* component = nullptr);

}  // namespace vizara::framework
