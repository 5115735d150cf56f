// Prepared UPDATE and DELETE statements over a table many times larger than the
// engine's buffers, each run with new values and each changing about 1% of the rows,
// by an indexed and by an unindexed WHERE: every run counts the rows a model of the
// table says it changes, and afterwards every index of the table walks exactly the
// model's rows in its key order, each with the model's values.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "engine/core/data_types.h"
#include "platform/byte_codec.h"
#include "tests/engine/sql/sql_fixture.h"

namespace vizara::test {
namespace {

constexpr int32_t kRows = 6000;

using Param = std::variant<int32_t, double, std::string>;

struct Bound {
  explicit Bound(const std::vector<Param>& values) {
    for (const Param& value : values) {
      FieldDescriptor descriptor;
      descriptor.Offset = static_cast<uint16_t>(Record.size());
      Record.push_back(1);
      if (const int32_t* integer = std::get_if<int32_t>(&value)) {
        descriptor.DataType = kTypeInteger;
        descriptor.PhysicalSize = 4;
        Record.resize(Record.size() + 4);
        PutLE<int32_t>(Record.data() + Record.size() - 4, *integer);
      } else if (const double* number = std::get_if<double>(&value)) {
        descriptor.DataType = kTypeFloat;
        descriptor.PhysicalSize = 8;
        Record.resize(Record.size() + 8);
        std::memcpy(Record.data() + Record.size() - 8, number, 8);
      } else {
        const std::string& text = std::get<std::string>(value);
        descriptor.DataType = kTypeString;
        descriptor.PhysicalSize = static_cast<uint16_t>(text.size() + 1);
        Record.insert(Record.end(), text.begin(), text.end());
        Record.push_back(0);
      }
      Descriptors.push_back(descriptor);
    }
  }
  std::vector<FieldDescriptor> Descriptors;
  std::vector<uint8_t> Record;
};

struct Row {
  double B = 0;
  std::string C;
  int32_t D = 0;
  int32_t G = 0;
};

std::string Text(int32_t a, const Row& row) {
  char b[64];
  std::snprintf(b, sizeof b, "%.6g", row.B);
  return std::to_string(a) + "|" + b + "|" + row.C + "|" + std::to_string(row.D) + "|" +
         std::to_string(row.G);
}

class ChangeRowsTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    MustRun(
        "CREATE TABLE t (a INTEGER, b FLOAT, c VARCHAR(16), d INTEGER, g INTEGER, "
        "PRIMARY KEY (a))");
    MustRun("CREATE INDEX tb ON t (b)");
    MustRun("CREATE INDEX tc ON t (c)");
    TQueryStatement insert(*Directory);
    insert.Prepare("INSERT INTO t (a, b, c, d, g) VALUES (?, ?, ?, ?, ?)");
    MustRun("START TRANSACTION");
    for (int32_t a = 1; a <= kRows; ++a) {
      Row row;
      // Both keys unique and scattered over the table's physical order.
      row.B = static_cast<double>((int64_t(a) * 7919) % kRows) / kRows;
      char c[17];
      std::snprintf(c, sizeof c, "n%07d", static_cast<int32_t>((int64_t(a) * 104729) % kRows));
      row.C = c;
      row.D = a;
      row.G = a % 100;
      Model[a] = row;
      ASSERT_EQ(Run(insert, {a, row.B, row.C, row.D, row.G}), 1);
    }
    MustRun("COMMIT");
    ASSERT_EQ(Rows("SELECT COUNT(*) FROM t"), std::vector<std::string>{std::to_string(kRows)});
  }

  int32_t Run(TQueryStatement& statement, const std::vector<Param>& values) {
    const Bound bound(values);
    TDataCursor* cursor = nullptr;
    std::string plan;
    statement.Execute(cursor, TStatementParams{bound.Descriptors, bound.Record, nullptr}, false,
                      plan);
    return statement.RowsAffected;
  }

