// Two processes change the same table at once: one statement over every row
// (UPDATE or DELETE WHERE owner = 0, alone or over a join) and, started a little
// later, a change of one row that takes it out of the first statement's WHERE, or
// one that leaves it in. The first statement gathers its rows before it locks them
// one by one, so the second change often lands between the two. Whatever the timing,
// every row is changed only by a statement whose WHERE it still met when it was
// changed, and every change a statement reported is there. The wide statements also
// run prepared once and run again each round, over the rows refilled in between.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/query_statement.h"
#include "platform/byte_codec.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/sql/sql_process_fixture.h"
#include "tests/engine/sql/sql_rows.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using test::ChildChannel;
using test::ChildProcess;

constexpr int32_t kRows = 8000;
// The row the second process changes: late in physical order, so that the first
// statement has gathered it long before it reaches it.
constexpr int32_t kContested = kRows - 10;
constexpr int kRoundsPerCase = 5;

// Runs a statement prepared once: each "?" gets the next of the values, all integers.
test::RunResult RunPrepared(TQueryStatement& statement, const std::vector<int32_t>& values) {
  const test::IntegerParams bound(values);
  test::RunResult result;
  try {
    std::string plan;
    result.Completed = statement.Execute(result.Cursor, bound.Params(), false, plan);
  } catch (const EVIZARAEngineError& error) {
    result.Code = error.ErrorCode;
    result.Message = error.Context.Message;
  }
  return result;
}

// One statement per command byte; the answer is the count of rows it changed as
// text, then a newline. A text with "?" is prepared once, on its first command, and
// run again on each later one with the values 1 and then 0, as many as it takes.
void Serve(const std::string& path, ChildChannel& channel,
           const std::vector<std::pair<char, std::string>>& statements) {
  TDataSession session(*DataEngine());
  TDataDirectory* directory = session.OpenDirectory("", path, false, false, false);
  {
    TQueryStatement statement(*directory);
    std::vector<std::pair<char, std::unique_ptr<TQueryStatement>>> prepared;
    channel.Send('r');
    for (char command = channel.Receive(); command != 'e'; command = channel.Receive()) {
      // The second byte is a delay in milliseconds before the statement runs.
      const int delay = static_cast<unsigned char>(channel.Receive());
      std::string text;
      for (const auto& [code, statementText] : statements) {
        if (code == command) text = statementText;
      }
      if (delay > 0) {
        timespec wait{0, delay * 1000000L};
        nanosleep(&wait, nullptr);
      }
      TQueryStatement* ran = &statement;
      test::RunResult result;
      const auto marks = std::count(text.begin(), text.end(), '?');
      if (marks == 0) {
        result = test::RunStatement(statement, text);
      } else {
        auto found = std::find_if(prepared.begin(), prepared.end(),
                                  [command](const auto& item) { return item.first == command; });
        if (found == prepared.end()) {
          prepared.emplace_back(command, std::make_unique<TQueryStatement>(*directory));
          found = prepared.end() - 1;
          found->second->Prepare(text);
        }
        ran = found->second.get();
        result = RunPrepared(*ran, marks == 1 ? std::vector<int32_t>{0} : std::vector<int32_t>{1, 0});
      }
      const std::string answer =
          result.Code == 0 ? std::to_string(ran->RowsAffected) : "E" + result.Message;
      for (const char c : answer) channel.Send(c);
      channel.Send('\n');
    }
  }
  session.CloseAllDirectories();
}

std::string ReadAnswer(ChildProcess& child) {
  std::string answer;
  for (char c = child.Receive(); c != '\n' && c != 0; c = child.Receive()) answer += c;
  return answer;
}

class ChangeRecheckProcessTest : public test::SqlProcessFixture {
 protected:
  ChangeRecheckProcessTest() : test::SqlProcessFixture(false) {}
  void SetUp() override {
    test::SqlProcessFixture::SetUp();
    MakeDatabase([](TDataDirectory& directory, TQueryStatement& statement) {
      Run(statement, "CREATE TABLE seed (id INTEGER)");
      Run(statement, "CREATE TABLE q (id INTEGER, owner INTEGER, note INTEGER, PRIMARY KEY (id))");
      AppendNumbered(directory, "seed", kRows);
    });
  }
};

