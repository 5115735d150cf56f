// The migration killed while it runs. A child process launches the migration (its main
// form behind a fake dialog) from a version 1.x database of some thousands of rows,
// and dies by SIGKILL: from the parent at a random moment of the transfer or of
// its final commit, or by its own hand at a chosen call of its dialog or at a named
// point of the commit. Afterwards the version 2.x database must be either as the
// generator left it or fully migrated, never in between; and a second launch, in a
// fresh process, must then migrate it (when untouched) or refuse (when migrated).
//
// Each round starts from a copy of the same generator's database. The suite runs a
// few rounds; a long run is made by hand, for example:
//   VIZARA_PORTWELL_KILL_ROUNDS=100 ./build/portwell_transfer_killed_mp_test
// (VIZARA_PORTWELL_KILL_SEED sets the seed). It prints one line of figures at the end.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "components/engine_component.h"
#include "engine/core/table_journal.h"
#include "portwell/main_form.h"
#include "tests/engine/core/child_process.h"
#include "tests/portwell/fake_transfer_view.h"
#include "tests/portwell/transfer_fixture.h"

namespace vizara {
namespace {

using test::ChildChannel;
using test::ChildProcess;
using test::TTestRow;

constexpr int kShortRounds = 8;
constexpr uint32_t kDefaultSeed = 7013u;
constexpr int kStaff = 600;

int RoundsToRun() {
  const char* text = std::getenv("VIZARA_PORTWELL_KILL_ROUNDS");
  const int rounds = text != nullptr ? std::atoi(text) : 0;
  return rounds > 0 ? rounds : kShortRounds;
}

uint32_t Seed() {
  const char* text = std::getenv("VIZARA_PORTWELL_KILL_SEED");
  return text != nullptr && *text != '\0' ? uint32_t(std::strtoul(text, nullptr, 10))
                                          : kDefaultSeed;
}

std::string Text(const std::string& text) { return text; }

TTestRow State(int n) {
  return {{"CreatedOn", test::TestDateTime(2014, 1 + n % 12, 1 + n % 28, 8, 0)},
          {"LastModifiedOn", test::TestDateTime(2016, 1 + n % 12, 1 + n % 28, 9, 30)},
          {"Deleted", n % 7 == 0}};
}

TTestRow With(TTestRow row, const TTestRow& more) {
  row.insert(more.begin(), more.end());
  return row;
}

// A version 1.x database of a sizeable company: departments (two of them named as the
// generator's), staff with limits, two vacations each (one with notes), a work period
// each, special rules for every second one, holidays, and a few rows of unknown staff.
std::vector<test::TTestTable> CompanyTables(int staff) {
  std::vector<test::TTestTable> tables = test::V1Tables();
  auto& departments = test::TableNamed(tables, "Departments").Rows;
  for (int d = 1; d <= 12; ++d) {
    const std::string name = d == 1 ? "IT" : d == 2 ? "HR" : "Department " + std::to_string(d);
    departments.push_back(With({{"DepartmentID", d}, {"DepartmentName", Text(name)}}, State(d)));
  }
  auto& staffs = test::TableNamed(tables, "Staffs").Rows;
  auto& vacations = test::TableNamed(tables, "Vacations").Rows;
  auto& periods = test::TableNamed(tables, "WorkPeriods").Rows;
  auto& rules = test::TableNamed(tables, "Rules").Rows;
  const char* types[] = {"Vacation", "Sick Leave", "Personal"};
  for (int s = 1; s <= staff; ++s) {
    staffs.push_back(With({{"StaffID", s},
                           {"StaffName", Text("Staff member " + std::to_string(s))},
                           {"Gender", Text(s % 2 == 0 ? "Female" : "Male")},
                           {"DepartmentID", 1 + s % 12},
                           {"EnrollmentDate", test::TestDateTime(2000 + s % 20, 1 + s % 12, 1)},
                           {"StartYear", 2000 + s % 20},
                           {"WorkMon", true},
                           {"WorkSat", false},
                           {"VacationLimit", 20.0 + s % 5},
                           {"SickLeaveLimit", 5.0}},
                          State(s)));
    for (int v = 0; v < 2; ++v) {
      TTestRow vacation = With({{"VacationID", 2 * s + v},
                                {"StaffID", s},
                                {"VacationType", Text(types[(s + v) % 3])},
                                {"Start", test::TestDateTime(2019, 1 + s % 12, 1 + v)},
                                {"End", test::TestDateTime(2019, 1 + s % 12, 10 + v)},
                                {"Duration", 7.0}},
                               State(s + v));
      if (v == 0) vacation["VacationNotes"] = Text("Notes of vacation " + std::to_string(s));
      vacations.push_back(vacation);
    }
    periods.push_back(With({{"WorkPeriodID", s},
                            {"StaffID", s},
                            {"WorkPeriodStart", 8.0 / 24},
                            {"WorkPeriodEnd", 16.5 / 24}},
                           State(s)));
    if (s % 2 == 0) {
      rules.push_back(With({{"RuleID", s},
                            {"StaffID", s},
                            {"VacLimit", 25.0},
                            {"SicLimit", 6.0},
                            {"Year", 2020 + s % 3}},
                           State(s)));
    }
  }
  vacations.push_back(
      {{"VacationID", 1}, {"StaffID", staff + 1}, {"VacationType", Text("Vacation")}});
  periods.push_back({{"WorkPeriodID", staff + 1}, {"StaffID", staff + 1}});
  auto& holidays = test::TableNamed(tables, "Holidays").Rows;
  for (int h = 1; h <= 40; ++h) {
    holidays.push_back(With({{"HolidayID", h},
                             {"HolidayName", Text("Holiday " + std::to_string(h))},
                             {"HolidayDate", test::TestDateTime(2021, 1 + h % 12, 1 + h % 28)},
                             {"StaffID", h % 4 == 0 ? h : 0},
                             {"HolidayCountry", Text("NZ")},
                             {"GlobalHoliday", h % 4 != 0}},
                            State(h)));
  }
  test::TableNamed(tables, "SystemInfos").Rows = {
      {{"SystemInfoName", Text("WorkHours")}, {"SystemInfoValue", Text("7.5")},
       {"SystemInfoNotes", Text("per day")}}};
  return tables;
}

// What tells an untouched database from a migrated one: the row count of every table
// the migration writes, and the value of the system information it edits.
struct TDatabaseState {
  std::map<std::string, std::size_t> Counts;
  std::string WorkHours;
  bool operator==(const TDatabaseState&) const = default;
};

std::string Describe(const TDatabaseState& state) {
  std::string text;
  for (const auto& [table, count] : state.Counts) text += table + "=" + std::to_string(count) + " ";
  return text + "WorkHourQty=" + state.WorkHours;
}

TDatabaseState ReadState(const std::string& folder) {
  TDatabaseState state;
  for (const std::string& table : test::NewTables()) {
    const std::vector<TTestRow> rows = test::ReadTestTableRows(folder, table);
    state.Counts[table] = rows.size();
    if (table != "SystemInfos") continue;
    for (const TTestRow& row : rows) {
      if (row.at("SystemInfoName") == test::TTestValue(Text("WorkHourQty"))) {
        state.WorkHours = test::TextOf(row.at("SystemInfoValue"));
      }
    }
  }
  return state;
}

void CopyFolder(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(to);
  for (const auto& entry : std::filesystem::directory_iterator(from)) {
    std::filesystem::copy_file(entry.path(), to + "/" + entry.path().filename().string());
  }
}

// How a child ends: its exit status says how the launch went.
enum TLaunchResult { kMigrated = 0, kRefused = 1, kOther = 2, kStartDisabled = 3 };

TLaunchResult ResultOf(const test::TFakeTransferView& view) {
  for (const std::string& error : view.Errors) std::fprintf(stderr, "launch: %s\n", error.c_str());
  if (!view.Errors.empty() || view.Informations.size() != 1) return kOther;
  if (view.Informations[0] == portwell::kFinishedText) return kMigrated;
  if (view.Informations[0] == portwell::kAlreadyMigratedText) return kRefused;
  return kOther;
}

// What the child tells the parent, one byte each.
constexpr char kStarted = 's';     // the first step began
constexpr char kCommitting = 'c';  // the last row is being copied; the commit follows
constexpr char kDialogCall = 'v';  // a call of the dialog after the start (when counting)
constexpr char kFaultPoint = 'f';  // a named point of a commit (when counting)

// How the child dies: not at all, or by its own hand at the Nth dialog call after the
// start, or at the Nth named point of the commit.
struct TChildPlan {
  bool Count = false;  // report every dialog call and commit point
  int DieAtDialogCall = 0;
  int DieAtFaultPoint = 0;
};

// One launch of the migration, as the program makes it, in this process.
int Launch(const std::string& programFolder, const TChildPlan& plan, ChildChannel& channel) {
  components::InitializeEngineComponents();
  int dialogCalls = 0;
  int faultPoints = 0;
  bool lastStep = false;
  bool started = false;
  if (plan.Count || plan.DieAtFaultPoint > 0) {
    SetTableJournalFault([&](std::string_view) {
      ++faultPoints;
      if (plan.Count) channel.Send(kFaultPoint);
      if (faultPoints == plan.DieAtFaultPoint) raise(SIGKILL);
    });
  }
  TLaunchResult result = kOther;
  {
    test::TFakeTransferView view;
    view.OnCall = [&](const std::string& call) {
      if (call == "status: Transfer departments data...") {
        started = true;
        channel.Send(kStarted);
      }
      if (!started) return;
      ++dialogCalls;
      if (plan.Count) channel.Send(kDialogCall);
      if (dialogCalls == plan.DieAtDialogCall) raise(SIGKILL);
      if (call == "status: Transfer holidays data...") lastStep = true;
      if (lastStep && call == "progress: 100.000000") channel.Send(kCommitting);
    };
    portwell::TMainForm form(view, programFolder);
    form.FormCreate();
    if (!view.StartEnabled) return kStartDisabled;
    view.PressStart();
    result = ResultOf(view);
  }
  SetTableJournalFault(nullptr);
  components::FinalizeEngineComponents();
  return result;
}

class KilledTransferTest : public test::TransferTest {
 protected:
  // The parent holds no engine file while it forks: the generator's database and the
  // version 1.x one are written, then the engine is let go.
  void WriteCompany(int staff) {
    test::WriteTestTables(OldFolder(), CompanyTables(staff));
    components::FinalizeEngineComponents();
  }

