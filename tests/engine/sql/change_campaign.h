// A seeded campaign of clients that change shared tables at once, and the check of
// what they leave against what they were told. Each client owns some rows (only it
// moves them) and shares the others; it runs transfers between accounts inside
// transactions, counters by key, by range and by an unindexed column, moves of rows
// in and out of the other clients' WHERE, inserts and deletes, most of it through
// statements prepared once and run again. Every change a client was told succeeded
// goes to its own journal before the next one starts, so that the tables can be
// replayed from the journals: money neither appears nor vanishes, every counter holds
// exactly its acknowledged increments, every owned row has the value its owner last
// gave it, and no row is changed by a statement whose WHERE it no longer met.
//
// A client that is killed leaves at most one change in doubt (its intent is in the
// journal, its outcome not): the check then accepts the tables with or without it,
// unless the client died once the change's commit was written whole: then it stands.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/engine/sql/sql_rows.h"

namespace vizara::test::changes {

constexpr int32_t kAccounts = 16;
constexpr int32_t kStartBalance = 1000;
constexpr int32_t kCounters = 64;
constexpr int32_t kCounterGroups = 5;
constexpr int32_t kMovers = 240;
constexpr int32_t kHitTags = 6;
constexpr int32_t kClaims = 24;
// No client deletes pool rows of this tag but their owner.
constexpr int32_t kSafeTag = 9;

using test::Setting;

inline std::vector<std::string> SchemaStatements() {
  std::vector<std::string> texts = {
      "CREATE TABLE acct (id INTEGER, bal INTEGER, PRIMARY KEY (id))",
      "CREATE TABLE c (k INTEGER, g INTEGER, n INTEGER, PRIMARY KEY (k))",
      "CREATE TABLE m (id INTEGER, own INTEGER, tag INTEGER, hits INTEGER, sumtag INTEGER, "
      "PRIMARY KEY (id))",
      "CREATE INDEX m_tag ON m (tag)",
      "CREATE TABLE p (id INTEGER, own INTEGER, tag INTEGER, PRIMARY KEY (id))",
      "CREATE INDEX p_tag ON p (tag)",
      "CREATE TABLE u (id INTEGER, PRIMARY KEY (id))",
      "START TRANSACTION"};
  for (int32_t i = 1; i <= kAccounts; ++i)
    texts.push_back("INSERT INTO acct VALUES (" + std::to_string(i) + ", " +
                    std::to_string(kStartBalance) + ")");
  for (int32_t k = 1; k <= kCounters; ++k)
    texts.push_back("INSERT INTO c VALUES (" + std::to_string(k) + ", " +
                    std::to_string(k % kCounterGroups) + ", 0)");
  texts.push_back("COMMIT");
  return texts;
}

// The rows of m: their owners depend on the number of clients.
inline std::vector<std::string> MoverStatements(int32_t clients) {
  std::vector<std::string> texts{"START TRANSACTION"};
  for (int32_t id = 1; id <= kMovers; ++id)
    texts.push_back("INSERT INTO m VALUES (" + std::to_string(id) + ", " +
                    std::to_string(id % clients) + ", " + std::to_string(id % kHitTags) +
                    ", 0, 0)");
  texts.push_back("COMMIT");
  return texts;
}

// What the tables hold.
struct TState {
  std::map<int32_t, int32_t> Balance;                   // acct: id -> bal
  std::map<int32_t, int32_t> Count;                     // c: k -> n
  std::map<int32_t, int32_t> Tag;                       // m: id -> tag
  std::map<int32_t, int32_t> MoverOwner;                // m: id -> own
  int64_t Hits = 0;                                     // m: the sum of hits
  int64_t SumTag = 0;                                   // m: the sum of sumtag
  std::map<int32_t, std::pair<int32_t, int32_t>> Pool;  // p: id -> (own, tag)
  std::set<int32_t> Claims;                             // u: id
};

inline std::vector<int64_t> Numbers(const std::string& row) {
  std::vector<int64_t> values;
  std::stringstream in(row);
  std::string item;
  while (std::getline(in, item, '|')) values.push_back(std::stoll(item));
  return values;
}

// Reads the tables of a local database, after checking each table's files and that
// each of its indexes holds exactly its records under their keys.
inline TState ReadVerifiedState(TDataEngine& engine, const std::string& folder) {
  TState state;
  TDataSession session(engine);
  TDataDirectory* directory = session.OpenDirectory("", folder, false, false, false);
  for (const std::string table : {"acct", "c", "m", "p", "u"}) {
    SCOPED_TRACE(table);
    TDataCursor verifier(*directory, false);
    verifier.SetTableName(table);
    verifier.Exclusive = true;
    EXPECT_TRUE(verifier.RepairTable(true, false, false, false, false));
    TDataCursor cursor(*directory, false);
    cursor.SetTableName(table);
    cursor.OpenCursor();
    ExpectIndexesMatchData(cursor);
    for (const Row& row : ReadRows(cursor, "*")) {
      std::vector<int32_t> v;
      for (const std::string& text : row.Values) v.push_back(std::stoi(text));
      if (table == "acct") {
        state.Balance[v[0]] = v[1];
      } else if (table == "c") {
        state.Count[v[0]] = v[2];
      } else if (table == "m") {
        state.MoverOwner[v[0]] = v[1];
        state.Tag[v[0]] = v[2];
        state.Hits += v[3];
        state.SumTag += v[4];
      } else if (table == "p") {
        state.Pool[v[0]] = {v[1], v[2]};
      } else {
        state.Claims.insert(v[0]);
      }
    }
    cursor.CloseCursor(false);
  }
  session.CloseAllDirectories();
  return state;
}

// The outcome of one statement as a client sees it.
struct TRan {
  uint16_t Code = 0;
  int32_t Rows = 0;
};

// How a client reaches the database: each text is prepared once, on its first use,
// and run again with new values after that.
class TLink {
 public:
  virtual ~TLink() = default;
  virtual TRan Run(const std::string& text, const std::vector<int32_t>& values) = 0;
  // The rows of a SELECT, a live result when asked for one, or nothing where the link
  // reads no rows.
  virtual std::optional<std::vector<std::string>> Select(const std::string& text,
                                                         const std::vector<int32_t>& values,
                                                         bool live) = 0;
};

// The client's own file of lines: each goes out in one write, before the client goes
// on, so that a kill leaves every line whole.
class TJournal {
 public:
  explicit TJournal(const std::string& path)
      : Handle(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)) {}
  ~TJournal() {
    if (Handle >= 0) ::close(Handle);
  }
  TJournal(const TJournal&) = delete;
  TJournal& operator=(const TJournal&) = delete;
  void Line(const std::string& text) {
    const std::string line = text + "\n";
    if (::write(Handle, line.data(), line.size()) != ssize_t(line.size())) ::_exit(119);
  }

