/*
 * Exercises the engine's file layer from the inside out: memory files alone, then file objects
 * sharing a registry, then compressed sections, then the same rules on disk. File objects are set
 * up by their fields and opened through the registry, which decides who may share a name. Creating
 * a file holds it exclusively until it is closed, so many tests close and reopen before sharing.
 * Section tests write a file, pack it into a copy or a stream, and compare what is unpacked with
 * the original bytes.
 */
#include "engine/core/engine_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/engine_error.h"
#include "engine/core/file_registry.h"
#include "engine/core/md5.h"
#include "engine/core/memory_file.h"
#include "platform/byte_codec.h"
#include "platform/system.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

// Gives 0 when the action raises nothing. Exceptions of other types pass through and fail the
// test.
uint16_t ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EVIZARAEngineError& e) {
    return e.ErrorCode;
  }
  return 0;
}

// The same size and seed give the same bytes, so expected contents can be rebuilt. Seven of every
// 21 bytes are 'a': positions 0 to 6, then 21 to 27, with pseudo-random bytes between.
std::vector<uint8_t> Pattern(std::size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // Runs of repeated bytes so that compression has something to do.
    bytes[i] = static_cast<uint8_t>((i / 7) % 3 == 0 ? 'a' : (x >> 24));
  }
  return bytes;
}

// ---------------------------------------------------------------------------------
// Memory files

class MemoryFileTest : public ::testing::Test {
 protected:
  // Must be declared before handle, whose initializer calls it; members are built in declaration
  // order.
  TMemoryFile file{"/mem/t.dat"};
  int32_t handle = file.CreateNew();
};

TEST_F(MemoryFileTest, AWriteAcrossABlockBorderCoversTwoBlocks) {
  uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // A block holds 65528 bytes, so bytes 65525 to 65527 land in the first and the other seven in
  // the second. Two blocks make the capacity of 131056, while the size ends at 65535.
  file.Seek(handle, kSeekFromStart, 65525);
  EXPECT_EQ(file.Write(handle, bytes, 10), 10);
  EXPECT_EQ(file.Capacity, 131056);
  EXPECT_EQ(file.GetSize(), 65535);
  uint8_t back[10] = {};
  file.Seek(handle, kSeekFromStart, 65525);
  EXPECT_EQ(file.Read(handle, back, 10), 10);
  EXPECT_EQ(std::memcmp(bytes, back, 10), 0);
}

TEST_F(MemoryFileTest, AZeroByteWriteTruncatesAndTheCutTailReadsAsZero) {
  std::vector<uint8_t> bytes(100, 0xEE);
  file.Write(handle, bytes.data(), 100);
  file.Seek(handle, kSeekFromStart, 4);
  // A write of no bytes cuts the file at the current position, here 4, and needs no buffer.
  EXPECT_EQ(file.Write(handle, nullptr, 0), 0);
  EXPECT_EQ(file.GetSize(), 4);
  uint8_t one = 1;
  // Writing at 50 leaves a gap from 4 to 49. It must read as zero and not bring back the 0xEE
  // bytes that were cut off.
  file.Seek(handle, kSeekFromStart, 50);
  file.Write(handle, &one, 1);
  std::vector<uint8_t> back(51);
  file.Seek(handle, kSeekFromStart, 0);
  EXPECT_EQ(file.Read(handle, back.data(), 51), 51);
  EXPECT_EQ(back[3], 0xEE);
  for (int i = 4; i < 50; ++i) EXPECT_EQ(back[i], 0) << i;
  EXPECT_EQ(back[50], 1);
}

TEST_F(MemoryFileTest, ReadsStopAtTheEnd) {
  std::vector<uint8_t> bytes(10, 1);
  file.Write(handle, bytes.data(), 10);
  // Three before the end of ten bytes is 7, so a read of eight gets three.
  EXPECT_EQ(file.Seek(handle, kSeekFromEnd, -3), 7);
  uint8_t back[8];
  EXPECT_EQ(file.Read(handle, back, 8), 3);
  file.Seek(handle, kSeekFromStart, 11);
  EXPECT_EQ(file.Read(handle, back, 8), 0);
  // The seek to a negative position is not checked, but a read from there must move nothing.
  file.Seek(handle, kSeekFromStart, -1);
  EXPECT_EQ(file.Read(handle, back, 8), 0);
}

