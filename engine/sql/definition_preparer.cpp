/*
 * Turns the parsed form of CREATE TABLE, CREATE INDEX and ALTER TABLE into field and index
 * descriptors, which are left in the query's Target. Each path first clears what an earlier
 * preparation left there, then fills fields before indexes, because index columns are resolved by
 * name against the field list. A new table is described from the statement alone; the other two
 * open the existing table and read its definitions. ALTER TABLE loads the whole current structure
 * and applies the clauses on top of it, recording in StructureChanged whether anything was asked
 * for. Errors are raised through the statement's verifier, at the offending token or place where
 * one is known.
 */
#include "engine/sql/definition_preparer.h"

#include <algorithm>

#include "engine/core/data_directory.h"
#include "engine/core/data_types.h"
#include "engine/core/table_format.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_verifier.h"
#include "engine/sql/data_query.h"
#include "engine/sql/definition_items.h"
#include "engine/sql/query_statement.h"
#include "platform/strings.h"

namespace vizara {

namespace {

// Stored field numbers start at 1, so negative numbers can stand for the built-in columns in an
// index key without meeting a real field.
constexpr int16_t kRecordIDField = -1;
constexpr int16_t kRecordHashField = -2;
// Slot 0 is the primary index and kTextIndexSlot the text index; the secondary indexes have the
// slots between them.
constexpr int32_t kSecondarySlots = kTextIndexSlot - 1;
constexpr uint8_t kFullCompression = 3;

bool SameName(std::string_view a, std::string_view b) { return CompareShortText(a, b) == 0; }

// For other types the declared size is ignored and 0 is put in the descriptor.
bool HasDeclaredSize(uint8_t type) {
  return type == kTypeString || type == kTypeBytes || type == kTypeVarBytes;
}

// The primary index of a table that defines none: a single key field, the record ID. It also
// replaces a primary index that ALTER TABLE drops.
void SetRecordIDPrimary(IndexDescriptor& index) {
  index.Clear();
  index.SetFieldCount(1);
  index.SetFieldNumber(0, kRecordIDField);
}

// Closes the cursor whatever way the preparation leaves.
class TCursorCloser {
 public:
  explicit TCursorCloser(TDataCursor& cursor) : Cursor(cursor) {}
  ~TCursorCloser() {
    // A destructor must not let an exception out: during unwinding from another error that would
    // end the program.
    try {
      if (Cursor.Active) Cursor.CloseCursor(false);
    } catch (...) {
      // The error that ended the preparation is the one to report.
    }
  }
  TCursorCloser(const TCursorCloser&) = delete;
  TCursorCloser& operator=(const TCursorCloser&) = delete;