 private:
  int Handle;
};

struct TClientPlan {
  int32_t Client = 0;
  int32_t Clients = 1;
  int32_t Round = 0;
  uint32_t Seed = 1;
  int32_t Operations = 100;
  // Pauses of a millisecond or two inside transactions, so that a kill lands there.
  bool Linger = false;
};

// The plan of one client of a round; the rounds of the killing mode count from 100, so
// that their plans differ from the plain mode's.
inline TClientPlan PlanOfClient(int32_t client, int32_t clients, int32_t round, bool kill,
                                uint32_t seed, int32_t operations) {
  TClientPlan plan;
  plan.Client = client;
  plan.Clients = clients;
  plan.Round = round + (kill ? 100 : 0);
  plan.Seed = seed;
  plan.Operations = operations;
  plan.Linger = kill;
  return plan;
}

// Journal lines: "I <op> <args...>" before the statement that decides the change (the
// statement itself, or the COMMIT of a transaction), then "A <rows>" when it
// succeeded or "F <code>" when it failed. "X <text>" is something the client saw
// that it must not have seen; "sealed" says that the client died in the middle of
// the change's commit, once the commit was written whole.
//   T a b x k v r  transfer of x from account a to b, counter k (0: none) and r hits of
//               the movers of tag v (-1: none), committed
//   P k         counter k incremented
//   R lo hi     counters lo..hi incremented
//   G g         counters of group g incremented (the group is unindexed)
//   Y hi        counters 1..hi incremented, found by a subquery
//   Z hi        the same over a join
//   H v         hits of the movers with tag v counted, by the index
//   J v         the same by an expression the index cannot serve
//   W lo hi     hits of the movers with tags lo..hi counted
//   A s         hits of every mover counted, without (s 0) or with a subquery (s 1)
//   M id t      own mover id moved to tag t
//   B f t       own movers of tag f moved to tag t
//   U v         own movers of tag v or higher moved up by one
//   N id t      row id inserted into the pool with tag t
//   S id t      own pool row id moved to tag t
//   D id        own pool row id deleted
//   K id to     own pool row id given the key to
//   Q v         pool rows of tag v deleted, whoever owns them
//   O v         the same by an expression the index cannot serve
//   C id        key id claimed
//   E id        key id released
class TClient {
  static constexpr const char* kHitText =
      "UPDATE m SET hits = hits + 1, sumtag = sumtag + tag WHERE tag = ?";

 public:
  TClient(TLink& link, const TClientPlan& plan, const TState& base, TJournal& journal)
      : Link(link), Plan(plan), Journal(journal), Random(plan.Seed) {
    for (const auto& [id, own] : base.MoverOwner)
      if (own == Plan.Client) Movers[id] = base.Tag.at(id);
    for (const auto& [id, row] : base.Pool)
      if (row.first == Plan.Client) Pool[id] = row.second;
    for (const auto& [k, n] : base.Count) Floor[k] = n;
  }

  // 0, or the number of a failure the campaign cannot go on from.
  int Run() {
    for (int32_t i = 0; i < Plan.Operations; ++i) {
      const int32_t pick = Pick(0, 99);
      int failed = 0;
      if (pick < 24) {
        failed = Transfer();
      } else if (pick < 42) {
        Counter();
      } else if (pick < 54) {
        Hit();
      } else if (pick < 66) {
        Move();
      } else if (pick < 86) {
        PoolChange();
      } else if (pick < 90) {
        Claim();
      } else {
        Look();
      }
      if (failed != 0) return failed;
    }
    return 0;
  }

 private:
  int32_t Pick(int32_t from, int32_t to) {
    return std::uniform_int_distribution<int32_t>(from, to)(Random);
  }

