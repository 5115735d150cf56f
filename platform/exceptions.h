// The exception classes shared by every layer: the engine raises EDatabaseError
// descendants and conversion errors, and the data-set framework catches and raises the
// same classes, so they live below both.
//
// Exception is the base of every failure the system reports with a message text; the
// text can be replaced (the framework puts a component name in front of it). EAbort is
// the silent exception: it ends an operation without anything being shown.
#pragma once

#include <stdexcept>
#include <string>

namespace vizara {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message), Text(message) {}

  const char* what() const noexcept override { return Text.c_str(); }
  const std::string& Message() const { return Text; }
  void SetMessage(const std::string& message) { Text = message; }

 private:
  std::string Text;
};

// The data-access framework's database exception.
class EDatabaseError : public Exception {
 public:
  explicit EDatabaseError(const std::string& message) : Exception(message) {}
};

// A text or value that does not convert to the type asked for.
class EConvertError : public Exception {
 public:
  explicit EConvertError(const std::string& message) : Exception(message) {}
};

// A floating-point or currency result that cannot be represented.
class EMathError : public Exception {
 public:
  explicit EMathError(const std::string& message) : Exception(message) {}
};

// Ends an operation silently: handlers that report failures pass over it.
class EAbort : public Exception {
 public:
  explicit EAbort(const std::string& message = "Operation aborted") : Exception(message) {}
};

}  // namespace vizara
