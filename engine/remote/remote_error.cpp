/*
 * Turns an exception into the items of a reply and, on the receiving side, turns such items back
 * into an error context. Both writers begin the reply anew, set its code and pass eight texts to
 * one shared routine, which fixes the item order that the reader follows. Writer and reader test
 * the peer's version against the same threshold before they handle line and column.
 */
#include "engine/remote/remote_error.h"

#include <array>
#include <string>

#include "engine/core/error_codes.h"
#include "engine/remote/message_format.h"
#include "engine/remote/remote_message.h"
#include "platform/short_string.h"
#include "platform/strings.h"

namespace vizara {

namespace {

using TErrorTexts = std::array<std::string, 8>;

void WriteTexts(TRemoteMessage& reply, const TErrorTexts& texts, int32_t line, int32_t column,
                int64_t clientVersion) {
  for (const std::string& text : texts) reply.AddText(CutShort(text));
  if (clientVersion >= kVersionErrorPosition) {
    reply.AddI32(line);
    reply.AddI32(column);
  }
}

}  // namespace

void WriteErrorReply(TRemoteMessage& reply, const std::exception& error, int64_t clientVersion,
                     std::string_view tableDataExtension) {
  reply.Begin();
  // The pointer form of the cast yields null for a foreign exception, which then falls through to
  // the generic reply below.
  if (const auto* engineError = dynamic_cast<const EVIZARAEngineError*>(&error)) {
    const ErrorContext& c = engineError->Context;
    reply.SetCode(engineError->ErrorCode);
    // The client must not learn where the server keeps its files.
    const TErrorTexts texts{c.User,  c.Database, ExtractFileBaseName(c.Table, tableDataExtension),
                            c.Field, c.Index,    c.Message,
                            c.Procedure, c.Event};
    WriteTexts(reply, texts, c.Line, c.Column, clientVersion);
    return;
  }
  reply.SetCode(VIZARA_REMOTEUNKNOWN);
  TErrorTexts texts{};
  // Index 5 is the sixth text, the one ReadErrorReply stores as Message.
  texts[5] = error.what();
  WriteTexts(reply, texts, 0, 0, clientVersion);
}

void WriteInvalidRequestReply(TRemoteMessage& reply, int64_t clientVersion) {
  reply.Begin();
  reply.SetCode(VIZARA_REMOTEINVREQUEST);
  WriteTexts(reply, TErrorTexts{}, 0, 0, clientVersion);
}

// Items carry no names, so these reads must keep the order of the texts in WriteErrorReply.
ErrorContext ReadErrorReply(TRemoteMessage& reply, int64_t serverVersion) {
  ErrorContext context;
  context.User = reply.ReadText();
  context.Database = reply.ReadText();
  context.Table = reply.ReadText();
  context.Field = reply.ReadText();
  context.Index = reply.ReadText();
  context.Message = reply.ReadText();
  context.Procedure = reply.ReadText();
  context.Event = reply.ReadText();
  // Asking an older server's reply for these two items would run past its payload and raise.
  if (serverVersion >= kVersionErrorPosition) {
    context.Line = reply.ReadI32();
    context.Column = reply.ReadI32();
  }
  return context;
}

}  // namespace vizara