 private:
  TDataCursor& Cursor;
};

}  // namespace

void TDataQuery::PrepareCreateTable() { TDefinitionPreparer(*this).PrepareCreateTable(); }
void TDataQuery::PrepareCreateIndex() { TDefinitionPreparer(*this).PrepareCreateIndex(); }
void TDataQuery::PrepareAlterTable() { TDefinitionPreparer(*this).PrepareAlterTable(); }

// Declared [[noreturn]], which is why ResolveColumn can end in this call without returning a
// value, and why callers may rely on the checked condition afterwards.
void TDefinitionPreparer::RaiseAt(int32_t line, int32_t column,
                                  const std::string& message) const {
  Query.Statement.Verifier->RaiseErrorAt(line, column, message);
}

// Must run before the cursor is used: OpenTargetTable is called here, and the callers take
// Target.Cursor only afterwards. Clearing every index slot matters because the later steps write
// just the slots they need.
void TDefinitionPreparer::ResetDescriptors() {
  Query.Target.FieldDescriptors.clear();
  for (IndexDescriptor& index : Query.Target.IndexDescriptors) index.Clear();
  Query.Target.SecondaryIndexCount = 0;
  Query.Target.TextIndexDescriptor.Clear();
  Query.Target.StructureChanged = false;
  Query.OpenTargetTable();
}

void TDefinitionPreparer::SetReadSettings(TDataCursor& cursor) {
  cursor.Exclusive = true;
  cursor.Temporary = false;
}

// count is the number of columns the table would have, so exactly kMaxFieldCount passes. Without a
// token to point at, the error is placed at the start of the statement.
void TDefinitionPreparer::CheckFieldCount(std::size_t count, const TCreateField& extra) const {
  if (count <= kMaxFieldCount) return;
  const std::string message =
      "A table cannot have more than " + std::to_string(kMaxFieldCount) + " columns";
  if (extra.NameToken != nullptr) {
    Query.Statement.Verifier->RaiseTokenError(*extra.NameToken, message);
  }
  RaiseAt(1, 1, message);
}

// Has to come before the column count is cast to uint8_t, where 257 columns would wrap to 1.
void TDefinitionPreparer::CheckKeyFieldCount(const TCreateIndex& definition) const {
  if (definition.Columns.size() <= static_cast<std::size_t>(kMaxKeyFields)) return;
  RaiseAt(definition.Line, definition.Column,
          "An index cannot have more than " + std::to_string(kMaxKeyFields) + " columns");
}

// Does not set FieldNumber: the caller does, by position for a new table and from the next unused
// number for an added column.
void TDefinitionPreparer::FillField(FieldDescriptor& field, const TCreateField& definition) const {
  field.Name = definition.Name;
  field.Description = definition.Description;
  field.DataType = definition.DataType;
  field.SubType = definition.SubType;
  field.Size = HasDeclaredSize(definition.DataType) ? static_cast<uint16_t>(definition.Size) : 0;
  field.Decimals = definition.DataType == kTypeBCD ? definition.Scale : 0;
  field.Required = definition.Required ? 1 : 0;
  field.CharCase = definition.CharCase;
  field.DefaultValue = definition.DefaultValue;
  field.MinValue = definition.MinValue;
  field.MaxValue = definition.MaxValue;
  field.Compression = definition.Compression;
  field.Calculated = 0;
}

// The table's own columns are searched first, so a real column with the name of a built-in one
// wins. The result is a number to store in an index key, negative for the built-in columns.
int16_t TDefinitionPreparer::ResolveColumn(const std::string& name, const TExpToken* token,
                                           const std::vector<FieldDescriptor>& fields,
                                           bool byPosition) const {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (SameName(fields[i].Name, name)) {
      // Position and stored number can differ in an existing table. If columns numbered 1, 2 and 3
      // lose the second, the last one is at position 2 but keeps number 3, and its indexes must go
      // on using 3.
      return byPosition ? static_cast<int16_t>(i + 1) : fields[i].FieldNumber;
    }
  }
  if (SameName(name, "RecordID")) return kRecordIDField;
  if (SameName(name, "RecordHash")) return kRecordHashField;
  if (token != nullptr) Query.Statement.Verifier->ExpectedError(*token, "column name");
  RaiseAt(1, 1, "Expected column name but instead found " + name);
}

// The key count is checked before the descriptor is touched. An unknown column raises halfway
// through and leaves it partly filled; the next preparation clears it.
void TDefinitionPreparer::FillIndex(IndexDescriptor& index, const TCreateIndex& definition,
                                    const std::vector<FieldDescriptor>& fields,
                                    bool byPosition) const {
  CheckKeyFieldCount(definition);
  index.Clear();
  index.SetName(definition.Name);
  index.SetUnique(definition.Unique);
  index.SetCaseInsensitive(definition.NoCase);
  index.SetCompression(definition.Compression);
  index.SetFieldCount(static_cast<uint8_t>(definition.Columns.size()));
  for (std::size_t i = 0; i < definition.Columns.size(); ++i) {
    const TCreateIndexField& column = *definition.Columns[i];
    const int key = static_cast<int>(i);
    index.SetFieldNumber(key, ResolveColumn(column.Name, column.Token.get(), fields, byPosition));
    if (column.Descending) {
      index.SetFieldDescending(key, true);
      // The index as a whole is marked descending as soon as one of its key columns is.
      index.SetDescending(true);
    }
  }
}

// Requires a parsed text index; both callers test for null first. Only the columns come from the
// statement: the name, the compression and the absence of counts are fixed.
void TDefinitionPreparer::FillTextIndex(const std::vector<FieldDescriptor>& fields,
                                        bool byPosition) {
  const TCreateIndex& definition = *Query.Parsed().TextIndex;
  CheckKeyFieldCount(definition);
  IndexDescriptor& index = Query.Target.TextIndexDescriptor;
  index.Clear();
  index.SetName(kTextIndexName);
  index.SetCompression(kFullCompression);
  index.SetNoCounts(true);
  index.SetFieldCount(static_cast<uint8_t>(definition.Columns.size()));
  for (std::size_t i = 0; i < definition.Columns.size(); ++i) {
    const TCreateIndexField& column = *definition.Columns[i];
    index.SetFieldNumber(static_cast<int>(i),
                         ResolveColumn(column.Name, column.Token.get(), fields, byPosition));
  }
}

