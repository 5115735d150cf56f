/*
 * Drives SendMessage and ReceiveMessage over a local socket pair, with no server or network
 * involved. A test builds a frame with the engine's own message class, writes it whole, cut short,
 * altered or byte by byte into one end, and checks the receive result at the other. Everything
 * runs on the test's thread except the two slow senders, so a write has to fit the socket's buffer
 * before the read starts. Calling SetUp again inside a test swaps in a fresh pair, which keeps
 * bytes of one case out of the next.
 */
#include "engine/remote/message_transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/remote/client_socket.h"
#include "engine/remote/remote_message.h"
#include "platform/byte_codec.h"

namespace vizara {
namespace {

// The wait of these tests: a safety net, never a speed goal.
constexpr int32_t kWaitMs = 300;

class MessageTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    // A stream socket keeps no message borders, so the reader must find the end of a frame from
    // its header alone.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    reader = std::make_unique<TDataSocket>(pair[0]);
    writer = std::make_unique<TDataSocket>(pair[1]);
  }

  // Each I32 item takes 8 bytes, a 4-byte length and the value, after a 27-byte header: 3 items
  // give 27 + 24 = 51 bytes.
  std::vector<uint8_t> Frame(uint16_t code, int32_t items) {
    TRemoteMessage message(*engine);
    message.SetCode(code);
    message.Begin();
    for (int32_t i = 0; i < items; ++i) message.AddI32(i);
    message.Finish(TMessageShape{});
    return {message.Buffer().begin(), message.Buffer().begin() + message.GetTotalLength()};
  }

  TReceiveResult Read(std::vector<uint8_t>& buffer, uint32_t limit = 1u << 20) {
    TReceiveOptions options;
    options.WaitMs = kWaitMs;
    options.MaxTotalLength = limit;
    return ReceiveMessage(*reader, *engine, options, buffer);
  }

  void Write(const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(SendMessage(*writer, bytes.data(), int32_t(bytes.size()), kWaitMs, {}));
  }

  TStandaloneEngine engine;
  std::unique_ptr<TDataSocket> reader;
  std::unique_ptr<TDataSocket> writer;
};

TEST_F(MessageTransportTest, AWholeMessageIsReadWithProgress) {
  const std::vector<uint8_t> frame = Frame(REQUEST_PING, 3);
  Write(frame);
  std::vector<int64_t> reports;
  TReceiveOptions options;
  options.WaitMs = kWaitMs;
  options.MaxTotalLength = 1u << 20;
  options.Progress = [&](int64_t bytes, int64_t) { reports.push_back(bytes); };
  std::vector<uint8_t> buffer;
  ASSERT_EQ(ReceiveMessage(*reader, *engine, options, buffer), TReceiveResult::Complete);
  EXPECT_EQ(buffer, frame);
  ASSERT_FALSE(reports.empty());
  // The first report comes with 0 bytes read and the last with the full frame, so a progress
  // display can start and end cleanly.
  EXPECT_EQ(reports.front(), 0);
  EXPECT_EQ(reports.back(), int64_t(frame.size()));
}

