// A crash campaign over one database of two tables with BLOBs, unique and non-unique
// indexes and a full-text index. Each round starts processes that are killed with
// SIGKILL at random moments, or that end themselves at a named point of a commit or of
// a swap of table files:
// - writers (two to four at once, on shared cursors) post single appends, key-changing
//   modifies and deletes, and transactions of 2 to 20 posts over both tables, both the
//   whole-database kind and the kind restricted to a list of tables;
// - a keeper (alone) optimizes and alters the tables (a field added and dropped again)
//   and upgrades an old table, each rewriting a table's files and swapping them in.
// Every process writes to a pipe what it is about to do and what returned, so the test
// knows of each post and transaction whether it was acknowledged, in flight or never
// started. After each round a fresh process opens every table and checks it: it
// opens, verify finds nothing, every index holds exactly the records, every
// acknowledged row is there once with its contents and BLOB bytes, nothing else is,
// and what was in flight (one post or one transaction over both tables) is entirely
// in its state before or entirely in its state after. The rounds carry on with the
// same database, so damage that only shows later is caught too; after a damaged round
// the database starts anew.
//
// The suite runs a short campaign. A long one is run by hand, for example:
//   VIZARA_CRASH_ROUNDS=200 ./build/cursor_crash_campaign_mp_test   (about 500 kills)
// (VIZARA_CRASH_SEED sets the seed). It prints one line of figures at the end.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/error_codes.h"
#include "engine/core/table_file_swap.h"
#include "engine/core/table_journal.h"
#include "engine/cursor/data_cursor.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/core/lock_waits.h"
#include "tests/engine/cursor/crash_campaign.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

namespace crash = test::crash;
using crash::CampaignRow;
using crash::Op;
using crash::TableRows;
using test::ChildChannel;
using test::ChildProcess;
using test::SendLine;

constexpr int kShortRounds = 12;
constexpr uint32_t kDefaultSeed = 20260611u;
// Every fourth round is a keeper's.
constexpr int kKeeperEvery = 4;

// A missing variable, text that atoi reads as 0 and a negative number all give the short campaign,
// so a mistyped setting still runs 12 rounds.
int RoundsToRun() {
  const char* text = std::getenv("VIZARA_CRASH_ROUNDS");
  const int rounds = text != nullptr ? std::atoi(text) : 0;
  return rounds > 0 ? rounds : kShortRounds;
}

// Unset or empty means the default seed. An explicit "0" counts as a seed of its own, unlike the
// round count, where 0 falls back to the default.
uint32_t CampaignSeed() {
  const char* text = std::getenv("VIZARA_CRASH_SEED");
  return text != nullptr && *text != '\0' ? uint32_t(std::strtoul(text, nullptr, 10)) : kDefaultSeed;
}

// Builds one report line; ParseReport and Campaign::Check split it at the tabs again. The
// separator is left out while the text is still empty, so the first part must not be empty:
// Join({"", "a"}) gives "a" with no tab, and the fields would shift.
std::string Join(std::initializer_list<std::string> parts) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += '\t';
    text += part;
  }
  return text;
}

// A named point at which a process ends itself: the Nth call of the fault hook with
// that step. No step: none.
struct KillPoint {
  std::string Step;
  int Nth = 0;
};

// Returns a hook for the engine's fault points. The counter sits behind a shared_ptr because a
// std::function may be copied, and the copies must go on counting together. Other steps are not
// counted: with Step "journal" and Nth 2, the calls journal, file, journal end the process at the
// third call, which is the second "journal".
std::function<void(std::string_view)> KillAt(const KillPoint& point, int out) {
  auto calls = std::make_shared<int>(0);
  return [point, out, calls](std::string_view step) {
    if (step != point.Step || ++*calls != point.Nth) return;
    // The line must leave before the signal: SIGKILL gives the process no chance to write
    // afterwards, and without the line the parent would count this kill as one at a random moment.
    SendLine(out, Join({"H", point.Step}));
    raise(SIGKILL);
  };
}

// ---------------------------------------------------------------------------------
// Writers

struct WriterPlan {
  std::string Folder;
  std::string Work;
  int Owner = 0;
  uint32_t Seed = 0;
  std::array<TableRows, 2> Rows;
  KillPoint Journal;
  int Out = -1;
};

// A post chosen but not yet made.
struct Planned {
  Op Post;
  bool MemoChanged = true;
  bool DataChanged = true;
};

// Keeps its own model of the rows it owns and plans every post from that model, not from the
// tables. This holds as long as no other process changes those rows, which StartWriters ensures by
// dealing each existing row to one writer.
class Writer {
 public:
  explicit Writer(const WriterPlan& plan)
      : P(plan), Session(*DataEngine()), Make(plan.Owner, plan.Seed), Rows(plan.Rows) {
    Session.SetPrivateDir(P.Work);
    Directory = Session.OpenDirectory("", P.Folder, false, false, false);
    for (int t = 0; t < 2; ++t) {
      Cursors[t] = std::make_unique<TDataCursor>(*Directory, false);
      Cursors[t]->SetTableName(crash::kTableNames[t]);
      Cursors[t]->OpenCursor();
      Cursors[t]->SetIndexName("ByCode");
    }
  }

  // Runs until the process is killed or ends itself in Execute or Transaction. Three of the five
  // outcomes of Pick give a single post, the other two a transaction, which is then restricted or
  // whole-database with equal chance.
  [[noreturn]] void Run() {
    for (;;) {
      if (Make.Pick(5) < 3) {
        Single();
      } else {
        Transaction(Make.Pick(2) == 0);
      }
    }
  }

 private:
  // The owner's number in front keeps ids apart between processes: the third unit of owner 7 is
  // 700003. That needs fewer than 100000 units per process. Campaign never resets its owner count,
  // so ids do not repeat after a new database either.
  int32_t NextUnit() { return P.Owner * 100000 + ++Units; }
  void Send(const std::string& line) { SendLine(P.Out, line); }

  // Chooses a post without touching the table or the model, so it can be reported before it is
  // made. The shares steer the table's size: up to 150 rows, 35 of 100 choices append, 40 modify
  // and 25 delete; above that, 20 append, 40 modify and 40 delete.
  Planned Plan(int table, int32_t unit) {
    TableRows& rows = Rows[std::size_t(table)];
    Planned p;
    p.Post.Table = table;
    const uint32_t choice = Make.Pick(100);
    const uint32_t appends = rows.size() > 150 ? 20 : 35;
    const uint32_t modifies = appends + 40;
    // Below 20 rows the choice is ignored and a row is appended. This also keeps the code below
    // from picking out of an empty map, which a new database or a small share would give.
    if (rows.size() < 20 || choice < appends) {
      p.Post.Kind = 'A';
      p.Post.Row = Make.NewRow(unit);
      return p;
    }
    auto at = rows.begin();
    std::advance(at, Make.Pick(uint32_t(rows.size())));
    p.Post.OldCode = at->first;
    if (choice < modifies) {
      p.Post.Kind = 'M';
      p.Post.Row = Make.Changed(at->second, unit, p.MemoChanged, p.DataChanged);
    } else {
      p.Post.Kind = 'D';
    }
    return p;
  }

