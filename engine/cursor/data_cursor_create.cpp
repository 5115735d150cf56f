// Table creation, deletion, renaming and emptying, index definition and building, the
// checks every table definition passes, and the comparisons and renumbering that
// ALTER TABLE and UPGRADE TABLE use.
//
// A failed creation leaves no files behind: the shared table removes what it had
// made when its own creation fails, and a failure after that (the full-text
// parameters, the close that writes the new headers) deletes the new table again.
// A stopped index build restores the index file from the backup taken before it
// began and reports the error that stopped it; the backup is taken after all cached
// changes were written, so nothing but the build's own changes is dropped.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/buffered_file.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_file.h"
#include "engine/core/data_types.h"
#include "engine/core/date_text.h"
#include "engine/core/date_time.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/format_settings.h"
#include "engine/core/index_definitions.h"
#include "engine/core/number_text.h"
#include "engine/core/table_format.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/deferred_keys.h"
#include "engine/cursor/remote_items.h"
#include "platform/locale.h"
#include "platform/short_string.h"
#include "platform/strings.h"

namespace vizara {

namespace {

inline constexpr int32_t kMinNewIndexPageSize = 1024;
inline constexpr int32_t kMaxNewIndexPageSize = 16384;
inline constexpr int32_t kMinNewBlobBlockSize = 64;
inline constexpr int32_t kMaxNewBlobBlockSize = 65536;
inline constexpr std::size_t kMaxPasswordLength = 128;
inline constexpr int32_t kMaxFieldSize = 512;
inline constexpr int32_t kMaxWideFieldSize = 256;
inline constexpr int32_t kRecordIDKeySize = 5;     // null byte + 4
inline constexpr int32_t kRecordHashKeySize = 17;  // null byte + 16
inline constexpr uint8_t kCauseOther = 0;
inline constexpr uint8_t kCauseKeyViolation = 1;
inline constexpr const char* kPrimaryIndexName = "Primary";
// From this server version on the index requests carry the data-lost wish.
inline constexpr int32_t kServerVersionIndexDataLost = 42500;

bool SameName(std::string_view a, std::string_view b) {
  const std::string left(a);
  const std::string right(b);
  return LocaleCompareStr(0, left.c_str(), right.c_str(), 0, true) == 0;
}

int32_t RoundUpTo8(int32_t value) {
  const int64_t rounded = (int64_t(value) + 7) / 8 * 8;
  return int32_t(std::clamp<int64_t>(rounded, INT32_MIN, INT32_MAX));
}

int32_t MaxKeySizeFor(int32_t indexPageSize) {
  return std::min(kMaxIndexKeySize, (indexPageSize - kIndexPageHeaderSize) / 3);
}

// Finds a field of a definition list by its field number.
const FieldDescriptor* FieldByNumber(int32_t fieldCount, const FieldDescriptor* fields,
                                     int32_t number) {
  for (int32_t i = 0; i < fieldCount; ++i) {
    if (fields[i].FieldNumber == number) return &fields[i];
  }
  return nullptr;
}

using TFieldLookup = std::function<const FieldDescriptor*(int32_t number)>;

struct TKeySum {
  int32_t Size = 0;
  int32_t FieldCount = 0;
};

// Walks the key field numbers: a 0 ends the list only when another 0 follows it.
// bad(number) raises for a field the table does not have, blob(field) for a BLOB
// key field.
template <typename Bad, typename Blob>
TKeySum SumKeyFields(const IndexDescriptor& index, const TFieldLookup& lookup, Bad bad, Blob blob) {
  TKeySum sum;
  for (int i = 0; i < kMaxIndexKeyFields; ++i) {
    const int16_t number = index.GetFieldNumber(i);
    if (number == 0) {
      const int16_t next = i + 1 < kMaxIndexKeyFields ? index.GetFieldNumber(i + 1) : 0;
      if (next != 0) bad(next);
      break;
    }
    if (number == kRecordIDFieldNumber) {
      sum.Size += kRecordIDKeySize;
    } else if (number == kRecordHashFieldNumber) {
      sum.Size += kRecordHashKeySize;
    } else {
      const FieldDescriptor* field = lookup(number);
      if (field == nullptr) bad(number);
      if (field->DataType == kTypeBlob) blob(*field);
      sum.Size += GetKeyFieldSize(*field) + 1;
    }
    ++sum.FieldCount;
  }
  return sum;
}

IndexDescriptor TextIndexOver(const IndexDescriptor& given) {
  IndexDescriptor text = TIndexDefinitions::TextIndexDescriptor();
  int count = 0;
  for (int i = 0; i < kMaxIndexKeyFields; ++i) {
    const int16_t number = given.GetFieldNumber(i);
    if (number == 0) break;
    text.SetFieldNumber(i, number);
    ++count;
  }
  text.SetFieldCount(uint8_t(count));
  return text;
}

// Progress of a long operation: whole percents, reported when they grew by the step.
class TProgress {
 public:
  TProgress(TDataCursor& cursor, int32_t total)
      : Cursor(cursor), Total(total), Step(std::max<int32_t>(cursor.GetProgressStep(), 1)) {}
  void Report(int32_t done) {
    if (Total <= 0) return;
    const int32_t percent = int32_t(double(done) / double(Total) * 100.0);
    if (percent >= Last + Step) {
      Last = percent;
      Cursor.DoProgress(int16_t(percent));
    }
  }
  void Finish() {
    if (Last != 100) Cursor.DoProgress(100);
  }

