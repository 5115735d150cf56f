// Record posting between real processes: the optimistic and pessimistic protocols,
// a delete that comes second, appends seen by another process, and a refused post
// that leaves the table write lock free.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/core/lock_waits.h"
#include "tests/engine/cursor/posting_support.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using test::ChildChannel;
using test::ChildProcess;
using test::CodeOf;

// Handed to SetLockProtocol by Process. Under 0 the tests lock a record before they edit it; under
// 1 they read without a record lock, and a conflict comes out at the post.
constexpr uint8_t kPessimistic = 0;
constexpr uint8_t kOptimistic = 1;

// One process's session with one open cursor on the table.
struct Process {
  // The engine is the one the parent started in SetUp, which a forked child inherits. The
  // protocol, strictness and lock limits are set on the session before it opens the table, and the
  // low retry values keep a refused lock from stalling the exchange of signals.
  Process(const std::string& path, uint8_t protocol, bool strict = false) : Session(*DataEngine()) {
    Session.SetLockProtocol(protocol);
    Session.SetStrictChangeDetection(strict);
    Session.SetLockRetryCount(2);
    Session.SetLockWaitTime(10);
    TDataDirectory* directory = Session.OpenDirectory("", path, false, false, false);
    Cursor = std::make_unique<TDataCursor>(*directory, false);
    Cursor->SetTableName("People");
    Cursor->OpenCursor();
  }
  // The cursor works on a directory that belongs to the session, so it must be gone before the
  // directories are closed.
  ~Process() {
    Cursor.reset();
    Session.CloseAllDirectories();
  }
  TDataSession Session;
  std::unique_ptr<TDataCursor> Cursor;
};

class PostProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ShortenTableLockWaits(*engine);
    engine->Startup("vizara.lck");
    // Made and closed before any child: the parent holds no file open when it forks.
    TDataSession session(*engine);
    TDataDirectory* directory = session.OpenDirectory("", dir.str(), false, false, false);
    {
      // The inner block ends the life of both cursors before CloseAllDirectories takes their
      // directory away.
      TDataCursor creator(*directory, false);
      creator.SetTableName("People");
      test::CreateWith(creator, test::PeopleDef());
      TDataCursor cursor(*directory, false);
      cursor.SetTableName("People");
      cursor.OpenCursor();
      // Ann becomes record 1 and Bob record 2. The tests address them by these numbers and count
      // from a total of 2.
      test::AppendPerson(cursor, "a", "Ann");
      test::AppendPerson(cursor, "b", "Bob");
    }
    session.CloseAllDirectories();
  }
  void TearDown() override { engine->Shutdown(); }

  test::TempDir dir;
  TStandaloneEngine engine;
};

// Editing record 1: read it, change the name, post it; the code of the post.
uint16_t EditName(TDataCursor& cursor, const std::string& name) {
  // The caller must have read the record with ReadForEdit on this cursor, because the copy is made
  // from what that read left there. The result is 0 when the post goes through.
  std::unique_ptr<TRecord> copy = test::EditCopy(cursor);
  test::SetText(cursor, *copy, 3, name);
  return CodeOf([&] { cursor.ModifyRecord(*copy, true, false, false); });
}

// Both processes read record 1 in its first state or later, but the first one reads before the
// second posts. Its own post then starts from an outdated image and must get 8708.
TEST_F(PostProcessTest, OptimisticConflictIsDetected) {
  const std::string path = dir.str();
  ChildProcess first([path](ChildChannel& channel) {
    Process p(path, kOptimistic);
    test::ReadForEdit(*p.Cursor, 1);
    channel.Send('r');
    channel.Receive();
    return EditName(*p.Cursor, "first") == 8708 ? 0 : 1;
  });
  ChildProcess second([path](ChildChannel& channel) {
    Process p(path, kOptimistic);
    channel.Receive();
    test::ReadForEdit(*p.Cursor, 1);
    const uint16_t code = EditName(*p.Cursor, "second");
    channel.Send('d');
    return code;
  });
  ASSERT_EQ(first.Receive(), 'r');
  second.Send('g');
  ASSERT_EQ(second.Receive(), 'd');
  first.Send('g');
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(first.Wait(), 0) << "the first editor sees 8708";
}

// The lock outlives the table's read lock: the holder gives up the latter and still keeps the
// other process out until its post is done. Only then does the parent let the other try again.
TEST_F(PostProcessTest, PessimisticLockKeepsTheOtherOut) {
  const std::string path = dir.str();
  ChildProcess holder([path](ChildChannel& channel) {
    Process p(path, kPessimistic);
    test::ReadForEdit(*p.Cursor, 1);
    p.Cursor->LockRecord(1);
    p.Cursor->ReadUnlockTable();  // as the record fetch with lock does at its end
    channel.Send('l');
    channel.Receive();
    const uint16_t code = EditName(*p.Cursor, "holder");
    channel.Send('u');
    return code;
  });
  ChildProcess other([path](ChildChannel& channel) {
    Process p(path, kPessimistic);
    channel.Receive();
    const uint16_t refused = CodeOf([&] { p.Cursor->LockRecord(1); });
    channel.Send('t');
    channel.Receive();
    // Read anew, since the holder's post has changed the name in the meantime.
    test::ReadForEdit(*p.Cursor, 1);
    const uint16_t later = CodeOf([&] { p.Cursor->LockRecord(1); });
    p.Cursor->ReadUnlockTable();
    // Giving up the edit must also free the record lock just taken; IsRecordLocked checks that
    // below.
    p.Cursor->CancelRecord();
    return refused == 10258 && later == 0 && !p.Cursor->Table->IsRecordLocked(1) ? 0 : 1;
  });
  ASSERT_EQ(holder.Receive(), 'l');
  other.Send('g');
  ASSERT_EQ(other.Receive(), 't');
  holder.Send('g');
  ASSERT_EQ(holder.Receive(), 'u');
  other.Send('g');
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(other.Wait(), 0);
}