  static std::string Text(const std::vector<int32_t>& values) {
    std::string text;
    for (const int32_t value : values) text += " " + std::to_string(value);
    return text;
  }

  // Runs the statement that decides a change, with its journal lines around it.
  TRan Decide(char op, const std::vector<int32_t>& args, const std::string& text,
              const std::vector<int32_t>& values) {
    Journal.Line(std::string("I ") + op + Text(args));
    const TRan ran = Link.Run(text, values);
    Journal.Line(ran.Code == 0 ? "A " + std::to_string(ran.Rows) : "F " + std::to_string(ran.Code));
    return ran;
  }

  void Linger() {
    if (Plan.Linger && Pick(0, 3) == 0) ::usleep(useconds_t(Pick(200, 2000)));
  }

  int Transfer() {
    const int32_t a = Pick(1, kAccounts);
    int32_t b = Pick(1, kAccounts - 1);
    if (b >= a) ++b;
    const int32_t x = Pick(1, 50);
    const int32_t k = Pick(0, 2) == 0 ? Pick(1, kCounters) : 0;
    const bool whole = Pick(0, 2) == 0;
    // Only a transaction over every table may count hits as well.
    const int32_t hitTag = whole && Pick(0, 1) == 0 ? Pick(0, kHitTags - 1) : -1;
    int32_t hitRows = 0;
    if (Link.Run(whole ? "START TRANSACTION" : "START TRANSACTION WITH acct, c", {}).Code != 0)
      return 0;
    Linger();
    bool ok = true;
    auto step = [&](const std::string& text, const std::vector<int32_t>& values) {
      if (!ok) return;
      const TRan ran = Link.Run(text, values);
      if (ran.Code != 0) {
        ok = false;
      } else if (ran.Rows != 1) {
        Journal.Line("X " + text + " changed " + std::to_string(ran.Rows) +
                     " rows in a transaction");
        ok = false;
      }
      Linger();
    };
    step("UPDATE acct SET bal = bal - ? WHERE id = ?", {x, a});
    step("UPDATE acct SET bal = bal + ? WHERE id = ?", {x, b});
    if (k != 0) step("UPDATE c SET n = n + 1 WHERE k = ?", {k});
    if (ok && hitTag >= 0) {
      const TRan ran = Link.Run(kHitText, {hitTag});
      ok = ran.Code == 0;
      hitRows = ran.Rows;
    }
    if (ok && Pick(0, 5) != 0) {
      if (Decide('T', {a, b, x, k, hitTag, hitRows}, "COMMIT", {}).Code == 0) {
        if (k != 0) ++Floor[k];
        return 0;
      }
      // A commit that failed may have ended the transaction already.
      Link.Run("ROLLBACK", {});
      return 0;
    }
    const TRan rolledBack = Link.Run("ROLLBACK", {});
    if (rolledBack.Code != 0) Journal.Line("X ROLLBACK failed: " + std::to_string(rolledBack.Code));
    return rolledBack.Code == 0 ? 0 : 30;
  }

  // Most increments go to a few hot counters.
  int32_t Key() { return Pick(0, 1) == 0 ? Pick(1, 4) : Pick(1, kCounters); }

  void Counter() {
    const int32_t kind = Pick(0, 5);
    std::vector<int32_t> keys;
    TRan ran;
    if (kind <= 1) {
      const int32_t k = Key();
      keys = {k};
      ran = Decide('P', {k}, "UPDATE c SET n = n + 1 WHERE k = ?", {k});
    } else if (kind == 2) {
      const int32_t lo = Key();
      const int32_t hi = std::min(kCounters, lo + Pick(0, 12));
      for (int32_t k = lo; k <= hi; ++k) keys.push_back(k);
      ran = Decide('R', {lo, hi}, "UPDATE c SET n = n + 1 WHERE k >= ? AND k <= ?", {lo, hi});
    } else if (kind == 3) {
      const int32_t g = Pick(0, kCounterGroups - 1);
      for (int32_t k = 1; k <= kCounters; ++k)
        if (k % kCounterGroups == g) keys.push_back(k);
      ran = Decide('G', {g}, "UPDATE c SET n = n + 1 WHERE g = ?", {g});
    } else {
      const int32_t hi = Pick(1, kAccounts);
      for (int32_t k = 1; k <= hi; ++k) keys.push_back(k);
      ran = kind == 4
                ? Decide('Y', {hi},
                         "UPDATE c SET n = n + 1 WHERE k IN (SELECT id FROM acct WHERE id <= ?)",
                         {hi})
                : Decide(
                      'Z', {hi},
                      "UPDATE c SET n = n + 1 FROM c JOIN acct ON acct.id = c.k WHERE acct.id <= ?",
                      {hi});
    }
    if (ran.Code == 0)
      for (const int32_t k : keys) ++Floor[k];
  }

