#include "engine/sql/row_images.h"

#include <cstring>
#include <functional>
#include <string_view>

#include "engine/cursor/data_cursor.h"

namespace vizara {

namespace {

// Each entry: its count, then the row's image.
constexpr std::size_t kCountSize = sizeof(int64_t);

}  // namespace

TRowImages::TRowImages(TDataCursor& result) : Result(result) {}

const uint8_t* TRowImages::Image(const TRecord& row, std::size_t& length, uint64_t& hash) {
  static constexpr uint8_t kNoBytes = 0;
  const uint8_t* image = Result.RecordHashImage(row, Scratch, length);
  if (image == nullptr) image = &kNoBytes;
  hash = std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(image), length));
  // Every row of the table has an image of the same length.
  if (!Block.Started()) Block.Start(kCountSize + length, kCountSize, length);
  return image;
}

std::size_t TRowImages::FindOrAdd(const TRecord& row, bool& added) {
  std::size_t length = 0;
  uint64_t hash = 0;
  const uint8_t* image = Image(row, length, hash);
  const std::size_t entry = Block.FindOrAdd(image, hash, added);
  if (added) SetCount(entry, 0);
  return entry;
}

std::size_t TRowImages::Find(const TRecord& row) {
  std::size_t length = 0;
  uint64_t hash = 0;
  const uint8_t* image = Image(row, length, hash);
  return Block.Find(image, hash);
}

int64_t TRowImages::Count(std::size_t entry) const {
  int64_t count = 0;
  std::memcpy(&count, Block.At(entry), kCountSize);
  return count;
}

void TRowImages::SetCount(std::size_t entry, int64_t count) {
  std::memcpy(Block.At(entry), &count, kCountSize);
}

}  // namespace vizara
