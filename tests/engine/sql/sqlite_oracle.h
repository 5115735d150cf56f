// What the SQL tests that compare with SQLite share: their settings from the
// environment, SQLite's rows written as the engine's rows are (sql_rows.h), and the
// difference of two row lists to read a mismatch by.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "tests/engine/sql/sql_rows.h"

namespace vizara::test {

// The rows one list has and the other has not (a few of each), to read a mismatch by.
inline std::string Apart(std::vector<std::string> ours, std::vector<std::string> theirs) {
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  std::vector<std::string> onlyOurs;
  std::vector<std::string> onlyTheirs;
  std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(), std::back_inserter(onlyOurs));
  std::set_difference(theirs.begin(), theirs.end(), ours.begin(), ours.end(), std::back_inserter(onlyTheirs));
  std::string text = "only ours:";
  for (std::size_t i = 0; i < onlyOurs.size() && i < 8; ++i) text += " [" + onlyOurs[i] + "]";
  text += "\nonly SQLite's:";
  for (std::size_t i = 0; i < onlyTheirs.size() && i < 8; ++i) text += " [" + onlyTheirs[i] + "]";
  return text;
}

// A float zero of either sign is written "0": a negated or divided zero keeps its sign
// here, where SQLite gives back the zero without one.
inline std::vector<std::string> SignlessZeros(std::vector<std::string> rows) {
  for (std::string& row : rows) {
    for (std::size_t at = row.find("-0"); at != std::string::npos; at = row.find("-0", at + 1)) {
      const bool starts = at == 0 || row[at - 1] == '|';
      const bool ends = at + 2 == row.size() || row[at + 2] == '|';
      if (starts && ends) row.erase(at, 1);
    }
  }
  return rows;
}

// The current row of a stepped SQLite statement as the engine's rows are written:
// "v1|v2|...", NULL as "NULL", floats with six significant digits.
inline std::string SqliteRowText(sqlite3_stmt* statement) {
  std::string row;
  for (int i = 0; i < sqlite3_column_count(statement); ++i) {
    if (i > 0) row += "|";
    switch (sqlite3_column_type(statement, i)) {
      case SQLITE_NULL: row += "NULL"; break;
      case SQLITE_FLOAT: {
        char number[64];
        std::snprintf(number, sizeof number, "%.6g", sqlite3_column_double(statement, i));
        row += number;
        break;
      }
      default: row += reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
    }
  }
  return row;
}

// The rows of a text SQLite runs, in its order; a failure to prepare it fails the test.
inline std::vector<std::string> SqliteRows(sqlite3* db, const std::string& text) {
  std::vector<std::string> rows;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, text.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db) << ": " << text;
    return rows;
  }
  int code = 0;
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) rows.push_back(SqliteRowText(statement));
  if (code != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(db) << ": " << text;
  sqlite3_finalize(statement);
  return rows;
}

// Whether two lists of rows are alike but for numbers that differ past their fifth
// digit, or by less than 1e-12: sums of the same floats in another order (AVG and SUM
// over changed floats) may round the sixth digit the other way.
inline bool Alike(const std::vector<std::string>& ours, const std::vector<std::string>& theirs) {
  if (ours.size() != theirs.size()) return false;
  auto fields = [](const std::string& row) {
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
      const std::size_t bar = row.find('|', at);
      parts.push_back(row.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
      if (bar == std::string::npos) return parts;
      at = bar + 1;
    }
  };
  auto number = [](const std::string& text, double& value) {
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size();
  };
  for (std::size_t i = 0; i < ours.size(); ++i) {
    if (ours[i] == theirs[i]) continue;
    const std::vector<std::string> a = fields(ours[i]);
    const std::vector<std::string> b = fields(theirs[i]);
    if (a.size() != b.size()) return false;
    for (std::size_t j = 0; j < a.size(); ++j) {
      double x = 0;
      double y = 0;
      if (a[j] == b[j]) continue;
      if (!number(a[j], x) || !number(b[j], y)) return false;
      // A sum that cancels to about 0 keeps only the rounding of its terms.
      const double apart = std::fabs(x - y);
      if (apart > 2e-5 * std::max(std::fabs(x), std::fabs(y)) && apart > 1e-12) return false;
    }
  }
  return true;
}

}  // namespace vizara::test
