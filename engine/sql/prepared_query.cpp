#include "engine/sql/prepared_query.h"

#include "engine/cursor/data_cursor.h"
#include "engine/sql/data_query.h"
#include "engine/sql/parsed_statement.h"

namespace vizara {

namespace {

// Copies the records and trees of a query as written into its stages: the statement's
// parameters follow their tokens into the copies, and whatever names the query written
// (a record's query, a token's owner) or one of its nested queries written (the operand
// of IN) names the stage query made for it instead.
class TWrittenCopier {
 public:
  TWrittenCopier(TDataQuery& query, const TPreparedQuery& prepared,
                 std::vector<TExpToken*>& parameters)
      : Query(query), Prepared(prepared), Parameters(parameters) {}

  TDataQuery* StageOf(TDataQuery* written) const {
    if (written == &Query.WrittenQuery()) return &Query;
    const auto& nested = Query.Parsed().SubQueries;
    for (std::size_t i = 0; i < nested.size() && i < Prepared.SubQueries.size(); ++i) {
      if (nested[i].get() == written) return Prepared.SubQueries[i].get();
    }
    return written;
  }

  IExpressionOwner* StageOf(IExpressionOwner* owner) const {
    auto* written = dynamic_cast<TDataQuery*>(owner);
    return written != nullptr ? StageOf(written) : owner;
  }

  // A copy of a condition tree with every token's position and links. Copied with a
  // stack of its own, like the tree's destructor frees it, so that a very deep tree
  // cannot exhaust the call stack.
  std::unique_ptr<TExpToken> CopyCondition(const TExpToken* tree) const {
    if (tree == nullptr) return nullptr;
    // A link to the written parent becomes a link to its copy; any other stays.
    auto copyOf = [this](const TExpToken& from, const TExpToken* parent,
                         TExpToken* parentCopy) {
      auto to = std::make_unique<TExpToken>();
      to->Assign(from);
      to->Line = from.Line;
      to->Column = from.Column;
      to->Owner = StageOf(from.Owner);
      if (parent != nullptr && from.Parent == parent) to->Parent = parentCopy;
      for (TExpToken*& parameter : Parameters) {
        if (parameter == &from) parameter = to.get();
      }
      return to;
    };
    std::unique_ptr<TExpToken> root = copyOf(*tree, nullptr, nullptr);
    std::vector<std::pair<const TExpToken*, TExpToken*>> pending{{tree, root.get()}};
    while (!pending.empty()) {
      const auto [from, to] = pending.back();
      pending.pop_back();
      if (from->Left) {
        to->Left = copyOf(*from->Left, from, to);
        pending.emplace_back(from->Left.get(), to->Left.get());
      }
      if (from->Right) {
        to->Right = copyOf(*from->Right, from, to);
        pending.emplace_back(from->Right.get(), to->Right.get());
      }
      to->Arguments.reserve(from->Arguments.size());
      for (const auto& argument : from->Arguments) {
        if (!argument) {
          to->Arguments.push_back(nullptr);
          continue;
        }
        to->Arguments.push_back(copyOf(*argument, from, to));
        pending.emplace_back(argument.get(), to->Arguments.back().get());
      }
    }
    return root;
  }

  std::unique_ptr<TResultField> CopyResultField(const TResultField& written) const {
    auto column = std::make_unique<TResultField>(StageOf(written.Query));
    column->Name = written.Name;
    column->TableQualifier = written.TableQualifier;
    column->ResultName = written.ResultName;
    column->NameDerived = written.NameDerived;
    column->Calculated = written.Calculated;
    column->AggregateExpression = written.AggregateExpression;
    column->AggregateKind = written.AggregateKind;
    column->CountAll = written.CountAll;
    column->Hidden = written.Hidden;
    column->Text = written.Text;
    column->Expression = CopyCondition(written.Expression.get());
    column->Alias = CopyCondition(written.Alias.get());
    return column;
  }

