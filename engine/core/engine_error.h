// The engine's one error path. Every failure the engine detects goes through
// RaiseError, which records the code and its context texts in the calling thread's
// last-error state and throws EVIZARAEngineError built from that state.
//
// The last-error state (and the pending OS and socket errors) is kept per thread, so
// threads of a server never see each other's errors.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/core/error_codes.h"
#include "platform/exceptions.h"

namespace vizara {

// The nine context texts of an engine error with their fixed roles, plus the position
// of a parse error. Texts are short strings (cut to 255 characters when recorded).
struct ErrorContext {
  std::string Server{};     // database server host name or address
  std::string User{};       // user name
  std::string Database{};   // database name or directory
  std::string Table{};      // table name, or table or backup file name
  std::string Field{};      // field name or number
  std::string Index{};      // index name
  std::string Message{};    // free text: the underlying message
  std::string Procedure{};  // server procedure name
  std::string Event{};      // scheduled event name
  int32_t Line = 0;
  int32_t Column = 0;
};

struct LastErrorState {
  int32_t PendingOSError = 0;
  int32_t PendingSocketError = 0;
  uint16_t ErrorCode = 0;
  int32_t OSErrorCode = 0;
  int32_t SocketErrorCode = 0;
  ErrorContext Context;
};

class EVIZARAEngineError : public EDatabaseError {
 public:
  // Takes its context from the calling thread's last-error state.
  explicit EVIZARAEngineError(uint16_t code);

  uint16_t ErrorCode = 0;
  int32_t OSErrorCode = 0;
  int32_t SocketErrorCode = 0;
  ErrorContext Context;
};

// The calling thread's last-error state.
LastErrorState& ThreadErrorState();

// Records the error and throws EVIZARAEngineError; never returns.
[[noreturn]] void RaiseError(uint16_t code, const ErrorContext& context = {});
// A full file name or path as the engine keeps it. One longer than a short string
// names no file the engine can reach: cutting it would name another file, so it
// raises 11010 (the code of a path the system cannot find) with the name.
std::string CheckShortName(std::string_view name, std::string_view database = {});
// Throws an engine error for the code with the last-error state as it stands.
[[noreturn]] void RaiseEngineError(uint16_t code);

void SetErrorContext(uint16_t code, int32_t osError, int32_t socketError,
                     const ErrorContext& context);
void ClearErrorContext();

// Notes the thread's last OS error as pending and returns its engine code.
uint16_t FetchOSError();
// Notes a socket error for the next raise.
void SetPendingSocketError(int32_t code);

// The message of a code filled from the last-error state, at most 254 characters;
// "An unknown error occurred" for a code without a message.
std::string BuildErrorMessage(uint16_t code);
// The code's VIZARA_ name, or the empty text.
std::string GetErrorName(uint16_t code);
// The engine code of an exception: its ErrorCode for an engine error, else 11047.
uint16_t GetErrorCode(const std::exception& error);
// The same for the exception in flight (call inside a catch block).
uint16_t GetCurrentErrorCode();

}  // namespace vizara
