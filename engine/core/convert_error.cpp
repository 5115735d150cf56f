/*
 * Throws the conversion and arithmetic errors; a conversion text replaces the first "%s" of its
 * format, and a format without one becomes the message unchanged.
 */
#include "engine/core/convert_error.h"

namespace vizara {

void RaiseConvertError(std::string_view format, std::string_view text) {
  std::string message;
  auto at = format.find("%s");
  if (at == std::string_view::npos) {
    message = format;
  } else {
    message.append(format.substr(0, at));
    message.append(text);
    message.append(format.substr(at + 2));
  }
  throw EConvertError(message);
}

void RaiseFloatOverflow() { throw EMathError("Floating point overflow"); }

void RaiseInvalidFloatOp() { throw EMathError("Invalid floating point operation"); }

}  // namespace vizara
