/*
 * Builds the final message text and throws it as EDatabaseError.
 */
#include "platform/db/database_error.h"

#include "platform/classes/component.h"
#include "platform/rtl/text.h"

namespace vizara::framework {

void DatabaseError(const std::string& message, const TComponent* component) {
  if (component != nullptr && !component->Name().empty()) {
    throw EDatabaseError(component->Name() + ": " + message);
  }
  throw EDatabaseError(message);
}

void DatabaseErrorFmt(std::string_view pattern, std::initializer_list<std::string_view> args,
                      const TComponent* component) {
  // The pattern is filled before the component's name is added, so a "%s" inside the name stays as
  // it is.
  DatabaseError(FormatMessage(pattern, args), component);
}

}  // namespace vizara::framework
