/*
 * Round-trips remote messages through their wire form and pins the exact bytes, error codes and
 * limits of that form. Most tests build a message with Begin, item adds and Finish, copy out the
 * finished bytes, then put them into a second message whose Decode must run before its code,
 * payload length or items are read. Malformed input is made by patching header or item bytes in a
 * copy of a good message, or by laying out a frame by hand. Error replies take the same path, with
 * the peer's version deciding which items are written and read.
 */
#include "engine/remote/remote_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/compression.h"
#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/remote/message_format.h"
#include "engine/remote/remote_error.h"
#include "platform/byte_codec.h"

namespace vizara {
namespace {

// Returns 0 when the call throws nothing and -1 for an exception of another type, so a check
// against an engine code fails in both cases.
int ErrorCodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const EVIZARAEngineError& error) {
    return error.ErrorCode;
  } catch (...) {
    return -1;
  }
  return 0;
}

// Takes GetTotalLength bytes from the front of the buffer, so the copy has the length the message
// declares even if the buffer holds more.
std::vector<uint8_t> Bytes(const TRemoteMessage& message) {
  return {message.Buffer().begin(), message.Buffer().begin() + message.GetTotalLength()};
}

class RemoteMessageTest : public ::testing::Test {
 protected:
  // payloadBytes must be 0 or at least 4, because a text item spends 4 bytes on its length: 10
  // gives six letters. A value from 1 to 3 would turn negative and wrap to a huge string size.
  TRemoteMessage Build(uint16_t code, int32_t payloadBytes, const TMessageShape& shape) {
    TRemoteMessage message(*engine);
    message.SetCode(code);
    message.Begin();
    if (payloadBytes > 0) {
      // Items of text that compress well, as real requests do.
      std::string text(std::size_t(payloadBytes - 4), 'a');
      message.AddText(text);
    }
    message.Finish(shape);
    return message;
  }

  // A received copy of a finished message, decoded.
  TRemoteMessage Receive(const std::vector<uint8_t>& bytes, TCipherContext* cipher = nullptr,
                         uint32_t limit = 1u << 20) {
    // The limit bounds the payload after inflation, not the bytes received; the default is one
    // megabyte.
    TRemoteMessage message(*engine);
    message.Buffer() = bytes;
    message.Decode(cipher, limit);
    return message;
  }

  TStandaloneEngine engine;
};

TEST_F(RemoteMessageTest, APingAtLevelZeroIsExactlyThirtyTwoBytes) {
  const TRemoteMessage ping = Build(REQUEST_PING, 0, TMessageShape{});
  const std::vector<uint8_t> bytes = Bytes(ping);
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(0, std::memcmp(bytes.data(), engine->EngineSignatureDigest.data(), 16));
  // In order: total length in four bytes, compression byte, code in two, payload length in four,
  // low byte first. The header ends at byte 27 and the total is rounded up to a multiple of 8,
  // hence 0x20.
  const std::vector<uint8_t> header(bytes.begin() + 16, bytes.begin() + 27);
  EXPECT_EQ(header, (std::vector<uint8_t>{0x20, 0, 0, 0, 0x00, 0x01, 0x00, 0, 0, 0, 0}));
}

struct CompressionCase {
  uint8_t Level;
  int32_t Payload;
  int64_t PeerVersion;
  uint8_t Byte;
};