  // Makes the planned post through the shared cursor of its table. An error thrown on the way
  // skips the last line, so the model takes in a post only once the cursor call has returned.
  void Execute(const Planned& p) {
    TDataCursor& cursor = *Cursors[std::size_t(p.Post.Table)];
    if (p.Post.Kind == 'A') {
      crash::AppendCampaignRow(cursor, p.Post.Row);
    } else {
      if (!test::LocateCode(cursor, p.Post.OldCode) ||
          test::GetText(cursor, *cursor.CurrentRecord, test::kCode) != p.Post.OldCode) {
        // A row this writer owns is not to be found: nothing later would mean much.
        Send(Join({"L", std::to_string(p.Post.Table), p.Post.OldCode}));
        _exit(3);
      }
      if (p.Post.Kind == 'M') {
        crash::ModifyCampaignRow(cursor, p.Post.Row, p.MemoChanged, p.DataChanged);
      } else {
        test::DeleteLedgerRow(cursor);
      }
    }
    crash::ApplyOp(Rows, p.Post);
  }

  // One post outside any transaction.
  void Single() {
    const int32_t unit = NextUnit();
    const Planned p = Plan(int(Make.Pick(2)), unit);
    Send(Join({"U", std::to_string(unit), "S"}));
    Send("O\t" + crash::OpFields(p.Post));
    const uint16_t code = test::CodeOf([&] { Execute(p); });
    Send(Join({code == 0 ? "K" : "X", std::to_string(unit), std::to_string(code)}));
  }

  // Posts to both tables in one transaction, then the commit.
  void Transaction(bool restricted) {
    const int32_t unit = NextUnit();
    // Execute changes Rows post by post, and later posts of the same transaction may pick rows
    // that earlier ones made. The copy is what brings the model back when a post fails and the
    // transaction is rolled back.
    const std::array<TableRows, 2> before = Rows;
    Send(Join({"U", std::to_string(unit), restricted ? "R" : "W"}));
    const std::vector<std::string> tables = {crash::kTableNames[0], crash::kTableNames[1]};
    uint16_t code = test::CodeOf([&] { Directory->StartTransaction(false, restricted ? &tables : nullptr); });
    if (code != 0) {
      Send(Join({"X", std::to_string(unit), std::to_string(code)}));
      return;
    }
    // Two to 20 posts. The first two go to different tables, for example 1 and then 0 when first
    // is 1, so even the shortest transaction spans both files; from the third on the table is
    // drawn freely.
    const int posts = 2 + int(Make.Pick(19));
    const int first = int(Make.Pick(2));
    for (int i = 0; i < posts && code == 0; ++i) {
      // Both tables at least once.
      const int table = i < 2 ? (first + i) % 2 : int(Make.Pick(2));
      const Planned p = Plan(table, unit);
      Send("O\t" + crash::OpFields(p.Post));
      code = test::CodeOf([&] { Execute(p); });
    }
    if (code != 0) {
      test::CodeOf([&] { Directory->Rollback(false); });
      Rows = before;
      Send(Join({"X", std::to_string(unit), std::to_string(code)}));
      return;
    }
    Send(Join({"C", std::to_string(unit)}));
    code = test::CodeOf([&] { Directory->Commit(Make.Pick(2) == 0, true, false); });
    Send(Join({code == 0 ? "K" : "X", std::to_string(unit), std::to_string(code)}));
    // Whether a failed commit reached the files the writer cannot tell: it stops.
    if (code != 0) _exit(4);
  }

  WriterPlan P;
  TDataSession Session;
  TDataDirectory* Directory = nullptr;
  std::array<std::unique_ptr<TDataCursor>, 2> Cursors;
  crash::CampaignRows Make;
  std::array<TableRows, 2> Rows;
  int32_t Units = 0;
};

// A writer that cannot open its tables while the others keep them locked (a crowded
// machine, a slow build) gives up before it is ready, having touched nothing.
constexpr int kLockedOutStatus = 5;

// The kill hook is installed before the tables are opened, so it is in place for whatever journal
// steps opening them may run. The 'r' goes out only once the constructor is through; the parent
// starts the kill timers after hearing from every process. Run does not return, so the function
// needs no status at its end.
int RunWriter(const WriterPlan& plan, ChildChannel& channel) {
  if (!plan.Journal.Step.empty()) SetTableJournalFault(KillAt(plan.Journal, plan.Out));
  std::unique_ptr<Writer> writer;
  const uint16_t code = test::CodeOf([&] { writer = std::make_unique<Writer>(plan); });
  if (code == VIZARA_READLOCK || code == VIZARA_WRITELOCK || code == VIZARA_TRANSLOCK)
    return kLockedOutStatus;
  if (code != 0) return 122;
  channel.Send('r');
  writer->Run();
}

// ---------------------------------------------------------------------------------
// The keeper: optimize, alter and upgrade

struct KeeperPlan {
  std::string Folder;
  std::string Work;
  int Owner = 0;
  uint32_t Seed = 0;
  bool Upgrade = false;
  KillPoint Swap;
  int Out = -1;
};

// The fields and indexes of a table, as an alter takes them.
struct Structure {
  std::vector<FieldDescriptor> Fields;
  std::array<IndexDescriptor, kIndexSlotCount> Indexes{};
  int32_t IndexCount = 0;
  bool HasExtra() const {
    return std::any_of(Fields.begin(), Fields.end(),
                       [](const FieldDescriptor& f) { return f.Name == crash::kExtraField; });
  }
};

// Rewrites tables one after the other, with a fresh exclusive cursor for each. Unlike the writers
// it holds no model of the rows, since a rewrite must leave them as they are. What it reports is
// the table, the kind of rewrite and, for an alter, the direction.
class Keeper {
 public:
  explicit Keeper(const KeeperPlan& plan) : P(plan), Session(*DataEngine()), Random(plan.Seed) {
    Session.SetPrivateDir(P.Work);
    Directory = Session.OpenDirectory("", P.Folder, false, false, false);
  }

