// The cursor's side of the request channel: building and sending a request, the
// retry after a transport failure, the pump of server callbacks, and reading replies,
// either straight from the channel or from a kept copy of a whole reply.
#include <algorithm>
#include <cstring>

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "platform/byte_codec.h"
#include "platform/short_string.h"

namespace vizara {

namespace {

// Bytes 21 and 22 of a message header hold its request code; bytes 0..3 the total
// length of the message.
constexpr std::size_t kHeaderRequestCode = 21;
constexpr std::size_t kHeaderTotalLength = 0;

// Takes the length from the item and not from a terminator, so a zero byte inside the item does
// not end the text handed to CutShort.
std::string ItemText(const std::vector<uint8_t>& item) {
  return CutShort(std::string_view(reinterpret_cast<const char*>(item.data()), item.size()));
}

// Too short an item reads as 0 and does not raise, so a caller cannot tell it from a real zero.
// ItemI32 and ItemByte follow the same rule: three bytes given to ItemI32 yield 0.
int16_t ItemI16(const std::vector<uint8_t>& item) {
  return item.size() >= 2 ? GetI16(item.data()) : 0;
}

int32_t ItemI32(const std::vector<uint8_t>& item) {
  return item.size() >= 4 ? GetI32(item.data()) : 0;
}

uint8_t ItemByte(const std::vector<uint8_t>& item) { return item.empty() ? 0 : item[0]; }

}  // namespace

TSessionChannel& TDataCursor::Channel() const { return GetSession().Channel(); }

void TDataCursor::EnterRequestLock() { Channel().EnterRequestLock(); }

void TDataCursor::LeaveRequestLock() { Channel().LeaveRequestLock(); }

void TDataCursor::EnsureConnected() { Channel().EnsureConnected(); }

void TDataCursor::SetRequestCode(uint16_t code) { Channel().SetRequestCode(code); }

void TDataCursor::BeginRequest() { Channel().BeginRequest(); }

void TDataCursor::AddRequestItem(const void* bytes, int32_t length) {
  Channel().AddRequestItem(bytes, length);
}

void TDataCursor::AddRequestInt32(int32_t value) {
  uint8_t bytes[4];
  PutI32(bytes, value);
  AddRequestItem(bytes, 4);
}

void TDataCursor::AddRequestByte(uint8_t value) { AddRequestItem(&value, 1); }

void TDataCursor::AddRequestText(std::string_view text) {
  AddRequestItem(text.data(), int32_t(text.size()));
}

// A positioned request starts with these four items in this order: cursor ID, key, BOF, EOF. The
// clamp keeps the key item within PositionKey: a key length of zero or less sends an empty item,
// and one above kPositionKeySize sends just that many bytes.
void TDataCursor::AddPositionedPrefix() {
  AddRequestInt32(ServerCursorID);
  const int32_t length = std::clamp<int32_t>(GetKeyLength(), 0, kPositionKeySize);
  AddRequestItem(PositionKey.data(), length);
  AddRequestByte(BOF ? 1 : 0);
  AddRequestByte(EOF_ ? 1 : 0);
}

void TDataCursor::FinishRequest() { Channel().FinishRequest(); }

// The code is noted after the channel has sent the request, so a send that throws leaves the
// previous code in LastRequestHeader. A neutral code leaves it too, and GetLastRequestCode goes on
// giving the earlier request.
void TDataCursor::SendRequest() {
  TSessionChannel& channel = Channel();
  channel.SendRequest();
  const uint16_t code = channel.GetRequestCode();
  if (!IsNeutralRequestCode(code)) {
    // Only the code is known of the header here; it is what the next/prior requests
    // compare with.
    LastRequestHeader.fill(0);
    PutU16(LastRequestHeader.data() + kHeaderRequestCode, code);
  }
}

// Sends the finished request as well as waiting for its answer, so a caller goes from
// FinishRequest straight to here. A return means that a reply arrived, not that it succeeded:
// RemoteRequest and RemoteFetch call CheckReply next.
void TDataCursor::ReceiveReply() {
  bool resent = false;
  for (;;) {
    try {
      SendRequest();
      ProcessCallbacks();
      return;
    } catch (const EVIZARAEngineError&) {
      // A reply that cannot be read came over a connection still in step; only a
      // lost connection is worth the one resend.
      if (resent || Channel().IsConnected()) throw;
      // Set before the reconnect, so a second lost connection reaches the caller and the loop
      // cannot go on for good. An error from the reconnect itself leaves the method, as it is
      // thrown outside the try block.
      resent = true;
      // The session keeps the finished request; its prompt may end the operation.
      Channel().ReconnectWithPrompt();
    }
  }
}

// Runs until a reply arrives that is not a callback, and leaves that reply's items unread for the
// caller. The progress, step and log callbacks only take their items; the filter, data-lost and
// record-error callbacks also owe the server an answer.
void TDataCursor::ProcessCallbacks() {
  TSessionChannel& channel = Channel();
  for (;;) {
    uint16_t kind = 0;
    channel.ReceiveReply(kind);
    if (channel.GetReplyCode() != kReplyCallback) return;
    switch (kind) {
      case kCallbackRecordFilter: {
        std::vector<uint8_t> image = ReadReplyItem();
        // The server's image may be narrower than RecordSize, as it lacks the slots of values
        // calculated here. With 100 bytes received and a RecordSize of 120, the last 20 become
        // zero, so the callback can read the full size it is told.
        image.resize(RecordSize);
        const int32_t recordNumber = ItemI32(ReadReplyItem());
        // Stays 0 when no filter is a callback; otherwise the first callback filter alone decides.
        uint8_t result = 0;
        for (const std::unique_ptr<TFilter>& filter : Filters) {
          if (!filter->IsCallback) continue;
          result =
              filter->Callback(filter->CallbackData, RecordSize, image.data(), recordNumber) ? 1 : 0;
          break;
        }
        SetRequestCode(REQUEST_CALLBACKRESPONSE);
        BeginRequest();
        AddRequestByte(result);
        FinishRequest();
        // Uses SendRequest and not ReceiveReply, because the answer belongs to the exchange
        // already running: the next turn of this loop reads what the server says to it.
        // ReceiveReply would start a second pump inside this one.
        SendRequest();
        break;
      }
      case kCallbackProgress:
        DoProgress(ItemI16(ReadReplyItem()));
        break;
      case kCallbackStepProgress: {
        // Read in its own statement because items must be taken in order, and C++ does not fix the
        // order in which the arguments of one call are evaluated.
        const std::string step = ItemText(ReadReplyItem());
        DoStepProgress(step, ItemI16(ReadReplyItem()));
        break;
      }
      case kCallbackLogMessage:
        DoLogMessage(ItemText(ReadReplyItem()));
        break;
      case kCallbackDataLost: {
        const uint8_t cause = ItemByte(ReadReplyItem());
        const std::string context = ItemText(ReadReplyItem());
        // Both flags start with the server's values, and what they hold after DoDataLost goes back
        // in the same order.
        bool continueOn = ItemByte(ReadReplyItem()) != 0;
        bool stopAsking = ItemByte(ReadReplyItem()) != 0;
        DoDataLost(cause, context, continueOn, stopAsking);
        SetRequestCode(REQUEST_CALLBACKRESPONSE);
        BeginRequest();
        AddRequestByte(continueOn ? 1 : 0);
        AddRequestByte(stopAsking ? 1 : 0);
        FinishRequest();
        SendRequest();
        break;
      }
      case kCallbackRecordError: {
        std::vector<uint8_t> image = ReadReplyItem();
        std::vector<uint8_t> stored = ReadReplyItem();
        image.resize(RecordSize);
        stored.resize(RecordSize);
        const int32_t identifier = ItemI32(ReadReplyItem());
        const uint8_t updateKind = ItemByte(ReadReplyItem());
        // An older server does not send this item. Reading it regardless would ask for an item
        // beyond the end of the callback.
        const uint8_t retry =
            GetServerVersion() >= kServerVersionRecordErrorRetry ? ItemByte(ReadReplyItem()) : 0;
        // The error is thrown and caught on the spot just to obtain an exception_ptr for
        // DoRecordError. It does not end the pump; the action sent back tells the server how to go
        // on.
        std::exception_ptr error;
        try {
          RaiseRemoteError();
        } catch (...) {
          error = std::current_exception();
        }
        const uint8_t action =
            DoRecordError(identifier, image.data(), stored.data(), error, updateKind, retry);
        SetRequestCode(REQUEST_CALLBACKRESPONSE);
        BeginRequest();
        AddRequestByte(action);
        FinishRequest();
        SendRequest();
        break;
      }
      default:
        return;
    }
  }
}

uint16_t TDataCursor::GetReplyCode() const { return Channel().GetReplyCode(); }

void TDataCursor::CheckReply() { Channel().CheckReply(); }

void TDataCursor::RaiseRemoteError() {
  Channel().CheckReply();
  // A reply that carries no error still must not pass as one.
  RaiseCursorError(GetReplyCode() != 0 ? GetReplyCode() : VIZARA_REMOTECONNECT);
}

std::vector<uint8_t> TDataCursor::ReadReplyItem() { return Channel().ReadReplyItem(); }

// An item longer than the capacity raises before a byte is written. A shorter one leaves the rest
// of the destination untouched, so a caller that needs a defined tail clears it first, as
// ReadCursorState does with PositionKey.
int32_t TDataCursor::ReadReplyItem(void* destination, int32_t capacity) {
  const std::vector<uint8_t> item = ReadReplyItem();
  if (int64_t(item.size()) > capacity) RaiseCursorError(VIZARA_UNCOMPRESS);
  if (!item.empty()) std::memcpy(destination, item.data(), item.size());
  return int32_t(item.size());
}

uint16_t TDataCursor::GetLastRequestCode() const {
  return GetU16(LastRequestHeader.data() + kHeaderRequestCode);
}

// The copy includes the message header, so ReplyCopyPos counts from the start of the message and
// the first item lies at kMessageHeaderSize. A reply shorter than a header is refused, since the
// header copy would read past its end.
void TDataCursor::KeepReplyCopy(const uint8_t* reply, int32_t length) {
  if (length < kMessageHeaderSize) RaiseCursorError(VIZARA_UNCOMPRESS);
  SetReplyCopySize(length);
  std::memcpy(ReplyCopy.data(), reply, std::size_t(length));
  std::memcpy(ReplyCopyHeader.data(), reply, kMessageHeaderSize);
  // The header's total length bounds reading; it must not exceed what was kept.
  if (GetI32(ReplyCopyHeader.data() + kHeaderTotalLength) > length) {
    // With 300 bytes kept and a header claiming 500, the header is set to 300. A smaller claim
    // stays as it is, and the bytes beyond it are not read.
    PutI32(ReplyCopyHeader.data() + kHeaderTotalLength, length);
  }
  ReplyCopyPos = kMessageHeaderSize;
}

// A size of zero or less drops the copy and rewinds the position. ReplyCopyHeader keeps its old
// length, but the zero capacity makes BufferedBytesLeft return 0. A positive size leaves the
// position alone, so KeepReplyCopy sets it afterwards.
void TDataCursor::SetReplyCopySize(int32_t size) {
  if (size <= 0) {
    ReplyCopy.clear();
    ReplyCopy.shrink_to_fit();
    ReplyCopyCapacity = 0;
    ReplyCopyPos = 0;
    return;
  }
  ReplyCopy.resize(std::size_t(size));
  ReplyCopyCapacity = size;
}

int32_t TDataCursor::BufferedBytesLeft() const {
  const int32_t total =
      std::min(GetI32(ReplyCopyHeader.data() + kHeaderTotalLength), ReplyCopyCapacity);
  return std::max(0, total - ReplyCopyPos);
}

// An item is a four-byte length followed by its bytes. At position 40 a length of 10 copies from
// 44, moves the position to 54 and returns 10. The position moves only after the checks, so a read
// that raises leaves it on the same item.
int32_t TDataCursor::ReadBufferedItem(void* destination, int32_t capacity) {
  if (BufferedBytesLeft() < 4) RaiseCursorError(VIZARA_UNCOMPRESS);
  const int32_t length = GetI32(ReplyCopy.data() + ReplyCopyPos);
  // The 4 is taken from the bytes left and not added to the length, since a length near the
  // largest int32_t would overflow.
  if (length < 0 || BufferedBytesLeft() - 4 < length) RaiseCursorError(VIZARA_UNCOMPRESS);
  if (destination != nullptr) {
    if (length > capacity) RaiseCursorError(VIZARA_UNCOMPRESS);
    if (length > 0)
      std::memcpy(destination, ReplyCopy.data() + ReplyCopyPos + 4, std::size_t(length));
  }
  ReplyCopyPos += 4 + length;
  return length;
}

void TDataCursor::SkipBufferedItem() { ReadBufferedItem(nullptr, 0); }

// The state block is ten items: three numbers, four header counters, the key and two flags.
// ReadCursorStateFromCopy must read the same order, and RemoteFetch copies kStateItems of them per
// record, so a change to the block touches all three.
void TDataCursor::ReadCursorState() {
  RecordNumber = ItemI32(ReadReplyItem());
  PhysicalRecordNumber = ItemI32(ReadReplyItem());
  RecordCount = ItemI32(ReadReplyItem());
  ReadHeaderCounters();
  PositionKey.fill(0);
  ReadReplyItem(PositionKey.data(), kPositionKeySize);
  BOF = ItemByte(ReadReplyItem()) != 0;
  EOF_ = ItemByte(ReadReplyItem()) != 0;
}

void TDataCursor::ReadCursorStateFromCopy() {
  uint8_t value[8] = {};
  ReadBufferedItem(value, 4);
  RecordNumber = GetI32(value);
  ReadBufferedItem(value, 4);
  PhysicalRecordNumber = GetI32(value);
  ReadBufferedItem(value, 4);
  RecordCount = GetI32(value);
  ReadHeaderCountersFromCopy();
  PositionKey.fill(0);
  ReadBufferedItem(PositionKey.data(), kPositionKeySize);
  uint8_t flag = 0;
  ReadBufferedItem(&flag, 1);
  BOF = flag != 0;
  // Cleared so that an empty item gives false and not the value just read for BOF.
  flag = 0;
  ReadBufferedItem(&flag, 1);
  EOF_ = flag != 0;
}

void TDataCursor::ReadCursorInfo() {
  ServerCursorID = ItemI32(ReadReplyItem());
  TableName = CutShort(ItemText(ReadReplyItem()), kMaxTableNameChars);
  DropContextNames();
  Exclusive = ItemByte(ReadReplyItem()) != 0;
  Temporary = ItemByte(ReadReplyItem()) != 0;
  QueryResult = ItemByte(ReadReplyItem()) != 0;
  QuerySource = ItemByte(ReadReplyItem()) != 0;
}

void TDataCursor::ReadRemoteHeaders() { Table->ReadRemoteHeaders(); }

void TDataCursor::ReadHeaderCounters() { Table->ReadHeaderCounters(); }

void TDataCursor::ReadHeaderCountersFromCopy() {
  // Items 4 to 7 of the state block, read here from the kept copy in the same order
  // the table reads them from a reply.
  uint8_t value[8] = {};
  // The values are dropped and the table's counters stay as they are. The reads are still needed,
  // because they bring the position to the key that follows.
  for (int i = 0; i < 4; ++i) ReadBufferedItem(value, 8);
}

void TDataCursor::RemoteUnavailable() {
  // The channel of a session without a client refuses to connect with its own
  // error; should it not, the operation still must not pretend to have worked.
  Channel().EnsureConnected();
  RaiseCursorError(VIZARA_REMOTECONNECT);
}

}  // namespace vizara