  std::string RoundProgramFolder(const std::string& name) const {
    const std::string folder = Root.str() + name + "/";
    CopyFolder(NewFolder(), folder + "Data");
    return folder;
  }

  // A launch in a child process that runs to its end.
  static int LaunchInChild(const std::string& programFolder) {
    ChildProcess child([&](ChildChannel& channel) { return Launch(programFolder, {}, channel); });
    while (child.Receive() != 0) {
    }
    return child.Wait();
  }
};

using Clock = std::chrono::steady_clock;

TEST_F(KilledTransferTest, AKilledTransferLeavesTheDatabaseUntouchedOrMigrated) {
  WriteCompany(kStaff);
  const TDatabaseState untouched = ReadState(NewFolder());

  // A reference run: what a completed transfer gives, how long it and its commit
  // take, and how many dialog calls and commit points it passes.
  Clock::duration transferTime{};
  Clock::duration commitTime{};
  int dialogCalls = 0;
  int faultPoints = 0;
  TDatabaseState migrated;
  {
    const std::string programFolder = RoundProgramFolder("reference");
    TChildPlan plan;
    plan.Count = true;
    ChildProcess child([&](ChildChannel& channel) { return Launch(programFolder, plan, channel); });
    Clock::time_point start{};
    Clock::time_point commit{};
    for (char c = child.Receive(); c != 0; c = child.Receive()) {
      if (c == kStarted) start = Clock::now();
      if (c == kCommitting) commit = Clock::now();
      if (c == kDialogCall) ++dialogCalls;
      if (c == kFaultPoint) ++faultPoints;
    }
    ASSERT_EQ(child.Wait(), kMigrated);
    const Clock::time_point end = Clock::now();
    transferTime = end - start;
    commitTime = end - commit;
    migrated = ReadState(programFolder + "Data");
    ASSERT_NE(migrated, untouched);
    ASSERT_EQ(LaunchInChild(programFolder), kRefused);
    ASSERT_EQ(ReadState(programFolder + "Data"), migrated);
    std::filesystem::remove_all(programFolder);
  }

  const int rounds = RoundsToRun();
  std::mt19937 random(Seed());
  int untouchedRounds = 0, migratedRounds = 0, inBetweenRounds = 0, survivedRounds = 0;
  for (int round = 0; round < rounds; ++round) {
    // The ways to die, in turn: a kill from the parent during the transfer or during
    // its commit, an end at a dialog call, an end at a point of the commit (when the
    // engine names none, a kill during the commit again).
    const int way = round % 4;
    TChildPlan plan;
    if (way == 2) {
      plan.DieAtDialogCall = std::uniform_int_distribution<int>(1, dialogCalls)(random);
    } else if (way == 3 && faultPoints > 0) {
      plan.DieAtFaultPoint = std::uniform_int_distribution<int>(1, faultPoints)(random);
    }
    const bool killDuringCommit = way == 1 || (way == 3 && faultPoints == 0);
    const Clock::duration span = killDuringCommit ? commitTime : transferTime;
    const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(
        span * std::uniform_real_distribution<double>(0, 1.1)(random));
    SCOPED_TRACE("round " + std::to_string(round) + ", way " + std::to_string(way) + ", delay " +
                 std::to_string(delay.count()) + " us, dialog call " +
                 std::to_string(plan.DieAtDialogCall) + ", commit point " +
                 std::to_string(plan.DieAtFaultPoint));

    const std::string programFolder = RoundProgramFolder("round" + std::to_string(round));
    int status = 0;
    {
      ChildProcess child(
          [&](ChildChannel& channel) { return Launch(programFolder, plan, channel); });
      const bool parentKills = way < 2 || killDuringCommit;
      const char awaited = killDuringCommit ? kCommitting : kStarted;
      for (char c = child.Receive(); c != 0; c = child.Receive()) {
        if (parentKills && c == awaited) {
          std::this_thread::sleep_for(delay);
          kill(child.Pid(), SIGKILL);
        }
      }
      status = child.Wait();
    }
    if (status == kMigrated) {
      ++survivedRounds;  // the kill came after the end
    } else {
      EXPECT_EQ(status, 255 + SIGKILL) << "the launch ended by itself";
    }

    TDatabaseState state;
    try {
      state = ReadState(programFolder + "Data");
    } catch (const std::exception& error) {
      ADD_FAILURE() << "the database does not read after the kill: " << error.what();
      ++inBetweenRounds;
      continue;
    }
    if (state == untouched) {
      ++untouchedRounds;
      EXPECT_EQ(LaunchInChild(programFolder), kMigrated) << "an untouched database migrates";
      EXPECT_EQ(ReadState(programFolder + "Data"), migrated);
    } else if (state == migrated) {
      ++migratedRounds;
      EXPECT_EQ(LaunchInChild(programFolder), kRefused) << "a migrated database is refused";
      EXPECT_EQ(ReadState(programFolder + "Data"), migrated);
    } else {
      ++inBetweenRounds;
      ADD_FAILURE() << "the database is neither untouched nor migrated:\n  found     "
                    << Describe(state) << "\n  untouched " << Describe(untouched)
                    << "\n  migrated  " << Describe(migrated);
    }
    std::filesystem::remove_all(programFolder);
  }
  const auto ms = [](Clock::duration span) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
  };
  std::printf(
      "%d rounds: %d untouched, %d migrated, %d in between, %d ended before the kill "
      "(transfer %lld ms, commit %lld ms, %d commit points)\n",
      rounds, untouchedRounds, migratedRounds, inBetweenRounds, survivedRounds, ms(transferTime),
      ms(commitTime), faultPoints);
}

// A launch that opened the database before another launch filled it is refused when
// its Start is pressed: the look happens at the press, not at the opening.
TEST_F(KilledTransferTest, ALaunchOpenedBeforeAnotherFilledTheDatabaseIsRefused) {
  WriteCompany(3);
  const std::string programFolder = RoundProgramFolder("shared");
  ChildProcess early([&](ChildChannel& channel) {
    components::InitializeEngineComponents();
    test::TFakeTransferView view;
    portwell::TMainForm form(view, programFolder);
    form.FormCreate();
    channel.Send('o');
    if (channel.Receive() != 'g' || !view.StartEnabled) return int(kStartDisabled);
    view.PressStart();
    return int(ResultOf(view));
  });
  ASSERT_EQ(early.Receive(), 'o');
  EXPECT_EQ(LaunchInChild(programFolder), kMigrated);
  const TDatabaseState migrated = ReadState(programFolder + "Data");
  early.Send('g');
  EXPECT_EQ(early.Wait(), kRefused);
  EXPECT_EQ(ReadState(programFolder + "Data"), migrated);
  EXPECT_EQ(migrated.Counts.at("Staffs"), 4u);
}

}  // namespace
}  // namespace vizara