  [[noreturn]] void Run() {
    // The upgrade comes first and once per process. After it, or without it, the loop turns only
    // to the two campaign tables.
    if (P.Upgrade) {
      Unit({"M", "H", "U"}, [this] { Closed(crash::kHeritage).UpgradeTable(false, false); });
    }
    for (;;) {
      const int table = int(Random() % 2);
      const std::string name = crash::kTableNames[table];
      if (Random() % 2 == 0) {
        const bool noBackup = Random() % 2 == 0;
        const std::string index = Random() % 3 == 0 ? "ByCode" : "";
        Unit({"M", std::to_string(table), "O"},
             [&] { Closed(name).OptimizeTable(index, noBackup, false); });
      } else {
        // The structure is read from the table before each alter, not remembered, because an alter
        // cut short in an earlier round may have gone either way. A table with the extra field
        // loses it, one without it gains it, so the field never piles up.
        Structure s = Read(name);
        const bool add = !s.HasExtra();
        if (add) {
          s.Fields.push_back(test::MakeField(int16_t(s.Fields.size() + 1), crash::kExtraField,
                                             kTypeInteger));
        } else {
          s.Fields.erase(std::remove_if(s.Fields.begin(), s.Fields.end(),
                                        [](const FieldDescriptor& f) {
                                          return f.Name == crash::kExtraField;
                                        }),
                         s.Fields.end());
        }
        const bool noBackup = Random() % 2 == 0;
        Unit({"M", std::to_string(table), "A", add ? "1" : "0"}, [&] {
          const TCharSet none{};
          Closed(name).AlterTable(0, 1, 0, false, "", "campaign", crash::kIndexPageSize,
                                  crash::kBlobBlockSize, -1, nullptr, none, none, noBackup, false,
                                  false, int32_t(s.Fields.size()), s.Fields.data(), s.IndexCount,
                                  s.Indexes.data());
        });
      }
    }
  }

 private:
  // Reports one rewrite before and after it runs. The cursors go after the result is known, since
  // Body works on references into Cursors; clearing them ends the exclusive use before the next
  // unit opens its table. A failed rewrite is reported and the loop goes on, and the parent
  // records the fault.
  template <class Body>
  void Unit(std::initializer_list<std::string> what, Body body) {
    const std::string unit = std::to_string(P.Owner * 100000 + ++Units);
    SendLine(P.Out, Join({"U", unit, "M"}));
    SendLine(P.Out, Join(what));
    const uint16_t code = test::CodeOf(body);
    SendLine(P.Out, Join({code == 0 ? "K" : "X", unit, std::to_string(code)}));
    Cursors.clear();
  }
  // The returned cursor is exclusive but not yet open, and belongs to Cursors: the reference is
  // valid until Cursors is cleared, at the end of Unit or of Read. Adding further cursors does not
  // move it, as the vector holds pointers.
  TDataCursor& Closed(const std::string& name) {
    Cursors.push_back(std::make_unique<TDataCursor>(*Directory, false));
    Cursors.back()->SetTableName(name);
    Cursors.back()->Exclusive = true;
    return *Cursors.back();
  }
  // Takes a copy of the definitions and lets go of the table again, because the alter that follows
  // uses a new exclusive cursor on the same table.
  Structure Read(const std::string& name) {
    TDataCursor& cursor = Closed(name);
    cursor.OpenCursor();
    Structure s;
    for (int32_t p = 1; p <= cursor.GetTableFieldCount(); ++p) {
      s.Fields.push_back(*cursor.Table->GetFieldDef(p));
    }
    s.IndexCount = cursor.GetIndexCount();
    // The bound is inclusive: with an IndexCount of 2, slots 0, 1 and 2 are copied. The full-text
    // index has a slot of its own outside this run and is fetched separately, otherwise the alter
    // would be given a structure without it.
    for (int32_t slot = 0; slot <= s.IndexCount; ++slot) s.Indexes[std::size_t(slot)] = cursor.GetIndexDef(slot);
    s.Indexes[kTextIndexSlot] = cursor.GetIndexDef(kTextIndexSlot);
    cursor.CloseCursor(false);
    Cursors.clear();
    return s;
  }

  KeeperPlan P;
  TDataSession Session;
  TDataDirectory* Directory = nullptr;
  std::mt19937 Random;
  std::vector<std::unique_ptr<TDataCursor>> Cursors;
  int32_t Units = 0;
};

// As for the writers, the hook is set before any table is touched. There is no status for being
// locked out: the keeper runs alone, so if it ends by itself the round has a fault.
int RunKeeper(const KeeperPlan& plan, ChildChannel& channel) {
  if (!plan.Swap.Step.empty()) SetTableFileSwapFault(KillAt(plan.Swap, plan.Out));
  Keeper keeper(plan);
  channel.Send('r');
  keeper.Run();
}

// ---------------------------------------------------------------------------------
// What the processes reported

// One post or transaction of a writer ('S' single post, 'W' whole-database and 'R'
// restricted transaction) or one rewrite of a keeper ('M').
struct Unit {
  int32_t Id = 0;
  char Kind = 'S';
  std::vector<Op> Posts;
  bool Committing = false;
  bool Acknowledged = false;
  bool Failed = false;
  uint16_t Code = 0;
  // A rewrite: the table (2: the old table) and what ('O' optimize, 'A' alter, 'U'
  // upgrade); an alter adds the extra field or drops it.
  int Table = -1;
  char Rewrite = 0;
  bool AddsExtra = false;
};

struct Report {
  std::vector<Unit> Units;
  std::vector<std::string> KillPoints;
  std::vector<std::string> Lost;  // rows the writer could not find
};

// Rebuilds the units from the lines of one process. A process does one unit at a time, so O, C, K,
// X and M lines belong to the latest U line and their own id is not needed.
Report ParseReport(const std::string& text) {
  Report report;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    // SIGKILL may cut the text in the middle of a line. The unfinished rest is dropped, so a "K"
    // without its newline does not acknowledge anything and the unit stays in flight, where both
    // states are accepted.
    if (end == std::string::npos) break;
    const std::vector<std::string> parts = crash::SplitTabs(text.substr(at, end - at));
    at = end + 1;
    const char what = parts[0][0];
    if (what == 'U') {
      Unit unit;
      unit.Id = std::stoi(parts[1]);
      unit.Kind = parts[2][0];
      report.Units.push_back(unit);
    } else if (what == 'H') {
      report.KillPoints.push_back(parts[1]);
    } else if (what == 'L') {
      report.Lost.push_back(crash::kTableNames[std::stoi(parts[1])] + std::string(" ") + parts[2]);
    } else if (!report.Units.empty()) {
      Unit& unit = report.Units.back();
      switch (what) {
        case 'O': unit.Posts.push_back(crash::ParseOp(parts, 1)); break;
        case 'C': unit.Committing = true; break;
        case 'K': unit.Acknowledged = true; break;
        case 'X':
          unit.Failed = true;
          unit.Code = uint16_t(std::stoi(parts[2]));
          break;
        case 'M':
          unit.Table = parts[1] == "H" ? 2 : std::stoi(parts[1]);
          unit.Rewrite = parts[2][0];
          unit.AddsExtra = parts.size() > 3 && parts[3] == "1";
          break;
      }
    }
  }
  return report;
}