TEST_F(ChangeRecheckProcessTest, RowsChangedMeanwhileAreLeftToTheOtherChange) {
  const std::string contested = std::to_string(kContested);
  const std::string path = dir.str();
  // The statement over every row.
  ChildProcess wide([path](ChildChannel& channel) {
    Serve(path, channel,
          {{'u', "UPDATE q SET owner = 1 WHERE owner = 0"},
           {'d', "DELETE FROM q WHERE owner = 0"},
           {'j', "UPDATE q SET owner = seed.id - seed.id + 1 FROM q JOIN seed "
                 "ON seed.id = q.id WHERE q.owner = 0"},
           {'k', "DELETE FROM q JOIN seed ON seed.id = q.id WHERE q.owner = 0"},
           {'U', "UPDATE q SET owner = ? WHERE owner = ?"},
           {'D', "DELETE FROM q WHERE owner = ?"}});
    return 0;
  });
  // The change of one row.
  ChildProcess narrow([path, contested](ChildChannel& channel) {
    Serve(path, channel,
          {{'u', "UPDATE q SET owner = 2 WHERE id = " + contested + " AND owner = 0"},
           {'d', "DELETE FROM q WHERE id = " + contested + " AND owner = 0"},
           {'n', "UPDATE q SET note = 1 WHERE id = " + contested}});
    return 0;
  });
  ASSERT_EQ(wide.Receive(), 'r');
  ASSERT_EQ(narrow.Receive(), 'r');

  TDataSession session(*engine);
  TDataDirectory* directory = session.OpenDirectory("", dir.str(), false, false, false);
  auto statementHolder = std::make_unique<TQueryStatement>(*directory);
  TQueryStatement& statement = *statementHolder;
  auto value = [&](const std::string& text) {
    const test::RunResult result = test::RunStatement(statement, text);
    if (result.Cursor == nullptr) return "error " + result.Message;
    const std::vector<std::string> rows = test::ReadRows(*result.Cursor);
    return rows.empty() ? std::string("none") : rows.front();
  };

  struct Case {
    // u: the wide UPDATE, d: the wide DELETE, j and k: the same over a join, U and D:
    // the same prepared once and run again in every round
    char Wide;
    // u: the row moves to owner 2, d: the row is deleted, n: the row gets a note and
    // stays in the wide statement's WHERE
    char Narrow;
  };
  const Case cases[] = {{'u', 'u'}, {'d', 'u'}, {'u', 'd'}, {'j', 'u'}, {'k', 'u'},
                        {'u', 'n'}, {'j', 'n'}, {'U', 'u'}, {'D', 'u'}, {'U', 'n'}};
  int raced = 0;
  for (const Case& item : cases) {
    for (int round = 0; round < kRoundsPerCase; ++round) {
      SCOPED_TRACE(std::string("wide ") + item.Wide + ", narrow " + item.Narrow + ", round " +
                   std::to_string(round));
      ASSERT_EQ(test::RunStatement(statement, "DELETE FROM q").Code, 0);
      ASSERT_EQ(test::RunStatement(statement, "INSERT INTO q SELECT id, 0, 0 FROM seed").Code,
                0);
      // The narrow change starts a little after the wide statement, mostly while that
      // gathers its rows.
      wide.Send(item.Wide);
      wide.Send('\0');
      narrow.Send(item.Narrow);
      narrow.Send(static_cast<char>(round * 2));
      const std::string wideAnswer = ReadAnswer(wide);
      const std::string narrowAnswer = ReadAnswer(narrow);
      ASSERT_TRUE(narrowAnswer == "0" || narrowAnswer == "1") << narrowAnswer;
      if (item.Narrow == 'n') {
        // Both change the row, and neither change is lost.
        EXPECT_EQ(narrowAnswer, "1");
        EXPECT_EQ(wideAnswer, std::to_string(kRows));
        EXPECT_EQ(value("SELECT owner, note FROM q WHERE id = " + contested), "1|1");
        EXPECT_EQ(value("SELECT COUNT(*) FROM q WHERE owner = 1"), std::to_string(kRows));
        continue;
      }
      const bool narrowChanged = narrowAnswer == "1";
      // Each row was changed by exactly one of the two statements.
      EXPECT_EQ(wideAnswer, std::to_string(narrowChanged ? kRows - 1 : kRows));
      const std::string row = value("SELECT owner FROM q WHERE id = " + contested);
      const std::string others =
          value("SELECT COUNT(*) FROM q WHERE id <> " + contested + " AND owner = 0");
      EXPECT_EQ(others, "0");
      const bool wideUpdates = item.Wide == 'u' || item.Wide == 'j' || item.Wide == 'U';
      if (!narrowChanged) {
        EXPECT_EQ(row, wideUpdates ? "1" : "none");
        continue;
      }
      ++raced;
      // The narrow change stands: the wide statement met the row no more.
      EXPECT_EQ(row, item.Narrow == 'u' ? "2" : "none");
      EXPECT_EQ(value("SELECT COUNT(*) FROM q"),
                std::to_string(!wideUpdates ? (item.Narrow == 'u' ? 1 : 0)
                                            : (item.Narrow == 'u' ? kRows : kRows - 1)));
    }
  }
  // Without a single win of the narrow change the test would have shown nothing.
  EXPECT_GT(raced, 0);
  wide.Send('e');
  narrow.Send('e');
  EXPECT_EQ(wide.Wait(), 0);
  EXPECT_EQ(narrow.Wait(), 0);
  statementHolder.reset();
  session.CloseAllDirectories();
}

}  // namespace
}  // namespace vizara