TEST_F(MemoryFileTest, EachHandleHasItsOwnPosition) {
  int32_t second = file.Open();
  EXPECT_EQ(second, handle + 1);
  uint8_t bytes[4] = {1, 2, 3, 4};
  file.Write(handle, bytes, 4);
  // A move of zero from the current position reports where the handle stands: the write moved the
  // first handle to 4 and left the second at 0.
  EXPECT_EQ(file.Seek(handle, kSeekFromCurrent, 0), 4);
  EXPECT_EQ(file.Seek(second, kSeekFromCurrent, 0), 0);
  uint8_t b = 0;
  file.Read(second, &b, 1);
  EXPECT_EQ(b, 1);
  file.Close(second);
  EXPECT_EQ(file.Read(second, &b, 1), 0);  // a closed handle moves nothing
  EXPECT_EQ(file.Open(), second + 1);     // numbers are never reused
}

TEST_F(MemoryFileTest, OffsetsAbove2GiBWork) {
  // 3 GiB plus 12345, which does not fit in a signed 32-bit offset.
  const int64_t far = (int64_t{3} << 30) + 12345;
  uint8_t bytes[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  EXPECT_EQ(file.Seek(handle, kSeekFromStart, far), far);
  EXPECT_EQ(file.Write(handle, bytes, 8), 8);
  EXPECT_EQ(file.GetSize(), far + 8);
  uint8_t back[8] = {};
  file.Seek(handle, kSeekFromEnd, -8);
  EXPECT_EQ(file.Read(handle, back, 8), 8);
  EXPECT_EQ(std::memcmp(bytes, back, 8), 0);
  // Starts as 0xFF, so a read that moves nothing cannot pass for a zero from the unwritten
  // stretch.
  uint8_t zero = 0xFF;
  file.Seek(handle, kSeekFromStart, far / 2);
  file.Read(handle, &zero, 1);
  EXPECT_EQ(zero, 0);
}

TEST_F(MemoryFileTest, OverlappingLocksAreRefused) {
  // Covers bytes 100 to 109. Requests that touch 109 or 100 are refused, including 90 with length
  // 11, which ends on 100. The neighbours 110 and 99 are free.
  EXPECT_TRUE(file.LockRegion(100, 10));
  EXPECT_FALSE(file.LockRegion(109, 1));
  EXPECT_FALSE(file.LockRegion(100, 1));
  EXPECT_FALSE(file.LockRegion(90, 11));
  EXPECT_TRUE(file.LockRegion(110, 1));
  EXPECT_TRUE(file.LockRegion(99, 1));
  // The start alone identifies the lock; the wrong length is accepted. The second unlock fails
  // because the lock is already gone.
  EXPECT_TRUE(file.UnlockRegion(100, 12345));
  EXPECT_FALSE(file.UnlockRegion(100, 10));
  EXPECT_TRUE(file.LockRegion(105, 1));
  // This range ends at the largest signed 64-bit value, so the sum of offset and length must not
  // overflow.
  EXPECT_TRUE(file.LockRegion(int64_t{0x7FFFFFFFFFFF0000}, 65535));
}

// A model beside the memory file: random writes, truncations and reads across block
// borders must agree with a plain byte vector.
TEST(MemoryFileModel, AgreesWithAByteVector) {
  TMemoryFile file("/mem/model.dat");
  int32_t handle = file.CreateNew();
  std::vector<uint8_t> model;
  // A fixed seed repeats the same 2000 steps in each run, so a failure can be reproduced.
  uint32_t x = 12345;
  auto next = [&x](uint32_t range) {
    x = x * 1103515245u + 12345u;
    // The low bits of this generator repeat after short cycles, so the lowest eight are dropped
    // before the remainder is taken.
    return (x >> 8) % range;
  };
  for (int step = 0; step < 2000; ++step) {
    // Positions run from 0 to 196583, across three blocks, and may lie beyond the current end.
    int64_t position = next(3 * 65528);
    file.Seek(handle, kSeekFromStart, position);
    switch (next(4)) {
      case 0:
      case 1: {
        std::vector<uint8_t> bytes(next(70000) + 1);
        for (auto& b : bytes) b = static_cast<uint8_t>(next(256));
        ASSERT_EQ(file.Write(handle, bytes.data(), static_cast<int32_t>(bytes.size())),
                  static_cast<int32_t>(bytes.size()));
        // Zeros fill the gap when the write starts beyond the end, as the file must do.
        if (model.size() < position + bytes.size()) model.resize(position + bytes.size(), 0);
        std::copy(bytes.begin(), bytes.end(), model.begin() + position);
        break;
      }
      case 2:
        file.Write(handle, nullptr, 0);
        // Resizing also covers a position beyond the end, where the empty write lengthens the file
        // with zeros.
        model.resize(static_cast<std::size_t>(position), 0);
        break;
      default: {
        std::vector<uint8_t> back(next(70000) + 1);
        int32_t got = file.Read(handle, back.data(), static_cast<int32_t>(back.size()));
        // Beyond the end the difference would be negative, so that case is set to 0 first.
        int64_t expected = position > static_cast<int64_t>(model.size())
                               ? 0
                               : std::min<int64_t>(back.size(), model.size() - position);
        ASSERT_EQ(got, expected);
        ASSERT_TRUE(std::equal(back.begin(), back.begin() + got, model.begin() + position));
      }
    }
    ASSERT_EQ(file.GetSize(), static_cast<int64_t>(model.size()));
    ASSERT_GE(file.Capacity, file.GetSize());
    ASSERT_EQ(file.Capacity % kMemoryFileChunkSize, 0);
  }
}

// ---------------------------------------------------------------------------------
// The registry with memory files

class MemoryRegistry : public ::testing::Test {
 protected:
  TEngineFile Make(const std::string& name) = delete;

  std::unique_ptr<TEngineFile> File(const std::string& name, bool exclusive = false) {
    auto f = std::make_unique<TEngineFile>(&registry);
    f->InMemory = true;
    f->FileName = name;
    f->Exclusive = exclusive;
    return f;
  }

  // Belongs to the fixture, so it outlives the file objects a test body creates with a pointer to
  // it.
  TFileRegistry registry;
};

TEST_F(MemoryRegistry, OneObjectPerNameWhateverTheCase) {
  auto a = File("/mem/Orders.dat");
  a->CreateNew();
  const char text[] = "hello";
  a->Write(text, 5);
  a->Close();
  // The blanks around the name and the different case must lead to the same object as the plain
  // name.
  auto b = File(" /MEM/orders.DAT ");
  b->Open();
  auto c = File("/mem/orders.dat");
  c->Open();
  EXPECT_EQ(b->File, c->File);
  EXPECT_EQ(c->Handle, b->Handle + 1);
  char back[6] = {};
  EXPECT_EQ(c->Read(back, 5), 5);
  EXPECT_STREQ(back, "hello");
  EXPECT_EQ(registry.MemoryFiles.size(), 1u);
}

TEST_F(MemoryRegistry, InUseRules) {
  auto a = File("/mem/a.dat");
  a->CreateNew();
  // A created file is held exclusively until its handle closes.
  auto b = File("/mem/a.dat");
  EXPECT_EQ(ErrorOf([&] { b->Open(); }), VIZARA_OSEACCES);
  EXPECT_EQ(ErrorOf([&] { b->CreateNew(); }), VIZARA_OSEACCES);
  a->Close();
  // Left open on purpose: one shared handle is enough to refuse the exclusive open that follows.
  b->Open();
  auto c = File("/mem/a.dat", true);
  EXPECT_EQ(ErrorOf([&] { c->Open(); }), VIZARA_OSEACCES);
  auto d = File("/mem/a.dat");
  d->Open();
  // A file object's own open handle counts as use too, so delete and rename need the file closed.
  EXPECT_EQ(ErrorOf([&] { d->Delete(); }), VIZARA_OSEACCES);
  EXPECT_EQ(ErrorOf([&] { d->Rename("/mem/b.dat"); }), VIZARA_OSEACCES);
}

TEST_F(MemoryRegistry, ContentsStayAfterTheLastCloseButTemporaryFilesVanish) {
  auto a = File("/mem/keep.dat");
  a->CreateNew();
  a->Write("abc", 3);
  a->Close();
  EXPECT_TRUE(a->Exists());
  a->Open();
  EXPECT_EQ(a->GetSize(), 3);
  a->Close();

  auto t = File("/mem/temp.dat");
  // Set before the file is created; the last close then removes the file, where the one above kept
  // its contents.
  t->Temporary = true;
  t->CreateNew();
  t->Write("abc", 3);
  t->Close();
  EXPECT_FALSE(t->Exists());
}

TEST_F(MemoryRegistry, OpeningAMissingFileIsNoEntry) {
  auto a = File("/mem/none.dat");
  EXPECT_EQ(ErrorOf([&] { a->Open(); }), VIZARA_OSENOENT);
  EXPECT_EQ(ErrorOf([&] { a->Delete(); }), VIZARA_OSENOENT);
  EXPECT_EQ(ErrorOf([&] { a->Rename("/mem/x.dat"); }), VIZARA_OSENOENT);
  TBaseFile* file = nullptr;
  bool rood = false;
  bool ro = false;
  // Called directly, the registry returns the error as a negative number; the file object raises
  // the positive code for the same case.
  EXPECT_EQ(registry.OpenFile("/mem/none.dat", true, file, rood, ro, false, false, false),
            -VIZARA_OSENOENT);
}

TEST_F(MemoryRegistry, RenameAndDeleteGoThroughTheRegistry) {
  for (const char* name : {"/mem/b.dat", "/mem/a.dat", "/mem/c.dat"}) {
    auto f = File(name);
    f->CreateNew();
    // Each name is exactly ten characters long and serves as the contents, so the renamed file can
    // be recognized later.
    f->Write(name, 10);
    f->Close();
  }
  auto a = File("/mem/a.dat");
  // Renaming onto an existing name is refused even though nobody has that file open.
  EXPECT_EQ(ErrorOf([&] { a->Rename("/mem/c.dat"); }), VIZARA_OSEACCES);
  a->Rename("/mem/z.dat");
  EXPECT_EQ(a->FileName, "/mem/z.dat");
  EXPECT_FALSE(registry.FileExists("/mem/a.dat", true));
  EXPECT_TRUE(registry.FileExists("/mem/Z.dat", true));
  std::vector<std::string> names;
  // The flag decides whether the extension is listed. Names come back sorted, not in order of
  // creation, and replace what the list held before.
  registry.ListFiles(true, "/mem/*.dat", false, names);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c", "z"}));
  registry.ListFiles(true, "/MEM/*.DAT", true, names);
  EXPECT_EQ(names, (std::vector<std::string>{"b.dat", "c.dat", "z.dat"}));

  a->Open();
  char back[11] = {};
  a->Read(back, 10);
  // The old name as contents shows that the rename moved the file and did not make a new one.
  EXPECT_STREQ(back, "/mem/a.dat");
  a->Close();
  a->Delete();
  EXPECT_FALSE(a->Exists());
  registry.ListFiles(true, "*", true, names);
  EXPECT_EQ(names.size(), 2u);
}

TEST_F(MemoryRegistry, ThreadsShareNamesSafely) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t, &failures] {
      for (int i = 0; i < 200; ++i) {
        try {
          // This name belongs to one thread, so any error or wrong value here counts as a failure.
          auto own = File("/mem/own" + std::to_string(t) + ".dat");
          own->CreateNew();
          own->Write(&i, sizeof i);
          own->Close();
          own->Open();
          int back = -1;
          own->Read(&back, sizeof back);
          if (back != i) ++failures;
          own->Close();
          own->Delete();
          auto shared = File("/mem/shared.dat");
          // Another thread may create the file between this check and the create, so losing that
          // race is accepted.
          if (!shared->Exists()) {
            try {
              shared->CreateNew();
            } catch (const EVIZARAEngineError&) {
            }
            // Also runs after a failed create, so closing an object that is not open must not
            // raise.
            shared->Close();
          }
          try {
            shared->Open();
            shared->Close();
          } catch (const EVIZARAEngineError& e) {
            if (e.ErrorCode != VIZARA_OSEACCES) ++failures;  // held by a creator
          }
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // The threads delete their own files; the shared one is what remains.
  EXPECT_EQ(registry.MemoryFiles.size(), 1u);
}

TEST_F(MemoryRegistry, CloseOfAnUnknownObjectIsNoEntry) {
  // Built without the registry, which therefore has no entry to close.
  TMemoryFile stray("/mem/stray.dat");
  EXPECT_EQ(registry.CloseFile(&stray, true, 1), -VIZARA_OSENOENT);
}

TEST_F(MemoryRegistry, TemporaryNamesCountUpPastExistingOnes) {
  // Widened to 64 bits, so the smallest 32-bit number can be negated.
  int64_t id = static_cast<int32_t>(CurrentThreadId());
  std::string prefix = std::to_string(id < 0 ? -id : id).substr(0, 5);
  std::string first = registry.MakeTempFileName("/mem", ".dat", true);
  // The name ends in up to five digits of the thread number, a counter and the extension. With
  // thread number 123456789 the end is 123450.dat; the 5 counts the characters of "0.dat".
  EXPECT_EQ(first.substr(first.size() - prefix.size() - 5), prefix + "0.dat");
  auto f = File(first);
  // The name has to exist before the next call moves the counter to 1.
  f->CreateNew();
  std::string second = registry.MakeTempFileName("/mem", ".dat", true);
  EXPECT_EQ(second.substr(second.size() - prefix.size() - 5), prefix + "1.dat");
}

TEST_F(MemoryRegistry, ReadingPastTheEndRaisesUnlessShortReadsAreAllowed) {
  auto f = File("/mem/r.dat");
  f->CreateNew();
  std::vector<uint8_t> bytes(1000, 3);
  f->Write(bytes.data(), 1000);
  std::vector<uint8_t> back(512);
  f->Seek(kSeekFromStart, 990);
  // Ten bytes remain at 990, so asking for 512 raises. With short reads allowed the same request
  // returns 10.
  EXPECT_EQ(ErrorOf([&] { f->Read(back.data(), 512); }), VIZARA_READERR);
  f->Seek(kSeekFromStart, 990);
  EXPECT_EQ(f->Read(back.data(), 512, true), 10);
  f->Close();
  // After the close, reads and writes raise, while size and lock answer with 0 and false.
  EXPECT_EQ(ErrorOf([&] { f->Read(back.data(), 1); }), VIZARA_READERR);
  EXPECT_EQ(ErrorOf([&] { f->Write(back.data(), 1); }), VIZARA_WRITEERR);
  EXPECT_EQ(f->GetSize(), 0);
  EXPECT_FALSE(f->LockRegion(true, 0, 1));
}

TEST_F(MemoryRegistry, GetSizeKeepsThePosition) {
  auto f = File("/mem/s.dat");
  f->CreateNew();
  std::vector<uint8_t> bytes(100, 3);
  f->Write(bytes.data(), 100);
  f->Seek(kSeekFromStart, 17);
  // Finding the size must not disturb the next read or write, so the position has to be 17 again.
  EXPECT_EQ(f->GetSize(), 100);
  EXPECT_EQ(f->Seek(kSeekFromCurrent, 0), 17);
}

// ---------------------------------------------------------------------------------
// Compressed sections

class Sections : public ::testing::Test {
 protected:
  std::unique_ptr<TEngineFile> Memory(const std::string& name) {
    auto f = std::make_unique<TEngineFile>(&registry);
    f->InMemory = true;
    f->FileName = name;
    return f;
  }
  // The file stays open and is held by its creator, so close it before anything else opens the
  // name.
  std::unique_ptr<TEngineFile> WithBytes(const std::string& name, const std::vector<uint8_t>& bytes) {
    auto f = Memory(name);
    f->CreateNew();
    // An empty write would mean a truncation, so it is left out.
    if (!bytes.empty()) f->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    return f;
  }
  // Moves the file's position to its end; seek again before reading on.
  std::vector<uint8_t> Contents(TEngineFile& f) {
    std::vector<uint8_t> bytes(static_cast<std::size_t>(f.GetSize()));
    f.Seek(kSeekFromStart, 0);
    if (!bytes.empty()) f.Read(bytes.data(), static_cast<int32_t>(bytes.size()));
    return bytes;
  }
  std::vector<uint8_t> ContentsOf(const std::string& name) {
    auto f = Memory(name);
    f->Open();
    return Contents(*f);
  }

  TFileRegistry registry;
};

struct SectionCase {
  std::size_t size;
  uint8_t level;
};

class SectionRoundTrip : public Sections, public ::testing::WithParamInterface<SectionCase> {};

TEST_P(SectionRoundTrip, ACopyReadsBackAsTheFile) {
  const SectionCase c = GetParam();
  auto original = Pattern(c.size, static_cast<uint32_t>(c.size) + c.level);
  auto source = WithBytes("/mem/src.dat", original);
  // Writing left the source at its end, so a full copy shows that copying starts from the
  // beginning by itself.
  source->CopyToCompressedFile("/mem/src.cmp", c.level, nullptr, nullptr, 0);
  auto copy = ContentsOf("/mem/src.cmp");
  // Level 0 writes the plain bytes with no header. Other levels start with a 16-byte marker and
  // one byte for the level, hence at least 17 bytes.
  if (c.level == 0) {
    EXPECT_EQ(copy, original);
  } else {
    ASSERT_GE(copy.size(), 17u);
    EXPECT_EQ(std::memcmp(copy.data(), CompressedSectionMarker(), 16), 0);
    EXPECT_EQ(copy[16], c.level);
  }
  auto dest = WithBytes("/mem/dst.dat", Pattern(c.size + 5000, 99));  // longer than the section
  dest->CopyFromCompressedFile("/mem/src.cmp", nullptr, nullptr, 0);
  EXPECT_EQ(Contents(*dest), original);
}

TEST_P(SectionRoundTrip, AStreamSectionReadsBackAndSkipsExactly) {
  const SectionCase c = GetParam();
  auto first = Pattern(c.size, 7);
  auto second = Pattern(1234, 8);
  auto stream = WithBytes("/mem/backup.bak", {});
  auto a = WithBytes("/mem/a.dat", first);
  auto b = WithBytes("/mem/b.dat", second);
  uint8_t size[8];
  // The section does not store its unpacked size, so the test writes it in front as eight bytes;
  // skipping and extracting both need it.
  PutI64(size, static_cast<int64_t>(first.size()));
  stream->Write(size, 8);
  a->AppendToStream(*stream, c.level, nullptr, nullptr, 0);
  PutI64(size, static_cast<int64_t>(second.size()));
  stream->Write(size, 8);
  b->AppendToStream(*stream, c.level, nullptr, nullptr, 0);
  const int64_t end = stream->Seek(kSeekFromCurrent, 0);

  // Skip the first section, extract the second.
  stream->Seek(kSeekFromStart, 0);
  stream->Read(size, 8);
  // The skip must stop exactly at the second size field, or the next eight bytes would be read
  // wrongly.
  stream->SkipInStream(*stream, GetI64(size));
  stream->Read(size, 8);
  EXPECT_EQ(GetI64(size), static_cast<int64_t>(second.size()));
  auto out = WithBytes("/mem/out.dat", {});
  out->ExtractFromStream(*stream, nullptr, GetI64(size), nullptr, 0);
  EXPECT_EQ(Contents(*out), second);
  EXPECT_EQ(stream->Seek(kSeekFromCurrent, 0), end);

  stream->Seek(kSeekFromStart, 0);
  stream->Read(size, 8);
  // The output still holds the 1234 bytes of the second section, so a shorter first one also
  // checks that the rest is cut off.
  out->ExtractFromStream(*stream, nullptr, GetI64(size), nullptr, 0);
  EXPECT_EQ(Contents(*out), first);
  stream->Read(size, 8);
  EXPECT_EQ(GetI64(size), static_cast<int64_t>(second.size()));
}

// Sizes lie around the chunk of 65528 bytes: one less, exact, one more and exactly two. 200000
// makes three full chunks and 3416 bytes over.
INSTANTIATE_TEST_SUITE_P(SizesAndLevels, SectionRoundTrip,
                         ::testing::Values(SectionCase{0, 0}, SectionCase{0, 6}, SectionCase{1, 1},
                                           SectionCase{1000, 9}, SectionCase{65527, 6},
                                           SectionCase{65528, 0}, SectionCase{65528, 1},
                                           SectionCase{65529, 9}, SectionCase{200000, 6},
                                           SectionCase{200000, 0}, SectionCase{131056, 9}));

TEST_F(Sections, ACopyOfAnEmptyFileIsTheMarkerAndTheLevel) {
  auto source = WithBytes("/mem/e.dat", {});
  source->CopyToCompressedFile("/mem/e.cmp", 5, nullptr, nullptr, 0);
  auto copy = ContentsOf("/mem/e.cmp");
  ASSERT_EQ(copy.size(), 17u);
  TMD5Digest digest;
  // The marker is the MD5 digest of this text, so changing the text would make existing compressed
  // copies read as raw bytes.
  MD5DigestString("VIZARA_COMP", digest);
  EXPECT_EQ(std::memcmp(copy.data(), digest.data(), 16), 0);
  EXPECT_EQ(copy[16], 5);
}

TEST_F(Sections, ASectionWithoutTheMarkerIsReadAsRawBytes) {
  auto raw = Pattern(100, 3);
  WithBytes("/mem/raw.cmp", raw)->Close();
  auto dest = WithBytes("/mem/d.dat", {});
  dest->CopyFromCompressedFile("/mem/raw.cmp", nullptr, nullptr, 0);
  EXPECT_EQ(Contents(*dest), raw);
}

// Builds a marker, level 6, one chunk length and 64 filler bytes, so the length field can be
// chosen freely.
std::vector<uint8_t> SectionWithChunkLength(int32_t length) {
  std::vector<uint8_t> bytes(CompressedSectionMarker(), CompressedSectionMarker() + 16);
  bytes.push_back(6);
  uint8_t n[4];
  PutI32(n, length);
  bytes.insert(bytes.end(), n, n + 4);
  bytes.resize(bytes.size() + 64, 0x11);
  return bytes;
}

TEST_F(Sections, ABadChunkLengthIsADamagedSection) {
  // 131057 is one more than two chunks of 65528, -5 is negative, and 40 fits in the 64 bytes that
  // follow, but those do not unpack.
  for (int32_t length : {131057, -5, 40}) {
    WithBytes("/mem/bad.cmp", SectionWithChunkLength(length))->Close();
    auto dest = WithBytes("/mem/d.dat", {});
    EXPECT_EQ(ErrorOf([&] { dest->CopyFromCompressedFile("/mem/bad.cmp", nullptr, nullptr, 0); }),
              VIZARA_UNCOMPRESS)
        << length;
    // The next turn creates both names again, and a name still held would be refused.
    dest->Close();
    dest->Delete();
    registry.DeleteFile("/mem/bad.cmp", true);
  }
}

TEST_F(Sections, AStreamSectionLongerThanItsSizeIsADamagedSection) {
  auto stream = WithBytes("/mem/long.bak", {});
  auto a = WithBytes("/mem/long.dat", Pattern(1000, 3));
  a->AppendToStream(*stream, 6, nullptr, nullptr, 0);
  stream->Seek(kSeekFromStart, 0);
  auto out = WithBytes("/mem/long-out.dat", {});
  // The backup claims fewer bytes than its piece holds.
  EXPECT_EQ(ErrorOf([&] { out->ExtractFromStream(*stream, nullptr, 600, nullptr, 0); }),
            VIZARA_UNCOMPRESS);
}

TEST_F(Sections, AStreamSectionShorterThanItsSizeIsReported) {
  // Ten bytes cannot hold the 16-byte marker, so they count as raw data and end before the 20
  // requested.
  auto stream = WithBytes("/mem/s.bak", Pattern(10, 1));
  stream->Seek(kSeekFromStart, 0);
  auto out = WithBytes("/mem/o.dat", {});
  EXPECT_EQ(ErrorOf([&] { out->ExtractFromStream(*stream, nullptr, 20, nullptr, 0); }),
            VIZARA_READERR);
}

TEST_F(Sections, ProgressRunsFromZeroTo100InSteps) {
  auto source = WithBytes("/mem/p.dat", Pattern(65528 * 4, 1));
  std::vector<uint16_t> seen;
  // Captures nothing; the list to fill arrives through the context pointer.
  auto callback = [](void* context, const std::string& name, uint16_t percent) {
    EXPECT_EQ(name, "/mem/p.dat");
    static_cast<std::vector<uint16_t>*>(context)->push_back(percent);
  };
  // 75 is skipped as well, being 25 past the last reported 50. The second 100 comes from the empty
  // read that ends the copy.
  source->CopyToCompressedFile("/mem/p.cmp", 1, &seen, callback, 30);
  // Chunks end at 25, 50, 75, 100 and an empty read; 25 is below the step.
  EXPECT_EQ(seen, (std::vector<uint16_t>{0, 50, 100, 100}));
}

TEST_F(Sections, ACopyOverAnOpenFileIsRefused) {
  auto source = WithBytes("/mem/x.dat", Pattern(10, 1));
  auto busy = WithBytes("/mem/x.cmp", {});
  EXPECT_EQ(ErrorOf([&] { source->CopyToCompressedFile("/mem/x.cmp", 1, nullptr, nullptr, 0); }),
            VIZARA_OSEACCES);
}

// ---------------------------------------------------------------------------------
// Disk files

class DiskRegistry : public ::testing::Test {
 protected:
  std::unique_ptr<TEngineFile> File(const std::string& name, bool exclusive = false) {
    auto f = std::make_unique<TEngineFile>(&registry);
    f->FileName = dir.file(name);
    f->Exclusive = exclusive;
    return f;
  }

  // Declared before the registry, so it is destroyed after it and the directory outlasts the
  // registry.
  test::TempDir dir;
  TFileRegistry registry;
};

TEST_F(DiskRegistry, ExclusiveOpensConflict) {
  auto a = File("t.dat");
  a->CreateNew();
  a->Write("0123456789", 10);
  auto b = File("t.dat");
  EXPECT_EQ(ErrorOf([&] { b->Open(); }), VIZARA_OSEACCES);  // held by its creator
  EXPECT_EQ(ErrorOf([&] { b->CreateNew(); }), VIZARA_OSEACCES);
  a->Close();
  EXPECT_TRUE(registry.PhysicalFiles.empty());

  b->Open();
  auto c = File("t.dat");
  c->Open();
  EXPECT_EQ(c->File, b->File);
  EXPECT_EQ(c->Handle, b->Handle + 1);
  // The upper-case name must meet the handles opened as t.dat. Once those are closed, it opens the
  // same ten bytes.
  auto d = File("T.DAT", true);
  EXPECT_EQ(ErrorOf([&] { d->Open(); }), VIZARA_OSEACCES);
  c->Close();
  b->Close();
  d->Open();
  auto e = File("t.dat");
  EXPECT_EQ(ErrorOf([&] { e->Open(); }), VIZARA_OSEACCES);
  EXPECT_EQ(d->GetSize(), 10);
}

TEST_F(DiskRegistry, AReadOnlyFileOpensReadOnly) {
  auto a = File("ro.dat");
  a->CreateNew();
  a->Write("x", 1);
  a->Close();
  // The rest depends on the file being write-protected, so the test stops here if that fails.
  ASSERT_EQ(chmod(dir.file("ro.dat").c_str(), 0444), 0);
  auto b = File("ro.dat");
  b->Open();
  EXPECT_TRUE(b->ReadOnly);
  EXPECT_TRUE(b->ReadOnlyOnDisk);
  auto c = File("ro.dat");
  c->Open();  // later opens share the read-only handle
  EXPECT_TRUE(c->ReadOnly);
  char byte = 0;
  EXPECT_EQ(c->Read(&byte, 1), 1);
  EXPECT_EQ(byte, 'x');
}

TEST_F(DiskRegistry, RenameAndDeleteOnDisk) {
  auto a = File("one.dat");
  a->CreateNew();
  a->Write("abc", 3);
  a->Close();
  auto other = File("two.dat");
  other->CreateNew();
  other->Close();
  EXPECT_EQ(ErrorOf([&] { a->Rename(dir.file("two.dat")); }), VIZARA_OSEACCES);
  a->Rename(dir.file("three.dat"));
  EXPECT_FALSE(registry.FileExists(dir.file("one.dat"), false));
  // Holds because the rename also updates the object's own file name.
  EXPECT_TRUE(a->Exists());
  std::vector<std::string> names;
  registry.ListFiles(false, dir.file("*.dat"), false, names);
  EXPECT_EQ(names, (std::vector<std::string>{"three", "two"}));
  a->Open();
  EXPECT_EQ(ErrorOf([&] { a->Delete(); }), VIZARA_OSEACCES);
  a->Close();
  a->Delete();
  EXPECT_FALSE(a->Exists());
  EXPECT_EQ(ErrorOf([&] { a->Delete(); }), VIZARA_OSENOENT);
  EXPECT_EQ(ErrorOf([&] { a->Open(); }), VIZARA_OSENOENT);
}

TEST_F(DiskRegistry, ATemporaryFileVanishesWithItsLastHandle) {
  std::string name = registry.MakeTempFileName(dir.str(), ".tmp", false);
  auto t = std::make_unique<TEngineFile>(&registry);
  t->FileName = name;
  t->Temporary = true;
  t->CreateNew();
  t->Write("abc", 3);
  t->Flush();
  EXPECT_TRUE(t->Exists());
  // Flushing left the file in place; closing the one handle is what removes it.
  t->Close();
  EXPECT_FALSE(registry.FileExists(name, false));
}

TEST_F(DiskRegistry, ByteRangeLocksOfADiskFile) {
  auto a = File("l.dat");
  a->CreateNew();
  // The first argument chooses between locking and unlocking. Bytes 100 to 109 are taken, so 109
  // is refused even through the same handle, and 105 becomes free after the unlock.
  EXPECT_TRUE(a->LockRegion(true, 100, 10));
  EXPECT_FALSE(a->LockRegion(true, 109, 1));
  EXPECT_TRUE(a->LockRegion(true, 110, 1));
  EXPECT_TRUE(a->LockRegion(false, 100, 10));
  EXPECT_TRUE(a->LockRegion(true, 105, 1));
}

TEST_F(DiskRegistry, DiskCopiesRoundTrip) {
  // Two full chunks of 65528 bytes and 18944 over, so the copy crosses chunk borders on disk too.
  auto original = Pattern(150000, 5);
  auto a = File("big.dat");
  a->CreateNew();
  a->Write(original.data(), static_cast<int32_t>(original.size()));
  a->CopyToCompressedFile(dir.file("big.cmp"), 6, nullptr, nullptr, 0);
  auto b = File("back.dat");
  b->CreateNew();
  b->CopyFromCompressedFile(dir.file("big.cmp"), nullptr, nullptr, 0);
  std::vector<uint8_t> back(static_cast<std::size_t>(b->GetSize()));
  b->Seek(kSeekFromStart, 0);
  b->Read(back.data(), static_cast<int32_t>(back.size()));
  EXPECT_EQ(back, original);
  EXPECT_EQ(registry.PhysicalFiles.size(), 2u);  // the copy was closed again
}

}  // namespace
}  // namespace vizara