// ---------------------------------------------------------------------------------
// The check after a round

// What the database must hold, and what may be either way.
struct Expectation {
  std::string Folder;
  std::string Work;
  std::array<TableRows, 2> Rows;
  std::array<bool, 2> Extra{};
  std::array<bool, 2> ExtraInFlight{};
  bool Upgraded = false;
  bool UpgradeInFlight = false;
  std::map<std::string, std::vector<uint8_t>> HeritageFiles;
  // Posts and transactions in flight: entirely before or entirely after.
  std::vector<Unit> InFlight;
  // Posts of transactions that never committed and posts that failed: not there.
  std::vector<Unit> Abandoned;
};

class Checker {
 public:
  Checker(const Expectation& e, int out) : E(e), Out(out), Session(*DataEngine()) {
    Session.SetPrivateDir(E.Work);
    Directory = Session.OpenDirectory("", E.Folder, false, false, false);
  }

  // Returns 0 even when it has found faults, since those travel as F lines; another status tells
  // the parent that the check itself broke off. Rows are compared only if both tables could be
  // read, because a transaction in flight has to be judged over both at once.
  int Run() {
    std::array<std::map<std::string, std::vector<crash::StoredRow>>, 2> stored;
    std::array<bool, 2> readable{};
    for (int t = 0; t < 2; ++t) readable[std::size_t(t)] = CheckTable(t, stored[std::size_t(t)]);
    if (readable[0] && readable[1]) CompareRows(stored);
    CheckHeritage();
    return 0;
  }

 private:
  void Fault(const std::string& category, const std::string& detail) {
    SendLine(Out, Join({"F", category, detail}));
  }

  std::unique_ptr<TDataCursor> Cursor(const std::string& name, bool exclusive) {
    auto cursor = std::make_unique<TDataCursor>(*Directory, false);
    cursor->SetTableName(name);
    cursor->Exclusive = exclusive;
    return cursor;
  }

  // Opens, verifies and walks the table; false when its rows cannot be compared.
  bool CheckTable(int t, std::map<std::string, std::vector<crash::StoredRow>>& rows) {
    const std::string name = crash::kTableNames[t];
    {
      auto cursor = Cursor(name, false);
      const uint16_t code = test::CodeOf([&] { cursor->OpenCursor(); });
      if (code != 0) {
        Fault("open failure " + std::to_string(code), name);
        return false;
      }
      bool extra = false;
      for (int32_t p = 1; p <= cursor->GetTableFieldCount(); ++p) {
        extra = extra || cursor->Table->GetFieldDef(p)->Name == crash::kExtraField;
      }
      // What is found is reported whether or not it is a fault: after an alter in flight, the
      // parent learns here which structure the next round starts from.
      SendLine(Out, Join({"E", std::to_string(t), extra ? "1" : "0"}));
      if (!E.ExtraInFlight[std::size_t(t)] && extra != E.Extra[std::size_t(t)]) {
        Fault("structure", name + (extra ? " has" : " lacks") + " the extra field");
      }
    }
    const bool verified = Verify(name);
    auto cursor = Cursor(name, false);
    uint16_t code = test::CodeOf([&] { cursor->OpenCursor(); });
    if (code != 0) {
      Fault("open failure " + std::to_string(code), name + " after its verification");
      return false;
    }
    std::vector<std::string> faults;
    code = test::CodeOf([&] { faults = test::CheckLedger(*cursor, true, nullptr); });
    if (code != 0) Fault("index walk error " + std::to_string(code), name);
    for (const std::string& f : faults) Fault("index", name + ": " + f);
    // The full-text index is walked only when verify found the table sound, while the walk over
    // the other indexes runs either way.
    if (verified) {
      code = test::CodeOf([&] { faults = crash::TextIndexFaults(*cursor); });
      if (code != 0) Fault("full-text walk error " + std::to_string(code), name);
      for (const std::string& f : faults) Fault("full-text index", name + ": " + f);
    }
    cursor->ReadLockTable();
    const int32_t slots = cursor->GetPhysicalRecordCount();
    std::unique_ptr<TRecord> copy = cursor->MakeRecordBuffer();
    // Goes by physical record, not through an index, so a row missing from an index is still found
    // and one stored twice shows up twice. Unreadable records are skipped after the fault; an
    // acknowledged row in one of them is then reported missing as well.
    for (int32_t slot = 1; slot <= slots; ++slot) {
      TRecord* buffer = nullptr;
      cursor->GetRecordBuffer(slot, false, 0, buffer, true);
      if (buffer == nullptr) {
        Fault("record unreadable", name + " record " + std::to_string(slot));
        continue;
      }
      const bool live = buffer->GetState() != kRecordStateDeleted;
      // The row is read from a private copy, and the shared buffer is released first. That way the
      // release always happens, also when ReadCampaignRow fails on a BLOB. The slot number goes
      // along because the copy holds only the record's data otherwise.
      std::copy(buffer->Data.begin(), buffer->Data.end(), copy->Data.begin());
      copy->BufferNumber = slot;
      cursor->ReleaseRecordBuffer(buffer);
      if (!live) continue;
      crash::StoredRow row;
      code = test::CodeOf([&] { row = crash::ReadCampaignRow(*cursor, *copy); });
      if (code != 0) {
        Fault("BLOB error " + std::to_string(code),
              name + " record " + std::to_string(slot) + " " + test::GetText(*cursor, *copy, test::kCode));
        row.Base.Code = test::GetText(*cursor, *copy, test::kCode);
        row.Txn = -1;  // differs from any row
      }
      rows[row.Base.Code].push_back(row);
    }
    cursor->ReadUnlockTable();
    return true;
  }