TEST_F(RemoteMessageTest, TheCompressionByteFollowsLevelSizeAndPeerVersion) {
  // A two-digit byte holds the sender's level in the tens and the level really used in the units:
  // at level 6, 10 bytes go uncompressed as 60, 500 bytes at level 1 as 61, and 5000 bytes at the
  // full level as plain 6. The last two cases fix the upper edge of the light level at 1024 bytes.
  // For peers 41000 and 0 the byte is the plain level whatever the size.
  const CompressionCase cases[] = {
      {6, 10, 41100, 60},   {6, 500, 41100, 61}, {6, 5000, 41100, 6}, {1, 500, 41100, 1},
      {6, 10, 41000, 6},    {6, 500, 41000, 6},  {6, 5000, 41000, 6}, {6, 0, 41100, 60},
      {0, 5000, 41100, 0},  {6, 5000, 0, 6},     {9, 1024, 42500, 91}, {9, 1025, 42500, 9},
  };
  for (const CompressionCase& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.Level) + ", payload " + std::to_string(c.Payload) +
                 ", peer " + std::to_string(c.PeerVersion));
    TMessageShape shape;
    shape.CompressionLevel = c.Level;
    shape.PeerVersion = c.PeerVersion;
    const TRemoteMessage sent = Build(REQUEST_SESSIONPARAMS, c.Payload, shape);
    EXPECT_EQ(sent.GetCompressionByte(), c.Byte);
    EXPECT_EQ(sent.GetTotalLength() % 8, 0);
    TRemoteMessage received = Receive(Bytes(sent));
    EXPECT_EQ(received.GetCode(), REQUEST_SESSIONPARAMS);
    EXPECT_EQ(received.GetPayloadLength(), c.Payload);
    if (c.Payload > 0) {
      // ReadText gives at most 255 characters, so the 500-byte payload, holding 496 letters, reads
      // back cut short.
      EXPECT_EQ(received.ReadText(), std::string(std::size_t(c.Payload - 4), 'a').substr(0, 255));
    }
  }
}

TEST_F(RemoteMessageTest, TheSenderLevelOfAByteIsClampedToNine) {
  EXPECT_EQ(SenderCompressionLevel(61), 6);
  EXPECT_EQ(SenderCompressionLevel(6), 6);
  EXPECT_EQ(SenderCompressionLevel(0), 0);
  // The tens of 255 would give 25, which is no valid level, so the result stops at 9.
  EXPECT_EQ(SenderCompressionLevel(255), 9);
  EXPECT_EQ(UsedCompressionLevel(61), 1);
  EXPECT_EQ(UsedCompressionLevel(60), 0);
}

TEST_F(RemoteMessageTest, EncipheringChangesBytesTwentyToTwentySevenAndKeepsTheLastFour) {
  const TMD5Digest key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto cipher = engine->CryptoInit(key.data(), 16);
  const std::vector<uint8_t> plain = Bytes(Build(REQUEST_PING, 0, TMessageShape{}));
  TMessageShape shape;
  shape.Cipher = cipher.get();
  const std::vector<uint8_t> secret = Bytes(Build(REQUEST_PING, 0, shape));
  ASSERT_EQ(secret.size(), 32u);
  // The signature and total length stay readable, so a receiver can find the end of a message
  // before deciphering it. Of the 12 bytes left in a ping, 8 are enciphered and the final 4 stay
  // as they were.
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 20, secret.begin()));
  EXPECT_FALSE(std::equal(plain.begin() + 20, plain.begin() + 28, secret.begin() + 20));
  EXPECT_TRUE(std::equal(plain.begin() + 28, plain.end(), secret.begin() + 28));
  TRemoteMessage received = Receive(secret, cipher.get());
  EXPECT_EQ(received.GetCode(), REQUEST_PING);
  EXPECT_EQ(received.GetPayloadLength(), 0);
}

