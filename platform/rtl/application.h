// The application's exception handler: where a component sends an exception that it
// may not let pass (an event handler's failure inside a callback, a failed streamed
// activation at design time). The program installs its handler (its standard error
// box); without one the exception is dropped. EAbort never reaches the handler.
#pragma once

#include <exception>
#include <functional>

namespace vizara::framework {

using TExceptionHandler = std::function<void(const std::exception& error)>;

void SetApplicationExceptionHandler(TExceptionHandler handler);
// Hands the exception in flight to the handler (call inside a catch block).
void HandleApplicationException();

}  // namespace vizara::framework