  // Uses an exclusive cursor that is gone on return, so the caller can open the table again. False
  // means either that the call failed or that it found damage; both are already reported, the
  // latter with up to 12 of the logged messages in its detail.
  bool Verify(const std::string& name) {
    std::vector<std::string> log;
    auto cursor = Cursor(name, true);
    cursor->SetLogMessageCallback(nullptr, [&](void*, const std::string& text) { log.push_back(text); });
    bool sound = false;
    const uint16_t code =
        test::CodeOf([&] { sound = cursor->RepairTable(true, false, false, false, false); });
    if (code != 0) {
      Fault("verify error " + std::to_string(code), name);
      return false;
    }
    if (!sound) {
      std::string text;
      for (std::size_t i = 0; i < log.size() && i < 12; ++i) text += " | " + log[i];
      Fault("verify", name + text);
    }
    return sound;
  }

  using Stored = std::array<std::map<std::string, std::vector<crash::StoredRow>>, 2>;
  using Wanted = std::optional<CampaignRow>;

  // No wanted row means no record under that code. A wanted row means exactly one record with the
  // same contents: two copies do not hold, even if both are right.
  static bool Holds(const Stored& stored, int t, const std::string& code, const Wanted& wanted) {
    const auto found = stored[std::size_t(t)].find(code);
    const std::size_t count = found == stored[std::size_t(t)].end() ? 0 : found->second.size();
    if (!wanted) return count == 0;
    return count == 1 && crash::SameCampaignRow(*wanted, found->second.front());
  }

  // Every row against the model; each unit in flight entirely before or after.
  void CompareRows(const Stored& stored) {
    using Key = std::pair<int, std::string>;
    std::set<Key> covered;
    for (const Unit& unit : E.InFlight) {
      // Applying the posts in order to a copy gives the state after the unit, including rows the
      // unit touches several times. A row appended and deleted again within it is absent in both
      // states and counts as "either".
      std::array<TableRows, 2> after = E.Rows;
      std::set<Key> keys;
      for (const Op& op : unit.Posts) {
        for (const std::string& code : crash::OpCodes(op)) keys.insert({op.Table, code});
        crash::ApplyOp(after, op);
      }
      auto state = [&](const std::array<TableRows, 2>& rows, const Key& key) -> Wanted {
        const auto found = rows[std::size_t(key.first)].find(key.second);
        if (found == rows[std::size_t(key.first)].end()) return std::nullopt;
        return found->second;
      };
      bool isBefore = true;
      bool isAfter = true;
      std::string detail;
      // One key in the wrong state rules a state out. If a transaction deletes row P and appends
      // row Q and the tables hold both, P fits only before and Q only after, so neither flag
      // survives and the transaction is torn.
      for (const Key& key : keys) {
        const bool b = Holds(stored, key.first, key.second, state(E.Rows, key));
        const bool a = Holds(stored, key.first, key.second, state(after, key));
        isBefore = isBefore && b;
        isAfter = isAfter && a;
        detail += std::string(" ") + crash::kTableNames[key.first] + ":" + key.second +
                  (b && a ? "=either" : b ? "=before" : a ? "=after" : "=neither");
        covered.insert(key);
      }
      // Before wins when both fit, as for a unit whose posts cancel out; the model is then the
      // same either way. The parent applies the posts to its model only for 'A'.
      const char resolution = isBefore ? 'B' : isAfter ? 'A' : 'X';
      SendLine(Out, Join({"R", std::to_string(unit.Id), std::string(1, resolution)}));
      if (resolution == 'X') {
        const char* kind = unit.Kind == 'S' ? "post" : unit.Kind == 'W' ? "whole-database transaction"
                                                                      : "restricted transaction";
        Fault(unit.Kind == 'S' ? "torn post" : "torn transaction",
              std::string(kind) + " " + std::to_string(unit.Id) + " of " +
                  std::to_string(unit.Posts.size()) + " posts:" + detail);
      }
    }
    // Marks codes touched by work that must have left no trace. The marks raise no fault
    // themselves; they give a more telling name to one found below. A row left by an unfinished
    // transaction is then called "uncommitted transaction visible" instead of "unacknowledged
    // row".
    std::map<Key, std::string> abandoned;
    for (const Unit& unit : E.Abandoned) {
      for (const Op& op : unit.Posts) {
        for (const std::string& code : crash::OpCodes(op)) {
          abandoned[{op.Table, code}] =
              unit.Kind == 'S' ? "failed post left traces" : "uncommitted transaction visible";
        }
      }
    }
    for (int t = 0; t < 2; ++t) {
      const std::string name = crash::kTableNames[t];
      // The union of both sides is needed: going through the model alone would miss rows that
      // should not exist, going through the tables alone would miss rows that are gone.
      std::set<std::string> codes;
      for (const auto& entry : E.Rows[std::size_t(t)]) codes.insert(entry.first);
      for (const auto& entry : stored[std::size_t(t)]) codes.insert(entry.first);
      for (const std::string& code : codes) {
        const Key key{t, code};
        if (covered.count(key) != 0) continue;
        const auto wanted = E.Rows[std::size_t(t)].find(code);
        const auto found = stored[std::size_t(t)].find(code);
        const std::size_t count = found == stored[std::size_t(t)].end() ? 0 : found->second.size();
        const auto label = abandoned.find(key);
        std::string category;
        if (wanted == E.Rows[std::size_t(t)].end()) {
          if (count != 0) category = "unacknowledged row";
        } else if (count == 0) {
          category = "missing acknowledged row";
        } else if (count > 1) {
          category = "row twice";
        } else if (!crash::SameCampaignRow(wanted->second, found->second.front())) {
          category = "acknowledged row differs";
        }
        if (category.empty()) continue;
        if (label != abandoned.end()) category = label->second;
        Fault(category, name + " " + code + " (" + std::to_string(count) + " records)");
      }
    }
  }