TEST_F(RemoteMessageTest, MalformedMessagesGiveUncompressError) {
  TMessageShape shape;
  TRemoteMessage good(*engine);
  good.SetCode(0);
  good.Begin();
  good.AddI32(7);
  good.Finish(shape);
  const std::vector<uint8_t> base = Bytes(good);

  // An item whose length runs past the payload.
  std::vector<uint8_t> longItem = base;
  // The item now claims 9 bytes where 4 follow. Decode still accepts the message, since item
  // lengths are checked when an item is read.
  PutI32(longItem.data() + 27, 9);
  TRemoteMessage reading = Receive(longItem);
  EXPECT_EQ(ErrorCodeOf([&] { reading.ReadItem(); }), VIZARA_UNCOMPRESS);
  // Nothing moved: a reader may still give up cleanly.
  EXPECT_EQ(reading.GetPosition(), 27);

  // A payload length beyond the message.
  std::vector<uint8_t> longPayload = base;
  // The header takes 27 bytes, so a payload of size minus 26 ends exactly one byte past the
  // message.
  PutI32(longPayload.data() + 23, int32_t(base.size()) - 26);
  EXPECT_EQ(ErrorCodeOf([&] { Receive(longPayload); }), VIZARA_UNCOMPRESS);

  // A compression byte that announces a compressed payload which is not one.
  std::vector<uint8_t> notCompressed = base;
  // 61 means level 1 was used, so Decode tries to inflate a payload that is still plain.
  notCompressed[20] = 61;
  EXPECT_EQ(ErrorCodeOf([&] { Receive(notCompressed); }), VIZARA_UNCOMPRESS);

  // An item read at a fixed width that has another width.
  TRemoteMessage wrongWidth = Receive(base);
  // The item was added as a 4-byte integer; a wider read is refused rather than extended.
  EXPECT_EQ(ErrorCodeOf([&] { wrongWidth.ReadI64(); }), VIZARA_UNCOMPRESS);
}

TEST_F(RemoteMessageTest, APayloadThatInflatesPastTheLimitIsRefused) {
  // Eight megabytes of zeros deflate to a few kilobytes.
  const std::vector<uint8_t> zeros(8u << 20, 0);
  std::vector<uint8_t> bomb;
  CompressBuf(zeros.data(), zeros.size(), 9, bomb);
  // The frame is laid out by hand because the payload is raw zeros rather than items. Its length
  // field holds the compressed size, while GetPayloadLength after Decode gives the inflated one.
  std::vector<uint8_t> frame(std::size_t(MessageTotalLength(int64_t(bomb.size()))), 0);
  std::memcpy(frame.data(), engine->EngineSignatureDigest.data(), 16);
  PutI32(frame.data() + 16, int32_t(frame.size()));
  frame[20] = 9;
  PutU16(frame.data() + 21, 0);
  PutI32(frame.data() + 23, int32_t(bomb.size()));
  std::memcpy(frame.data() + 27, bomb.data(), bomb.size());
  EXPECT_EQ(ErrorCodeOf([&] { Receive(frame, nullptr, 1u << 20); }), VIZARA_UNCOMPRESS);
  // Within a limit that holds it, the same frame is fine.
  EXPECT_EQ(Receive(frame, nullptr, 9u << 20).GetPayloadLength(), int32_t(zeros.size()));
}

TEST_F(RemoteMessageTest, RequestNamesComeFromTheTable) {
  // A code without a name gives an empty string, not an error.
  EXPECT_EQ(engine->GetRequestName(840), "");
  EXPECT_EQ(engine->GetRequestName(5), "");
  EXPECT_EQ(engine->GetRequestName(1171), "REQUEST_GETMAINTHREADCACHESIZE");
  EXPECT_EQ(engine->GetRequestName(0), "REQUEST_CONNECTPARAMS");
  EXPECT_EQ(engine->GetRequestName(790), "REQUEST_CREATESTMT");
  EXPECT_EQ(engine->GetRequestName(1360), "REQUEST_DELETERECORDBLOCK");
}

// The items just built are read back from the first one, as a callback that relays
// an error reply's items does.
TEST_F(RemoteMessageTest, RewindReadsTheItemsJustBuilt) {
  TRemoteMessage message(*engine);
  message.Begin();
  message.AddText("first");
  message.AddI32(42);
  // Adding items leaves the position behind the last one, so a read fails until Rewind returns to
  // the first. No Finish or Decode is needed in between.
  EXPECT_EQ(ErrorCodeOf([&] { message.ReadText(); }), VIZARA_UNCOMPRESS) << "nothing past them";
  message.Rewind();
  EXPECT_EQ(message.ReadText(), "first");
  EXPECT_EQ(message.ReadI32(), 42);
  EXPECT_EQ(message.GetPosition(), message_header::kSize + message.GetPayloadLength());
}