void TDefinitionPreparer::PrepareCreateTable() {
  const TParsedStatement& parsed = Query.Parsed();
  ResetDescriptors();
  // The element at kMaxFieldCount, counted from zero, is the first column over the limit, so the
  // error points at it. The test also keeps that subscript within the list.
  if (parsed.ColumnDefinitions.size() > kMaxFieldCount) {
    CheckFieldCount(parsed.ColumnDefinitions.size(), *parsed.ColumnDefinitions[kMaxFieldCount]);
  }
  // One primary and kSecondarySlots secondary indexes fit. A longer list would run into the text
  // index's slot, so it is refused before any slot is filled.
  if (parsed.IndexDefinitions.size() > static_cast<std::size_t>(kSecondarySlots + 1)) {
    const TCreateIndex& extra = *parsed.IndexDefinitions[kSecondarySlots + 1];
    RaiseAt(extra.Line, extra.Column,
            "A table cannot have more than " + std::to_string(kSecondarySlots + 1) + " indexes");
  }
  std::vector<FieldDescriptor>& fields = Query.Target.FieldDescriptors;
  fields.resize(parsed.ColumnDefinitions.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    fields[i].FieldNumber = static_cast<int16_t>(i + 1);
    FillField(fields[i], *parsed.ColumnDefinitions[i]);
  }
  if (parsed.IndexDefinitions.empty()) {
    SetRecordIDPrimary(Query.Target.IndexDescriptors[0]);
  } else {
    for (std::size_t slot = 0; slot < parsed.IndexDefinitions.size(); ++slot) {
      FillIndex(Query.Target.IndexDescriptors[slot], *parsed.IndexDefinitions[slot], fields, true);
    }
    // The first definition took slot 0 as the primary index, so three definitions give two
    // secondary indexes. With no definitions the count stays at the 0 set by the reset.
    Query.Target.SecondaryIndexCount = static_cast<int32_t>(parsed.IndexDefinitions.size()) - 1;
  }
  if (parsed.TextIndex != nullptr) FillTextIndex(fields, true);
}

// The new index is described in slot 0, whatever slots the table already uses. The fields are
// needed only to resolve names, so they stay in a local list and Target.FieldDescriptors remains
// empty.
void TDefinitionPreparer::PrepareCreateIndex() {
  ResetDescriptors();
  TDataCursor& cursor = *Query.Target.Cursor;
  SetReadSettings(cursor);
  cursor.OpenCursor();
  // Made only after the open succeeded. From here on a return or an error closes the cursor, so
  // whatever is needed later must be copied out before that.
  TCursorCloser closer(cursor);
  std::vector<FieldDescriptor> fields;
  const int32_t count = cursor.GetTableFieldCount();
  for (int32_t position = 1; position <= count; ++position) {
    fields.push_back(cursor.GetFieldDefAt(position));
  }
  if (!Query.Parsed().IndexDefinitions.empty()) {
    FillIndex(Query.Target.IndexDescriptors[0], *Query.Parsed().IndexDefinitions.front(), fields,
              false);
  }
}