  // The result of opening tells which state the old table is in: success means it has been
  // upgraded, VIZARA_OLDVERSION that it has not. Any other code is a fault. The state found is
  // sent as an H line, which settles an upgrade that was in flight.
  void CheckHeritage() {
    auto cursor = Cursor(crash::kHeritage, false);
    const uint16_t code = test::CodeOf([&] { cursor->OpenCursor(); });
    if (code == 0) {
      SendLine(Out, "H\t1");
      if (!E.Upgraded && !E.UpgradeInFlight) Fault("old table", "upgraded without an upgrade");
      // Verify opens the table exclusively, so this cursor must be gone first.
      cursor.reset();
      if (!Verify(crash::kHeritage)) return;
      cursor = Cursor(crash::kHeritage, false);
      cursor->OpenCursor();
      for (const std::string& f : test::CheckLedger(*cursor, false, nullptr)) Fault("old table", "index: " + f);
      std::vector<test::Row> rows;
      const uint16_t readCode = test::CodeOf([&] { rows = test::ReadRows(*cursor, "ByCode"); });
      if (readCode != 0) {
        Fault("old table", "read error " + std::to_string(readCode));
        return;
      }
      std::map<std::string, std::string> found;
      for (const test::Row& row : rows) found[row.Values.at(1)] = row.Values.at(2) + "|" + row.Values.at(3);
      std::map<std::string, std::string> wanted;
      // The wanted rows come from the definition the old table was written from, with deleted
      // records left out. Values 2 and 3 are compared under the code in value 1.
      for (const auto& record : crash::HeritageTable().Records) {
        if (!record.Deleted) wanted[record.Values[1].Text] = record.Values[2].Text + "|" + record.Values[3].Text;
      }
      if (found != wanted) Fault("old table", "the upgraded rows differ from the old ones");
    } else if (code == VIZARA_OLDVERSION) {
      SendLine(Out, "H\t0");
      if (E.Upgraded && !E.UpgradeInFlight) Fault("old table", "an acknowledged upgrade is lost");
      // Applies to an upgrade in flight too: if the table still reports the old version, its files
      // must be byte for byte those written by WriteHeritage. A half-done swap cannot pass as "not
      // upgraded".
      for (const auto& [name, bytes] : E.HeritageFiles) {
        if (test::FileBytes(E.Folder + name) != bytes) Fault("old table", name + " changed without an upgrade");
      }
    } else {
      Fault("open failure " + std::to_string(code), crash::kHeritage);
    }
  }

  const Expectation& E;
  int Out;
  TDataSession Session;
  TDataDirectory* Directory = nullptr;
};

// ---------------------------------------------------------------------------------
// The campaign

class CrashCampaignTest : public ::testing::Test {
 protected:
  // The engine is started before any test process is made, as those reach it through DataEngine()
  // and do not start one of their own.
  void SetUp() override {
    // Writers queue for tables and for the database's transaction lock: generous waits.
    test::ShortenTableLockWaits(*engine, 1500);
    engine->Startup("vizara.lck");
  }
  void TearDown() override { engine->Shutdown(); }

  test::TempDir dir;
  test::TempDir work;
  // Declared last and so destroyed first, while both directories still exist.
  TStandaloneEngine engine;
};

// A child process whose report comes through a pipe of its own.
struct Running {
  std::unique_ptr<ChildProcess> Process;
  int Fd = -1;
  std::string Text;
  bool Ready = false;
  std::chrono::steady_clock::time_point KillAt;
  bool Killed = false;
};

template <class Body>
Running Start(Body body) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  Running run;
  const int out = fds[1];
  run.Process = std::make_unique<ChildProcess>([&body, out](ChildChannel& channel) {
    return body(out, channel);
  });
  // The parent's copy of the writing end has to go, or reading would never reach the end after the
  // child has died. Closing it before the next Start also keeps later children from inheriting it
  // and holding the pipe open.
  close(fds[1]);
  run.Fd = fds[0];
  return run;
}

