// The load driver: N clients, each with a session of its own, append, modify, delete
// and check rows on a table of their own and on one shared table through prepared
// statements with parameters, and each keeps a journal of what the server
// acknowledged. A check reads a row through a conditional no-op update: the server
// must find exactly the row the journal holds. Afterwards the tables, read locally,
// must hold every acknowledged row once with its acknowledged value and nothing else;
// the one request a client had in flight when its connection broke may have taken
// effect or not.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/server_site.h"
#include "tests/server/statement_client.h"

namespace vizara::test {

inline constexpr const char* kSharedTable = "shared";

inline std::string OwnTable(int32_t client) {
  std::string name = "own";
  name += std::to_string(client);
  return name;
}

// Creates the shared table and one table per client, each with a primary index on
// id and a secondary index on v.
inline void CreateLoadTables(TDataEngine& engine, int32_t port, int32_t clients) {
  TStatementClient client(engine, port);
  client.Start();
  const uint32_t statement = client.CreateStatement(client.OpenDatabase(kLoadDatabase));
  std::vector<std::string> names = {kSharedTable};
  for (int32_t i = 0; i < clients; ++i) names.push_back(OwnTable(i));
  for (const std::string& name : names) {
    std::string create = "CREATE TABLE ";
    create += name;
    create += " (id INTEGER, owner INTEGER, v INTEGER, PRIMARY KEY (id))";
    std::string index = "CREATE INDEX ";
    index += name;
    index += "_v ON ";
    index += name;
    index += " (v)";
    if (client.Run(statement, create) != 0 || client.Run(statement, index) != 0)
      throw std::runtime_error("the load tables could not be made");
  }
  client.Logout();
}

enum class TOpKind { Insert, Update, Delete, Check };

struct TPendingOp {
  bool Shared = false;
  TOpKind Kind = TOpKind::Insert;
  int32_t Id = 0;
  int32_t Value = 0;
};

// What one client was told by the server.
struct TClientJournal {
  std::map<int32_t, int32_t> Own;     // id -> v of the rows acknowledged present
  std::map<int32_t, int32_t> Shared;  // the client's rows of the shared table
  std::optional<TPendingOp> Pending;  // in flight when the connection broke
  int64_t Acknowledged = 0;
  int64_t Refused = 0;      // answered with an error: took no effect
  int64_t Mismatches = 0;   // an update, delete or check that did not find its row
  std::string Failure;      // why the client stopped early
};

struct TLoadOptions {
  int32_t Clients = 4;
  double Seconds = 30;
  TStatementClientOptions Client;
  bool MixedTransport = true;
};

struct TLoadResult {
  std::vector<TClientJournal> Journals;
  int64_t Acknowledged = 0;
  int64_t Refused = 0;
  int64_t Mismatches = 0;
  int32_t FailedClients = 0;
};

class TLoadDriver {
 public:
  TLoadDriver(TDataEngine& engine, int32_t port, TLoadOptions options)
      : Engine(engine), Port(port), Options(options), Journals(std::size_t(options.Clients)) {}

  // Runs the clients until the time is up or Stop() is called.
  TLoadResult Run() {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(int64_t(Options.Seconds * 1000));
    std::vector<std::thread> threads;
    for (int32_t i = 0; i < Options.Clients; ++i)
      threads.emplace_back([this, i, deadline] { RunClient(i, deadline); });
    for (std::thread& thread : threads) thread.join();
    TLoadResult result;
    result.Journals = Journals;
    for (const TClientJournal& journal : Journals) {
      result.Acknowledged += journal.Acknowledged;
      result.Refused += journal.Refused;
      result.Mismatches += journal.Mismatches;
      if (!journal.Failure.empty()) ++result.FailedClients;
    }
    return result;
  }

  void Stop() { Stopping = true; }