  void Hit() {
    const int32_t v = Pick(0, kHitTags - 1);
    const int32_t kind = Pick(0, 3);
    if (kind == 3) {
      // Every row meets the WHERE all the time, whoever moves it meanwhile: each is
      // counted once, none twice. With a subquery in the WHERE the walk holds no read
      // lock, and rows move in the index it walks.
      const bool subquery = Pick(0, 1) == 0;
      const TRan ran = subquery
                           ? Decide('A', {1},
                                    "UPDATE m SET hits = hits + 1 WHERE tag >= 0 AND own IN "
                                    "(SELECT k - 1 FROM c WHERE k <= ?)",
                                    {Plan.Clients})
                           : Decide('A', {0}, "UPDATE m SET hits = hits + 1 WHERE tag >= 0", {});
      Expect(ran, kMovers, "count of every mover");
    } else if (kind == 2) {
      const int32_t hi = v + Pick(0, 2);
      Decide('W', {v, hi},
             "UPDATE m SET hits = hits + 1, sumtag = sumtag + tag WHERE tag >= ? AND tag <= ?",
             {v, hi});
    } else if (kind == 0) {
      Decide('H', {v}, kHitText, {v});
    } else {
      Decide('J', {v}, "UPDATE m SET hits = hits + 1, sumtag = sumtag + tag WHERE tag + 0 = ?",
             {v});
    }
  }

  void Move() {
    if (Movers.empty()) return;
    const int32_t kind = Pick(0, 9);
    if (kind < 6) {
      auto it = Movers.begin();
      std::advance(it, Pick(0, int32_t(Movers.size()) - 1));
      const int32_t id = it->first;
      const int32_t tag = Pick(0, kHitTags - 1);
      const TRan ran = Decide('M', {id, tag}, "UPDATE m SET tag = ? WHERE id = ?", {tag, id});
      if (ran.Code == 0) Movers[id] = tag;
      Expect(ran, 1, "move of an own row");
    } else if (kind < 8) {
      const int32_t from = Pick(0, kHitTags + 2);
      const int32_t to = Pick(0, kHitTags - 1);
      int32_t expected = 0;
      for (const auto& [id, tag] : Movers) expected += tag == from ? 1 : 0;
      const TRan ran = Decide('B', {from, to}, "UPDATE m SET tag = ? WHERE own = ? AND tag = ?",
                              {to, Plan.Client, from});
      if (ran.Code == 0)
        for (auto& [id, tag] : Movers)
          if (tag == from) tag = to;
      Expect(ran, expected, "move of own rows by tag");
    } else {
      const int32_t from = Pick(0, kHitTags - 1);
      int32_t expected = 0;
      for (const auto& [id, tag] : Movers) expected += tag >= from ? 1 : 0;
      const TRan ran = Decide('U', {from}, "UPDATE m SET tag = tag + 1 WHERE own = ? AND tag >= ?",
                              {Plan.Client, from});
      if (ran.Code == 0)
        for (auto& [id, tag] : Movers)
          if (tag >= from) ++tag;
      Expect(ran, expected, "move of own rows up the index");
    }
  }

  void PoolChange() {
    const int32_t kind = Pick(0, 9);
    if (kind < 4 || Pool.empty()) {
      const int32_t id = Plan.Client * 1000000 + Plan.Round * 10000 + NextInsert++;
      const int32_t tag = Pick(0, 3);
      const TRan ran =
          Decide('N', {id, tag}, "INSERT INTO p VALUES (?, ?, ?)", {id, Plan.Client, tag});
      if (ran.Code == 0) Pool[id] = tag;
      Expect(ran, 1, "insert");
    } else if (kind < 8) {
      auto it = Pool.begin();
      std::advance(it, Pick(0, int32_t(Pool.size()) - 1));
      const int32_t id = it->first;
      if (kind == 5) {
        // A new key for the row: it moves within the primary index others find it by.
        const int32_t to = Plan.Client * 1000000 + Plan.Round * 10000 + NextInsert++;
        const TRan ran = Decide('K', {id, to}, "UPDATE p SET id = ? WHERE id = ?", {to, id});
        if (ran.Code == 0 && ran.Rows == 1) Pool[to] = it->second;
        if (ran.Code == 0) Pool.erase(id);
      } else if (kind == 4) {
        const int32_t tag = Pick(0, 4) == 0 ? kSafeTag : Pick(0, 3);
        const TRan ran = Decide('S', {id, tag}, "UPDATE p SET tag = ? WHERE id = ?", {tag, id});
        if (ran.Code == 0 && ran.Rows == 1) it->second = tag;
        if (ran.Code == 0 && ran.Rows == 0) Pool.erase(it);
      } else {
        const TRan ran = Decide('D', {id}, "DELETE FROM p WHERE id = ?", {id});
        if (ran.Code == 0) Pool.erase(it);
      }
    } else {
      const int32_t tag = Pick(0, 3);
      if (Pick(0, 1) == 0)
        Decide('Q', {tag}, "DELETE FROM p WHERE tag = ?", {tag});
      else
        Decide('O', {tag}, "DELETE FROM p WHERE tag + 0 = ?", {tag});
    }
  }

  // Claims of keys any client may claim at once: the primary key lets one in.
  void Claim() {
    const int32_t id = Pick(1, kClaims);
    if (Pick(0, 2) != 0)
      Decide('C', {id}, "INSERT INTO u VALUES (?)", {id});
    else
      Decide('E', {id}, "DELETE FROM u WHERE id = ?", {id});
  }