  // The tables as written, each a closed copy at its written place, and the joins on
  // them with ON trees of their own.
  void CopySources(std::vector<std::unique_ptr<TSourceTable>>& tables,
                   std::vector<std::unique_ptr<TJoinExpression>>& joins) const {
    const TParsedStatement& parsed = Query.Parsed();
    joins.clear();
    tables.clear();
    for (const auto& written : parsed.SourceTables) {
      auto table = std::make_unique<TSourceTable>(StageOf(written->Query));
      table->Number = written->Number;
      table->DatabaseName = written->DatabaseName;
      table->TableName = written->TableName;
      table->Alias = written->Alias;
      table->Exclusive = written->Exclusive;
      table->Line = written->Line;
      table->Column = written->Column;
      tables.push_back(std::move(table));
    }
    auto copyOf = [&](const TSourceTable* written) -> TSourceTable* {
      for (std::size_t i = 0; i < parsed.SourceTables.size(); ++i) {
        if (parsed.SourceTables[i].get() == written) return tables[i].get();
      }
      return nullptr;
    };
    for (const auto& written : parsed.JoinExpressions) {
      joins.push_back(std::make_unique<TJoinExpression>(
          StageOf(written->Query), written->Kind, copyOf(written->Table),
          CopyCondition(written->Condition.get())));
    }
  }

 private:
  TDataQuery& Query;
  const TPreparedQuery& Prepared;
  std::vector<TExpToken*>& Parameters;
};

}  // namespace

TPreparedQuery::TPreparedQuery() = default;
TPreparedQuery::~TPreparedQuery() = default;

void TPreparedQuery::Start(TDataQuery& query, std::vector<TExpToken*>& parameters) {
  const TParsedStatement& parsed = query.Parsed();
  // The nested queries' stages come first: the trees copied below name them.
  SubQueries.clear();
  for (const auto& written : parsed.SubQueries) {
    SubQueries.push_back(std::make_unique<TDataQuery>(query, *written));
  }
  SetMembers.clear();
  for (const auto& written : parsed.SetMembers) {
    SetMembers.push_back(std::make_unique<TDataQuery>(query, *written));
  }
  const TWrittenCopier copier(query, *this, parameters);
  copier.CopySources(SourceTables, JoinExpressions);
  WhereCondition = copier.CopyCondition(parsed.WhereCondition.get());
  HavingCondition = copier.CopyCondition(parsed.HavingCondition.get());
  OrderByColumns.clear();
  for (const auto& item : parsed.OrderByItems) OrderByColumns.push_back(item->ColumnNumber);
  GroupByColumns.clear();
  for (const auto& item : parsed.GroupByItems) GroupByColumns.push_back(item->ColumnNumber);
  ResultFields.clear();
  for (const auto& written : parsed.ResultFields) {
    ResultFields.push_back(copier.CopyResultField(*written));
  }
  UpdateFields.clear();
  for (const auto& written : parsed.UpdateFields) {
    auto field = std::make_unique<TUpdateField>(copier.StageOf(written->Query));
    field->Name = written->Name;
    field->TableQualifier = written->TableQualifier;
    field->Text = written->Text;
    field->Token = copier.CopyCondition(written->Token.get());
    UpdateFields.push_back(std::move(field));
  }
  UpdateValues.clear();
  for (const auto& written : parsed.UpdateValues) {
    auto value = std::make_unique<TUpdateValue>(copier.StageOf(written->Query));
    value->Text = written->Text;
    value->Token = copier.CopyCondition(written->Token.get());
    UpdateValues.push_back(std::move(value));
  }
  MultipleTables = parsed.MultipleTables;
  Options = parsed.Options;
}

void TPreparedQuery::AddHiddenColumns(TDataQuery& query, std::vector<TExpToken*>& parameters) {
  const TWrittenCopier copier(query, *this, parameters);
  for (const auto& written : query.Parsed().HiddenColumns) {
    ResultFields.push_back(copier.CopyResultField(*written));
  }
}

}  // namespace vizara