 private:
  void RunClient(int32_t index, std::chrono::steady_clock::time_point deadline) {
    TClientJournal& journal = Journals[std::size_t(index)];
    std::mt19937 random(uint32_t(index) * 7919u + 17u);
    try {
      // Every other client enciphers and compresses its messages.
      TStatementClientOptions transport = Options.Client;
      if (Options.MixedTransport && index % 2 == 1) {
        transport.Encrypted = true;
        transport.Compression = 6;
      }
      TStatementClient client(Engine, Port, transport);
      client.Start();
      const uint32_t database = client.OpenDatabase(kLoadDatabase);
      // Statements per table: insert, update, delete, check.
      std::map<std::pair<bool, TOpKind>, uint32_t> statements;
      for (const bool shared : {false, true}) {
        const std::string table = shared ? std::string(kSharedTable) : OwnTable(index);
        const std::pair<TOpKind, std::string> texts[] = {
            {TOpKind::Insert, "INSERT INTO " + table + " (id, owner, v) VALUES (?, ?, ?)"},
            {TOpKind::Update, "UPDATE " + table + " SET v = ? WHERE id = ?"},
            {TOpKind::Delete, "DELETE FROM " + table + " WHERE id = ?"},
            {TOpKind::Check, "UPDATE " + table + " SET v = v WHERE id = ? AND v = ?"}};
        for (const auto& [kind, text] : texts) {
          const uint32_t statement = client.CreateStatement(database);
          if (client.Prepare(statement, text) != 0)
            throw std::runtime_error("prepare refused: " + text);
          statements[{shared, kind}] = statement;
        }
      }
      int32_t nextOwn = 1;
      int32_t nextShared = index * 10000000 + 1;
      while (!Stopping && std::chrono::steady_clock::now() < deadline) {
        TPendingOp op;
        op.Shared = random() % 3 == 0;
        std::map<int32_t, int32_t>& rows = op.Shared ? journal.Shared : journal.Own;
        const uint32_t roll = random() % 100;
        op.Kind = rows.size() < 20 || roll < 40   ? TOpKind::Insert
                  : roll < 65                     ? TOpKind::Update
                  : roll < 80                     ? TOpKind::Delete
                                                  : TOpKind::Check;
        if (op.Kind == TOpKind::Insert) {
          op.Id = op.Shared ? nextShared++ : nextOwn++;
        } else {
          auto it = rows.begin();
          std::advance(it, random() % rows.size());
          op.Id = it->first;
          op.Value = it->second;
        }
        if (op.Kind == TOpKind::Insert || op.Kind == TOpKind::Update)
          op.Value = int32_t(random() % 1000000);
        std::vector<int32_t> values;
        switch (op.Kind) {
          case TOpKind::Insert: values = {op.Id, index, op.Value}; break;
          case TOpKind::Update: values = {op.Value, op.Id}; break;
          case TOpKind::Delete: values = {op.Id}; break;
          case TOpKind::Check: values = {op.Id, op.Value}; break;
        }
        journal.Pending = op;
        const TExecuted done = client.Execute(statements[{op.Shared, op.Kind}], values);
        journal.Pending.reset();
        if (done.Code != 0) {
          ++journal.Refused;
          continue;
        }
        ++journal.Acknowledged;
        if (op.Kind != TOpKind::Insert && done.RowsAffected != 1) ++journal.Mismatches;
        if (op.Kind == TOpKind::Insert || op.Kind == TOpKind::Update) rows[op.Id] = op.Value;
        if (op.Kind == TOpKind::Delete) rows.erase(op.Id);
      }
      client.Logout();
    } catch (const std::exception& error) {
      journal.Failure = error.what();
    }
  }

  TDataEngine& Engine;
  int32_t Port;
  TLoadOptions Options;
  std::vector<TClientJournal> Journals;
  std::atomic<bool> Stopping{false};
};

// The rows of a table as (id -> owner, v).
using TTableRows = std::map<int32_t, std::pair<int32_t, int32_t>>;

// Reads the tables of the site's database locally (verifying each) and compares
// them with the journals: every acknowledged row once, with its value, nothing that
// was not acknowledged (a request in flight at a break may have taken effect).
inline void ExpectTablesMatchJournals(TDataEngine& engine, const std::string& folder,
                                      const std::vector<TClientJournal>& journals) {
  auto read = [&](const std::string& table) {
    TTableRows rows;
    for (const std::vector<int32_t>& values : ReadVerifiedTable(engine, folder, table)) {
      EXPECT_EQ(values.size(), 3u) << table;
      if (values.size() != 3) continue;
      EXPECT_TRUE(rows.emplace(values[0], std::pair{values[1], values[2]}).second)
          << table << ": id " << values[0] << " twice";
    }
    return rows;
  };
  // Whether the row as found (or its absence) agrees with the journal and the op
  // that was in flight.
  auto compare = [](const std::string& table, const std::map<int32_t, int32_t>& expected,
                    TTableRows found, int32_t owner, const std::optional<TPendingOp>& pending,
                    bool shared) {
    for (const auto& [id, value] : expected) {
      const auto it = found.find(id);
      const bool inFlight = pending && pending->Shared == shared && pending->Id == id;
      if (it == found.end()) {
        EXPECT_TRUE(inFlight && pending->Kind == TOpKind::Delete)
            << table << ": acknowledged id " << id << " is missing";
        continue;
      }
      EXPECT_EQ(it->second.first, owner) << table << " id " << id;
      const bool valueOk =
          it->second.second == value ||
          (inFlight && pending->Kind == TOpKind::Update && it->second.second == pending->Value);
      EXPECT_TRUE(valueOk) << table << " id " << id << ": " << it->second.second
                           << " instead of " << value;
      found.erase(it);
    }
    for (const auto& [id, row] : found) {
      const bool inFlight = pending && pending->Shared == shared && pending->Id == id &&
                            pending->Kind == TOpKind::Insert && row.second == pending->Value;
      EXPECT_TRUE(inFlight) << table << ": id " << id << " was never acknowledged";
    }
  };
  TTableRows shared = read(kSharedTable);
  for (std::size_t i = 0; i < journals.size(); ++i) {
    const TClientJournal& journal = journals[i];
    const int32_t owner = int32_t(i);
    compare(OwnTable(owner), journal.Own, read(OwnTable(owner)), owner, journal.Pending, false);
    TTableRows mine;
    for (auto it = shared.begin(); it != shared.end();) {
      if (it->second.first == owner) {
        mine.insert(*it);
        it = shared.erase(it);
      } else {
        ++it;
      }
    }
    compare(kSharedTable, journal.Shared, mine, owner, journal.Pending, true);
  }
  EXPECT_TRUE(shared.empty()) << shared.size() << " shared rows belong to no client";
}

}  // namespace vizara::test
