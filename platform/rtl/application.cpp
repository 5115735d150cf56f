/*
 * Rethrows the exception in flight to sort it by type and gives std::exception errors to one
 * process-wide handler; other types end here without a report.
 */
#include "platform/rtl/application.h"

#include <utility>

#include "platform/exceptions.h"

namespace vizara::framework {
namespace {

TExceptionHandler& Handler() {
  static TExceptionHandler handler;
  return handler;
}

}  // namespace

void SetApplicationExceptionHandler(TExceptionHandler handler) { Handler() = std::move(handler); }

void HandleApplicationException() {
  try {
    // With no exception in flight, a bare throw ends the program through std::terminate.
    throw;
  } catch (const EAbort&) {
  } catch (const std::exception& error) {
    if (Handler()) Handler()(error);
  } catch (...) {
  }
}

}  // namespace vizara::framework
