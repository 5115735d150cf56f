// TStatementParser: the statement dispatcher. It reads a statement's leading keywords,
// decides its kind, names the statement in error messages after those keywords, and
// hands the rest to the grammar of the kind: SELECT to TSelectParser, the table
// definition and maintenance statements to TDefinitionParser, and INSERT, UPDATE,
// DELETE and the transaction statements to itself.
#pragma once

#include "engine/sql/clause_parser.h"

namespace vizara {

class TStatementParser : public TClauseParser {
 public:
  using TClauseParser::TClauseParser;

  // With parenthesisRead the "(" that opens a SELECT has already been read.
  void Parse(TDataQuery* parent, bool parenthesisRead);

 private:
  uint8_t ParseKind(bool parenthesisRead);
  void SetContextName();
  void ParseInsert();
  void ParseUpdate();
  // One column named by INSERT's column list or UPDATE's SET, kept as an update field.
  void ParseUpdateColumn();
  void ParseDelete();
  void ParseStartTransaction();
  void ParseRollback();
  void ParseCommit();
};

}  // namespace vizara
