/*
 * Turns an engine error code into a thrown exception with a filled-in message. RaiseError records
 * the code, the pending OS and socket errors and the context texts in a thread-local state; the
 * exception's constructor then builds the message from that state and copies its fields. The state
 * must therefore be set before the exception is constructed, on the same thread.
 */
#include "engine/core/engine_error.h"

#include <algorithm>
#include <charconv>

#include "platform/os_error.h"
#include "platform/short_string.h"

namespace vizara {
namespace {

thread_local LastErrorState tState;

const EngineErrorInfo* FindError(uint16_t code) {
  // The binary search needs kEngineErrors sorted by ascending Code. It stops at the first entry
  // not below the code, which may belong to another error, hence the equality test.
  auto it = std::lower_bound(std::begin(kEngineErrors), std::end(kEngineErrors), code,
                             [](const EngineErrorInfo& e, uint16_t c) { return e.Code < c; });
  if (it == std::end(kEngineErrors) || it->Code != code) return nullptr;
  return it;
}

ErrorContext CutContext(const ErrorContext& c) {
  // Filled by position, so the order must follow the fields of ErrorContext.
  return ErrorContext{CutShort(c.Server),  CutShort(c.User),      CutShort(c.Database),
                      CutShort(c.Table),   CutShort(c.Field),     CutShort(c.Index),
                      CutShort(c.Message), CutShort(c.Procedure), CutShort(c.Event),
                      c.Line,              c.Column};
}

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string ToDecimal(int64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

// The value for the placeholder that follows `before`: the slot named by the word
// in front of it. Context texts are substituted as text, never used as formats.
std::string Placeholder(uint16_t code, std::string_view before, int stringIndex,
                        const LastErrorState& s) {
  const ErrorContext& c = s.Context;
  std::string_view b = before;
  while (!b.empty() && (b.back() == '\'' || b.back() == ' ')) b.remove_suffix(1);
  // The second %s of these two codes is the procedure, whatever word stands before it; a %u comes
  // with index -1 and cannot match.
  if ((code == 11303 || code == 11304) && stringIndex == 1) return c.Procedure;
  if (code == 11047 && EndsWith(b, "error")) return ToDecimal(uint32_t(s.OSErrorCode));
  // Tested on the untrimmed text, because trimming strips the very blank or quote these endings
  // need.
  if (EndsWith(before, " - ") || EndsWith(before, "('")) return c.Message;
  if (EndsWith(b, "server at")) return c.Server;
  if (EndsWith(b, "line")) return ToDecimal(uint32_t(c.Line));
  if (EndsWith(b, "column")) return ToDecimal(uint32_t(c.Column));
  if (EndsWith(b, "field") || EndsWith(b, "field name") || EndsWith(b, "field number") ||
      EndsWith(b, "field number or name"))
    return c.Field;
  if (EndsWith(b, "index") || EndsWith(b, "index name")) return c.Index;
  if (EndsWith(b, "database")) return c.Database;
  if (EndsWith(b, "user")) return c.User;
  if (EndsWith(b, "procedure")) return c.Procedure;
  if (EndsWith(b, "event")) return c.Event;
  return c.Table;  // "table", "file", "table or backup file", "table or record in the table"
}

}  // namespace

LastErrorState& ThreadErrorState() { return tState; }

// Leaves the pending errors alone: RaiseError clears first and still reads them afterwards.
void ClearErrorContext() {
  tState.ErrorCode = 0;
  tState.OSErrorCode = 0;
  tState.SocketErrorCode = 0;
  tState.Context = ErrorContext{};
}

void SetErrorContext(uint16_t code, int32_t osError, int32_t socketError,
                     const ErrorContext& context) {
  tState.ErrorCode = code;
  tState.OSErrorCode = osError;
  tState.SocketErrorCode = socketError;
  tState.Context = CutContext(context);
}

// Has to run before another system call replaces the last error. The pending code then waits for
// the next RaiseError.
uint16_t FetchOSError() {
  tState.PendingOSError = GetLastOSError();
  return OSErrorToEngineError(tState.PendingOSError);
}

void SetPendingSocketError(int32_t code) { tState.PendingSocketError = code; }

void RaiseError(uint16_t code, const ErrorContext& context) {
  // The clear comes before the context is recorded, so a caller must not pass the thread state's
  // own Context, which would arrive empty.
  ClearErrorContext();
  SetErrorContext(code, tState.PendingOSError, tState.PendingSocketError, context);
  // Used up before the throw, so that a later error does not report them again.
  tState.PendingOSError = 0;
  tState.PendingSocketError = 0;
  RaiseEngineError(code);
}

std::string CheckShortName(std::string_view name, std::string_view database) {
  if (name.size() > kShortStringMax)
    RaiseError(VIZARA_OSENOENT, {.Database = std::string(database), .Table = std::string(name)});
  return std::string(name);
}

void RaiseEngineError(uint16_t code) { throw EVIZARAEngineError(code); }

std::string BuildErrorMessage(uint16_t code) {
  const EngineErrorInfo* info = FindError(code);
  std::string out;
  if (info == nullptr || info->Message == nullptr) {
    out = "An unknown error occurred";
  } else {
    std::string_view msg = info->Message;
    int stringIndex = 0;
    for (std::size_t i = 0; i < msg.size(); ++i) {
      if (msg[i] == '%' && i + 1 < msg.size() && (msg[i + 1] == 's' || msg[i + 1] == 'u')) {
        // The word in front is taken from the message template, not from the text built so far, so
        // an inserted name cannot steer the choice of a later slot.
        out += Placeholder(code, msg.substr(0, i), msg[i + 1] == 's' ? stringIndex++ : -1,
                           tState);
        ++i;
      } else {
        out += msg[i];
      }
    }
  }
  if (out.size() > 254) out.resize(254);
  return out;
}

std::string GetErrorName(uint16_t code) {
  const EngineErrorInfo* info = FindError(code);
  return info ? std::string(info->Name) : std::string();
}

// The prefix is added after the 254-character cut, so the whole text can be longer. The copied
// fields keep their values when the thread raises again.
EVIZARAEngineError::EVIZARAEngineError(uint16_t code)
    : EDatabaseError("VIZARA Engine Error # " + ToDecimal(code) + " " + BuildErrorMessage(code)),
      ErrorCode(code),
      OSErrorCode(tState.OSErrorCode),
      SocketErrorCode(tState.SocketErrorCode),
      Context(tState.Context) {}

uint16_t GetErrorCode(const std::exception& error) {
  if (auto* e = dynamic_cast<const EVIZARAEngineError*>(&error)) return e->ErrorCode;
  return VIZARA_OSUNKNOWN;
}

uint16_t GetCurrentErrorCode() {
  // Rethrows the exception in flight to learn its type; with none in flight, the bare throw ends
  // in std::terminate.
  try {
    throw;
  } catch (const EVIZARAEngineError& e) {
    return e.ErrorCode;
  } catch (...) {
    return VIZARA_OSUNKNOWN;
  }
}

}  // namespace vizara