 private:
  TDataCursor& Cursor;
  int32_t Total;
  int32_t Step;
  int32_t Last = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------
// Definition checks

void TDataCursor::VerifyFieldDefs(bool assignOffsets, int32_t fieldCount, FieldDescriptor* fields,
                                  bool calculatedAllowed) {
  int64_t offset = record_header::kSize;
  for (int32_t i = 0; i < fieldCount; ++i) {
    FieldDescriptor& field = fields[i];
    field.Name = CutShort(TrimText(field.Name), kFieldNameMax);
    auto fail = [&](uint16_t code) {
      RaiseError(
          code,
          {.Database = GetDatabaseDisplayName(), .Table = GetDisplayName(), .Field = field.Name});
    };
    if (field.Name.empty() || SameName(field.Name, "RecordID") ||
        SameName(field.Name, "RecordHash") || !IsIdentStartChar(field.Name[0])) {
      fail(VIZARA_INVALIDFIELDNAME);
    }
    for (int32_t j = 0; j < fieldCount; ++j) {
      if (j == i) continue;
      if (SameName(TrimText(fields[j].Name), field.Name)) fail(VIZARA_INVALIDFIELDNAME);
      if (field.FieldNumber != kRecordIDFieldNumber &&
          field.FieldNumber != kRecordHashFieldNumber &&
          fields[j].FieldNumber == field.FieldNumber) {
        fail(VIZARA_INVALIDFLDTYPE);
      }
    }
    switch (field.DataType) {
      case kTypeUnknown:
        fail(VIZARA_INVALIDFLDTYPE);
        break;
      case kTypeString:
      case kTypeBytes:
      case kTypeVarBytes: {
        const int32_t limit = field.DataType == kTypeString && field.SubType == kSubWide
                                  ? kMaxWideFieldSize
                                  : kMaxFieldSize;
        if (field.Size < 1 || field.Size > limit) fail(VIZARA_INVALIDFLDTYPE);
        break;
      }
      case kTypeDate:
      case kTypeBlob:
      case kTypeBoolean:
      case kTypeSmallInt:
      case kTypeInteger:
      case kTypeFloat:
      case kTypeBCD:
      case kTypeTime:
      case kTypeTimestamp:
      case kTypeWord:
      case kTypeLargeInt:
        field.Size = 0;
        break;
      default:
        // A code the engine has no type for would give a field no stored size.
        fail(VIZARA_INVALIDFLDTYPE);
        break;
    }
    if (!IsValidFieldValueText(field.DefaultValue, field.DataType) ||
        !IsValidFieldValueText(field.MinValue, field.DataType) ||
        !IsValidFieldValueText(field.MaxValue, field.DataType)) {
      fail(VIZARA_INVALIDVCHKSTRUCT);
    }
    const bool compressionOk =
        field.Compression == 0 || (field.DataType == kTypeBlob && field.Compression <= 9);
    if (!compressionOk || (field.Calculated != 0 && !calculatedAllowed)) {
      fail(VIZARA_INVALIDFLDTYPE);
    }
    if (field.DataType != kTypeBCD) field.Decimals = 0;
    SetPhysicalFieldSize(field);
    SetPhysicalFieldDecimals(field);
    if (assignOffsets && field.Calculated == 0) {
      // The record size is 16-bit: a definition that outgrows it is refused here
      // rather than wrapping the offsets of the later fields.
      if (offset + field.PhysicalSize + 1 > int64_t(kMaxRecordSize)) fail(VIZARA_RECTOOBIG);
      field.Offset = uint16_t(offset);
      offset += int64_t(field.PhysicalSize) + 1;
    }
  }
}

void TDataCursor::VerifyIndexDefs(uint32_t localeID, int32_t indexPageSize, int32_t fieldCount,
                                  const FieldDescriptor* fields, int32_t secondaryCount,
                                  IndexDescriptor* indexes) {
  (void)localeID;
  const int32_t maxKey = MaxKeySizeFor(indexPageSize);
  const TFieldLookup lookup = [&](int32_t number) {
    return FieldByNumber(fieldCount, fields, number);
  };
  auto fail = [&](uint16_t code, const std::string& indexName, const std::string& message = {}) {
    RaiseError(code, {.Database = GetDatabaseDisplayName(),
                      .Table = GetDisplayName(),
                      .Field = {},
                      .Index = indexName,
                      .Message = message});
  };
  for (int32_t slot = 0; slot <= secondaryCount; ++slot) {
    IndexDescriptor& index = indexes[slot];
    std::string name;
    if (slot == kPrimaryIndexSlot) {
      index.SetName("");
      index.SetUnique(true);
      if (index.GetFieldNumber(0) == 0) index = TIndexDefinitions::DefaultPrimaryDescriptor();
      name = kPrimaryIndexName;
    } else {
      name = CutShort(TrimText(index.GetName()), kIndexNameMax);
      index.SetName(name);
      if (name.empty() || !IsIdentStartChar(name[0])) fail(VIZARA_INVALIDINDEXNAME, name);
      for (int32_t other = 1; other < slot; ++other) {
        if (SameName(TrimText(indexes[other].GetName()), name)) fail(VIZARA_INDEXEXISTS, name);
      }
    }
    const TKeySum sum = SumKeyFields(
        index, lookup,
        [&](int32_t number) { fail(VIZARA_INVALIDIDXDESC, name, std::to_string(number)); },
        [&](const FieldDescriptor& field) {
          RaiseError(VIZARA_SEARCHCOLREQD, {.Database = GetDatabaseDisplayName(),
                                            .Table = GetDisplayName(),
                                            .Field = field.Name,
                                            .Index = name});
        });
    if (sum.Size == 0 || sum.Size > maxKey) fail(VIZARA_INVALIDKEY, name);
    int32_t keySize = sum.Size;
    if (!index.GetUnique()) keySize += kRecordIDSuffixSize;
    // No index page takes a key longer than the largest key, RecordID suffix included.
    if (keySize > kMaxIndexKeySize) fail(VIZARA_INVALIDKEY, name);
    index.SetFieldCount(uint8_t(sum.FieldCount));
    index.SetKeySize(uint16_t(keySize));
  }
  IndexDescriptor& text = indexes[kTextIndexSlot];
  text = TextIndexOver(text);
  for (int i = 0; i < text.GetFieldCount(); ++i) {
    const int16_t number = text.GetFieldNumber(i);
    const FieldDescriptor* field = lookup(number);
    if (field == nullptr) fail(VIZARA_INVALIDIDXDESC, kTextIndexName, std::to_string(number));
    const bool textField = field->DataType == kTypeString ||
                           (field->DataType == kTypeBlob && field->SubType == kSubMemo);
    if (!textField) {
      RaiseError(VIZARA_SEARCHCOLREQD, {.Database = GetDatabaseDisplayName(),
                                        .Table = GetDisplayName(),
                                        .Field = field->Name,
                                        .Index = kTextIndexName});
    }
  }
}

void TDataCursor::VerifyTableParams(uint32_t localeID, bool encrypted, const std::string& password,
                                    int32_t indexPageSize, int32_t blobBlockSize,
                                    int32_t fieldCount, FieldDescriptor* fields,
                                    int32_t secondaryCount, IndexDescriptor* indexes) {
  if (encrypted) {
    const std::string trimmed = TrimText(password);
    if (trimmed.empty() || trimmed.size() > kMaxPasswordLength) {
      RaiseCursorError(VIZARA_INVALIDPASSWORD);
    }
  }
  if (localeID != 0 && !IsValidLocaleId(localeID)) RaiseCursorError(VIZARA_CANNOTLOADLDDRV);
  if (fieldCount < 1 || fieldCount > kMaxFieldCount) RaiseCursorError(VIZARA_FLDLIMIT);
  if (indexPageSize < kMinNewIndexPageSize || indexPageSize > kMaxNewIndexPageSize) {
    RaiseCursorError(VIZARA_INDEXLIMIT);
  }
  if (secondaryCount < 0 || secondaryCount > kMaxSecondaryIndexes) {
    RaiseCursorError(VIZARA_INDEXLIMIT);
  }
  if (blobBlockSize < kMinNewBlobBlockSize || blobBlockSize > kMaxNewBlobBlockSize) {
    RaiseCursorError(VIZARA_BLOBLIMIT);
  }
  VerifyFieldDefs(true, fieldCount, fields, false);
  VerifyIndexDefs(localeID, indexPageSize, fieldCount, fields, secondaryCount, indexes);
}

int32_t TDataCursor::CalcIndexPageSize(int32_t fieldCount, const FieldDescriptor* fields,
                                       int32_t secondaryCount, const IndexDescriptor* indexes) {
  const TFieldLookup lookup = [&](int32_t number) {
    return FieldByNumber(fieldCount, fields, number);
  };
  int32_t longest = 0;
  const int32_t last = std::clamp(secondaryCount, 0, kMaxSecondaryIndexes);
  for (int32_t slot = 0; slot <= last; ++slot) {
    IndexDescriptor index = indexes[slot];
    if (slot == kPrimaryIndexSlot) {
      index.SetName("");
      index.SetUnique(true);
      if (index.GetFieldNumber(0) == 0) index = TIndexDefinitions::DefaultPrimaryDescriptor();
    }
    const std::string name = slot == kPrimaryIndexSlot ? kPrimaryIndexName : index.GetName();
    const TKeySum sum = SumKeyFields(
        index, lookup,
        [&](int32_t number) {
          RaiseError(VIZARA_INVALIDIDXDESC, {.Database = GetDatabaseDisplayName(),
                                             .Table = GetDisplayName(),
                                             .Field = {},
                                             .Index = name,
                                             .Message = std::to_string(number)});
        },
        [](const FieldDescriptor&) {});
    int32_t size = sum.Size;
    if (!index.GetUnique()) size += kRecordIDSuffixSize;
    longest = std::max(longest, size);
  }
  if (longest <= 256) return 4096;
  if (longest <= 512) return 8192;
  return 16384;
}

// ---------------------------------------------------------------------------------
// Create, delete, rename, empty

void TDataCursor::CreateTable(uint32_t localeID, uint16_t userMajor, uint16_t userMinor,
                              bool encrypted, const std::string& password,
                              const std::string& description, int32_t indexPageSize,
                              int32_t blobBlockSize, int32_t lastAutoIncValue,
                              const TStringList* stopWords, const TCharSet& spaceChars,
                              const TCharSet& includeChars, bool replaceExisting,
                              int32_t fieldCount, const FieldDescriptor* fields,
                              int32_t highestField, int32_t secondaryCount,
                              const IndexDescriptor* indexes, int32_t highestSlot) {
  CommitBeforeChange();
  RequireExclusive();
  RequireWritable();
  // The table object of an open cursor would be lost under the new one.
  RequireClosed();
  indexPageSize = RoundUpTo8(indexPageSize);
  blobBlockSize = RoundUpTo8(blobBlockSize);

  // Work on copies: the checks complete the definitions (trimmed names, sizes,
  // offsets, key sizes), the caller's arrays stay as given.
  if (fieldCount < 1 || fieldCount > kMaxFieldCount || fieldCount > highestField + 1 ||
      fields == nullptr) {
    RaiseCursorError(VIZARA_FLDLIMIT);
  }
  std::vector<FieldDescriptor> fieldDefs(fields, fields + fieldCount);
  std::array<IndexDescriptor, kIndexSlotCount> indexDefs{};
  if (indexes != nullptr) {
    const int32_t given = std::clamp(highestSlot + 1, 0, kIndexSlotCount);
    std::copy(indexes, indexes + given, indexDefs.begin());
  }
  VerifyTableParams(localeID, encrypted, password, indexPageSize, blobBlockSize, fieldCount,
                    fieldDefs.data(), secondaryCount, indexDefs.data());

  if (!replaceExisting && Directory->TableExists(TableName, false, Temporary)) {
    RaiseCursorError(VIZARA_TABLEEXISTS);
  }
  if (RemoteSession) {
    TTableDefinitionItems definition;
    definition.LocaleID = localeID;
    definition.UserMajor = userMajor;
    definition.UserMinor = userMinor;
    definition.Encrypted = encrypted;
    definition.Password = password;
    definition.Description = description;
    definition.IndexPageSize = indexPageSize;
    definition.BlobBlockSize = blobBlockSize;
    definition.LastAutoIncValue = lastAutoIncValue;
    definition.StopWords = stopWords;
    definition.SpaceChars = spaceChars;
    definition.IncludeChars = includeChars;
    definition.FieldCount = fieldCount;
    definition.Fields = fieldDefs.data();
    definition.IndexCount = secondaryCount;
    definition.Indexes = indexDefs.data();
    const uint8_t overwrite = replaceExisting ? 1 : 0;
    RemoteRequest(
        REQUEST_CREATETABLE, false,
        [&] {
          AddRequestText(TableName);
          AddRequestByte(Temporary ? 1 : 0);
          AddTableDefinition(*this, definition, &overwrite, 1);
        },
        nullptr);
    return;
  }

  Table = Directory->CreateTable(TableName, localeID, userMajor, userMinor, encrypted, password,
                                 description, indexPageSize, blobBlockSize, lastAutoIncValue,
                                 uint16_t(fieldCount), fieldDefs.data(), secondaryCount,
                                 indexDefs.data(), Temporary);
  Active = true;
  try {
    StopWords->SetLocaleID(localeID);
    StopWords->Clear();
    if (TDataEngine* engine = DataEngine()) {
      engine->GetTextIndexDefaults(*StopWords, SpaceChars, IncludeChars);
    }
    if (stopWords != nullptr) {
      StopWords->Clear();
      for (int32_t i = 0; i < stopWords->Count(); ++i) StopWords->Add(stopWords->Get(i));
    }
    const TCharSet empty{};
    if (spaceChars != empty) SpaceChars = spaceChars;
    if (includeChars != empty) IncludeChars = includeChars;
    TextParamsLoaded = true;
    // A canned result keeps its full-text parameters in the cursor until it closes for
    // good, as it does after each emptying: its index file starts as its header alone,
    // so that the emptying before each run of its statement has no page to cut away.
    TextParamsChanged = !(Temporary && QueryResult);
    CloseCursor(false);
    TextParamsChanged = true;
  } catch (...) {
    try {
      CloseCursor(false);
    } catch (...) {
    }
    // Whatever was made of the new table goes again.
    try {
      if (Directory->TableExists(TableName, false, Temporary)) Directory->DeleteTable(TableName);
    } catch (...) {
    }
    throw;
  }
}

void TDataCursor::DeleteTable() {
  CommitBeforeChange();
  RequireClosed();
  // A missing or unreadable table fails here, before anything is deleted.
  std::array<uint8_t, data_header::kSize> header{};
  std::string password;
  GetDataHeader(header.data(), password);
  std::fill(password.begin(), password.end(), '\0');
  if (RemoteSession) {
    RemoteRequest(REQUEST_DELETETABLE, false, [this] { AddRequestText(TableName); }, nullptr);
    return;
  }
  Directory->DeleteTable(TableName);
}

void TDataCursor::RenameTable(std::string_view newName) {
  CommitBeforeChange();
  RequireClosed();
  std::array<uint8_t, data_header::kSize> header{};
  std::string password;
  GetDataHeader(header.data(), password);
  std::fill(password.begin(), password.end(), '\0');
  if (RemoteSession) {
    RemoteRequest(
        REQUEST_RENAMETABLE, false,
        [&] {
          AddRequestText(TableName);
          AddRequestText(newName);
        },
        nullptr);
    return;
  }
  Directory->RenameTable(TableName, *Directory, newName, false);
}

void TDataCursor::EmptyTable() {
  if (PrivateKeys != nullptr) PrivateKeys->Drop();
  // A canned result is emptied before each run of its statement: its holder of keys,
  // empty now, is kept for the run's appends rather than made again for each run.
  if (QueryResult && !QuerySource && PrivateKeys != nullptr && Table != nullptr &&
      Table->IsPrivate() && !InTransaction()) {
    if (DeferredKeys == PrivateKeys.get()) DeferredKeys = nullptr;
  } else {
    CommitBeforeChange();
  }
  RequireExclusive();
  RequireWritable();
  if (RemoteSession) {
    RemoteRequest(REQUEST_EMPTYTABLE, false, nullptr, [this] {
      RangeActive = false;
      ReadCursorState();
    });
    return;
  }
  // The full-text parameters survive the emptying: held by the cursor, they are
  // written again into the new index file.
  GetTextIndexParams();
  Table->EmptyFiles();
  TextParamsChanged = true;
  SaveUpdateCounters();
  RangeActive = false;
  RefreshRangeAndFilters();
  SetToBegin();
}

// ---------------------------------------------------------------------------------
// Adding indexes

namespace {

// Builds a new index from the records (both add operations).
struct TIndexBuild {
  TDataCursor& Cursor;
  bool Primary;
  bool ProgressWanted = false;
  bool DataLostWanted = false;

