// TPlanWriter: the query plan a statement writes when its caller asks for one. Each
// query (the statement, each sub-query, each set-operation member) frames its own
// report: a header with its SQL text, its sections, and a footer; the statement's
// footer tells how many rows were affected in how many seconds. Every item is wrapped
// at 80 columns (WrapPlanText).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vizara {

class TDataQuery;
class TExpToken;

// Breaks the text after a space, comma, hyphen, CR or LF so that no line is longer
// than width where a break is possible; never inside quoted text. Each break is CR LF.
std::string WrapPlanText(const std::string& text, std::size_t width = 80);

class TPlanWriter {
 public:
  explicit TPlanWriter(TDataQuery& query);

  // Whether the caller asked for a plan; every writer below appends regardless.
  bool Wanted() const;
  // One wrapped item; an empty text gives an empty line.
  void AddLine(const std::string& text);
  // Title, a rule of "-" as long as the title, and an empty line.
  void Section(const std::string& title);
  // A content line followed by an empty line.
  void Paragraph(const std::string& text);

  // "WHERE Clause Execution" with its notes on TEXTSEARCH() and NOT.
  void WhereHeader(const TExpToken* condition);
  // "The expression:", the condition as text and the verdict on it.
  void Condition(const TExpToken* condition, const std::string& verdict);
  // The word of an optimisation level.
  static const char* LevelWord(uint8_t level);

  // "Tables Involved": each source table, how it was opened and its row count.
  void TablesInvolved();

  void Header();
  // elapsed in seconds; the statement's footer tells the rows affected.
  void Footer(double elapsed);

 private:
  bool TopLevel() const;

  TDataQuery& Query;
};

}  // namespace vizara