// Line and Column are what the reader should get: zero for 40800, whose reply carries no position
// although the error has one.
struct ErrorReplyCase {
  int64_t Version;
  int32_t Line;
  int32_t Column;
};

TEST_F(RemoteMessageTest, ErrorRepliesCarryTheContextAndFromVersion40900ThePosition) {
  const ErrorReplyCase cases[] = {{40800, 0, 0}, {40900, 3, 14}, {42500, 3, 14}};
  for (const ErrorReplyCase& c : cases) {
    SCOPED_TRACE(c.Version);
    // Declared outside the try so that the caught error can be copied and used after the handler
    // ends.
    EVIZARAEngineError error(0);
    try {
      RaiseError(VIZARA_SQLPARSE, {.Server = "ignored",
                                   .User = "ann",
                                   .Database = "Sales",
                                   .Table = "/srv/data/Orders.dat",
                                   .Message = "bad token",
                                   .Line = 3,
                                   .Column = 14});
    } catch (const EVIZARAEngineError& raised) {
      error = raised;
    }
    TRemoteMessage reply(*engine);
    WriteErrorReply(reply, error, c.Version, ".dat");
    reply.Finish(TMessageShape{});
    TRemoteMessage received = Receive(Bytes(reply));
    EXPECT_EQ(received.GetCode(), VIZARA_SQLPARSE);
    // The reader needs the version the reply was written for, as nothing else here tells it
    // whether a position follows the texts.
    const ErrorContext context = ReadErrorReply(received, c.Version);
    EXPECT_EQ(context.User, "ann");
    EXPECT_EQ(context.Database, "Sales");
    // The folder and the extension passed to WriteErrorReply are stripped from the table's path.
    EXPECT_EQ(context.Table, "Orders");
    EXPECT_EQ(context.Message, "bad token");
    EXPECT_EQ(context.Line, c.Line);
    EXPECT_EQ(context.Column, c.Column);
    // Reading past the context must fail, which shows that writer and reader agree on the number
    // of items.
    EXPECT_EQ(ErrorCodeOf([&] { received.ReadItem(); }), VIZARA_UNCOMPRESS);
  }
}

TEST_F(RemoteMessageTest, ForeignExceptionsAndUnknownRequestsHaveTheirOwnReplies) {
  TRemoteMessage reply(*engine);
  WriteErrorReply(reply, std::runtime_error("disk on fire"), 42500, ".dat");
  reply.Finish(TMessageShape{});
  TRemoteMessage foreign = Receive(Bytes(reply));
  EXPECT_EQ(foreign.GetCode(), VIZARA_REMOTEUNKNOWN);
  const ErrorContext context = ReadErrorReply(foreign, 42500);
  EXPECT_EQ(context.Message, "disk on fire");
  // Joining the fields checks them together: the result is empty only if each one is.
  EXPECT_EQ(context.User + context.Database + context.Table + context.Field + context.Index +
                context.Procedure + context.Event,
            "");

  // The same message object is used again after Finish, so the writer has to start it afresh;
  // leftover items would break the count below.
  WriteInvalidRequestReply(reply, 40800);
  reply.Finish(TMessageShape{});
  TRemoteMessage invalid = Receive(Bytes(reply));
  EXPECT_EQ(invalid.GetCode(), VIZARA_REMOTEINVREQUEST);
  // Eight empty texts make up the whole reply at 40800, with no line or column after them.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(invalid.ReadText(), "");
  EXPECT_EQ(ErrorCodeOf([&] { invalid.ReadItem(); }), VIZARA_UNCOMPRESS);
}

}  // namespace
}  // namespace vizara