namespace vizara {

// A null list is sent as count -1 and an empty one as 0. Two words give five items: 2, the two
// words, then the space and include characters. ReadTextIndexParams reads this same order, and
// either -1 or 0 leaves its StopWords empty.
void TDataCursor::WriteTextIndexParams(const TStringList* stopWords, const TCharSet& spaceChars,
                                       const TCharSet& includeChars) {
  if (stopWords == nullptr) {
    AddRequestInt32(-1);
  } else {
    AddRequestInt32(stopWords->Count());
    for (int32_t i = 0; i < stopWords->Count(); ++i) AddRequestText(stopWords->Get(i));
  }
  AddRequestText(CharSetToString(spaceChars));
  AddRequestText(CharSetToString(includeChars));
}

void TDataCursor::ReadTextIndexParams() {
  StopWords->Clear();
  const int32_t count = ItemI32(ReadReplyItem());
  for (int32_t i = 0; i < count; ++i) StopWords->Add(ItemText(ReadReplyItem()));
  // Both character sets are taken from the raw bytes and not through ItemText, so CutShort is not
  // applied to them.
  const std::vector<uint8_t> space = ReadReplyItem();
  SpaceChars =
      StringToCharSet(std::string_view(reinterpret_cast<const char*>(space.data()), space.size()));
  const std::vector<uint8_t> include = ReadReplyItem();
  IncludeChars = StringToCharSet(
      std::string_view(reinterpret_cast<const char*>(include.data()), include.size()));
}

}  // namespace vizara
