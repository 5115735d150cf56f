// TDefinitionParser: the grammar of the statements that define and maintain tables
// and indexes (CREATE, ALTER, EMPTY, OPTIMIZE, EXPORT, IMPORT, VERIFY, REPAIR,
// UPGRADE, DROP and RENAME TABLE, CREATE and DROP INDEX). Each statement's parser
// starts at the token after its leading keywords and ends with the statement end.
// Checks that need the table or the engine's limits belong to preparation.
#pragma once

#include "engine/sql/clause_parser.h"

namespace vizara {

class TDefinitionParser : public TClauseParser {
 public:
  using TClauseParser::TClauseParser;

  // Runs the parser of the query's statement kind.
  void ParseDefinition();

 private:
  void ParseCreateTable();
  void ParseAlterTable();
  void ParseCreateIndex();
  void ParseEmptyTable();
  void ParseOptimizeTable();
  void ParseTransferTable(std::string_view direction);
  void ParseRepairTable();
  void ParseRenameTable();
  void ParseDropIndex();

  bool ParseIfExists();
  bool ParseIfNotExists();
  // secondName: the head of a new name in REDEFINE.
  void ParseColumnHead(TCreateField& field, bool typeRequired, bool secondName);
  void ParseColumnAttributes(TCreateField& field);
  void ParseColumnValue(std::string_view what, std::string& value, bool& given);
  void ParseIndexColumn(TCreateIndex& index);
  void ParseIndexFlags(TCreateIndex& index);
  void ParseIndexColumns(TCreateIndex& index);
  void ParseIndexCompression(TCreateIndex& index);
  TCreateIndex& ParsePrimaryKeyClause();
  void ParseTableOptions();
  void ParseAlterOptions();
  void ParseTransferOptions();
  // An additive expression without columns, evaluated at once, as text.
  std::string ParseConstantText();
  // The first character of a constant of the plain string type.
  char ParseCharacterConstant();
  TCreateIndex& AddIndexDefinition();
};

}  // namespace vizara
