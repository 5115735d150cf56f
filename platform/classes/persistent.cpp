/*
 * Provides run-time class names and the fallback half of copying between objects. Assign passes an
 * unknown source to the source's AssignTo, whose base version raises the error, so a request that
 * neither side overrides ends in an exception instead of looping.
 */
#include "platform/classes/persistent.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "platform/exceptions.h"
#include "platform/rtl/text.h"

namespace vizara::framework {

std::string TPersistent::ClassName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // Only the part after the last "::" is kept: "vizara::framework::TStringList" gives
  // "TStringList".
  const std::size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

std::string ClassNameOf(const TPersistent* object) {
  return object != nullptr ? object->ClassName() : "nil";
}

void TPersistent::Assign(TPersistent* source) {
  if (source != nullptr) {
    source->AssignTo(this);
  } else {
    AssignError(nullptr);
  }
}

void TPersistent::AssignTo(TPersistent* destination) {
  // Refused from the destination's point of view: "a <this> to a <destination>".
  if (destination != nullptr) destination->AssignError(this);
  throw EConvertError(FormatMessage("Cannot assign a %s to a %s", {ClassName(), "nil"}));
}

void TPersistent::AssignError(TPersistent* source) {
  throw EConvertError(
      FormatMessage("Cannot assign a %s to a %s", {ClassNameOf(source), ClassName()}));
}

}  // namespace vizara::framework
