// The error items of a reply: how a failed request is answered, and how the client
// reads the answer back into the engine's error context.
//
// An error reply carries the engine error code as its result code and eight texts, the
// error's context after the server name (user, database, table without directory and
// data extension, field, index, message, procedure, event), each cut to a short
// string; from client version 40900 on they are followed by line and column. Foreign
// exceptions go as 11279 with their message as the sixth text; an unknown or unusable
// request as 11308 with empty texts.
#pragma once

#include <cstdint>
#include <exception>
#include <string_view>

#include "engine/core/engine_error.h"

namespace vizara {

class TRemoteMessage;

// Begins the reply anew and writes the error of the exception.
void WriteErrorReply(TRemoteMessage& reply, const std::exception& error, int64_t clientVersion,
                     std::string_view tableDataExtension);
void WriteInvalidRequestReply(TRemoteMessage& reply, int64_t clientVersion);

// Reads the error items at the reply's read position; line and column only from a
// server of version 40900 or later (0 otherwise). The server name is left empty.
ErrorContext ReadErrorReply(TRemoteMessage& reply, int64_t serverVersion);

}  // namespace vizara
