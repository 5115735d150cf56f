// The swap of a table's files killed at every one of its steps: a child process runs
// the swap over plain files whose contents tell old from new and dies (SIGKILL) at the
// n-th step; afterwards the recovery leaves exactly the old or exactly the new files
// under the table's names, old backups where they belong, and no scratch file or log.
// A swap that still runs is left alone, and a log that is damaged or that describes
// other files touches nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/file_registry.h"
#include "engine/core/table_file_swap.h"
#include "tests/engine/core/child_process.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using test::ChildChannel;
using test::ChildProcess;

namespace fs = std::filesystem;

constexpr int kAllKinds = 7;  // data, index, BLOB
const char* const kOrdinary[] = {".dat", ".idx", ".blb"};
const char* const kBackup[] = {".dbk", ".ibk", ".bbk"};

struct SwapCase {
  const char* Name;
  bool KeepBackup;
  bool OlderBackup;   // the table has backups from an earlier rewrite
  bool NewElsewhere;  // the new files come from another folder
  int OldKinds;
  int NewKinds;
};

const SwapCase kCases[] = {
    {"drop old", false, false, false, kAllKinds, kAllKinds},
    {"keep old", true, false, false, kAllKinds, kAllKinds},
    {"keep old, replace older backup", true, true, false, kAllKinds, kAllKinds},
    {"drop old, older backup stays", false, true, true, kAllKinds, kAllKinds},
    {"new BLOB file", true, true, true, 3, kAllKinds},
    {"BLOB file goes", false, false, false, kAllKinds, 3},
};

// Every file below the folder by its relative name, with its contents.
std::map<std::string, std::string> Contents(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    files[fs::relative(entry.path(), folder).string()] = text.str();
  }
  return files;
}

void WriteFile(const fs::path& name, const std::string& text) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out << text;
}

class TableFileSwapProcessTest : public ::testing::Test {
 protected:
  std::string NewFolder(const SwapCase& c) const {
    return c.NewElsewhere ? Dir.str() + "work/" : Dir.str();
  }

  // The table "T" with its old files (and older backups), the new files "N" ready.
  void Prepare(const SwapCase& c) {
    for (const auto& entry : fs::directory_iterator(Dir.path())) fs::remove_all(entry.path());
    fs::create_directory(Dir.path() / "work");
    for (int k = 0; k < 3; ++k) {
      if (c.OldKinds & (1 << k)) WriteFile(Dir.file(std::string("T") + kOrdinary[k]), Old(k));
      if (c.OlderBackup) WriteFile(Dir.file(std::string("T") + kBackup[k]), Older(k));
      if (c.NewKinds & (1 << k)) WriteFile(NewFolder(c) + "N" + kOrdinary[k], New(k));
    }
  }

  static std::string Old(int k) { return std::string("old") + kOrdinary[k]; }
  static std::string Older(int k) { return std::string("older") + kBackup[k]; }
  static std::string New(int k) { return std::string("new") + kOrdinary[k]; }

  // The old table as it was, and the new files that had not been brought in yet (the
  // swap brings them in first, in the order data, index, BLOB): those brought in are
  // the dead writer's work, which the recovery deletes.
  std::map<std::string, std::string> OldOutcome(const SwapCase& c, int broughtIn) const {
    std::map<std::string, std::string> files;
    const std::string work = c.NewElsewhere ? "work/" : "";
    for (int k = 0; k < 3; ++k) {
      if (c.OldKinds & (1 << k)) files[std::string("T") + kOrdinary[k]] = Old(k);
      if (c.OlderBackup) files[std::string("T") + kBackup[k]] = Older(k);
      if (c.NewKinds & (1 << k) && broughtIn-- <= 0) files[work + "N" + kOrdinary[k]] = New(k);
    }
    return files;
  }