  // Reads through prepared SELECTs, live and canned: the tags of its movers are the
  // ones it gave them; the pool rows it finds are its own, with their tags (those
  // others deleted are gone); no counter went back; the money adds up, read in a
  // transaction.
  void Look() {
    const int32_t kind = Pick(0, 6);
    if (kind <= 1) {
      const char* text = kind == 0 ? "SELECT id, tag FROM m WHERE own = ?"
                                   : "SELECT id, tag FROM m WHERE own = ? ORDER BY tag DESC, id";
      const bool live = Pick(0, 1) == 0;
      const auto rows = Link.Select(text, {Plan.Client}, live);
      if (!rows) return;
      std::set<std::string> found(rows->begin(), rows->end());
      std::set<std::string> expected;
      for (const auto& [id, tag] : Movers)
        expected.insert(std::to_string(id) + "|" + std::to_string(tag));
      if (found != expected || found.size() != rows->size()) {
        std::string extra;
        std::string missing;
        for (const std::string& row : found)
          if (expected.count(row) == 0) extra += " " + row;
        for (const std::string& row : expected)
          if (found.count(row) == 0) missing += " " + row;
        Journal.Line(std::string("X ") + text + (live ? " (live)" : "") + " read " +
                     std::to_string(rows->size()) + " rows, not the client's own " +
                     std::to_string(expected.size()) + "; read besides:" + extra +
                     "; missed:" + missing);
      }
    } else if (kind == 6) {
      // Every mover walked by the tag index while the others move theirs: its own,
      // which stand still, each come exactly once with the tag it gave them.
      const bool live = Pick(0, 1) == 0;
      const auto rows =
          Link.Select("SELECT id, own, tag FROM m WHERE tag >= ? ORDER BY tag", {0}, live);
      if (!rows) return;
      std::map<int32_t, int32_t> own;
      bool twice = false;
      for (const std::string& row : *rows) {
        const auto v = Numbers(row);
        if (v[1] == Plan.Client) twice = !own.emplace(int32_t(v[0]), int32_t(v[2])).second || twice;
      }
      if (twice || own != Movers) {
        // Which rows went astray, with their tags, tells a skipped stretch of the index
        // from a lost row.
        std::string astray;
        for (const auto& [id, tag] : Movers) {
          const auto it = own.find(id);
          if (it == own.end())
            astray += " missed " + std::to_string(id) + "|" + std::to_string(tag);
          else if (it->second != tag)
            astray += " " + std::to_string(id) + " read with " + std::to_string(it->second);
        }
        for (const auto& [id, tag] : own)
          if (Movers.count(id) == 0)
            astray += " read besides " + std::to_string(id) + "|" + std::to_string(tag);
        Journal.Line(std::string("X the movers walked by tag") + (live ? " (live)" : "") +
                     " gave " + std::to_string(own.size()) + " own rows" +
                     (twice ? ", some twice" : "") + ", not the " + std::to_string(Movers.size()) +
                     " the client holds (of " + std::to_string(rows->size()) + " read):" + astray);
        std::string order;
        for (const std::string& row : *rows) order += " " + row;
        Journal.Line("# the walk read:" + order);
      }
    } else if (kind == 2) {
      const bool live = Pick(0, 1) == 0;
      const auto rows = Link.Select("SELECT id, tag FROM p WHERE own = ?", {Plan.Client}, live);
      if (!rows) return;
      const std::string how = live ? " (live)" : "";
      std::set<int32_t> seen;
      bool astray = false;
      for (const std::string& row : *rows) {
        const auto v = Numbers(row);
        const auto it = Pool.find(int32_t(v[0]));
        if (it == Pool.end() || it->second != v[1] || !seen.insert(int32_t(v[0])).second) {
          Journal.Line("X the pool read" + how + " " + row + " the client does not hold");
          astray = true;
        }
      }
      if (astray) {
        // The whole read, in its order, beside the journal of what the client holds.
        std::string order;
        for (const std::string& row : *rows) order += " " + row;
        Journal.Line("# the pool read" + how + ":" + order);
      }
      for (auto it = Pool.begin(); it != Pool.end();) {
        if (seen.count(it->first)) {
          ++it;
          continue;
        }
        // Only its owner deletes a row of the safe tag: the read must have found it.
        if (it->second == kSafeTag)
          Journal.Line("X the pool read" + how + " missed " + std::to_string(it->first) + "|" +
                       std::to_string(kSafeTag));
        it = Pool.erase(it);
      }
    } else if (kind == 4) {
      // Counters only grow: none reads below what this client last read of it plus
      // its own increments since.
      const bool canned = Pick(0, 1) == 0;
      const int32_t k = Key();
      const auto rows =
          canned ? Link.Select("SELECT k, n FROM c WHERE k <= ? ORDER BY n DESC, k", {k}, false)
                 : Link.Select("SELECT k, n FROM c WHERE k = ?", {k}, true);
      if (!rows) return;
      if (rows->size() != std::size_t(canned ? k : 1))
        Journal.Line("X the counters read " + std::to_string(rows->size()) + " rows");
      for (const std::string& row : *rows) {
        const auto v = Numbers(row);
        int64_t& floor = Floor[int32_t(v[0])];
        if (v[1] < floor)
          Journal.Line("X counter " + std::to_string(v[0]) + " read " + std::to_string(v[1]) +
                       " after " + std::to_string(floor));
        floor = std::max(floor, v[1]);
      }
    } else {
      // A scan releases the table's read lock between records, so that commits land
      // while it walks: only a transaction over the table keeps them out.
      if (Link.Run("START TRANSACTION WITH acct", {}).Code != 0) return;
      const auto rows = Link.Select("SELECT SUM(bal), COUNT(*) FROM acct", {}, false);
      // Its commit still takes the table's write lock, which another writer may hold
      // past the wait; the transaction then stays open and must be rolled back, or
      // every later statement would run inside it.
      const TRan ended = Link.Run("COMMIT", {});
      if (ended.Code != 0 && ended.Code != VIZARA_WRITELOCK)
        Journal.Line("X a COMMIT of nothing failed: " + std::to_string(ended.Code));
      if (ended.Code != 0) {
        const TRan rolledBack = Link.Run("ROLLBACK", {});
        if (rolledBack.Code != 0)
          Journal.Line("X ROLLBACK failed: " + std::to_string(rolledBack.Code));
      }
      if (!rows) return;
      const std::string expected =
          std::to_string(kAccounts * kStartBalance) + "|" + std::to_string(kAccounts);
      if (rows->size() != 1 || rows->front() != expected)
        Journal.Line("X the accounts read " +
                     (rows->empty() ? std::string("nothing") : rows->front()));
    }
  }