  void Run(const IndexDescriptor& given, bool discardDuplicates) {
    TDataCursor& c = Cursor;
    c.CommitBeforeChange();
    c.RequireExclusive();
    c.RequireWritable();
    bool continueOn = true;
    bool stopAsking = false;

    // Key size from the table's own fields.
    IndexDescriptor index = given;
    const std::string name = Primary ? kPrimaryIndexName : TrimText(index.GetName());
    auto fail = [&](uint16_t code, const std::string& message = {}) {
      RaiseError(code, {.Database = c.GetDatabaseDisplayName(),
                        .Table = c.GetDisplayName(),
                        .Field = {},
                        .Index = name,
                        .Message = message});
    };
    const TFieldLookup lookup = [&](int32_t number) -> const FieldDescriptor* {
      return c.Table->FindFieldDefByNumber(number);
    };
    const TKeySum sum = SumKeyFields(
        index, lookup, [&](int32_t number) { fail(VIZARA_INVALIDIDXDESC, std::to_string(number)); },
        [&](const FieldDescriptor& field) {
          RaiseError(VIZARA_SEARCHCOLREQD, {.Database = c.GetDatabaseDisplayName(),
                                            .Table = c.GetDisplayName(),
                                            .Field = field.Name,
                                            .Index = name});
        });
    const int32_t maxKey = std::min(kMaxIndexKeySize, c.GetIndexPayloadSize() / 3);
    int32_t keySize = sum.Size;
    if (keySize > maxKey || (!Primary && keySize == 0)) fail(VIZARA_INVALIDKEY);
    if (Primary) {
      index.SetUnique(true);
    } else {
      index.SetName(name);
      if (!index.GetUnique()) keySize += kRecordIDSuffixSize;
    }
    index.SetFieldCount(uint8_t(sum.FieldCount));
    index.SetKeySize(uint16_t(keySize));
    if (c.RemoteSession) {
      // The server builds the index; the client's copy of the table learns of it.
      // The request has no discard option: the server asks about each duplicate, and
      // the answer here drops it without a word, as the local build does.
      TCursorCallback<TCursorDataLostCallback> bound = c.DataLostCallback;
      struct Restore {
        TDataCursor& C;
        TCursorCallback<TCursorDataLostCallback>& Saved;
        ~Restore() { C.DataLostCallback = std::move(Saved); }
      } restore{c, bound};
      if (discardDuplicates) {
        c.DataLostCallback.UserData = nullptr;
        c.DataLostCallback.Routine = [](void*, uint8_t, const std::string&, bool& continueOn,
                                        bool& stopAsking) {
          continueOn = true;
          stopAsking = true;
        };
      }
      // Locally the bound callbacks are used whatever the wishes say; the server is
      // asked for them as well, so that both give the same.
      const bool progress = ProgressWanted || c.ProgressCallback.Bound();
      const bool dataLost = DataLostWanted || c.DataLostCallback.Bound();
      c.RemoteRequest(
          Primary ? REQUEST_ADDPRIMARYINDEX : REQUEST_ADDSECONDARYINDEX, true,
          [&] {
            AddIndexDescriptorItem(c, index);
            c.AddRequestByte(progress ? 1 : 0);
            if (c.GetServerVersion() >= kServerVersionIndexDataLost)
              c.AddRequestByte(dataLost ? 1 : 0);
          },
          [&] {
            if (Primary) {
              c.Table->DefinePrimaryIndex(index);
            } else {
              c.Table->DefineSecondaryIndex(index);
            }
            // A new primary index changes the key the cursor's position is told by.
            c.LoadKeyDescription();
            c.ReadCursorState();
          });
      return;
    }

    // Backup (after all cached changes are written), then the definition.
    c.Table->BackupIndexFile(c.Directory);
    const uint8_t savedSlot = c.IndexSlot;
    bool freedDefault = false;
    try {
      if (Primary) {
        // The default RecordID index gives way to the new primary index: its pages go
        // back to the free chain instead of staying allocated to no index.
        const int32_t root = c.Table->GetIndexRootPage(kPrimaryIndexSlot);
        if (c.HasDefaultPrimaryIndex() && root != 0) {
          c.IndexSlot = kPrimaryIndexSlot;
          c.LoadKeyDescription();
          freedDefault = true;
          c.FreeSubtree(root);
          c.IndexSlot = savedSlot;
          c.LoadKeyDescription();
        }
        c.Table->DefinePrimaryIndex(index);
      } else {
        c.Table->DefineSecondaryIndex(index);
      }
    } catch (...) {
      c.IndexSlot = savedSlot;
      try {
        c.Table->RestoreIndexFile(c.Directory, !freedDefault, true);
        if (freedDefault) c.Table->DiscardBuffers(false, true, true);
        c.LoadKeyDescription();
      } catch (...) {
      }
      throw;
    }
    const uint8_t newSlot = uint8_t(Primary ? kPrimaryIndexSlot : c.GetIndexCount());

    std::exception_ptr stoppedBy;
    try {
      const int32_t total = c.GetPhysicalRecordCount();
      const bool unique = Primary || c.IsUniqueIndex(newSlot);
      TProgress progress(c, total);
      std::array<uint8_t, kKeyBufferSize> key{};
      // The keys of an index that cannot refuse a record are gathered and sorted, and
      // the index is built from them; a unique index checks each key as it comes, so
      // that the duplicate dropped is the later record's.
      std::unique_ptr<TDeferredKeys> gathered;
      if (!unique) gathered = std::make_unique<TDeferredKeys>(c, TDeferredKeys::TOneSlot{newSlot});
      // An index on the RecordHash of a table that deferred its hashes needs them now.
      bool hashKeyed = false;
      for (int i = 0; i < index.GetFieldCount(); ++i) {
        if (index.GetFieldNumber(i) == kRecordHashFieldNumber) hashKeyed = c.DefersRecordHashes();
      }
      // The records are read as a walk in file order reads them, copied out of
      // read-ahead blocks; only one the build changes (its hash filled in, or dropped
      // as a duplicate) is taken into the cache.
      TDataFile& file = *c.Table->DataFile;
      TReadBlock block;
      const std::unique_ptr<TRecord> copy = c.MakeRecordBuffer();
      // The new index's description stays loaded from record to record; a drop, a
      // callback or a flush of gathered keys may select another, and it is loaded again.
      bool described = false;
      const auto describe = [&] {
        if (described && c.IndexSlot == newSlot) return;
        c.IndexSlot = newSlot;
        c.LoadKeyDescription();
        described = true;
      };
      for (int32_t n = 1; n <= total && continueOn; ++n) {
        TRecord* record = nullptr;
        struct Release {
          TDataCursor& C;
          TRecord*& R;
          ~Release() { C.ReleaseRecordBuffer(R); }
        } release{c, record};
        const auto cached = [&]() -> TRecord& {
          if (record == nullptr) c.GetRecordBuffer(n, true, 1, record, true);
          if (record == nullptr) c.RaiseCursorError(VIZARA_FILECORRUPT);
          return *record;
        };
        const TRecord& image =
            !hashKeyed && file.CopyItem(&c, 0, n, block, *copy) ? *copy : cached();
        if (image.GetState() == kRecordStateDeleted) {
          progress.Report(n);
          continue;
        }
        if (hashKeyed) {
          TDataCursor::SetRecordHash(*record, c.RecordHashOf(*record));
          record->Changed = true;
        }
        const auto discard = [&] {
          c.DiscardRecord(cached(), newSlot);
          described = false;
        };
        try {
          describe();
          c.BuildKey(image.Data.data(), key.data());
          if (unique && c.KeyExists(key.data())) {
            if (!discardDuplicates) c.RaiseKeyViolation();
            discard();
          } else if (gathered != nullptr) {
            gathered->Add(newSlot, key.data(), n);
          } else {
            c.InsertKey(key.data(), n);
          }
        } catch (const EVIZARAEngineError& error) {
          described = false;
          const bool violation = error.ErrorCode == VIZARA_KEYVIOL;
          // Without anyone to ask, no record is dropped: the build stops instead.
          if (!c.DataLostCallback.Bound()) continueOn = false;
          if (violation && !stopAsking) {
            c.DoDataLost(kCauseKeyViolation, error.what(), continueOn, stopAsking);
            if (continueOn) discard();
          } else if (violation) {
            if (continueOn) discard();
          } else if (!stopAsking) {
            c.DoDataLost(kCauseOther, "", continueOn, stopAsking);
          }
          if (!continueOn) stoppedBy = std::current_exception();
        }
        // Outside the record's own errors: a failed batch stops the build.
        if (gathered != nullptr && gathered->Full()) {
          gathered->Flush();
          described = false;
        }
        progress.Report(n);
      }
      if (continueOn && gathered != nullptr) gathered->Flush();
      if (continueOn) progress.Finish();
    } catch (...) {
      stoppedBy = std::current_exception();
      continueOn = false;
    }

    if (continueOn) {
      c.Table->RestoreIndexFile(c.Directory, true, true);
    } else {
      // The index file as it was, and none of the build's cached changes (the
      // dropped records included).
      c.Table->RestoreIndexFile(c.Directory, false, true);
      c.Table->DiscardBuffers(false, true, true);
    }
    c.SaveUpdateCounters();
    c.RefreshHashDeferral();
    c.RangeActive = false;
    c.IndexSlot = savedSlot;
    c.LoadKeyDescription();
    c.RefreshRangeAndFilters();
    c.SetToBegin();
    // A stopped build did not define the index; its caller must not think it did.
    if (stoppedBy) std::rethrow_exception(stoppedBy);
  }
};

}  // namespace

void TDataCursor::AddPrimaryIndex(const IndexDescriptor& index, bool discardDuplicates,
                                  bool progressWanted, bool dataLostWanted) {
  // The two wishes tell a server which callbacks to relay; locally the bound
  // callbacks are used.
  TIndexBuild{*this, true, progressWanted, dataLostWanted}.Run(index, discardDuplicates);
}

void TDataCursor::AddSecondaryIndex(const IndexDescriptor& index, bool discardDuplicates,
                                    bool progressWanted, bool dataLostWanted) {
  TIndexBuild{*this, false, progressWanted, dataLostWanted}.Run(index, discardDuplicates);
}

// ---------------------------------------------------------------------------------
// Deleting indexes and the default indexes

void TDataCursor::DeleteIndexSlot(int32_t slot, bool rebuild, bool deleteDefinition) {
  const bool wasDefault = HasDefaultPrimaryIndex();
  const uint8_t savedSlot = IndexSlot;
  auto restore = [&] {
    // A secondary slot that the deletion moved away falls back to the primary index.
    const bool gone = savedSlot >= 1 && savedSlot <= kMaxSecondaryIndexes &&
                      savedSlot > Table->GetSecondaryIndexCount();
    IndexSlot = gone ? uint8_t(kPrimaryIndexSlot) : savedSlot;
    LoadKeyDescription();
  };
  if (!RemoteSession && (slot != kPrimaryIndexSlot || !wasDefault)) {
    const int32_t root = Table->GetIndexRootPage(slot);
    if (root != 0) {
      IndexSlot = uint8_t(slot);
      LoadKeyDescription();
      try {
        FreeSubtree(root);
      } catch (...) {
        restore();
        throw;
      }
      restore();
    }
  }
  Table->DeleteIndexDef(slot, deleteDefinition);
  restore();
  if (!RemoteSession && slot == kPrimaryIndexSlot && !wasDefault && rebuild) {
    RebuildPrimaryIndex();
    restore();
  }
}

void TDataCursor::DeleteIndex(std::string_view name) {
  RequireExclusive();
  RequireWritable();
  const std::string wanted = TrimText(name);
  int32_t found = -1;
  const int32_t count = GetIndexCount();
  for (int32_t slot = 0; slot <= count && found < 0; ++slot) {
    if (SameName(TrimText(Table->GetIndexDef(slot).GetName()), wanted)) found = slot;
  }
  if (found < 0) {
    RaiseError(VIZARA_INVALIDINDEXNAME, {.Database = GetDatabaseDisplayName(),
                                         .Table = GetDisplayName(),
                                         .Field = {},
                                         .Index = std::string(name)});
  }
  auto dropSlot = [this, found] {
    RangeActive = false;
    DeleteIndexSlot(found, true, true);
    IndexSlot = kPrimaryIndexSlot;
    LoadKeyDescription();
  };
  if (RemoteSession) {
    RemoteRequest(
        REQUEST_DELETEINDEX, true, [&] { AddRequestText(name); },
        [&] {
          dropSlot();
          ReadCursorState();
        });
    return;
  }
  dropSlot();
  RefreshRangeAndFilters();
  SetToBegin();
}

void TDataCursor::DeleteAllIndexes() {
  RequireExclusive();
  RequireWritable();
  auto dropSlots = [this] {
    RangeActive = false;
    for (int32_t slot = GetIndexCount(); slot >= 0; --slot) DeleteIndexSlot(slot, true, true);
    IndexSlot = kPrimaryIndexSlot;
    LoadKeyDescription();
  };
  if (RemoteSession) {
    RemoteRequest(REQUEST_DELETEALLINDEXES, true, nullptr, [&] {
      dropSlots();
      ReadCursorState();
    });
    return;
  }
  dropSlots();
  RefreshRangeAndFilters();
  SetToBegin();
}

void TDataCursor::RebuildPrimaryIndex() {
  const uint8_t savedSlot = IndexSlot;
  const bool savedBitmap = UseFilterBitmap;
  struct Restore {
    TDataCursor& C;
    uint8_t Slot;
    bool Bitmap;
    ~Restore() {
      C.IndexSlot = Slot;
      try {
        C.LoadKeyDescription();
      } catch (...) {
      }
      C.UseFilterBitmap = Bitmap;
    }
  } restore{*this, savedSlot, savedBitmap};
  SetRecordCount(0);
  std::array<uint8_t, kKeyBufferSize> key{};
  const int32_t total = GetPhysicalRecordCount();
  for (int32_t n = 1; n <= total; ++n) {
    TRecord* record = nullptr;
    GetRecordBuffer(n, true, 1, record, true);
    if (record == nullptr) RaiseCursorError(VIZARA_FILECORRUPT);
    struct Release {
      TDataCursor& C;
      TRecord* R;
      ~Release() { C.ReleaseRecordBuffer(R); }
    } release{*this, record};
    if (record->GetState() == kRecordStateDeleted) continue;
    IndexSlot = kPrimaryIndexSlot;
    LoadKeyDescription();
    IncRecordCount();
    BuildKey(record->Data.data(), key.data());
    InsertKey(key.data(), n);
    IndexSlot = kPhysicalOrderSlot;
    LoadKeyDescription();
  }
}

void TDataCursor::RebuildDefaultIndexes() {
  WriteLockTable();
  struct Finish {
    TDataCursor& C;
    ~Finish() {
      try {
        C.FlushBuffers(false, false, true, true, false);
      } catch (...) {
      }
      try {
        C.WriteUnlockTable();
      } catch (...) {
      }
    }
  } finish{*this};
  Table->SetIndexDef(kPrimaryIndexSlot, TIndexDefinitions::DefaultPrimaryDescriptor());
  RebuildPrimaryIndex();
  Table->SetIndexDef(kTextIndexSlot, TIndexDefinitions::TextIndexDescriptor());
  Table->MarkHeadersChanged(false, true, false);
}

// ---------------------------------------------------------------------------------
// Definitions as ALTER TABLE and UPGRADE TABLE see them

void TDataCursor::DefineIndex(int32_t slot, const IndexDescriptor& index) {
  Table->SetIndexDef(slot, index);
  if (slot == IndexSlot) LoadKeyDescription();
}

void TDataCursor::UpdateIndex(int32_t slot, const IndexDescriptor& index) {
  Table->UpdateIndexDef(slot, index);
  if (slot == IndexSlot) LoadKeyDescription();
}

bool TDataCursor::IndexExists(std::string_view name) const {
  return Table != nullptr && Table->IndexExists(name);
}

bool TDataCursor::FieldDefChanged(const FieldDescriptor& oldField,
                                  const FieldDescriptor& newField) const {
  return oldField.FieldNumber != newField.FieldNumber || oldField.DataType != newField.DataType ||
         (newField.SubType == kSubAutoInc && oldField.SubType == kSubNone) ||
         oldField.PhysicalSize != newField.PhysicalSize ||
         oldField.PhysicalDecimals != newField.PhysicalDecimals ||
         oldField.Required != newField.Required || oldField.CharCase != newField.CharCase ||
         oldField.Compression != newField.Compression ||
         !SameName(oldField.DefaultValue, newField.DefaultValue) ||
         !SameName(oldField.MinValue, newField.MinValue) ||
         !SameName(oldField.MaxValue, newField.MaxValue);
}

bool TDataCursor::IndexDefChanged(const IndexDescriptor& oldIndex, const IndexDescriptor& newIndex,
                                  int32_t newFieldCount, const FieldDescriptor* newFields) const {
  if (oldIndex.GetKeySize() != newIndex.GetKeySize() ||
      oldIndex.GetFieldCount() != newIndex.GetFieldCount() ||
      oldIndex.GetCaseInsensitive() != newIndex.GetCaseInsensitive() ||
      oldIndex.GetUnique() != newIndex.GetUnique() ||
      oldIndex.GetCompression() != newIndex.GetCompression()) {
    return true;
  }
  const int count = std::min<int>(newIndex.GetFieldCount(), kMaxIndexKeyFields);
  for (int i = 0; i < count; ++i) {
    const int16_t number = newIndex.GetFieldNumber(i);
    if (number != oldIndex.GetFieldNumber(i) ||
        newIndex.GetFieldDescending(i) != oldIndex.GetFieldDescending(i)) {
      return true;
    }
    if (number == kRecordIDFieldNumber || number == kRecordHashFieldNumber) continue;
    const FieldDescriptor* newField = FieldByNumber(newFieldCount, newFields, number);
    if (newField == nullptr) {
      RaiseError(VIZARA_OUTOFRANGE, {.Database = GetDatabaseDisplayName(),
                                     .Table = GetDisplayName(),
                                     .Field = {},
                                     .Index = {},
                                     .Message = std::to_string(number)});
    }
    const FieldDescriptor* oldField =
        Table != nullptr ? Table->FindFieldDefByNumber(number) : nullptr;
    if (oldField == nullptr || FieldDefChanged(*oldField, *newField)) return true;
  }
  return false;
}

void TDataCursor::MapKeyFieldNumbers(IndexDescriptor& index) {
  const int32_t count = GetTableFieldCount();
  for (int i = 0; i < kMaxIndexKeyFields; ++i) {
    const int16_t number = index.GetFieldNumber(i);
    if (number == 0) break;
    for (int32_t position = 1; position <= count; ++position) {
      const FieldDescriptor* field = Table->GetFieldDef(position);
      if (field != nullptr && field->FieldNumber == number) {
        index.SetFieldNumber(i, int16_t(position));
        break;
      }
    }
  }
}

void TDataCursor::RenumberFields() {
  const int32_t count = GetIndexCount();
  auto remap = [&](int32_t slot) {
    IndexDescriptor copy = Table->GetIndexDef(slot);
    MapKeyFieldNumbers(copy);
    UpdateIndex(slot, copy);
  };
  for (int32_t slot = 0; slot <= count; ++slot) remap(slot);
  remap(kTextIndexSlot);
  const int32_t fields = GetTableFieldCount();
  for (int32_t position = 1; position <= fields; ++position) {
    FieldDescriptor copy = *Table->GetFieldDef(position);
    copy.FieldNumber = int16_t(position);
    Table->SetFieldDef(position, copy);
  }
}

void TDataCursor::UpgradeDefaultText(const std::string& text, uint8_t fieldType,
                                     std::string& result) {
  result = text;
  if (text.empty()) return;
  LocaleFormatSettings settings{};
  if (const TDataEngine* engine = DataEngine()) settings = engine->GetFormatSettings();
  const auto dateText = [&](std::string& out) {
    if (!IsValidRegionalDateStr(text, settings)) return false;
    out = DateToSQLStr(RegionalStrToDate(text, settings));
    return true;
  };
  const auto timeText = [&](std::string& out) {
    if (!IsValidRegionalTimeStr(text, settings)) return false;
    out = TimeToSQLStr(1, RegionalStrToTime(text, settings));
    return true;
  };
  switch (fieldType) {
    case kTypeDate:
      if (SameName(text, "DATE")) {
        result = "CURRENT_DATE";
      } else {
        dateText(result);
      }
      break;
    case kTypeFloat: {
      double value = 0;
      if (TryTextToFloat(text, settings.DecimalChar, value)) result = FloatToSQLStr(value);
      break;
    }
    case kTypeBCD: {
      int64_t value = 0;
      if (TryTextToCurrency(text, settings.DecimalChar, value)) result = CurrToSQLStr(value);
      break;
    }
    case kTypeTime:
      if (SameName(text, "TIME")) {
        result = "CURRENT_TIME";
      } else {
        timeText(result);
      }
      break;
    case kTypeTimestamp:
      if (SameName(text, "NOW")) {
        result = "CURRENT_TIMESTAMP";
      } else if (SameName(text, "DATE")) {
        result = "CURRENT_DATE";
      } else if (SameName(text, "TIME")) {
        result = "CURRENT_TIME";
      } else if (IsValidRegionalDateTimeStr(text, settings)) {
        result = TimestampToSQLStr(1, RegionalStrToDateTime(text, settings));
      } else if (!dateText(result)) {
        timeText(result);
      }
      break;
    default:
      break;
  }
}

}  // namespace vizara