// The parent waits for 'r' from both children before it lets one delete, so both hold an image of
// record 2 while it still exists.
TEST_F(PostProcessTest, DeleteAfterDelete) {
  const std::string path = dir.str();
  auto deleter = [path](ChildChannel& channel) {
    Process p(path, kOptimistic);
    test::ReadForEdit(*p.Cursor, 2);
    channel.Send('r');
    channel.Receive();
    std::unique_ptr<TRecord> copy = test::EditCopy(*p.Cursor);
    const uint16_t code = CodeOf([&] { p.Cursor->DeleteRecord(*copy, false); });
    channel.Send('d');
    // A process exit status on POSIX keeps just the low 8 bits, too few for 8708, so 87 reports
    // that code to the parent.
    return int(code == 8708 ? 87 : code);
  };
  ChildProcess first(deleter);
  ChildProcess second(deleter);
  ASSERT_EQ(first.Receive(), 'r');
  ASSERT_EQ(second.Receive(), 'r');
  first.Send('g');
  ASSERT_EQ(first.Receive(), 'd');
  second.Send('g');
  ASSERT_EQ(second.Receive(), 'd');
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(second.Wait(), 87) << "the second delete sees 8708";
}

// The reader counts 2 records before the append, so a stale count would show as 2 again after
// Refresh. Reading record 3 then proves that the row arrived and not just the counter. The strict
// setting applies to the reader alone.
void AppendIsSeen(const std::string& path, bool strict) {
  ChildProcess reader([path, strict](ChildChannel& channel) {
    Process p(path, kOptimistic, strict);
    const int32_t before = p.Cursor->GetTotalRecordCount();
    channel.Send('o');
    channel.Receive();
    p.Cursor->Refresh();
    const int32_t after = p.Cursor->GetTotalRecordCount();
    test::ReadForEdit(*p.Cursor, 3);
    const std::string name = test::GetText(*p.Cursor, *p.Cursor->CurrentRecord, 3);
    return before == 2 && after == 3 && name == "Cid" ? 0 : 1;
  });
  ChildProcess writer([path](ChildChannel& channel) {
    Process p(path, kOptimistic);
    channel.Receive();
    test::AppendPerson(*p.Cursor, "c", "Cid");
    channel.Send('a');
    return 0;
  });
  ASSERT_EQ(reader.Receive(), 'o');
  writer.Send('g');
  ASSERT_EQ(writer.Receive(), 'a');
  reader.Send('g');
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_EQ(reader.Wait(), 0) << (strict ? "strict" : "not strict");
}

TEST_F(PostProcessTest, AppendIsSeenWithStrictChangeDetection) { AppendIsSeen(dir.str(), true); }

TEST_F(PostProcessTest, AppendIsSeenWithoutStrictChangeDetection) {
  AppendIsSeen(dir.str(), false);
}

// Code "a" belongs to Ann, so the append is refused with 9729. The refused process keeps its table
// open while the other appends, so a write lock left behind could not be freed by its exit.
TEST_F(PostProcessTest, RefusedPostLeavesTheWriteLockFree) {
  const std::string path = dir.str();
  ChildProcess refused([path](ChildChannel& channel) {
    Process p(path, kOptimistic);
    std::unique_ptr<TRecord> dup = test::NewRecord(*p.Cursor);
    test::SetText(*p.Cursor, *dup, 2, "a");
    const uint16_t code = CodeOf([&] { test::Append(*p.Cursor, *dup); });
    channel.Send('x');
    channel.Receive();  // stays open while the other process posts
    return code == 9729 ? 0 : 1;
  });
  ChildProcess other([path](ChildChannel& channel) {
    Process p(path, kOptimistic);
    channel.Receive();
    test::AppendPerson(*p.Cursor, "d", "Dan");
    channel.Send('a');
    return p.Cursor->GetTotalRecordCount() == 3 ? 0 : 1;
  });
  ASSERT_EQ(refused.Receive(), 'x');
  other.Send('g');
  // EXPECT and not ASSERT: after a wrong answer the refused child must still get its signal, or it
  // would go on waiting in Receive.
  EXPECT_EQ(other.Receive(), 'a');
  refused.Send('g');
  EXPECT_EQ(other.Wait(), 0);
  EXPECT_EQ(refused.Wait(), 0);
}

}  // namespace
}  // namespace vizara