  void Expect(const TRan& ran, int32_t rows, const std::string& what) {
    if (ran.Code == 0 && ran.Rows != rows)
      Journal.Line("X " + what + " changed " + std::to_string(ran.Rows) + " rows, not " +
                   std::to_string(rows));
  }

  TLink& Link;
  TClientPlan Plan;
  TJournal& Journal;
  std::mt19937 Random;
  std::map<int32_t, int32_t> Movers;  // own rows of m: id -> tag
  std::map<int32_t, int32_t> Pool;    // own rows of p thought present: id -> tag
  std::map<int32_t, int64_t> Floor;   // the least each counter can hold by now
  int32_t NextInsert = 0;
};

// One change read back from a journal.
struct TChange {
  char Op = 0;
  std::vector<int32_t> Args;
  // 'A' acknowledged, 'F' failed, '?' in doubt (the client was killed before its
  // outcome).
  char Outcome = '?';
  int32_t Rows = 0;
  // In doubt, but its commit was written whole before its client died: it stands.
  bool Sealed = false;
};

struct TJournalRead {
  std::vector<TChange> Changes;
  std::vector<std::string> Anomalies;
};

inline TJournalRead ReadJournal(const std::string& path) {
  TJournalRead read;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::stringstream words(line.substr(1));
    if (line[0] == 'X') {
      read.Anomalies.push_back(line.substr(2));
    } else if (line[0] == 'I') {
      TChange change;
      words >> change.Op;
      for (int32_t value = 0; words >> value;) change.Args.push_back(value);
      read.Changes.push_back(change);
    } else if (line == "sealed" && !read.Changes.empty()) {
      read.Changes.back().Sealed = true;
    } else if ((line[0] == 'A' || line[0] == 'F') && !read.Changes.empty()) {
      read.Changes.back().Outcome = line[0];
      words >> read.Changes.back().Rows;
    }
  }
  return read;
}

// The tables the journals give, from the state the clients started on: the changes
// acknowledged, plus those in doubt that `doubtful` takes.
class TReplay {
 public:
  TReplay(const TState& base, int32_t clients) : State(base), Clients(clients) {
    Inserted = int64_t(base.Pool.size());
    Claims = int64_t(base.Claims.size());
    for (const auto& [id, row] : base.Pool) Pool[id] = row.second;
  }

  // The owner of the changes applied next.
  void SetOwner(int32_t owner) { Owner = owner; }