// Reads what the processes write until every one of them has ended, killing each at
// its time.
void Collect(std::vector<Running>& runs) {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<pollfd> polled;
    std::vector<std::size_t> which;
    auto wait = std::chrono::milliseconds(200);
    for (std::size_t i = 0; i < runs.size(); ++i) {
      Running& run = runs[i];
      if (!run.Killed) {
        // The process may already have ended at a named point. Nobody has waited for it yet, as
        // Round calls Wait after Collect, so its id cannot have passed to another process and the
        // signal does nothing.
        if (now >= run.KillAt) {
          kill(run.Process->Pid(), SIGKILL);
          run.Killed = true;
        } else {
          // The cast cuts off fractions, so one millisecond is added: with 7.6 ms left, poll waits
          // 8 and wakes past the time. With 0.4 ms left a wait of 0 would make the loop spin.
          wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(run.KillAt - now) +
                                    std::chrono::milliseconds(1));
        }
      }
      if (run.Fd >= 0) {
        polled.push_back({run.Fd, POLLIN, 0});
        which.push_back(i);
      }
    }
    if (polled.empty()) return;
    if (poll(polled.data(), polled.size(), int(wait.count())) <= 0) continue;
    for (std::size_t k = 0; k < polled.size(); ++k) {
      if ((polled[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      Running& run = runs[which[k]];
      char buffer[65536];
      const ssize_t n = read(run.Fd, buffer, sizeof buffer);
      if (n > 0) {
        run.Text.append(buffer, std::size_t(n));
      } else {
        close(run.Fd);
        run.Fd = -1;
      }
    }
  }
}

// Holds the model of the database across rounds and never opens a table itself; making, changing
// and checking tables is left to child processes. The model moves on in two steps: Account applies
// what was acknowledged, and Check adds what the checker found done among the units in flight.
class Campaign {
 public:
  Campaign(const std::string& root, const std::string& workDir, uint32_t seed)
      : Root(root), Work(workDir), Seed(seed), Random(seed) {}

  // The steps depend on their order: start, wait until ready, collect, account for each process,
  // then check. A round with faults gives up its database, so damage is not counted again in later
  // rounds.
  void Round(int round) {
    if (Folder.empty()) Reseed();
    Expectation e;
    e.Folder = Folder;
    e.Work = Work;
    const bool keeper = round % kKeeperEvery == kKeeperEvery - 1;
    std::vector<Running> runs = keeper ? StartKeeper() : StartWriters();
    for (Running& run : runs) run.Ready = run.Process->Receive() == 'r';
    const auto ready = std::chrono::steady_clock::now();
    for (Running& run : runs) {
      const int most = keeper ? 1500 : 250;
      // The time runs from the moment the last process has reported, so slow opening does not use
      // it up. Writers are killed 2 to 251 ms later, the keeper 2 to 1501 ms later.
      run.KillAt = ready + std::chrono::milliseconds(2 + Random() % most);
    }
    Collect(runs);
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const int status = runs[i].Process->Wait();
      // 255 plus the signal number lies above every exit status: with SIGKILL as 9 it is 264. Exit
      // statuses such as 3 for a lost row or 4 for a failed commit therefore end up in the last
      // branch as faults.
      if (status == 255 + SIGKILL) {
        ++Kills;
      } else if (status == kLockedOutStatus && !runs[i].Ready && !keeper) {
        ++LockedOut;
      } else {
        Fault(round, keeper ? "keeper ended by itself" : "writer ended by itself",
              "status " + std::to_string(status) + (runs[i].Ready ? "" : " before it was ready"));
      }
      const Report report = ParseReport(runs[i].Text);
      for (const std::string& point : report.KillPoints) ++KillPoints[point];
      if (report.KillPoints.empty() && status == 255 + SIGKILL) ++RandomKills;
      for (const std::string& lost : report.Lost) Fault(round, "writer lost its row", lost);
      Account(round, report, e);
    }
    // Copied only now, because Account has just applied the acknowledged units of all the
    // processes. A copy taken at the top of the round would make the checker report their rows as
    // unacknowledged.
    e.Rows = Rows;
    e.Extra = Extra;
    e.Upgraded = Upgraded;
    e.HeritageFiles = HeritageFiles;
    Check(round, e);
    if (RoundFaults > 0) {
      ++FailedRounds;
      for (const std::string& category : RoundCategories) ++FailedBy[category];
      Folder.clear();  // the next round starts on a new database
    }
    RoundFaults = 0;
    RoundCategories.clear();
  }

  std::string Summary(int rounds) const {
    std::string points;
    for (const auto& [point, count] : KillPoints) points += ", " + point + " " + std::to_string(count);
    const auto rewritten = [this](char kind) {
      const auto found = AcknowledgedRewrites.find(kind);
      return std::to_string(found == AcknowledgedRewrites.end() ? 0 : found->second);
    };
    const std::string rewrites = rewritten('O') + " optimizes, " + rewritten('A') + " alters, " +
                                 rewritten('U') + " upgrades";
    std::string codes;
    for (const auto& [code, count] : ErrorCodes) {
      codes += (codes.empty() ? " (error " : ", error ") + std::to_string(code) + " " + std::to_string(count);
    }
    if (!codes.empty()) codes += ")";
    std::string failures;
    for (const auto& [category, count] : FailedBy) {
      failures += (failures.empty() ? "" : ", ") + category + " " + std::to_string(count);
    }
    return "crash campaign: seed " + std::to_string(Seed) + ", " + std::to_string(rounds) +
           " rounds, " + std::to_string(Kills) + " kills (" + std::to_string(RandomKills) +
           " at random moments" + points + "), " + std::to_string(AcknowledgedUnits) +
           " acknowledged units of " + std::to_string(AcknowledgedPosts) + " posts and " + rewrites +
           " checked, " +
           std::to_string(InFlightUnits) + " in flight (" + std::to_string(ResolvedAfter) +
           " found done), " + std::to_string(WriterErrors) + " posts failed" + codes + ", " +
           std::to_string(LockedOut) + " writers locked out, " +
           std::to_string(FailedRounds) + " failed rounds" +
           (failures.empty() ? std::string() : " (rounds by fault: " + failures + ")");
  }

  int FailedRounds = 0;
  std::vector<std::string> FirstFaults;

 private:
  void Fault(int round, const std::string& category, const std::string& detail) {
    ++RoundFaults;
    RoundCategories.insert(category);
    // The first faults, and a few of each kind.
    const bool example = ++Examples[category] <= 3;
    if (FirstFaults.size() < 40 || example) {
      FirstFaults.push_back("round " + std::to_string(round) + ": " + category + ": " + detail);
    }
  }

  // A new database: the two tables made by a process of their own, the old table
  // written beside them.
  void Reseed() {
    Folder = Root + "db" + std::to_string(++Databases) + "/";
    std::filesystem::create_directories(Folder);
    const std::string folder = Folder;
    ChildProcess maker([folder](ChildChannel&) {
      TDataSession session(*DataEngine());
      TDataDirectory* directory = session.OpenDirectory("", folder, false, false, false);
      for (const char* name : crash::kTableNames) {
        TDataCursor creator(*directory, false);
        creator.SetTableName(name);
        test::CreateWith(creator, crash::CampaignDef());
      }
      session.CloseAllDirectories();
      return 0;
    });
    if (maker.Wait() != 0) throw std::runtime_error("the tables were not made");
    for (TableRows& rows : Rows) rows.clear();
    Extra = {false, false};
    WriteHeritage();
  }

  // Clears away whatever earlier rounds left under the old table's name before writing it anew.
  // The bytes are taken right after writing, before any process can open the table, as the measure
  // for "not upgraded".
  void WriteHeritage() {
    for (const auto& entry : std::filesystem::directory_iterator(Folder)) {
      if (entry.path().stem() == crash::kHeritage) std::filesystem::remove(entry.path());
    }
    test::legacy_tables::WriteOldTable(Folder, crash::kHeritage, crash::HeritageTable());
    HeritageFiles.clear();
    for (const char* extension : {".dat", ".idx", ".blb"}) {
      const std::string name = std::string(crash::kHeritage) + extension;
      HeritageFiles[name] = test::FileBytes(Folder + name);
    }
    Upgraded = false;
  }

  // Draws a step and a count from 1 to most. The process may never get that far; it is then killed
  // at its time like the others.
  KillPoint Point(const std::vector<std::string>& steps, int most) {
    KillPoint point;
    point.Step = steps[Random() % steps.size()];
    point.Nth = 1 + int(Random() % uint32_t(most));
    return point;
  }

  std::vector<Running> StartWriters() {
    const int writers = 2 + int(Random() % 3);
    std::vector<WriterPlan> plans(static_cast<std::size_t>(writers));
    for (int w = 0; w < writers; ++w) {
      WriterPlan& plan = plans[std::size_t(w)];
      plan.Folder = Folder;
      plan.Work = Work;
      plan.Owner = ++Owners;
      plan.Seed = Random();
      if (Random() % 3 == 0) {
        plan.Journal = Point({"journal", "file", "table", "applied"}, 6);
      }
    }
    // Each writer owns its share of the rows.
    for (std::size_t t = 0; t < 2; ++t) {
      std::size_t i = 0;
      // Deals the rows out in turn, starting with the first writer for each table: five rows among
      // three writers give 2, 2 and 1. A row given to two writers would make one of them look for
      // what the other has changed or deleted, and end with a lost row.
      for (const auto& entry : Rows[t]) plans[i++ % plans.size()].Rows[t].insert(entry);
    }
    std::vector<Running> runs;
    for (WriterPlan& plan : plans) {
      runs.push_back(Start([&plan](int out, ChildChannel& channel) {
        // Runs in the child and sets the child's own copy of the plan; the parent's plan is not
        // changed.
        plan.Out = out;
        return RunWriter(plan, channel);
      }));
    }
    return runs;
  }

  std::vector<Running> StartKeeper() {
    KeeperPlan plan;
    plan.Folder = Folder;
    plan.Work = Work;
    plan.Owner = ++Owners;
    plan.Seed = Random();
    // Every other keeper round upgrades, starting with the first: in a campaign of 12 rounds,
    // rounds 3, 7 and 11 are the keeper's, and 3 and 11 upgrade. If the old table has been
    // upgraded already it is written anew first; after an upgrade that did not take, the same
    // files are tried again.
    plan.Upgrade = ++KeeperRounds % 2 == 1;
    if (plan.Upgrade && Upgraded) WriteHeritage();
    if (Random() % 2 == 0) {
      plan.Swap = Point({"incoming", "park", "park backup", "place", "backup", "done"}, 3);
    }
    std::vector<Running> runs;
    runs.push_back(Start([&plan](int out, ChildChannel& channel) {
      plan.Out = out;
      return RunKeeper(plan, channel);
    }));
    return runs;
  }

  // What a process's report means for the model: acknowledged units change it, the
  // last unit may be in flight.
  void Account(int round, const Report& report, Expectation& e) {
    for (std::size_t i = 0; i < report.Units.size(); ++i) {
      const Unit& unit = report.Units[i];
      const bool last = i + 1 == report.Units.size();
      if (unit.Kind == 'M') {
        if (unit.Failed) Fault(round, "rewrite failed", "error " + std::to_string(unit.Code));
        if (unit.Acknowledged) {
          ++AcknowledgedRewrites[unit.Rewrite];
          if (unit.Rewrite == 'A') Extra[std::size_t(unit.Table)] = unit.AddsExtra;
          if (unit.Rewrite == 'U') Upgraded = true;
        } else if (last && unit.Table >= 0) {
          if (unit.Table == 2) {
            e.UpgradeInFlight = true;
          } else {
            // Only an alter makes the structure uncertain. An optimize in flight leaves the
            // expected fields as they were, so the checker still insists on them.
            e.ExtraInFlight[std::size_t(unit.Table)] = e.ExtraInFlight[std::size_t(unit.Table)] || unit.Rewrite == 'A';
          }
        }
        continue;
      }
      if (unit.Acknowledged) {
        ++AcknowledgedUnits;
        AcknowledgedPosts += int64_t(unit.Posts.size());
        for (const Op& op : unit.Posts) crash::ApplyOp(Rows, op);
      } else if (unit.Failed) {
        ++WriterErrors;
        ++ErrorCodes[unit.Code];
        // A commit that returned an error is a fault in itself, yet its posts are still checked as
        // a unit in flight, since the writer could not tell whether they reached the files.
        if (unit.Committing) {
          Fault(round, "commit failed", "error " + std::to_string(unit.Code));
          e.InFlight.push_back(unit);
        } else {
          e.Abandoned.push_back(unit);
        }
      } else if (unit.Kind == 'S' || unit.Committing) {
        if (!unit.Posts.empty()) e.InFlight.push_back(unit);
      } else {
        e.Abandoned.push_back(unit);
      }
    }
  }

  // Runs the checker in a process of its own, so it sees the tables as a newcomer would, and a
  // crash in it becomes a fault of the round. Its lines report faults and also settle the open
  // questions: fields, upgrade, and units in flight.
  void Check(int round, const Expectation& e) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const int out = fds[1];
    ChildProcess checker([&e, out](ChildChannel&) {
      Checker check(e, out);
      return check.Run();
    });
    close(fds[1]);
    std::string text;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(n));
    // The pipe is read to its end before Wait. The other way round, a checker with more faults
    // than the pipe can hold would block while the parent waited for it.
    close(fds[0]);
    const int status = checker.Wait();
    if (status != 0) Fault(round, "check ended with status " + std::to_string(status), e.Folder);
    std::map<int32_t, char> resolved;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      if (end == std::string::npos) break;
      const std::vector<std::string> parts = crash::SplitTabs(text.substr(at, end - at));
      at = end + 1;
      switch (parts[0][0]) {
        case 'F': Fault(round, parts.at(1), parts.at(2)); break;
        case 'R': resolved[std::stoi(parts.at(1))] = parts.at(2)[0]; break;
        case 'E': Extra[std::size_t(std::stoi(parts.at(1)))] = parts.at(2) == "1"; break;
        case 'H': Upgraded = parts.at(1) == "1"; break;
      }
    }
    // Units found done become part of the model, so from the next round on their rows are expected
    // like acknowledged ones. A unit without an 'A' leaves the model alone.
    for (const Unit& unit : e.InFlight) {
      ++InFlightUnits;
      const auto found = resolved.find(unit.Id);
      if (found != resolved.end() && found->second == 'A') {
        ++ResolvedAfter;
        for (const Op& op : unit.Posts) crash::ApplyOp(Rows, op);
      }
    }
  }

  std::string Root;
  std::string Work;
  uint32_t Seed;
  std::mt19937 Random;
  std::string Folder;
  int Databases = 0;
  int Owners = 0;
  int KeeperRounds = 0;
  // The model: the rows, extra fields and upgrade state the database should have after the last
  // check. Rows is also what StartWriters deals out, so a mistake here would surface as lost rows
  // in the next round.
  std::array<TableRows, 2> Rows;
  std::array<bool, 2> Extra{};
  bool Upgraded = false;
  std::map<std::string, std::vector<uint8_t>> HeritageFiles;

  int RoundFaults = 0;
  std::set<std::string> RoundCategories;
  // Counts rounds for each category, not single faults; the set RoundCategories makes a category
  // count once per round however often it occurs.
  std::map<std::string, int> FailedBy;
  std::map<std::string, int> Examples;
  int64_t Kills = 0;
  int64_t RandomKills = 0;
  int64_t LockedOut = 0;  // writers that could not open their tables for locks
  std::map<std::string, int64_t> KillPoints;
  int64_t AcknowledgedUnits = 0;
  int64_t AcknowledgedPosts = 0;
  std::map<char, int64_t> AcknowledgedRewrites;
  int64_t InFlightUnits = 0;
  int64_t ResolvedAfter = 0;
  int64_t WriterErrors = 0;
  std::map<uint16_t, int64_t> ErrorCodes;
};

TEST_F(CrashCampaignTest, EveryKillLeavesTablesThatOpenVerifyAndHoldWhatWasAcknowledged) {
  const int rounds = RoundsToRun();
  Campaign campaign(dir.str(), work.str(), CampaignSeed());
  // Rounds build on one another through the state in Campaign, so a given round cannot be run
  // alone; a fault in round 7 needs the rounds before it and the same seed. Even then the timing
  // of the kills varies from run to run.
  for (int round = 0; round < rounds; ++round) campaign.Round(round);
  const std::string summary = campaign.Summary(rounds);
  std::printf("%s\n", summary.c_str());
  std::string faults;
  for (const std::string& fault : campaign.FirstFaults) faults += fault + "\n";
  EXPECT_EQ(campaign.FailedRounds, 0) << summary << "\n" << faults;
}

}  // namespace
}  // namespace vizara