  std::map<std::string, std::string> NewOutcome(const SwapCase& c) const {
    std::map<std::string, std::string> files;
    for (int k = 0; k < 3; ++k) {
      if (c.NewKinds & (1 << k)) files[std::string("T") + kOrdinary[k]] = New(k);
      // A kept backup replaces all of the older one; otherwise the older one stays.
      const std::string backup = std::string("T") + kBackup[k];
      if (c.KeepBackup) {
        if (c.OldKinds & (1 << k)) files[backup] = Old(k);
      } else if (c.OlderBackup) {
        files[backup] = Older(k);
      }
    }
    return files;
  }

  TTableFileSwap Swap(TFileRegistry& files, const SwapCase& c) const {
    TTableFileSwap swap;
    swap.Files = &files;
    swap.NewPath = NewFolder(c);
    swap.NewName = "N";
    swap.TablePath = Dir.str();
    swap.TableName = "T";
    swap.KeepBackup = c.KeepBackup;
    swap.Database = "db";
    return swap;
  }

  // A child that runs the swap and kills itself at the n-th step, after telling the
  // parent the step's first letter; 0 when it got through.
  char RunKilledAt(const SwapCase& c, int n, int* status) {
    ChildProcess child([this, &c, n](ChildChannel& channel) {
      TFileRegistry files;
      int calls = 0;
      SetTableFileSwapFault([&](std::string_view step) {
        if (++calls == n) {
          channel.Send(step[0]);
          raise(SIGKILL);
        }
      });
      Swap(files, c).Run();
      return 0;
    });
    const char step = child.Receive();
    *status = child.Wait();
    return step;
  }

  bool Recover(TFileRegistry& files) {
    return RecoverTableFileSwap(files, false, Dir.str(), "T", "db");
  }

  test::TempDir Dir;
  TStandaloneEngine Engine;
};

TEST_F(TableFileSwapProcessTest, KilledAtEveryStepLeavesTheOldOrTheNewFiles) {
  for (const SwapCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    bool finished = false;
    for (int n = 1; !finished && n < 40; ++n) {
      SCOPED_TRACE(n);
      Prepare(c);
      int status = 0;
      const char step = RunKilledAt(c, n, &status);
      TFileRegistry files;
      if (step == 0) {
        finished = true;
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(Recover(files));
        EXPECT_EQ(Contents(Dir.path()), NewOutcome(c));
        continue;
      }
      ASSERT_EQ(status, 255 + SIGKILL);
      EXPECT_TRUE(fs::exists(Dir.file("T.swl")));
      // Once every new file has the table's name ("backup", "done", "delete") the
      // swap is finished, before that undone.
      const bool placed = step == 'b' || step == 'd';
      // Nothing to do when nothing was renamed yet, or only the log is left.
      const bool changed = Recover(files);
      if (step != 'd') {
        EXPECT_EQ(changed, n > 1);
      }
      EXPECT_FALSE(fs::exists(Dir.file("T.swl")));
      EXPECT_EQ(Contents(Dir.path()), placed ? NewOutcome(c) : OldOutcome(c, n - 1)) << step;
      EXPECT_FALSE(Recover(files));
    }
    EXPECT_TRUE(finished);
  }
}

// The child stops before its second "place" until the parent lets it go on: its log
// and lock say it is alive, so the recovery changes nothing.
TEST_F(TableFileSwapProcessTest, ARunningSwapIsLeftAlone) {
  const SwapCase& c = kCases[2];
  Prepare(c);
  ChildProcess child([this, swapCase = &c](ChildChannel& channel) {
    TFileRegistry files;
    int places = 0;
    SetTableFileSwapFault([&](std::string_view step) {
      if (step == "place" && ++places == 2) {
        channel.Send('w');
        channel.Receive();
      }
    });
    Swap(files, *swapCase).Run();
    return 0;
  });
  ASSERT_EQ(child.Receive(), 'w');
  const auto during = Contents(Dir.path());
  ASSERT_TRUE(during.count("T.swl"));
  TFileRegistry files;
  EXPECT_FALSE(Recover(files));
  EXPECT_EQ(Contents(Dir.path()), during);
  child.Send('g');
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(Contents(Dir.path()), NewOutcome(c));
}

