// A soak of eight processes posting into two shared tables with the default settings:
// each appends, modifies (key fields and BLOBs) and deletes rows it finds by key
// first, checks now and then that every index of a table walks in order both ways
// and holds exactly its records, and writes down what it committed. Afterwards every
// committed row must be there once with its content, and no post may have failed nor
// any locate landed on another record.
//
// The suite runs a short soak. A long one is run by hand, for example five minutes:
//   VIZARA_SOAK_SECONDS=300 ./build/cursor_data_cursor_shared_soak_mp_test
// Each process reports its figures on the standard error.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/cursor/ledger_workload.h"
#include "tests/support/temp_dir.h"
#include "platform/false_warnings.h"

namespace vizara {
namespace {

using test::ChildChannel;
using test::ChildProcess;

constexpr int kProcesses = 8;
constexpr int kTables = 2;
constexpr int kShortSoakSeconds = 20;
constexpr int kOperationsBetweenChecks = 250;

int SoakSeconds() {
  const char* text = std::getenv("VIZARA_SOAK_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : kShortSoakSeconds;
}

std::string TableName(int table) { return "Ledger" + std::to_string(table); }

std::string JournalPath(const std::string& folder, int table, int owner) {
  return folder + "/journal-" + std::to_string(table) + "-" + std::to_string(owner) + ".txt";
}

class SharedSoakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine->Startup("vizara.lck");
    TDataSession session(*engine);
    TDataDirectory* directory = session.OpenDirectory("", dir.str(), false, false, false);
    for (int table = 0; table < kTables; ++table) {
      TDataCursor creator(*directory, false);
      creator.SetTableName(TableName(table));
      test::CreateWith(creator, test::LedgerDef(true));
    }
    session.CloseAllDirectories();
  }
  void TearDown() override { engine->Shutdown(); }

  test::TempDir dir;
  TStandaloneEngine engine;
};

// One soak process: a writing and a checking cursor on each of the first `tables`
// tables, and what went wrong so far.
class SoakProcess {
 public:
  SoakProcess(const std::string& folder, int owner, int tables)
      : Folder(folder), Owner(owner), Session(*DataEngine()) {
    Directory = Session.OpenDirectory("", folder, false, false, false);
    for (int table = 0; table < tables; ++table) {
      for (auto* list : {&Cursors, &Checkers}) {
        list->push_back(std::make_unique<TDataCursor>(*Directory, false));
        list->back()->SetTableName(TableName(table));
        list->back()->OpenCursor();
      }
      Writers.push_back(std::make_unique<test::LedgerWriter>(
          *Cursors.back(), owner, 7919u * uint32_t(owner) + uint32_t(table), true));
    }
  }

  // Random appends, modifies and deletes for the given time, each index checked now
  // and then.
  void Soak(int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      const int table = int(Writers[0]->Make.Pick(uint32_t(Writers.size())));
      Post(*Writers[std::size_t(table)], [](test::LedgerWriter& w) { w.Step(); });
      if (Operations % kOperationsBetweenChecks == 0) Check(table, nullptr);
    }
  }

  // Large transactions on the first table while no other process writes: one rolled
  // back, then one committed. Each grows the caches by about 13 MB past their budget,
  // beyond the 8 MB from which the end of a transaction moves the buffers the caches
  // keep (records, pages and BLOB blocks) and returns the memory, and leaves the
  // cursors standing where they were. The table must then hold exactly this writer's
  // rows.
  void LargeTransactions() {
    test::LedgerWriter& writer = *Writers[0];
    for (const bool commit : {false, true}) {
      const std::map<std::string, test::LedgerRow> before = writer.Rows;
      Directory->StartTransaction(false, nullptr);
      for (int i = 0; i < 24000; ++i) Post(writer, [](test::LedgerWriter& w) { w.Append(); });
      for (int i = 0; i < 2000; ++i) Post(writer, [](test::LedgerWriter& w) { w.Step(); });
      if (commit) {
        Directory->Commit(false, true, false);
      } else {
        Directory->Rollback(false);
        writer.Rows = before;
      }
      Check(0, &writer.Rows);
    }
  }

  // Writes the journals and reports; 0 when nothing went wrong.
  int Finish(int seconds) {
    int64_t wrongRows = 0;
    for (std::size_t table = 0; table < Writers.size(); ++table) {
      test::WriteJournal(JournalPath(Folder, int(table), Owner), Writers[table]->Rows);
      wrongRows += Writers[table]->WrongRows;
    }
    std::string errorText;
    for (const auto& [code, count] : Errors) {
      VZ_FALSE_WARNING_BEGIN("-Wrestrict")
      errorText += " " + std::to_string(code) + "x" + std::to_string(count);
      VZ_FALSE_WARNING_END
    }
    std::fprintf(stderr,
                 "soak process %d: %lld operations in %d s, %lld checks, %lld faulty checks, "
                 "%lld wrong rows, errors:%s\n",
                 Owner, static_cast<long long>(Operations), seconds,
                 static_cast<long long>(Checks), static_cast<long long>(Faults),
                 static_cast<long long>(wrongRows), errorText.empty() ? " none" : errorText.c_str());
    Writers.clear();
    Checkers.clear();
    Cursors.clear();
    Session.CloseAllDirectories();
    return Errors.empty() && Faults == 0 && wrongRows == 0 ? 0 : 1;
  }

