/*
 * Defines constructor and destructor where TDataQuery is complete, as its unique_ptr members need.
 */
#include "engine/sql/parsed_statement.h"

#include "engine/sql/data_query.h"

namespace vizara {

TParsedStatement::TParsedStatement() = default;
TParsedStatement::~TParsedStatement() = default;

}  // namespace vizara
