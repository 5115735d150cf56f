// A cursor builds the key description of an index once and keeps it while the table's
// definitions stay as they were: when its own exclusive work or another process
// changes the indexes between its operations, the cursor navigates by the indexes as
// they are now, and every index still holds the table's records.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/cursor/data_cursor.h"
#include "tests/engine/cursor/child_change.h"
#include "tests/engine/cursor/cursor_fixture.h"
#include "tests/engine/cursor/posting_support.h"
#include "tests/engine/cursor/rewrite_fixture.h"

namespace vizara::test {
namespace {

constexpr int32_t kRows = 60;

// "Numbers": K integer (unique "ByK"), S string(10), R integer ("ByR", not unique).
// Small pages, so that the indexes are trees of several levels.
TableDef NumbersTable() {
  TableDef def;
  def.Fields = {MakeField(1, "K", kTypeInteger), MakeField(2, "S", kTypeString, 10),
                MakeField(3, "R", kTypeInteger)};
  def.Indexes[1] = MakeIndex("ByK", {1}, true);
  def.Indexes[2] = MakeIndex("ByR", {3}, false);
  def.SecondaryCount = 2;
  def.PageSize = 1024;
  return def;
}

// Row k has R = 7k mod 61 and S = the text of 1000 - k: three different orders.
int32_t RValue(int32_t k) { return (k * 7) % 61; }
std::string SValue(int32_t k) { return std::to_string(1000 - k); }

void Fill(TDataCursor& cursor) {
  for (int32_t k = 1; k <= kRows; ++k) {
    std::unique_ptr<TRecord> record = NewRecord(cursor);
    SetInt(cursor, *record, 1, k);
    SetText(cursor, *record, 2, SValue(k));
    SetInt(cursor, *record, 3, RValue(k));
    Append(cursor, *record);
  }
}

// The K values in the order of a field's values.
std::vector<int32_t> OrderBy(int32_t field) {
  std::vector<int32_t> ks;
  for (int32_t k = 1; k <= kRows; ++k) ks.push_back(k);
  std::sort(ks.begin(), ks.end(), [field](int32_t a, int32_t b) {
    if (field == 2) return SValue(a) < SValue(b);
    if (field == 3) return RValue(a) < RValue(b);
    return a < b;
  });
  return ks;
}

// The K values through the index, forwards; backwards they must be the reverse.
std::vector<int32_t> Walk(TDataCursor& cursor, const std::string& index) {
  cursor.SetIndexName(index);
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  std::vector<int32_t> forward;
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.get()) == 0) forward.push_back(GetInt(cursor, *record, 1));
  std::vector<int32_t> backward;
  cursor.SetToEnd();
  while (cursor.GetPriorRecord(record.get()) == 0) backward.push_back(GetInt(cursor, *record, 1));
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(forward, backward) << index;
  return forward;
}

class IndexChangeTest : public CursorFixture {
 protected:
  TDataCursor& CreateNumbers() {
    TDataCursor& creator = NewCursor("Numbers");
    CreateWith(creator, NumbersTable());
    creator.OpenCursor();
    Fill(creator);
    return creator;
  }
};

TEST_F(IndexChangeTest, SlotsThatMoveAreDescribedAnew) {
  TDataCursor& cursor = CreateNumbers();
  ASSERT_EQ(Walk(cursor, "ByR"), OrderBy(3));
  ASSERT_EQ(Walk(cursor, "ByK"), OrderBy(1));

  // "ByR" moves from slot 2 to slot 1, where "ByK" was described.
  cursor.DeleteIndex("ByK");
  EXPECT_EQ(Walk(cursor, "ByR"), OrderBy(3));
  // A new index takes slot 2, where "ByR" was described.
  cursor.AddSecondaryIndex(MakeIndex("ByS", {2}, false), false, false, false);
  EXPECT_EQ(Walk(cursor, "ByS"), OrderBy(2));
  EXPECT_EQ(Walk(cursor, "ByR"), OrderBy(3));
  ExpectIndexesMatchData(cursor);
}

// In a fresh process: the index "ByR" is defined again on S, and "ByK" goes.
int RedefineInChild(const std::string& folder) {
  return ChangeTableInChild(
      folder, "Numbers",
      [](TDataCursor& cursor) {
        cursor.DeleteIndex("ByR");
        cursor.DeleteIndex("ByK");
        cursor.AddSecondaryIndex(MakeIndex("ByR", {2}, false), false, false, false);
        cursor.CloseCursor(false);
      },
      true);
}

int RunChild(const std::string& folder) {
  const pid_t pid = fork();
  if (pid == 0) _exit(RedefineInChild(folder));
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(IndexChangeTest, AnotherProcessRedefinesTheIndexes) {
  CreateNumbers().CloseCursor(false);
  TDataCursor& cursor = NewCursor("Numbers");
  cursor.OpenCursor();
  ASSERT_EQ(Walk(cursor, "ByK"), OrderBy(1));
  ASSERT_EQ(Walk(cursor, "ByR"), OrderBy(3));
  // The table is shared while the cursor has it open: the other process waits for it.
  cursor.CloseCursor(false);

  ASSERT_EQ(RunChild(Folder.str()), 0);

  // The same cursor, opened again: "ByR" now lives in slot 1 and orders by S.
  cursor.OpenCursor();
  EXPECT_EQ(cursor.GetIndexCount(), 1);
  EXPECT_EQ(Walk(cursor, "ByR"), OrderBy(2));
  ExpectIndexesMatchData(cursor);
}

}  // namespace
}  // namespace vizara::test