TEST_F(MessageTransportTest, AHeaderSplitIntoSingleBytesIsRead) {
  const std::vector<uint8_t> frame = Frame(REQUEST_SESSIONPARAMS, 2);
  std::thread trickle([&] {
    for (uint8_t byte : frame) {
      writer->WaitWritable(kWaitMs);
      writer->Send(&byte, 1);
      // Gives the reader a chance to take each byte on its own.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<uint8_t> buffer;
  const TReceiveResult result = Read(buffer);
  trickle.join();
  ASSERT_EQ(result, TReceiveResult::Complete);
  EXPECT_EQ(buffer, frame);
}

TEST_F(MessageTransportTest, AnIdlePeerTimesOutAndAStalledMessageFails) {
  std::vector<uint8_t> buffer;
  EXPECT_EQ(Read(buffer), TReceiveResult::TimedOut);

  const std::vector<uint8_t> frame = Frame(REQUEST_PING, 4);
  // The cuts fall before the total length at offset 16, in the middle of that field, and in the
  // items. Silence before the first byte is TimedOut, but once a message has begun the same
  // silence is Failed.
  for (std::size_t cut : {std::size_t(5), std::size_t(18), frame.size() - 3}) {
    SCOPED_TRACE(cut);
    Write(std::vector<uint8_t>(frame.begin(), frame.begin() + std::ptrdiff_t(cut)));
    EXPECT_EQ(Read(buffer), TReceiveResult::Failed);
    SetUp();
  }
}

TEST_F(MessageTransportTest, AForeignSignatureOrAnImpossibleLengthFailsBeforeAnyAllocation) {
  std::vector<uint8_t> foreign = Frame(REQUEST_PING, 0);
  // XOR with a nonzero value always changes the byte, whatever the signature holds there.
  foreign[3] ^= 0x5A;
  Write(foreign);
  std::vector<uint8_t> buffer;
  EXPECT_EQ(Read(buffer), TReceiveResult::Failed);

  // 20 and 26 are shorter than the 27-byte header, 1 << 21 is over the limit of 1 << 20, and
  // 0xFFFFFFF8 would be negative as a signed 32-bit number.
  for (uint32_t total : {uint32_t(20), uint32_t(26), uint32_t(1u << 21), uint32_t(0xFFFFFFF8)}) {
    SCOPED_TRACE(total);
    SetUp();
    std::vector<uint8_t> oversized = Frame(REQUEST_PING, 0);
    PutU32(oversized.data() + 16, total);
    Write(oversized);
    std::vector<uint8_t> small;
    EXPECT_EQ(Read(small, 1u << 20), TReceiveResult::Failed);
    EXPECT_LT(small.capacity(), std::size_t(1u << 20));
  }
}

TEST_F(MessageTransportTest, AMessageFromAPeerWithTheDefaultSignatureIsAccepted) {
  const std::vector<uint8_t> frame = Frame(REQUEST_PING, 1);
  // The frame was built before this call, so it still carries the default signature while the
  // reader's engine now has another.
  engine->SetEngineSignature("another signature");
  Write(frame);
  std::vector<uint8_t> buffer;
  EXPECT_EQ(Read(buffer), TReceiveResult::Complete);
}

TEST_F(MessageTransportTest, APeerThatClosesMidMessageFailsTheRead) {
  const std::vector<uint8_t> frame = Frame(REQUEST_PING, 4);
  // 30 bytes are the whole header and 3 bytes of the first item.
  Write(std::vector<uint8_t>(frame.begin(), frame.begin() + 30));
  writer->Close();
  std::vector<uint8_t> buffer;
  EXPECT_EQ(Read(buffer), TReceiveResult::Failed);
  EXPECT_FALSE(reader->Connected());
}

TEST_F(MessageTransportTest, TheBufferGrowsWithTheBytesNotWithTheAnnouncedLength) {
  std::vector<uint8_t> frame = Frame(REQUEST_SESSIONPARAMS, 60000);
  ASSERT_GT(frame.size(), 200000u);
  // Half the message, then the writer goes away.
  const std::vector<uint8_t> half(frame.begin(), frame.begin() + 1000);
  Write(half);
  writer.reset();
  std::vector<uint8_t> buffer;
  EXPECT_EQ(Read(buffer), TReceiveResult::Failed);
  EXPECT_LT(buffer.capacity(), 200000u);
}

TEST_F(MessageTransportTest, GrowthIsChargedToTheBudgetAndGivenBack) {
  const std::vector<uint8_t> frame = Frame(REQUEST_SESSIONPARAMS, 5000);
  // The frame is about 40,000 bytes, so a budget of 1000 runs out while the buffer grows.
  TReceiveBudget small(1000);
  TReceiveOptions options;
  options.WaitMs = kWaitMs;
  options.MaxTotalLength = 1u << 20;
  options.Budget = &small;
  Write(frame);
  std::vector<uint8_t> buffer;
  EXPECT_EQ(ReceiveMessage(*reader, *engine, options, buffer), TReceiveResult::Failed);
  EXPECT_EQ(small.InUse(), 0);
  TReceiveBudget enough(1 << 20);
  options.Budget = &enough;
  SetUp();
  Write(frame);
  buffer.clear();
  ASSERT_EQ(ReceiveMessage(*reader, *engine, options, buffer), TReceiveResult::Complete);
  EXPECT_EQ(buffer, frame);
  EXPECT_EQ(enough.InUse(), 0);
}

TEST_F(MessageTransportTest, AWholeMessageMustComeWithinItsTime) {
  const std::vector<uint8_t> frame = Frame(REQUEST_SESSIONPARAMS, 40);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (std::size_t at = 0; at < frame.size() && !stop; ++at) {
      writer->WaitWritable(kWaitMs);
      writer->Send(&frame[at], 1);
      // Each byte well within the wait of a single read.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  TReceiveOptions options;
  options.WaitMs = kWaitMs;
  // 40 items make 347 bytes, which at 20 ms each need about 7 seconds. No single gap reaches
  // WaitMs, so only the 200 ms for the whole message can end this read.
  options.MessageMs = 200;
  options.MaxTotalLength = 1u << 20;
  std::vector<uint8_t> buffer;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReceiveMessage(*reader, *engine, options, buffer), TReceiveResult::Failed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  // Set before the join, or the thread would go on to send the rest of the frame.
  stop = true;
  trickle.join();
}

}  // namespace
}  // namespace vizara