  void Apply(const TChange& change, bool inDoubt) {
    const auto& a = change.Args;
    switch (change.Op) {
      case 'T':
        State.Balance[a[0]] -= a[2];
        State.Balance[a[1]] += a[2];
        if (a[3] != 0) ++State.Count[a[3]];
        if (a[4] >= 0) {
          State.Hits += a[5];
          State.SumTag += int64_t(a[5]) * a[4];
        }
        break;
      case 'P':
        ++State.Count[a[0]];
        CheckRows(change, inDoubt, 1);
        break;
      case 'R':
      case 'Y':
      case 'Z': {
        const int32_t lo = change.Op == 'R' ? a[0] : 1;
        const int32_t hi = change.Op == 'R' ? a[1] : a[0];
        for (int32_t k = lo; k <= hi; ++k) ++State.Count[k];
        CheckRows(change, inDoubt, hi - lo + 1);
        break;
      }
      case 'G': {
        int32_t rows = 0;
        for (auto& [k, n] : State.Count)
          if (k % kCounterGroups == a[0]) ++n, ++rows;
        CheckRows(change, inDoubt, rows);
        break;
      }
      case 'A':
        CheckRows(change, inDoubt, kMovers);
        if (inDoubt)
          HitsInDoubt = true;
        else
          State.Hits += change.Rows;
        break;
      case 'H':
      case 'J':
      case 'W':
        if (inDoubt) {
          HitsInDoubt = true;
        } else {
          State.Hits += change.Rows;
          State.SumTag += int64_t(change.Rows) * a[0];
          SumTagSpread += int64_t(change.Rows) * (change.Op == 'W' ? a[1] - a[0] : 0);
        }
        break;
      case 'M':
        State.Tag[a[0]] = a[1];
        break;
      case 'B':
      case 'U': {
        for (auto& [id, tag] : State.Tag) {
          if (State.MoverOwner[id] != Owner) continue;
          if (change.Op == 'B' && tag == a[0])
            tag = a[1];
          else if (change.Op == 'U' && tag >= a[0])
            ++tag;
        }
        break;
      }
      case 'N':
        ++Inserted;
        Pool[a[0]] = a[1];
        break;
      case 'S':
        if (inDoubt || change.Rows == 1) {
          if (Pool.count(a[0])) Pool[a[0]] = a[1];
        } else {
          Pool.erase(a[0]);
        }
        break;
      case 'K':
        if (inDoubt || change.Rows == 1) {
          const auto it = Pool.find(a[0]);
          if (it != Pool.end()) {
            Pool[a[1]] = it->second;
            Pool.erase(a[0]);
          }
        } else {
          Pool.erase(a[0]);
        }
        break;
      case 'C':
        if (inDoubt)
          ++ClaimsInDoubt;
        else
          Claims += change.Rows;
        break;
      case 'E':
        if (inDoubt)
          ++ClaimsInDoubt;
        else
          Claims -= change.Rows;
        break;
      case 'D':
        if (inDoubt) {
          Pool.erase(a[0]);
          ++RemovalsInDoubt;
        } else {
          if (change.Rows == 1) ++Removed;
          Pool.erase(a[0]);
        }
        break;
      case 'Q':
      case 'O':
        if (inDoubt)
          ConsumerInDoubt = true;
        else
          Removed += change.Rows;
        break;
      default:
        Problems.push_back(std::string("unknown change ") + change.Op);
    }
  }

  // Problems of the tables against this replay; none when they match.
  std::vector<std::string> Compare(const TState& found) const {
    std::vector<std::string> problems = Problems;
    if (found.Balance != State.Balance) problems.push_back("balances differ from the journals");
    for (const auto& [k, n] : State.Count) {
      const auto it = found.Count.find(k);
      if (it == found.Count.end() || it->second != n)
        problems.push_back("counter " + std::to_string(k) + " is " +
                           (it == found.Count.end() ? "gone" : std::to_string(it->second)) +
                           ", the journals say " + std::to_string(n));
    }
    if (found.Tag != State.Tag) {
      for (const auto& [id, tag] : State.Tag) {
        const auto it = found.Tag.find(id);
        if (it == found.Tag.end() || it->second != tag)
          problems.push_back("mover " + std::to_string(id) + " has tag " +
                             (it == found.Tag.end() ? "none" : std::to_string(it->second)) +
                             ", its owner gave it " + std::to_string(tag));
      }
    }
    if (HitsInDoubt) {
      if (found.Hits < State.Hits || found.Hits > State.Hits + int64_t(kMovers) * Clients ||
          found.SumTag < State.SumTag ||
          found.SumTag > State.SumTag + SumTagSpread + (found.Hits - State.Hits) * (kHitTags + 1))
        problems.push_back("the hits are outside what the journals allow");
    } else if (found.Hits != State.Hits || found.SumTag < State.SumTag ||
               found.SumTag > State.SumTag + SumTagSpread) {
      problems.push_back("movers hit " + std::to_string(found.Hits) +
                         " times with tags adding to " + std::to_string(found.SumTag) +
                         ", the journals say " + std::to_string(State.Hits) + " and " +
                         std::to_string(State.SumTag) + " to " +
                         std::to_string(State.SumTag + SumTagSpread));
    }
    for (const auto& [id, tag] : Pool) {
      if (tag == kSafeTag && found.Pool.count(id) == 0)
        problems.push_back("pool row " + std::to_string(id) +
                           " of the tag no one else deletes is gone");
    }
    for (const auto& [id, row] : found.Pool) {
      const auto it = Pool.find(id);
      if (it == Pool.end() || it->second != row.second)
        problems.push_back("pool row " + std::to_string(id) + " with tag " +
                           std::to_string(row.second) +
                           (it == Pool.end() ? " should be gone"
                                             : " should have tag " + std::to_string(it->second)));
    }
    const int64_t claims = Claims - int64_t(found.Claims.size());
    if (claims > ClaimsInDoubt || -claims > ClaimsInDoubt)
      problems.push_back(std::to_string(found.Claims.size()) + " keys claimed, the journals say " +
                         std::to_string(Claims));
    const int64_t missing = Inserted - Removed - int64_t(found.Pool.size());
    if (missing < 0 || (missing > RemovalsInDoubt && !ConsumerInDoubt)) {
      // The rows that may have been there and are not: whoever deleted them by tag
      // counted them, or one of them went without a deletion.
      std::string absent;
      for (const auto& [id, tag] : Pool)
        if (found.Pool.count(id) == 0) absent += " " + std::to_string(id) + "|" + std::to_string(tag);
      problems.push_back(std::to_string(Inserted) + " pool rows inserted, " +
                         std::to_string(Removed) + " deleted, but " +
                         std::to_string(found.Pool.size()) + " there; absent:" + absent);
    }
    return problems;
  }

