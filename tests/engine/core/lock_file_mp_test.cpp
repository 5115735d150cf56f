// The lock file between real processes: readers share a table, a writer waits for
// them, and processes that meet on a new directory agree on every slot.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/core/lock_file.h"
#include "platform/byte_codec.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/core/table_fakes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/numbered.h"

namespace vizara {
namespace {

using test::ChildChannel;
using test::ChildProcess;
using test::ErrorOf;
using test::FakeDirectory;

// Parent and children move in step by one-letter messages: a child sends a letter when it has
// reached a state, then waits for one before it goes on. The order of the locks so rests on
// messages, not on sleeps.
class LockFileProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { test::StartFastEngine(*engine); }
  void TearDown() override { engine->Shutdown(); }

  // A child that holds the read lock of Orders from 'r' until the parent says 'g'.
  std::unique_ptr<ChildProcess> StartReader() {
    const std::string path = dir.str();
    return std::make_unique<ChildProcess>([path](ChildChannel& channel) {
      FakeDirectory directory(path);
      TDataTableLocks* entry = directory.OpenLocks().GetTableLocks("Orders");
      if (!entry->ReadLock()) return 1;
      channel.Send('r');
      channel.Receive();
      entry->ReadUnlock();
      channel.Send('u');
      // The child lives on after its unlock, so the writer gets in because of ReadUnlock and not
      // because a reader's process ended.
      channel.Receive();
      return 0;
    });
  }

  test::TempDir dir;
  TStandaloneEngine engine;
};

TEST_F(LockFileProcessTest, ReadersShareATableAndAWriterWaitsForThem) {
  auto readerA = StartReader();
  auto readerB = StartReader();
  // Both letters are awaited before the writer starts, which proves that the two processes hold
  // the read lock at the same time.
  ASSERT_EQ(readerA->Receive(), 'r');
  ASSERT_EQ(readerB->Receive(), 'r');

  const std::string path = dir.str();
  ChildProcess writer([path](ChildChannel& channel) {
    FakeDirectory directory(path);
    TDataTableLocks* entry = directory.OpenLocks().GetTableLocks("Orders");
    // A refused write lock must leave nothing behind, the transaction lock included, so the child
    // sends 'x' only if the error is right and LockState is 0.
    const int refused = ErrorOf([&] { entry->WriteLock(true); });
    channel.Send(refused == VIZARA_WRITELOCK && entry->LockState == 0 ? 'x' : '?');
    channel.Receive();
    // The result tells whether this call took the transaction lock as well, which it must here
    // since the refused try kept nothing.
    if (!entry->WriteLock(true)) return 2;
    channel.Send('w');
    channel.Receive();
    entry->WriteUnlock(true);
    return 0;
  });
  EXPECT_EQ(writer.Receive(), 'x');

  readerA->Send('g');
  readerB->Send('g');
  EXPECT_EQ(readerA->Receive(), 'u');
  EXPECT_EQ(readerB->Receive(), 'u');

  writer.Send('g');
  ASSERT_EQ(writer.Receive(), 'w');
  // Runs while the writer still waits for its 'e' and so holds the lock; being refused is the
  // success, exit code 0.
  ChildProcess lateReader([path](ChildChannel&) {
    FakeDirectory directory(path);
    TDataTableLocks* entry = directory.OpenLocks().GetTableLocks("Orders");
    return ErrorOf([&] { entry->ReadLock(); }) == VIZARA_READLOCK ? 0 : 3;
  });
  EXPECT_EQ(lateReader.Wait(), 0);
  writer.Send('e');
  EXPECT_EQ(writer.Wait(), 0);

  readerA->Send('e');
  readerB->Send('e');
  EXPECT_EQ(readerA->Wait(), 0);
  EXPECT_EQ(readerB->Wait(), 0);

  // With everyone gone, a reader gets in at once.
  ChildProcess reader([path](ChildChannel&) {
    FakeDirectory directory(path);
    return directory.OpenLocks().GetTableLocks("Orders")->ReadLock() ? 0 : 4;
  });
  EXPECT_EQ(reader.Wait(), 0);
}

// Processes that open a new directory at the same moment all end up on one list:
// each one's own table and the tables already there have the same slot everywhere.
TEST_F(LockFileProcessTest, ProcessesMeetingOnANewDirectoryAgreeOnTheSlots) {
  constexpr int kRounds = 8;
  constexpr int kProcesses = 4;
  // Who wins the race depends on timing, so it is run several times, each time in a directory
  // without a lock file.
  for (int round = 0; round < kRounds; ++round) {
    test::TempDir fresh;
    std::ofstream(fresh.file("Orders.dat")) << "x";
    std::ofstream(fresh.file("Items.dat")) << "x";
    const std::string path = fresh.str();
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int i = 0; i < kProcesses; ++i) {
      children.push_back(std::make_unique<ChildProcess>([path, i](ChildChannel& channel) {
        // Each child waits here before it touches the directory, so that the opens fall close
        // together once all have been started.
        channel.Receive();
        FakeDirectory directory(path);
        TDataDirectoryLocks& locks = directory.OpenLocks();
        if (locks.LockingDisabled) return 5;
        // A slot fits in one char here: two tables and four new ones give at most 6.
        channel.Send(char(locks.GetTableLocks(test::Numbered("C", i))->Slot));
        channel.Send(char(locks.GetTableLocks("Orders")->Slot));
        channel.Send(char(locks.GetTableLocks("Items")->Slot));
        return 0;
      }));
    }
    for (auto& child : children) child->Send('g');
    std::vector<int> own(kProcesses);
    for (int i = 0; i < kProcesses; ++i) {
      // The letters are read in the order the child sent them: its own slot, then Orders, then
      // Items.
      own[size_t(i)] = children[size_t(i)]->Receive();
      EXPECT_EQ(children[size_t(i)]->Receive(), 2) << "Orders, process " << i;
      EXPECT_EQ(children[size_t(i)]->Receive(), 1) << "Items, process " << i;
      EXPECT_EQ(children[size_t(i)]->Wait(), 0);
    }

    std::ifstream in(fresh.file("vizara.lck"), std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    ASSERT_GE(bytes.size(), 8u);
    std::vector<std::string> names;
    // Names start after the two 4-byte numbers, each led by its length byte: "Items" at 8 takes 6
    // bytes, so the next one starts at 14.
    for (size_t at = 8; at < bytes.size(); at += 1 + bytes[at]) {
      names.emplace_back(reinterpret_cast<const char*>(bytes.data() + at + 1), bytes[at]);
    }
    ASSERT_EQ(names.size(), size_t(2 + kProcesses));
    // The stored length counts its own 4 bytes and the names, but not the counter before it.
    EXPECT_EQ(GetI32(bytes.data() + 4), int32_t(bytes.size() - 4));
    // The first list carries 1 and each process's new table adds one, which makes 5.
    EXPECT_EQ(GetI32(bytes.data()), 1 + kProcesses);
    // No scratch file of a lost race stays behind.
    int files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(fresh.path())) {
      ++files;
    }
    // Orders.dat, Items.dat and vizara.lck.
    EXPECT_EQ(files, 3);
    for (int i = 0; i < kProcesses; ++i) {
      // Slots 1 and 2 belong to the tables that were there before. Slots count from 1, so slot 3
      // is names[2].
      ASSERT_GE(own[size_t(i)], 3);
      EXPECT_EQ(names[size_t(own[size_t(i)] - 1)], test::Numbered("C", i));
    }
  }
}

}  // namespace
}  // namespace vizara
