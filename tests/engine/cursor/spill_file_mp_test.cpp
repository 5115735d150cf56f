// Bytes that an index build or a statement sets aside beside a table: they never show
// as a file of the table's folder, so a process killed while it holds them leaves
// nothing behind there.
#include <gtest/gtest.h>

#include <signal.h>

#include <set>
#include <string>
#include <vector>

#include "engine/core/data_session.h"
#include "engine/cursor/spill_file.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/cursor/held_run_files.h"
#include "tests/engine/cursor/rewrite_fixture.h"

namespace vizara {
namespace {

using test::ChildChannel;
using test::ChildProcess;

class SpillFileTest : public test::PostingFixture {};

TEST_F(SpillFileTest, AProcessKilledWhileItHoldsSpilledBytesLeavesNoFileBehind) {
  test::TableDef def;
  def.Fields.push_back(test::MakeField(1, "Name", kTypeString, 24));
  test::CreateWith(NewCursor("Keys"), def);
  const std::string folder = Folder.str();
  const std::set<std::string> tableFiles = test::FileNames(folder);
  ASSERT_EQ(tableFiles, (std::set<std::string>{"Keys.dat", "Keys.idx"}));

  ChildProcess child([&folder](ChildChannel& channel) {
    TDataSession session(*DataEngine());
    TDataDirectory* directory = session.OpenDirectory("", folder, false, false, false);
    TDataCursor cursor(*directory, false);
    cursor.SetTableName("Keys");
    cursor.OpenCursor();
    TSpillFile spill(cursor);
    std::vector<uint8_t> bytes(1 << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 131);
    spill.Append(bytes.data(), bytes.size());
    const int64_t at = spill.Append(bytes.data(), 4096);
    std::vector<uint8_t> back(4096);
    spill.Read(at, back.data(), back.size());
    const bool same = std::equal(back.begin(), back.end(), bytes.begin());
    const bool beside = test::HeldRunFiles(folder) == 1;
    channel.Send(same && beside && spill.Size() == int64_t(bytes.size()) + 4096 ? 's' : 'x');
    channel.Receive();  // killed while waiting here
    return 0;
  });
  ASSERT_EQ(child.Receive(), 's');
  EXPECT_EQ(test::FileNames(folder), tableFiles);
  kill(child.Pid(), SIGKILL);
  EXPECT_EQ(child.Wait(), 255 + SIGKILL);
  EXPECT_EQ(test::FileNames(folder), tableFiles);
}

}  // namespace
}  // namespace vizara