 private:
  void CheckRows(const TChange& change, bool inDoubt, int32_t rows) {
    if (!inDoubt && change.Rows != rows)
      Problems.push_back(std::string("change ") + change.Op + " reported " +
                         std::to_string(change.Rows) + " rows, not " + std::to_string(rows));
  }

  TState State;
  int32_t Clients;
  int32_t Owner = 0;
  std::map<int32_t, int32_t> Pool;  // pool rows that may be there: id -> tag
  int64_t Inserted = 0;
  int64_t Removed = 0;
  int64_t RemovalsInDoubt = 0;
  int64_t Claims = 0;
  int64_t ClaimsInDoubt = 0;
  // How far above the lowest tags the ranges' hits may add up to.
  int64_t SumTagSpread = 0;
  bool HitsInDoubt = false;
  bool ConsumerInDoubt = false;
  std::vector<std::string> Problems;
};

// Checks the tables against the journals of the clients: every combination of the
// changes in doubt is tried (those whose commit was written whole always count), and
// the tables must match one. Gives the problems of the first combination when none
// matches.
// tally: per kind of change, how many were acknowledged and how many failed.
inline std::vector<std::string> CheckAgainstJournals(
    const TState& base, const TState& found, const std::vector<std::string>& journals,
    const std::vector<bool>& killed, std::map<char, std::pair<int32_t, int32_t>>* tally = nullptr) {
  std::vector<TJournalRead> reads;
  std::vector<std::string> problems;
  struct TDoubt {
    int32_t Client;
    std::size_t Index;
  };
  std::vector<TDoubt> doubts;
  for (std::size_t i = 0; i < journals.size(); ++i) {
    reads.push_back(ReadJournal(journals[i]));
    for (const std::string& anomaly : reads.back().Anomalies)
      problems.push_back("client " + std::to_string(i) + ": " + anomaly);
    const auto& changes = reads.back().Changes;
    for (std::size_t c = 0; c < changes.size(); ++c) {
      if (tally != nullptr && changes[c].Outcome == 'A') ++(*tally)[changes[c].Op].first;
      if (tally != nullptr && changes[c].Outcome == 'F') ++(*tally)[changes[c].Op].second;
      if (changes[c].Outcome != '?') continue;
      if (!killed[i] || c + 1 != changes.size())
        problems.push_back("client " + std::to_string(i) + " left a change without its outcome");
      else
        doubts.push_back({int32_t(i), c});
    }
  }
  if (!problems.empty()) return problems;
  std::vector<std::string> first;
  for (uint32_t mask = 0; mask < (1u << doubts.size()); ++mask) {
    TReplay replay(base, int32_t(journals.size()));
    bool possible = true;
    for (std::size_t d = 0; d < doubts.size(); ++d) {
      if ((mask >> d & 1u) == 0 &&
          reads[std::size_t(doubts[d].Client)].Changes[doubts[d].Index].Sealed)
        possible = false;
    }
    if (!possible) continue;
    for (std::size_t i = 0; i < reads.size(); ++i) {
      replay.SetOwner(int32_t(i));
      const auto& changes = reads[i].Changes;
      for (std::size_t c = 0; c < changes.size(); ++c) {
        if (changes[c].Outcome == 'A') {
          replay.Apply(changes[c], false);
          continue;
        }
        if (changes[c].Outcome != '?') continue;
        for (std::size_t d = 0; d < doubts.size(); ++d)
          if (doubts[d].Client == int32_t(i) && doubts[d].Index == c && (mask >> d & 1u) != 0)
            replay.Apply(changes[c], true);
      }
    }
    std::vector<std::string> left = replay.Compare(found);
    if (left.empty()) return {};
    if (first.empty()) first = left;
  }
  return first;
}

// Lets the waiting clients go; when asked, kills one to all but one of them, each after
// a wait of its own; waits for every client and gives which of them died by the kill.
// A client that ended otherwise must have ended well.
inline std::vector<bool> StartAndKillSome(std::vector<std::unique_ptr<ChildProcess>>& children,
                                          bool kill, std::mt19937& random) {
  const int32_t count = int32_t(children.size());
  for (auto& child : children) child->Send('g');
  std::vector<bool> killed(children.size(), false);
  if (kill && count > 1) {
    std::vector<int32_t> order(children.size());
    for (int32_t i = 0; i < count; ++i) order[std::size_t(i)] = i;
    std::shuffle(order.begin(), order.end(), random);
    const int32_t victims = 1 + int32_t(random() % uint32_t(count - 1));
    for (int32_t v = 0; v < victims; ++v) {
      const timespec wait{0, long(random() % 300 + 20) * 1000000L};
      nanosleep(&wait, nullptr);
      ::kill(children[std::size_t(order[std::size_t(v)])]->Pid(), SIGKILL);
    }
  }
  for (int32_t client = 0; client < count; ++client) {
    const int status = children[std::size_t(client)]->Wait();
    if (kill && status == 255 + SIGKILL) {
      killed[std::size_t(client)] = true;
    } else {
      EXPECT_EQ(status, 0) << "client " << client;
    }
  }
  return killed;
}

}  // namespace vizara::test::changes