void TDefinitionPreparer::PrepareAlterTable() {
  ResetDescriptors();
  TDataCursor& cursor = *Query.Target.Cursor;
  SetReadSettings(cursor);
  // With IF EXISTS and no such table, preparation ends with empty descriptors and StructureChanged
  // false. The test must precede OpenCursor, which needs the table.
  if (Query.Parsed().IfExists &&
      !Query.Target.Directory->TableExists(cursor.TableName, false, false)) {
    return;
  }
  cursor.OpenCursor();
  TCursorCloser closer(cursor);

  bool& changed = Query.Target.StructureChanged;
  // Each setting below follows one pattern: if the statement gives it, the structure counts as
  // changed, even when the value equals the present one; otherwise the table's present value is
  // copied into the options, so that they describe the altered table in full.
  if (Query.Parsed().EncryptedGiven) {
    changed = true;
  } else {
    Query.Prepared.Options.Encrypted = cursor.GetEncrypted();
    Query.Prepared.Options.Password = cursor.GetPassword();
  }
  if (Query.Parsed().LocaleIDGiven) {
    changed = true;
  } else {
    Query.Prepared.Options.LocaleID = static_cast<int32_t>(cursor.GetLocaleID());
  }
  if (Query.Parsed().IndexPageSizeGiven) {
    changed = true;
  } else {
    Query.Prepared.Options.IndexPageSize = cursor.GetIndexPageSize();
  }
  if (Query.Parsed().BlobBlockSizeGiven) {
    changed = true;
  } else {
    Query.Prepared.Options.BlobBlockSize = cursor.GetBlobBlockSize();
  }
  if (Query.Parsed().DescriptionGiven) {
    changed = true;
  } else {
    Query.Prepared.Options.Description = cursor.GetDescription();
  }
  if (Query.Parsed().UserMajorVersionGiven) {
    changed = true;
  } else {
    Query.Prepared.Options.UserMajorVersion = cursor.GetUserMajorVersion();
  }
  if (Query.Parsed().UserMinorVersionGiven) {
    changed = true;
  } else {
    Query.Prepared.Options.UserMinorVersion = cursor.GetUserMinorVersion();
  }
  if (Query.Parsed().LastAutoIncGiven || Query.Parsed().StopWordsGiven ||
      Query.Parsed().SpaceCharsGiven || Query.Parsed().IncludeCharsGiven) {
    changed = true;
  }

  // The highest stored number, not the count, is what new columns continue from: fields numbered
  // 1, 3 and 7 make a count of 3, but the next column must get 8.
  int16_t highest = 0;
  const int32_t count = cursor.GetTableFieldCount();
  for (int32_t position = 1; position <= count; ++position) {
    Query.Target.FieldDescriptors.push_back(cursor.GetFieldDefAt(position));
    highest = std::max(highest, Query.Target.FieldDescriptors.back().FieldNumber);
  }
  // Columns are altered before the index clauses are applied, so those clauses can name columns
  // added or renamed by the same statement.
  AlterColumns(highest);

  const int32_t secondaries = cursor.GetIndexCount();
  Query.Target.SecondaryIndexCount = secondaries;
  // The count leaves out the primary index, hence the <=: two secondary indexes mean slots 0, 1
  // and 2. The second bound keeps the loop off the text index's slot.
  for (int32_t slot = 0; slot <= secondaries && slot < kTextIndexSlot; ++slot) {
    Query.Target.IndexDescriptors[static_cast<std::size_t>(slot)] = cursor.GetIndexDef(slot);
  }
  AlterPrimaryIndex();

  // The present text index is kept unless the statement defines one, which then overwrites it.
  Query.Target.TextIndexDescriptor = cursor.GetIndexDef(kTextIndexSlot);
  if (Query.Parsed().TextIndex != nullptr) {
    FillTextIndex(Query.Target.FieldDescriptors, false);
    changed = true;
  }
}