 private:
  template <class Action>
  void Post(test::LedgerWriter& writer, Action action) {
    const uint16_t code = test::CodeOf([&] { action(writer); });
    if (code != 0) ++Errors[code];
    ++Operations;
  }

  void Check(int table, const std::map<std::string, test::LedgerRow>* rows) {
    const std::vector<std::string> found =
        test::CheckLedger(*Checkers[std::size_t(table)], true, rows);
    ++Checks;
    if (!found.empty()) {
      ++Faults;
      std::fprintf(stderr, "process %d, %s:\n%s", Owner, TableName(table).c_str(),
                   test::JoinFaults(found).c_str());
    }
  }

  std::string Folder;
  int Owner;
  TDataSession Session;
  TDataDirectory* Directory = nullptr;
  std::vector<std::unique_ptr<TDataCursor>> Cursors;
  std::vector<std::unique_ptr<TDataCursor>> Checkers;
  std::vector<std::unique_ptr<test::LedgerWriter>> Writers;
  std::map<uint16_t, int64_t> Errors;
  int64_t Operations = 0;
  int64_t Checks = 0;
  int64_t Faults = 0;
};

int RunSoakProcess(const std::string& folder, int owner, int seconds, ChildChannel& channel) {
  SoakProcess process(folder, owner, kTables);
  channel.Receive();
  process.Soak(seconds);
  return process.Finish(seconds);
}

// Every committed row of the owners once, with its content, and every index right.
void ExpectJournalsMatch(TDataDirectory& directory, const std::string& folder, int tables,
                         int owners) {
  for (int table = 0; table < tables; ++table) {
    std::map<std::string, test::LedgerRow> rows;
    for (int owner = 1; owner <= owners; ++owner) {
      test::ReadJournal(JournalPath(folder, table, owner), rows);
    }
    TDataCursor checker(directory, false);
    checker.SetTableName(TableName(table));
    checker.OpenCursor();
    EXPECT_EQ(test::JoinFaults(test::CheckLedger(checker, true, &rows)), "") << TableName(table);
    EXPECT_GT(rows.size(), 0u);
    checker.CloseCursor(false);
  }
}

TEST_F(SharedSoakTest, EightProcessesKeepBothTablesRight) {
  const std::string folder = dir.str();
  const int seconds = SoakSeconds();
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int owner = 1; owner <= kProcesses; ++owner) {
    children.push_back(std::make_unique<ChildProcess>([folder, owner, seconds](ChildChannel& c) {
      return RunSoakProcess(folder, owner, seconds, c);
    }));
  }
  for (auto& child : children) child->Send('g');
  for (std::size_t i = 0; i < children.size(); ++i) {
    EXPECT_EQ(children[i]->Wait(), 0) << "process " << i + 1;
  }
  TDataSession session(*engine);
  TDataDirectory* directory = session.OpenDirectory("", folder, false, false, false);
  ExpectJournalsMatch(*directory, folder, kTables, kProcesses);
  session.CloseAllDirectories();
}

// One process rolls back and then commits transactions that grow its caches far past
// their budget (which hands the memory they took back and moves the buffers the caches
// keep); then it and two more processes go on posting into the table.
TEST_F(SharedSoakTest, ALargeTransactionThenThreeProcessesKeepTheTableRight) {
  const std::string folder = dir.str();
  constexpr int kOwners = 3;
  constexpr int kSeconds = 8;
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int owner = 1; owner <= kOwners; ++owner) {
    children.push_back(std::make_unique<ChildProcess>([folder, owner](ChildChannel& c) {
      SoakProcess process(folder, owner, 1);
      c.Receive();
      if (owner == 1) {
        process.LargeTransactions();
        c.Send('d');
      }
      process.Soak(kSeconds);
      return process.Finish(kSeconds);
    }));
  }
  children[0]->Send('g');
  children[0]->Receive();
  for (std::size_t i = 1; i < children.size(); ++i) children[i]->Send('g');
  for (std::size_t i = 0; i < children.size(); ++i) {
    EXPECT_EQ(children[i]->Wait(), 0) << "process " << i + 1;
  }
  TDataSession session(*engine);
  TDataDirectory* directory = session.OpenDirectory("", folder, false, false, false);
  ExpectJournalsMatch(*directory, folder, 1, kOwners);
  session.CloseAllDirectories();
}

}  // namespace
}  // namespace vizara
