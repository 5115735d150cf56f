// Keys that reach the indexes in order, in reverse, and from two writers at once (two
// cursors of one process, or a cursor and another process): whatever path an insert
// takes through a tree (the right edge, where keys in order go, or a search), every
// index ends holding exactly the table's records in key order, and the table passes
// the verification of its files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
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

constexpr int32_t kRows = 900;

// "Ordered": K integer (unique "ByK"), S string(60) ("ByS", not unique, in K order),
// R integer ("ByR", not unique, scattered). Small pages and long S keys make the
// trees three and four levels deep.
TableDef OrderedTable() {
  TableDef def;
  def.Fields = {MakeField(1, "K", kTypeInteger), MakeField(2, "S", kTypeString, 60),
                MakeField(3, "R", kTypeInteger)};
  def.Indexes[1] = MakeIndex("ByK", {1}, true);
  def.Indexes[2] = MakeIndex("ByS", {2}, false);
  def.Indexes[3] = MakeIndex("ByR", {3}, false);
  def.SecondaryCount = 3;
  def.PageSize = 1024;
  def.Replace = true;  // each case starts from an empty table
  return def;
}

std::string SValue(int32_t k) {
  char text[64];
  std::snprintf(text, sizeof text, "%08d-----------------------------------------------", k);
  return text;
}

void AppendRow(TDataCursor& cursor, int32_t k) {
  std::unique_ptr<TRecord> record = NewRecord(cursor);
  SetInt(cursor, *record, 1, k);
  SetText(cursor, *record, 2, SValue(k));
  SetInt(cursor, *record, 3, (k * 37) % 101);
  Append(cursor, *record);
}

// Deletes the record with K = k, found through "ByK".
void DeleteRow(TDataCursor& cursor, int32_t k) {
  cursor.SetIndexName("ByK");
  std::unique_ptr<TRecord> record = NewRecord(cursor);
  SetInt(cursor, *record, 1, k);
  std::unique_ptr<TRecord> found = cursor.MakeRecordBuffer();
  ASSERT_TRUE(cursor.FindRecordByKey(*record, found.get())) << k;
  ASSERT_EQ(cursor.GetCurRecord(found.get(), true), 0) << k;
  cursor.DeleteRecord(*found, false);
  cursor.SetIndexName("");
}

// The K values through "ByK", in order.
std::vector<int32_t> KeysByK(TDataCursor& cursor) {
  cursor.SetIndexName("ByK");
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  std::vector<int32_t> ks;
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.get()) == 0) ks.push_back(GetInt(cursor, *record, 1));
  cursor.SetIndexName("");
  return ks;
}

// In a fresh process: appends the rows first..last in order through a cursor of its
// own. Exit status 0 on success.
int AppendInChild(const std::string& folder, int32_t first, int32_t last) {
  return ChangeTableInChild(folder, "Ordered", [first, last](TDataCursor& cursor) {
    for (int32_t k = first; k <= last; ++k) AppendRow(cursor, k);
  });
}

int RunChild(const std::string& folder, int32_t first, int32_t last) {
  const pid_t pid = fork();
  if (pid == 0) _exit(AppendInChild(folder, first, last));
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

class KeyOrderTest : public CursorFixture {
 protected:
  void CreateOrdered() {
    TDataCursor& creator = NewCursor("Ordered");
    CreateWith(creator, OrderedTable());
  }
  TDataCursor& OpenOrdered() {
    TDataCursor& cursor = NewCursor("Ordered");
    cursor.OpenCursor();
    return cursor;
  }
  // Every index against the records, then the verification of the closed table.
  void ExpectSound(TDataCursor& cursor, const std::vector<int32_t>& expected) {
    EXPECT_EQ(KeysByK(cursor), expected);
    ExpectIndexesMatchData(cursor);
    cursor.CloseCursor(false);
    if (cursor.IsRemote()) return;
    TDataCursor& verifier = NewCursor("Ordered");
    verifier.Exclusive = true;
    EXPECT_TRUE(verifier.RepairTable(true, false, false, false, false));
  }
};

std::vector<int32_t> Range(int32_t first, int32_t last) {
  std::vector<int32_t> ks;
  for (int32_t k = first; k <= last; ++k) ks.push_back(k);
  return ks;
}

TEST_F(KeyOrderTest, InOrderAndInReverse) {
  struct Case {
    const char* Name;
    std::function<int32_t(int32_t)> K;  // the K of the i-th append (0-based)
  };
  const Case cases[] = {
      {"in order", [](int32_t i) { return i + 1; }},
      {"in reverse", [](int32_t i) { return kRows - i; }},
      // Two runs in order, the second inside the first's range.
      {"two runs", [](int32_t i) { return i < kRows / 2 ? 2 * i + 2 : 2 * (i - kRows / 2) + 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    CreateOrdered();
    TDataCursor& cursor = OpenOrdered();
    for (int32_t i = 0; i < kRows; ++i) AppendRow(cursor, c.K(i));
    ExpectSound(cursor, Range(1, kRows));
    Cursors.clear();
  }
}

// Two cursors of one process take turns: one appends at the right edge, the other
// appends below everything and deletes what the first appended shortly before, which
// empties and removes last leaves under the first one's feet.
TEST_F(KeyOrderTest, InterleavedWithAnotherCursor) {
  CreateOrdered();
  TDataCursor& high = OpenOrdered();
  TDataCursor& low = OpenOrdered();
  std::vector<bool> live(size_t(2 * kRows + 2), false);
  for (int32_t i = 0; i < kRows; ++i) {
    const int32_t up = kRows + 1 + i;
    AppendRow(high, up);
    live[size_t(up)] = true;
    const int32_t down = kRows - i;
    AppendRow(low, down);
    live[size_t(down)] = true;
    if (i % 3 == 2) {
      DeleteRow(low, up - 1);
      live[size_t(up - 1)] = false;
    }
  }
  std::vector<int32_t> expected;
  for (int32_t k = 1; k <= 2 * kRows; ++k) {
    if (live[size_t(k)]) expected.push_back(k);
  }
  low.CloseCursor(false);
  ExpectSound(high, expected);
}

// Another process appends in order between two runs of this process's cursor, which
// keeps the table open throughout.
TEST_F(KeyOrderTest, InterleavedWithAnotherProcess) {
  if (Directory->Session.Remote) GTEST_SKIP() << "the other process works on the files";
  CreateOrdered();
  TDataCursor& cursor = OpenOrdered();
  const int32_t third = kRows / 3;
  for (int32_t k = 1; k <= third; ++k) AppendRow(cursor, k);
  ASSERT_EQ(RunChild(Folder.str(), third + 1, 2 * third), 0);
  for (int32_t k = 2 * third + 1; k <= kRows; ++k) AppendRow(cursor, k);
  ASSERT_EQ(RunChild(Folder.str(), kRows + 1, kRows + third), 0);
  for (int32_t k = kRows + third + 1; k <= kRows + 2 * third; ++k) AppendRow(cursor, k);
  ExpectSound(cursor, Range(1, kRows + 2 * third));
}

}  // namespace
}  // namespace vizara::test
