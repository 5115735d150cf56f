/*
 * Turns the stages of a query's execution into readable plan text on the statement. Every writer
 * ends in AddLine, which wraps its item and appends it as one entry of the statement's PlanText,
 * so the order of calls is the order of the report. One entry can hold several lines, with CR LF
 * between them but none added at its end. A query with no parent gets the statement's framing, and
 * a nested one gets lighter rules and no totals.
 */
#include "engine/sql/plan_writer.h"

#include <cstdio>

#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_prepare.h"
#include "engine/expr/exp_render.h"
#include "engine/sql/data_query.h"
#include "engine/sql/query_statement.h"

namespace vizara {

namespace {

// Also the length of the header and footer rules. A rule of exactly 80 characters stays whole,
// since wrapping starts only beyond the width, even though "-" is a break character.
constexpr std::size_t kPlanWidth = 80;

std::string TrimRight(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n' ||
                           text.back() == '\t')) {
    text.pop_back();
  }
  return text;
}

const char* OperationWord(uint8_t operation) {
  switch (operation) {
    case kSetUnion: return "UNION";
    case kSetUnionAll: return "UNION ALL";
    case kSetIntersect: return "INTERSECT";
    case kSetIntersectAll: return "INTERSECT ALL";
    case kSetExcept: return "EXCEPT";
    // Also takes any value not listed, so the caller has to rule out kSetNone first.
    default: return "EXCEPT ALL";
  }
}

// Seconds in the general floating-point format: no fixed number of decimals.
std::string GeneralFloat(double value) {
  char text[32];
  // Zero and negative times print as "0"; others keep six significant digits, so 0.0123456789
  // prints as "0.0123457".
  std::snprintf(text, sizeof text, "%g", value > 0 ? value : 0.0);
  return text;
}

}  // namespace

// Copies the text character by character and, once a line is too long, inserts the break at the
// last place remembered. With width 10, "alpha beta gamma" breaks at index 6 when the space after
// "beta" makes 11 characters, giving "alpha " and "beta gamma". The width must not be 0, as it is
// a divisor below.
std::string WrapPlanText(const std::string& text, std::size_t width) {
  std::string out;
  out.reserve(text.size() + text.size() / width * 2 + 2);
  std::size_t lineStart = 0;
  std::size_t lastBreak = std::string::npos;
  char quote = 0;
  for (const char c : text) {
    out.push_back(c);
    // Without a remembered place on this line the text simply runs on past the width.
    if (out.size() - lineStart > width && lastBreak != std::string::npos && lastBreak > lineStart &&
        lastBreak < out.size()) {
      out.insert(lastBreak, "\r\n");
      lineStart = lastBreak + 2;
      lastBreak = std::string::npos;
    }
    // Quoted characters never set a break place, but one remembered before the quote can still be
    // used. A doubled quote closes and reopens the literal, so 'it''s' stays quoted throughout.
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\r' || c == '\n') {
      // A line end already in the text restarts the count, so earlier break places no longer
      // apply.
      lineStart = out.size();
      lastBreak = std::string::npos;
    } else if (c == ' ' || c == ',' || c == '-') {
      lastBreak = out.size();
    }
  }
  return out;
}

TPlanWriter::TPlanWriter(TDataQuery& query) : Query(query) {}

bool TPlanWriter::Wanted() const { return Query.GetWantPlan(); }

bool TPlanWriter::TopLevel() const { return Query.Parsed().ParentQuery == nullptr; }

void TPlanWriter::AddLine(const std::string& text) {
  Query.Statement.PlanText.push_back(WrapPlanText(text, kPlanWidth));
}

void TPlanWriter::Section(const std::string& title) {
  AddLine(title);
  AddLine(std::string(title.size(), '-'));
  AddLine("");
}

void TPlanWriter::Paragraph(const std::string& text) {
  AddLine(text);
  AddLine("");
}

const char* TPlanWriter::LevelWord(uint8_t level) {
  switch (level) {
    case 2: return "OPTIMIZED";
    case 1: return "PARTIALLY-OPTIMIZED";
    default: return "UN-OPTIMIZED";
  }
}

void TPlanWriter::WhereHeader(const TExpToken* condition) {
  Section("WHERE Clause Execution");
  // Without a condition the section keeps its title but has no notes.
  if (condition == nullptr) return;
  if (ContainsTextSearch(condition)) {
    Paragraph(
        "NOTE: Optimized TEXTSEARCH() conditions do not use statistics and will show zero (0) "
        "for any I/O costs");
  }
  if (ContainsNot(condition)) {
    Paragraph(
        "NOTE: Using a NOT operator will force an optimized condition to be partially-optimized "
        "due to the need for an additional record scan to remove deleted records");
  }
}

void TPlanWriter::Condition(const TExpToken* condition, const std::string& verdict) {
  Paragraph("The expression:");
  Paragraph(condition != nullptr ? ExpressionToText(condition) : std::string());
  Paragraph(verdict);
}

void TPlanWriter::TablesInvolved() {
  Section("Tables Involved");
  for (const auto& table : Query.Prepared.SourceTables) {
    // The row count comes from the cursor, so a table without one is left out.
    if (table->Cursor == nullptr) continue;
    AddLine(table->TableName + " (" + table->Alias + ") table opened " +
            (table->Exclusive ? "exclusive" : "shared") + ", has " +
            std::to_string(table->Cursor->GetTotalRecordCount()) + " rows");
  }
  AddLine("");
}

void TPlanWriter::Header() {
  const std::string rule(kPlanWidth, TopLevel() ? '=' : '-');
  AddLine(rule);
  if (TopLevel()) {
    AddLine("SQL statement (Executed with 4.25 Build 4)");
  } else if (Query.Parsed().SetOperation != kSetNone) {
    AddLine(std::string(OperationWord(Query.Parsed().SetOperation)) + " query");
  } else {
    AddLine("Sub-query");
  }
  AddLine(rule);
  AddLine("");
  // SafeStatementText keeps password literals out of the plan. Trimming the end leaves just the
  // one empty line added below.
  AddLine(TrimRight(Query.SafeStatementText()));
  AddLine("");
}

// RowsAffected is read at this moment, so the statement must have its final count before the
// footer is written. A nested query closes with a rule alone and ignores elapsed.
void TPlanWriter::Footer(double elapsed) {
  if (!TopLevel()) {
    AddLine(std::string(kPlanWidth, '-'));
    AddLine("");
    return;
  }
  const std::string rule(kPlanWidth, '=');
  AddLine(rule);
  AddLine(">>>>> " + std::to_string(Query.RowsAffected) + " rows affected in " +
          GeneralFloat(elapsed) + " seconds");
  AddLine(rule);
}

}  // namespace vizara