// A failure whose undoing fails in turn (a file has taken the name a new file goes back
// to) stops the undoing and keeps the log; once the name is free again, the next
// recovery (here in the same process, whose swap has ended) undoes the rest.
TEST_F(TableFileSwapProcessTest, AnUndoThatStopsKeepsTheLogForTheNextOpening) {
  const SwapCase& c = kCases[1];
  Prepare(c);
  TFileRegistry files;
  int places = 0;
  SetTableFileSwapFault([&](std::string_view step) {
    if (step == "place" && ++places == 2) {
      WriteFile(Dir.file("N.idx"), "in the way");
      throw std::runtime_error("injected");
    }
  });
  EXPECT_THROW(Swap(files, c).Run(), std::runtime_error);
  SetTableFileSwapFault({});
  auto after = Contents(Dir.path());
  EXPECT_TRUE(after.count("T.swl"));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(after[std::string("T") + kOrdinary[k]], Old(k));
  fs::remove(Dir.file("N.idx"));
  EXPECT_TRUE(Recover(files));
  EXPECT_EQ(Contents(Dir.path()), OldOutcome(c, 2));
}

// A writer killed while it brought the new files in, whose work folder was swept before
// the table was opened again (the new files not yet brought in are gone): the recovery
// still undoes what the writer did, and nothing of its work is left.
TEST_F(TableFileSwapProcessTest, NewFilesSweptFromTheWorkFolderDoNotStopTheRecovery) {
  for (const SwapCase& c : {kCases[1], kCases[3]}) {
    SCOPED_TRACE(c.Name);
    Prepare(c);
    int status = 0;
    ASSERT_EQ(RunKilledAt(c, 2, &status), 'i');
    for (int k = 0; k < 3; ++k) fs::remove(NewFolder(c) + "N" + kOrdinary[k]);
    TFileRegistry files;
    EXPECT_TRUE(Recover(files));
    EXPECT_EQ(Contents(Dir.path()), OldOutcome(c, 3));
  }
}

// A log that does not read whole was being written when its writer died, before any
// rename; one that names files that are not there (here the scratch files are gone)
// no longer describes this table. Either way the log goes and no file is touched.
TEST_F(TableFileSwapProcessTest, ADamagedOrForeignLogTouchesNothing) {
  const SwapCase& c = kCases[1];
  struct Damage {
    const char* Name;
    int KillAt;  // 1: nothing renamed yet; 5: the new files in, an old file parked
    void (*Apply)(const fs::path& folder);
  };
  const Damage damages[] = {
      {"cut short", 1,
       [](const fs::path& f) { fs::resize_file(f / "T.swl", fs::file_size(f / "T.swl") - 1); }},
      {"half", 1,
       [](const fs::path& f) { fs::resize_file(f / "T.swl", fs::file_size(f / "T.swl") / 2); }},
      {"empty", 1, [](const fs::path& f) { fs::resize_file(f / "T.swl", 0); }},
      {"flipped byte", 1,
       [](const fs::path& f) {
         std::fstream log(f / "T.swl", std::ios::in | std::ios::out | std::ios::binary);
         log.seekp(12);
         log.put('#');
       }},
      {"scratch files gone", 5,
       [](const fs::path& f) {
         for (const auto& entry : fs::directory_iterator(f)) {
           if (entry.path().extension() == ".swp") fs::remove(entry.path());
         }
       }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.Name);
    Prepare(c);
    int status = 0;
    ASSERT_NE(RunKilledAt(c, damage.KillAt, &status), 0);
    damage.Apply(Dir.path());
    auto expected = Contents(Dir.path());
    expected.erase("T.swl");
    TFileRegistry files;
    EXPECT_FALSE(Recover(files));
    EXPECT_EQ(Contents(Dir.path()), expected);
  }
}

}  // namespace
}  // namespace vizara