  // Every index of the table walks the model's rows in its order.
  void CheckIndexes(const std::string& when) {
    struct Order {
      const char* Index;  // empty: the primary index
      bool (*Before)(const std::pair<int32_t, Row>&, const std::pair<int32_t, Row>&);
    };
    const Order orders[] = {
        {"", [](const auto& x, const auto& y) { return x.first < y.first; }},
        {"tb", [](const auto& x, const auto& y) { return x.second.B < y.second.B; }},
        {"tc", [](const auto& x, const auto& y) { return x.second.C < y.second.C; }},
    };
    for (const Order& order : orders) {
      std::vector<std::pair<int32_t, Row>> rows(Model.begin(), Model.end());
      std::sort(rows.begin(), rows.end(), order.Before);
      std::vector<std::string> expected;
      for (const auto& [a, row] : rows) expected.push_back(Text(a, row));
      TDataCursor cursor(*Directory, false);
      cursor.SetTableName("t");
      cursor.OpenCursor();
      if (order.Index[0] != '\0') cursor.SetIndexName(order.Index);
      ASSERT_EQ(cursor.GetRecordCount(), static_cast<int32_t>(expected.size())) << when;
      ASSERT_TRUE(ReadRows(cursor) == expected) << when << ", index '" << order.Index << "'";
      cursor.CloseCursor(false);
    }
  }

  std::map<int32_t, Row> Model;
};

TEST_F(ChangeRowsTest, EveryIndexHoldsTheRowsTheChangesLeft) {
  struct Change {
    const char* Text;
    // The values of a run and what it does to the model's row a (false: not met).
    std::vector<Param> (*Values)(int32_t run);
    bool (*Meets)(const std::vector<Param>& values, const Row& row);
    bool Update;
    void (*Apply)(Row& row);
  };
  auto range = [](int32_t run) {
    const double low = static_cast<double>((run * 37) % 97) / 100.0;
    return std::vector<Param>{low, low + 0.01};
  };
  auto inRange = [](const std::vector<Param>& v, const Row& row) {
    return row.B >= std::get<double>(v[0]) && row.B <= std::get<double>(v[1]);
  };
  auto group = [](int32_t run) { return std::vector<Param>{(run * 13) % 100}; };
  auto inGroup = [](const std::vector<Param>& v, const Row& row) {
    return row.G == std::get<int32_t>(v[0]);
  };
  const std::vector<Change> changes = {
      // The indexed key moves out of every later range: its index entry moves too.
      {"UPDATE t SET d = d + 1, b = b + 2 WHERE b BETWEEN ? AND ?", range, inRange, true,
       [](Row& row) {
         row.D += 1;
         row.B += 2;
       }},
      {"UPDATE t SET d = d * 2, g = g + 1000 WHERE g = ?", group, inGroup, true,
       [](Row& row) {
         row.D *= 2;
         row.G += 1000;
       }},
      {"DELETE FROM t WHERE b BETWEEN ? AND ?", range, inRange, false, nullptr},
      {"DELETE FROM t WHERE g = ?", group, inGroup, false, nullptr},
  };
  std::vector<std::unique_ptr<TQueryStatement>> statements;
  for (const Change& change : changes) {
    statements.push_back(std::make_unique<TQueryStatement>(*Directory));
    statements.back()->Prepare(change.Text);
  }
  // Runs the change of the run's number on the table and on the model: the rows changed.
  auto runChange = [&](int32_t run) {
    const std::size_t which = static_cast<std::size_t>(run) % changes.size();
    const Change& change = changes[which];
    const std::vector<Param> values = change.Values(run);
    int32_t expected = 0;
    for (auto at = Model.begin(); at != Model.end();) {
      if (!change.Meets(values, at->second)) {
        ++at;
        continue;
      }
      ++expected;
      if (change.Update) {
        change.Apply(at->second);
        ++at;
      } else {
        at = Model.erase(at);
      }
    }
    EXPECT_EQ(Run(*statements[which], values), expected) << change.Text << " run " << run;
    return expected;
  };
  int32_t changed = 0;
  for (int32_t run = 0; run < 24; ++run) {
    changed += runChange(run);
    if (run % 4 == 3) CheckIndexes(std::string("after run ") + std::to_string(run));
    if (HasFailure()) return;
  }
  EXPECT_GT(changed, kRows / 10);
  // A transaction of the caller's holds every change until its end.
  MustRun("START TRANSACTION");
  for (int32_t run = 24; run < 28; ++run) runChange(run);
  MustRun("COMMIT");
  CheckIndexes("after the transaction");
}

}  // namespace
}  // namespace vizara::test