// Applies the column clauses in the order written, each to the list the earlier ones left.
// Dropping a column and then adding one of the same name therefore works, and the new column gets
// a new number. Moving or renaming a column leaves its stored number alone, so indexes that refer
// to it still match.
void TDefinitionPreparer::AlterColumns(int16_t highestNumber) {
  std::vector<FieldDescriptor>& fields = Query.Target.FieldDescriptors;
  bool& changed = Query.Target.StructureChanged;
  int16_t nextNumber = highestNumber;
  auto find = [&fields](const std::string& name) {
    return std::find_if(fields.begin(), fields.end(),
                        [&name](const FieldDescriptor& f) { return SameName(f.Name, name); });
  };
  auto unknown = [this](const TCreateField& definition) {
    if (definition.NameToken != nullptr) {
      Query.Statement.Verifier->ExpectedError(*definition.NameToken, "column name");
    }
    RaiseAt(1, 1, "Expected column name but instead found " + definition.Name);
  };

  for (const auto& item : Query.Parsed().ColumnDefinitions) {
    const TCreateField& definition = *item;
    auto match = find(definition.Name);
    if (definition.AddColumn) {
      if (match != fields.end()) {
        if (definition.IfNotExists) continue;
        const std::string message = "Duplicate " + definition.Name + " column not allowed";
        if (definition.NameToken != nullptr) {
          Query.Statement.Verifier->RaiseTokenError(*definition.NameToken, message);
        }
        RaiseAt(1, 1, message);
      }
      // Checked against the list as it stands now, so an earlier DROP in the same statement makes
      // room for this column.
      CheckFieldCount(fields.size() + 1, definition);
      changed = true;
      FieldDescriptor field;
      field.FieldNumber = ++nextNumber;
      FillField(field, definition);
      const std::size_t newCount = fields.size() + 1;
      const std::size_t position = definition.Position;
      // Positions count from 1. With three columns, position 2 inserts at offset 1 and position 4
      // goes at the end; 0 or anything beyond 4 also appends.
      if (position >= 1 && position <= newCount) {
        fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(position - 1), field);
      } else {
        fields.push_back(field);
      }
      continue;
    }
    if (match == fields.end()) {
      if (definition.IfExists) continue;
      unknown(definition);
    }
    if (definition.DropColumn) {
      fields.erase(match);
      changed = true;
      continue;
    }
    if (!definition.RedefineColumn) continue;
    if (definition.Position != 0) {
      // Copied out first, because erasing destroys the element. The target position then counts in
      // the shortened list: moving the first of four columns to position 3 leaves three, inserts
      // at offset 2 and makes it the third of four.
      FieldDescriptor moved = *match;
      fields.erase(match);
      const std::size_t position = definition.Position;
      if (position <= fields.size() + 1) {
        fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(position - 1), moved);
      } else {
        fields.push_back(moved);
      }
      // The erase and insert invalidated the iterator. The search must use the old name, so this
      // has to happen before the renaming below.
      match = find(moved.Name);
      changed = true;
    }
    FieldDescriptor& field = *match;
    // A data type of 0 means the clause gave none, and the type, size and scale stay as they were.
    if (definition.DataType != 0) {
      field.DataType = definition.DataType;
      field.SubType = definition.SubType;
      field.Size = HasDeclaredSize(definition.DataType) ? static_cast<uint16_t>(definition.Size)
                                                        : 0;
      field.Decimals = definition.DataType == kTypeBCD ? definition.Scale : 0;
      changed = true;
    }
    if (!definition.NewName.empty()) {
      // Later clauses of the statement find the column under its new name only.
      field.Name = definition.NewName;
      changed = true;
    }
    if (definition.HasDescription) {
      field.Description = definition.Description;
      changed = true;
    }
    if (definition.CharCaseGiven) {
      field.CharCase = definition.CharCase;
      changed = true;
    }
    // The separate flag tells an explicit change to nullable from a clause that says nothing about
    // it; Required is false in both.
    if (definition.NullabilityGiven) {
      field.Required = definition.Required ? 1 : 0;
      changed = true;
    }
    if (definition.HasDefault) {
      field.DefaultValue = definition.DefaultValue;
      changed = true;
    }
    if (definition.HasMin) {
      field.MinValue = definition.MinValue;
      changed = true;
    }
    if (definition.HasMax) {
      field.MaxValue = definition.MaxValue;
      changed = true;
    }
    if (definition.CompressionGiven) {
      field.Compression = definition.Compression;
      changed = true;
    }
    field.Calculated = 0;
  }
}

// Works on slot 0 alone, after PrepareAlterTable has loaded the current primary index into it. Key
// columns resolve to stored numbers in the already altered field list.
void TDefinitionPreparer::AlterPrimaryIndex() {
  bool dropSeen = false;
  for (const auto& item : Query.Parsed().IndexDefinitions) {
    const TCreateIndex& definition = *item;
    Query.Target.StructureChanged = true;
    if (definition.DropIndex) {
      dropSeen = true;
      SetRecordIDPrimary(Query.Target.IndexDescriptors[0]);
      continue;
    }
    // The cursor still reports the table as it is on disk, so a DROP earlier in this statement has
    // to be remembered in dropSeen for a following ADD to be accepted. Without one, ADD is allowed
    // only over the default primary index.
    if (definition.AddIndex && !dropSeen && !Query.Target.Cursor->HasDefaultPrimaryIndex()) {
      RaiseAt(definition.Line, definition.Column,
              "Cannot REDEFINE an existing primary index using the ADD keyword");
    }
    FillIndex(Query.Target.IndexDescriptors[0], definition, Query.Target.FieldDescriptors, false);
  }
}

}  // namespace vizara
