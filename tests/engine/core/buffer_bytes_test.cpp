#include "engine/core/buffer_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace vizara {
namespace {

void ExpectSame(const TBufferBytes& bytes, const std::vector<uint8_t>& model) {
  ASSERT_EQ(bytes.size(), model.size());
  ASSERT_GE(bytes.capacity(), bytes.size());
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), model);
}

// Random steps against a plain vector, with the storage starting in room of the
// holder's (as a cached record's does), in a room too small for the first size, and
// without any: the bytes are the vector's whether they stay in the room or outgrow it,
// and the room is never written past its end.
TEST(BufferBytesTest, FollowsAVector) {
  struct Case {
    const char* Name;
    std::size_t Room;
  };
  for (const Case& c : {Case{"no room", 0}, Case{"small room", 8}, Case{"record room", 96}}) {
    SCOPED_TRACE(c.Name);
    constexpr uint8_t kGuard = 0xA5;
    std::vector<uint8_t> room(c.Room + 16, kGuard);
    std::mt19937 random(7);
    TBufferBytes bytes;
    if (c.Room > 0) bytes.UseRoom(room.data(), c.Room);
    std::vector<uint8_t> model;
    for (int step = 0; step < 4000; ++step) {
      const std::size_t size = random() % 200;
      const uint8_t value = uint8_t(random());
      switch (random() % 6) {
        case 0:
          bytes.resize(size, value);
          model.resize(size, value);
          break;
        case 1:
          bytes.resize(size);
          model.resize(size);
          break;
        case 2:
          bytes.assign(size, value);
          model.assign(size, value);
          break;
        case 3: {
          std::vector<uint8_t> source(size);
          for (uint8_t& b : source) b = uint8_t(random());
          bytes.assign(source.begin(), source.end());
          model = source;
          break;
        }
        case 4: {
          // From its own bytes, which a move out of the room may free.
          const std::size_t from = model.empty() ? 0 : random() % model.size();
          bytes.assign(bytes.begin() + from, bytes.end());
          model.assign(model.begin() + std::ptrdiff_t(from), model.end());
          break;
        }
        default:
          bytes.reserve(size);
          for (std::size_t i = 0; i < model.size(); ++i) {
            bytes[i] = uint8_t(i + step);
            model[i] = uint8_t(i + step);
          }
          break;
      }
      ASSERT_NO_FATAL_FAILURE(ExpectSame(bytes, model)) << "step " << step;
    }
    for (std::size_t i = c.Room; i < room.size(); ++i) ASSERT_EQ(room[i], kGuard) << i;
  }
}

// A copy takes the bytes and keeps its own storage when that is large enough.
TEST(BufferBytesTest, CopyKeepsItsRoom) {
  uint8_t room[32];
  TBufferBytes into;
  into.UseRoom(room, sizeof(room));
  into.assign(4, 1);
  TBufferBytes from;
  const std::vector<uint8_t> values{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  from.assign(values.begin(), values.end());
  into = from;
  EXPECT_EQ(into.data(), room);
  ExpectSame(into, values);
  from.resize(100, 7);
  into = from;
  EXPECT_NE(into.data(), room);
  EXPECT_EQ(std::vector<uint8_t>(into.begin(), into.end()),
            std::vector<uint8_t>(from.begin(), from.end()));
}

}  // namespace
}  // namespace vizara
