// Bulk transfer of a cursor's records: delimited text import and export, and the table
// stream (a self-describing byte image of field definitions and records that another
// cursor loads, converting values where the structures differ).
//
// Import reads the file in blocks of at most 65,528 bytes. A record that a block
// leaves unfinished (its line, a value the block's end may have cut, or a quoted
// value holding line breaks) is carried over whole into the next block and read
// again from its start before that value is converted, so a record must fit in one
// block. Line numbers in messages count from the start of the file.
//
// Only a delimiter or a line end may follow a value: anything else would silently
// replace the value just read. A line feed alone is data, as the format has lines end
// with CR LF. Export quotes every value holding the delimiter, a quote or a line
// break, so that what it writes imports back equal.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/date_text.h"
#include "engine/core/engine_error.h"
#include "engine/core/engine_file.h"
#include "engine/core/error_codes.h"
#include "engine/core/field_convert.h"
#include "engine/core/format_settings.h"
#include "engine/core/md5.h"
#include "engine/core/number_text.h"
#include "engine/core/table_format.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_items.h"
#include "engine/cursor/import_parser.h"
#include "platform/byte_codec.h"

namespace vizara {

namespace {

constexpr int32_t kImportBlockSize = 65528;
constexpr std::size_t kImportValueSize = 512;
constexpr std::size_t kExportBufferLimit = 65527;
constexpr std::size_t kExportValueSize = 4097;
constexpr int64_t kStreamVersion = 42500;
constexpr int64_t kWideSizeVersion = 40200;
constexpr int64_t kStreamHashVersion = 41800;
constexpr int32_t kMaxStreamFields = 1024;

template <typename F>
class TScopeExit {
 public:
  explicit TScopeExit(F step) : Step(std::move(step)) {}
  ~TScopeExit() {
    try {
      Step();
    } catch (...) {
    }
  }
  TScopeExit(const TScopeExit&) = delete;
  TScopeExit& operator=(const TScopeExit&) = delete;

 private:
  F Step;
};

const LocaleFormatSettings& FormatSettings() {
  if (TDataEngine* engine = DataEngine()) return engine->GetFormatSettings();
  return DefaultFormatSettings();
}

// Reports a percentage when it has moved by at least the cursor's progress step.
class TTransferProgress {
 public:
  explicit TTransferProgress(TDataCursor& cursor)
      : Cursor(cursor), Step(std::max<int32_t>(cursor.GetProgressStep(), 1)) {}
  void Report(int64_t done, int64_t total) {
    if (total <= 0) return;
    const int32_t percent = int32_t(double(done) / double(total) * 100.0);
    if (percent >= Last + Step) {
      Last = percent;
      Cursor.DoProgress(int16_t(percent));
    }
  }
  void Finish() {
    if (Last != 100) {
      Last = 100;
      Cursor.DoProgress(100);
    }
  }

 private:
  TDataCursor& Cursor;
  int32_t Step;
  int32_t Last = 0;
};

bool IsWide(const FieldDescriptor& field) {
  return field.DataType == kTypeString && field.SubType == kSubWide;
}

// A text as the value of a string field: narrow as it is, wide two bytes a character.
void PutText(const FieldDescriptor& field, const std::string& text, std::vector<uint8_t>& value) {
  if (IsWide(field)) {
    value.assign(2 * text.size() + 2, 0);
    for (std::size_t i = 0; i < text.size(); ++i) value[2 * i] = uint8_t(text[i]);
  } else {
    value.assign(text.size() + 1, 0);
    std::memcpy(value.data(), text.data(), text.size());
  }
}

// The number field of a record image: the free-chain link of a deleted record, the
// record number a stream carries for any other.
int32_t NumberField(const TRecord& record) {
  return GetI32(record.Data.data() + record_header::kLink);
}
void SetNumberField(TRecord& record, int32_t number) {
  PutI32(record.Data.data() + record_header::kLink, number);
}

std::string WideText(const uint8_t* value, std::size_t room) {
  std::string text;
  for (std::size_t i = 0; i + 1 < room; i += 2) {
    const uint16_t c = GetU16(value + i);
    if (c == 0) break;
    text.push_back(c < 256 ? char(c) : '?');
  }
  return text;
}

}  // namespace

namespace {

// From this server version on the stream requests carry the mode and the
// record-error wish.
constexpr int32_t kServerVersionStreamModes = 41700;

// An import or export run by the server on its cursor at this cursor's position; the
// file name is the server's to resolve.
void RemoteTransfer(TDataCursor& c, uint16_t code, const std::string& fileName, char delimiter,
                    int32_t fieldCount, const FieldDescriptor* const* fields,
                    const std::string& dateFormat, const std::string& timeFormat,
                    char decimalSeparator, bool headers, bool progress) {
  const int32_t entries = fields == nullptr ? 0 : std::clamp(fieldCount, 0, kMaxCursorFields);
  c.RemoteRequest(
      code, true,
      [&] {
        c.AddRequestText(fileName);
        c.AddRequestByte(uint8_t(delimiter));
        AddRequestInt16(c, int16_t(entries));
        // A column the import skips travels as a descriptor that names no field.
        const FieldDescriptor none{};
        for (int32_t i = 0; i < entries; ++i)
          AddFieldDescriptorItem(c, fields[i] != nullptr ? *fields[i] : none);
        c.AddRequestText(dateFormat);
        c.AddRequestText(timeFormat);
        c.AddRequestByte(uint8_t(decimalSeparator));
        c.AddRequestByte(headers ? 1 : 0);
        c.AddRequestByte(progress ? 1 : 0);
      },
      [&c] { c.ReadCursorState(); });
}

}  // namespace

// ---------------------------------------------------------------------------------
// Import

int32_t TDataCursor::ImportTable(const std::string& fileName, char delimiter, int32_t fieldCount,
                                 const FieldDescriptor* const* fields,
                                 const std::string& dateFormat, const std::string& timeFormat,
                                 char decimalSeparator, bool headers, bool remoteProgress) {
  if (RemoteSession) {
    RemoteTransfer(*this, REQUEST_IMPORTTABLE, fileName, delimiter, fieldCount, fields,
                   dateFormat, timeFormat, decimalSeparator, headers, remoteProgress);
    return 0;
  }
  TScopeExit resync([this] { Resync(); });

  TEngineFile file;
  file.FileName = fileName;
  file.Exclusive = true;
  file.ReadOnly = true;
  file.Open();
  const int64_t fileSize = file.GetSize();

  // The list of fields by position. With headers the first line names them, and the
  // list is the import's own: the caller's list is neither used nor changed.
  std::vector<const FieldDescriptor*> list;
  std::vector<std::unique_ptr<FieldDescriptor>> headerFields;
  if (!headers && fields != nullptr) {
    list.assign(fields, fields + std::clamp(fieldCount, 0, kMaxCursorFields));
  }

  TImportParser parser(*this);
  parser.Delimiter = delimiter;
  parser.TableName = TableName;
  std::vector<char> text(std::size_t(kImportBlockSize) + 1, '\0');
  std::unique_ptr<TRecord> record = MakeRecordBuffer();
  InitRecord(*record);
  const LocaleFormatSettings& settings = FormatSettings();
  TTransferProgress progress(*this);

  int32_t count = 0;
  int64_t bytesRead = 0;
  std::size_t carried = 0;
  int32_t fileLine = 1;
  bool lastBlock = false;
  bool headerLine = true;
  bool first = true;
  std::vector<uint8_t> value;

  auto setValue = [&](const FieldDescriptor& field) {
    std::string token = parser.TokenString();
    if (token.size() > kImportValueSize) token.resize(kImportValueSize);
    if (field.DataType == kTypeBlob) {
      SetFieldValue(field.FieldNumber, *record, nullptr, false, false);
      return;
    }
    if (field.DataType == kTypeString) {
      PutText(field, token, value);
      SetFieldValue(field.FieldNumber, *record, value.data(), false, false);
      return;
    }
    value.assign(std::max<std::size_t>({kImportValueSize + 1, field.PhysicalSize + 1u, 256}), 0);
    std::memcpy(value.data(), token.data(), token.size());
    bool ok = false;
    switch (field.DataType) {
      case kTypeFloat:
      case kTypeBCD:
        ok = ParseImportNumber(value, field.DataType, field.PhysicalDecimals, decimalSeparator,
                               settings);
        break;
      case kTypeDate:
      case kTypeTime:
      case kTypeTimestamp:
        ok = ParseImportDateTime(value, field.DataType, dateFormat, timeFormat, settings);
        break;
      default:
        ok = ConvertFieldValue(kTypeString, uint16_t(token.size()), 0, field.DataType,
                               field.PhysicalSize, field.PhysicalDecimals, value.data());
        break;
    }
    if (!ok) parser.InvalidValueError();
    SetFieldValue(field.FieldNumber, *record, value.data(), false, false);
  };

  for (;;) {
    // Read a block: what the last one left unfinished first, then the file.
    std::fill(text.begin() + std::ptrdiff_t(carried), text.end(), '\0');
    const int32_t wanted = kImportBlockSize - int32_t(carried);
    int32_t got = 0;
    if (wanted > 0 && !lastBlock) got = std::max(file.Read(text.data() + carried, wanted, true), 0);
    bytesRead += got;
    lastBlock = lastBlock || got < wanted || wanted == 0;
    const std::size_t length = carried + std::size_t(got);
    carried = 0;

    parser.SetText(text.data(), length);
    parser.Line = fileLine;
    parser.MoreTextFollows = !lastBlock;
    if (first && list.empty() && !headers) parser.RaiseError("No fields specified");
    first = false;

    // The record being read, from where its line began: a record the block leaves
    // unfinished is read again from there.
    const char* recordStart = parser.Current;
    int32_t recordLine = parser.Line;
    int32_t fieldIndex = 0;
    bool lineHasValue = false;
    bool again = false;
    auto startRecord = [&] {
      InitRecord(*record);
      recordStart = parser.Current;
      recordLine = parser.Line;
      fieldIndex = 0;
      lineHasValue = false;
    };
    auto carryOver = [&] {
      if (recordStart == text.data()) parser.InvalidValueError();  // a line longer than a block
      carried = std::size_t(parser.TextEnd - recordStart);
      std::memmove(text.data(), recordStart, carried);
      fileLine = recordLine;
      if (headers && headerLine) {
        // The header line is the file's first record: it is read again whole.
        list.clear();
        headerFields.clear();
      }
      again = true;
    };
    auto endLine = [&] {
      const bool isHeader = headerLine && headers;
      if (lineHasValue) {
        if (!isHeader) {
          AppendRecord(*record, false, true, false, false, false);
          ++count;
        }
      } else if (isHeader) {
        parser.RaiseError("No fields specified");
      }
      headerLine = false;
    };

    uint8_t token = parser.NextToken();
    for (;;) {
      if (token == kImportEnd) {
        if (!parser.AtTextEnd()) parser.InvalidValueError();  // a NUL byte in the data
        if (!lastBlock) {
          carryOver();
          break;
        }
        // A last line without CR LF still counts; nothing at all is no line.
        if (lineHasValue) endLine();
        break;
      }
      if (token == kImportReturn) {
        token = parser.NextToken();
        if (token == kImportEnd && parser.AtTextEnd() && !lastBlock) {
          carryOver();
          break;
        }
        if (token != kImportLineFeed) parser.ExpectedCharError('\n');
        parser.NextLine();
        endLine();
        startRecord();
        token = parser.NextToken();
        continue;
      }
      if (token == uint8_t(delimiter)) {
        lineHasValue = true;
        ++fieldIndex;
        token = parser.NextToken();
        continue;
      }
      // A value (a bare line feed among them). One that runs to the block's end may go
      // on in the next block, a closing quote there may be the first of a doubled
      // pair: the record is carried over before anything of the value is used.
      if (parser.AtTextEnd() && !lastBlock) {
        carryOver();
        break;
      }
      if (headerLine && headers) {
        lineHasValue = true;
        if (fieldIndex >= kMaxCursorFields) parser.RaiseError("Invalid number of fields");
        std::string name = parser.TokenString();
        if (name.size() > 255) name.resize(255);
        headerFields.push_back(std::make_unique<FieldDescriptor>(GetFieldDefByName(name)));
        if (list.size() <= std::size_t(fieldIndex)) list.resize(std::size_t(fieldIndex) + 1, nullptr);
        list[std::size_t(fieldIndex)] = headerFields.back().get();
      } else {
        if (fieldIndex >= int32_t(list.size())) parser.RaiseError("Invalid number of fields");
        if (const FieldDescriptor* field = list[std::size_t(fieldIndex)]) {
          lineHasValue = true;
          setValue(*field);
        }
      }
      token = parser.NextToken();
      if (token != kImportEnd && token != kImportReturn && token != uint8_t(delimiter)) {
        parser.ExpectedCharError(delimiter);
      }
    }
    if (fileSize > 0) progress.Report(bytesRead, fileSize);
    if (!again) break;
  }
  progress.Finish();
  return count;
}

// ---------------------------------------------------------------------------------
// Export

int32_t TDataCursor::ExportTable(const std::string& fileName, char delimiter, int32_t fieldCount,
                                 const FieldDescriptor* const* fields,
                                 const std::string& dateFormat, const std::string& timeFormat,
                                 char decimalSeparator, bool headers, bool remoteProgress) {
  if (RemoteSession) {
    RemoteTransfer(*this, REQUEST_EXPORTTABLE, fileName, delimiter, fieldCount, fields,
                   dateFormat, timeFormat, decimalSeparator, headers, remoteProgress);
    return 0;
  }
  if (fieldCount <= 0 || fields == nullptr) {
    RaiseCursorError(VIZARA_EXPORTERROR, "No fields specified for export data");
  }
  const int32_t entries = std::min(fieldCount, kMaxCursorFields);
  for (int32_t i = 0; i < entries; ++i) {
    if (fields[i] == nullptr) RaiseCursorError(VIZARA_EXPORTERROR, "No fields specified for export data");
  }

  TEngineFile file;
  file.FileName = fileName;
  file.Exclusive = true;
  file.ReadOnly = false;
  file.CreateNew();
  std::string output;
  output.reserve(kExportBufferLimit + 2);
  auto put = [&](const std::string& piece) {
    if (output.size() + piece.size() > kExportBufferLimit && !output.empty()) {
      file.Write(output.data(), int32_t(output.size()));
      output.clear();
    }
    if (piece.size() > kExportBufferLimit) {
      file.Write(piece.data(), int32_t(piece.size()));
    } else {
      output += piece;
    }
  };
  auto quoted = [&](const std::string& text) {
    std::string result = "\"";
    for (char c : text) {
      result.push_back(c);
      if (c == '"') result.push_back('"');
    }
    result.push_back('"');
    return result;
  };
  auto needsQuotes = [&](const std::string& text) {
    return text.find_first_of(std::string{delimiter, '"', '\'', '\r', '\n'}) != std::string::npos ||
           (!text.empty() && text.front() == ' ');
  };

  const LocaleFormatSettings& settings = FormatSettings();
  std::unique_ptr<TRecord> record = MakeRecordBuffer();
  std::vector<uint8_t> value(kExportValueSize, 0);
  TTransferProgress progress(*this);
  SetToBegin();
  int32_t line = 0;
  for (;;) {
    if (line > 0 || headers) {
      for (int32_t i = 0; i < entries; ++i) {
        const FieldDescriptor& entry = *fields[i];
        std::string textValue;
        bool isString = false;
        if (line == 0) {
          textValue = entry.Name;
        } else if (entry.DataType != kTypeBlob) {
          std::fill(value.begin(), value.end(), uint8_t(0));
          if (entry.PhysicalSize + 1u > value.size()) value.resize(entry.PhysicalSize + 1u, 0);
          bool isNull = true;
          GetFieldValue(entry.FieldNumber, *record, value.data(), isNull);
          if (!isNull) {
            bool ok = true;
            switch (entry.DataType) {
              case kTypeString:
                isString = true;
                textValue = IsWide(entry)
                                ? WideText(value.data(), entry.PhysicalSize)
                                : std::string(reinterpret_cast<const char*>(value.data()),
                                              strnlen(reinterpret_cast<const char*>(value.data()),
                                                      entry.PhysicalSize));
                break;
              case kTypeFloat:
              case kTypeBCD:
                ok = FormatExportNumber(value, entry.DataType, decimalSeparator);
                break;
              case kTypeDate:
              case kTypeTime:
              case kTypeTimestamp:
                ok = FormatExportDateTime(value, entry.DataType, dateFormat, timeFormat, settings);
                break;
              default:
                ok = ConvertFieldValue(entry.DataType, entry.PhysicalSize, entry.PhysicalDecimals,
                                       kTypeString, 513, 0, value.data());
                break;
            }
            if (!ok) {
              ErrorContext context;
              context.Table = GetDisplayName();
              context.Database = GetDatabaseDisplayName();
              context.Field = entry.Name;
              context.Message = "Error exporting data value";
              RaiseError(VIZARA_EXPORTERROR, context);
            }
            if (!isString) {
              textValue = std::string(reinterpret_cast<const char*>(value.data()),
                                      strnlen(reinterpret_cast<const char*>(value.data()), value.size()));
            }
          }
        }
        if (isString || needsQuotes(textValue)) textValue = quoted(textValue);
        textValue += i + 1 < entries ? std::string(1, delimiter) : std::string("\r\n");
        put(textValue);
      }
      if (const int32_t total = GetRecordCount(); total > 0) progress.Report(line, total);
    }
    ++line;
    if (GetNextRecord(record.get()) != 0) break;
  }
  if (!output.empty()) file.Write(output.data(), int32_t(output.size()));
  progress.Finish();
  return line - 1;
}

// ---------------------------------------------------------------------------------
// Save to stream

namespace {

void PutBytes(std::vector<uint8_t>& out, const void* bytes, std::size_t count) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  out.insert(out.end(), p, p + count);
}
void PutByte(std::vector<uint8_t>& out, uint8_t b) { out.push_back(b); }
void PutInt32(std::vector<uint8_t>& out, int32_t v) {
  uint8_t bytes[4];
  PutI32(bytes, v);
  PutBytes(out, bytes, 4);
}

}  // namespace

void TDataCursor::SaveToStream(std::vector<uint8_t>& stream, uint8_t mode, bool remoteProgress) {
  stream.clear();
  if (RemoteSession) {
    RemoteRequest(
        REQUEST_SAVETOSTREAM, true,
        [&] {
          if (GetServerVersion() >= kServerVersionStreamModes) AddRequestByte(mode);
          AddRequestByte(remoteProgress ? 1 : 0);
        },
        [&] {
          uint8_t size[4] = {};
          if (ReadReplyItem(size, 4) != 4) RaiseCursorError(VIZARA_UNCOMPRESS);
          stream = ReadReplyItem();
          if (int64_t(stream.size()) != GetI32(size)) RaiseCursorError(VIZARA_UNCOMPRESS);
          ReadCursorState();
        });
    return;
  }
  const uint8_t savedSlot = IndexSlot;
  const bool savedRange = RangeActive;
  const bool physical = mode == 2;
  TScopeExit restore([&] {
    if (!physical) return;
    SelectIndexSlot(savedSlot);
    RangeActive = savedRange;
    UpdateFilterState();
  });
  if (physical) {
    SelectIndexSlot(kPhysicalOrderSlot);
    RangeActive = false;
  }

  // The vector grows geometrically; BLOB contents are read straight into it.
  TDataEngine* engine = DataEngine();
  TMD5Digest signature{};
  if (engine != nullptr) {
    signature = engine->EngineSignatureDigest;
  } else {
    MD5DigestString(kDefaultEngineSignature, signature);
  }
  PutBytes(stream, signature.data(), signature.size());
  uint8_t version[8];
  PutI64(version, kStreamVersion);
  PutBytes(stream, version, 8);
  uint8_t word[2];
  PutU16(word, FieldCount);
  PutBytes(stream, word, 2);
  for (int32_t i = 1; i <= FieldCount; ++i) {
    const FieldDescriptor& field = GetFieldDef(i);
    PutByte(stream, field.DataType);
    PutU16(word, field.PhysicalSize);
    PutBytes(stream, word, 2);
    PutByte(stream, field.PhysicalDecimals);
    const std::string name = field.Name.substr(0, 255);
    PutByte(stream, uint8_t(name.size()));
    PutBytes(stream, name.data(), name.size());
  }

  int32_t total = 0;
  if (physical) {
    total = GetPhysicalRecordCount();
  } else {
    total = GetRecordCount();
    SetToBegin();
  }
  std::unique_ptr<TRecord> record = MakeRecordBuffer();
  std::vector<uint8_t> value;
  TTransferProgress progress(*this);
  for (int32_t k = 1;; ++k) {
    if (physical) {
      if (k > total) break;
      ReadPhysicalRecord(k);
      std::memcpy(record->Data.data(), CurrentRecord->Data.data(),
                  std::min(record->Data.size(), CurrentRecord->Data.size()));
      record->BufferNumber = k;
      if (GetRecordState(*record) == 0) {
        progress.Report(k, total);
        continue;
      }
    } else {
      if (GetNextRecord(record.get()) != 0) break;
      // The record number as the read left it (the index page is let go by then).
      SetNumberField(*record, CurrentRecord->BufferNumber);
    }
    const uint8_t state = GetRecordState(*record);
    if (mode != 0) {
      PutInt32(stream, NumberField(*record));
      PutInt32(stream, GetRecordID(*record));
      const TMD5Digest hash = RecordHashOf(*record);
      PutBytes(stream, hash.data(), hash.size());
      PutByte(stream, state);
    }
    for (int32_t i = 1; i <= FieldCount; ++i) {
      const FieldDescriptor& field = GetFieldDef(i);
      value.assign(std::max<std::size_t>(field.PhysicalSize, 8) + 1, 0);
      bool isNull = true;
      GetFieldValue(i, *record, value.data(), isNull);
      // A deleted record's BLOB chains are gone; its values are only passed over.
      if (isNull || (field.DataType == kTypeBlob && state == kRecordStateDeleted)) {
        PutByte(stream, 0);
        continue;
      }
      PutByte(stream, 1);
      if (field.DataType == kTypeBlob) {
        int32_t size = 0;
        OpenBlob(uint16_t(i), *record, 1, false, true, size, false);
        TScopeExit release([&] { FreeBlob(uint16_t(i), *record, false, true); });
        PutInt32(stream, size);
        const std::size_t at = stream.size();
        stream.resize(at + std::size_t(std::max(size, 0)));
        int32_t copied = 0;
        if (size > 0) ReadBlob(uint16_t(i), *record, 0, stream.data() + at, size, copied, false);
        if (copied != size) RaiseCursorError(VIZARA_MEMOCORRUPT);
      } else {
        PutBytes(stream, value.data(), field.PhysicalSize);
      }
    }
    progress.Report(k, total);
  }
  progress.Finish();
}

// ---------------------------------------------------------------------------------
// Load from stream

namespace {

struct TStreamField {
  uint8_t Type = 0;
  uint16_t Size = 0;
  uint8_t Decimals = 0;
  std::string Name;
  FieldDescriptor* Target = nullptr;
};

// Raised by a record-error action that ends the load without a message.
struct TQuietStop {};

}  // namespace

void TDataCursor::LoadFromStream(const uint8_t* stream, int32_t size, uint8_t mode,
                                 bool remoteProgress, bool remoteRecordErrors) {
  TTransferProgress progress(*this);
  if (size < 1 || stream == nullptr) {
    progress.Finish();
    return;
  }
  if (RemoteSession) {
    RemoteRequest(
        REQUEST_LOADFROMSTREAM, true,
        [&] {
          AddRequestInt32(size);
          AddRequestItem(stream, size);
          const bool modes = GetServerVersion() >= kServerVersionStreamModes;
          if (modes) AddRequestByte(mode);
          AddRequestByte(remoteProgress ? 1 : 0);
          if (modes) AddRequestByte(remoteRecordErrors ? 1 : 0);
        },
        [this] { ReadCursorState(); });
    return;
  }

  std::size_t pos = 0;
  const std::size_t end = std::size_t(size);
  auto fail = [&](const char* message, const std::string& field = {}) {
    ErrorContext context;
    context.Table = GetDisplayName();
    context.Database = GetDatabaseDisplayName();
    context.Field = field;
    context.Message = message;
    RaiseError(VIZARA_LOADSTREAMERROR, context);
  };
  auto left = [&] { return end - pos; };

  // Signature, version, field count and definitions.
  if (left() < 16) fail("Invalid signature in stream data");
  {
    TMD5Digest signature{};
    std::memcpy(signature.data(), stream, 16);
    TMD5Digest fallback{};
    MD5DigestString(kDefaultEngineSignature, fallback);
    TDataEngine* engine = DataEngine();
    const bool known = MD5DigestsEqual(signature, fallback) ||
                       (engine != nullptr && MD5DigestsEqual(signature, engine->EngineSignatureDigest));
    if (!known) fail("Invalid signature in stream data");
    pos = 16;
  }
  if (left() < 8) fail("Invalid engine version number in stream data");
  const int64_t version = GetI64(stream + pos);
  pos += 8;
  if (left() < 2) fail("Invalid field count in stream data");
  const int32_t count = GetU16(stream + pos);
  pos += 2;
  if (count > kMaxStreamFields) fail("Invalid field count in stream data");
  std::vector<TStreamField> defs(static_cast<std::size_t>(count));
  for (TStreamField& def : defs) {
    const std::size_t sizeBytes = version < kWideSizeVersion ? 1 : 2;
    if (left() < 1 + sizeBytes + 2) fail("Invalid field definitions in stream data");
    def.Type = stream[pos++];
    def.Size = sizeBytes == 1 ? stream[pos] : GetU16(stream + pos);
    pos += sizeBytes;
    def.Decimals = stream[pos++];
    const std::size_t nameLength = stream[pos++];
    if (left() < nameLength) fail("Invalid field definitions in stream data");
    def.Name.assign(reinterpret_cast<const char*>(stream + pos), nameLength);
    pos += nameLength;
    def.Target = &GetFieldDefByName(def.Name);
    progress.Report(int64_t(pos), size);
  }
  // Records without fields would take no bytes and never end.
  if (count == 0 && left() > 0) fail("Invalid field count in stream data");
  // Only a stream that names the cursor's own fields in their order gives a record the
  // very bytes its saved hash was taken of; under another layout the hash is taken
  // anew, as for a converted value.
  bool sameLayout = count == FieldCount;
  for (int32_t i = 0; sameLayout && i < count; ++i) {
    sameLayout = defs[std::size_t(i)].Target == &GetFieldDef(i + 1);
  }

  const uint8_t savedSlot = IndexSlot;
  const bool savedRange = RangeActive;
  if (mode == 2) {
    SelectIndexSlot(kPhysicalOrderSlot);
    RangeActive = false;
  }
  KeepRecordIDs = mode == 1;
  TScopeExit restore([&] {
    KeepRecordIDs = false;
    if (mode == 2) {
      SelectIndexSlot(savedSlot);
      RangeActive = savedRange;
      UpdateFilterState();
    }
    if (mode != 1) Resync();
  });

  std::unique_ptr<TRecord> record = MakeRecordBuffer();
  std::unique_ptr<TRecord> copy = MakeRecordBuffer();
  std::unique_ptr<TRecord> second = MakeRecordBuffer();
  std::vector<uint8_t> value;
  bool converted = false;

  // The values of one record into the record buffer (only read past for a deleted
  // one). Sets `converted` when a value changed form on the way.
  auto readValues = [&](bool store) {
    for (const TStreamField& def : defs) {
      const FieldDescriptor& target = *def.Target;
      if (left() < 1) fail("Invalid NULL byte in stream data", def.Name);
      const bool present = stream[pos++] == 1;
      if (!present) {
        if (store) SetFieldValue(target.FieldNumber, *record, nullptr, true, false);
        continue;
      }
      if (def.Type == kTypeBlob) {
        if (left() < 4) fail("Invalid BLOB field size in stream data", def.Name);
        const int32_t length = GetI32(stream + pos);
        pos += 4;
        if (length < 0) fail("Invalid BLOB field size in stream data", def.Name);
        if (left() < std::size_t(length)) fail("Invalid BLOB data value in stream data", def.Name);
        const uint8_t* bytes = stream + pos;
        pos += std::size_t(length);
        if (!store) continue;
        if (target.DataType == kTypeBlob) {
          int32_t opened = 0;
          OpenBlob(target.FieldNumber, *record, 2, false, true, opened, false);
          if (length > 0) WriteBlob(target.FieldNumber, *record, 0, bytes, length, false);
          continue;
        }
        // A BLOB into another type: its bytes as a text, converted or refused.
        converted = true;
        const std::string text(reinterpret_cast<const char*>(bytes), std::size_t(length));
        if (target.DataType == kTypeString) {
          if (text.find('\0') != std::string::npos) fail("Invalid data value in stream data", def.Name);
          PutText(target, text, value);
          SetFieldValue(target.FieldNumber, *record, value.data(), true, false);
          continue;
        }
        if (length > 255) fail("Invalid data value in stream data", def.Name);
        value.assign(std::max<std::size_t>(target.PhysicalSize, 256) + 1, 0);
        std::memcpy(value.data(), text.data(), text.size());
        if (!ConvertFieldValue(kTypeString, uint16_t(length), 0, target.DataType, target.PhysicalSize,
                               target.PhysicalDecimals, value.data())) {
          fail("Invalid data value in stream data", def.Name);
        }
        SetFieldValue(target.FieldNumber, *record, value.data(), true, false);
        continue;
      }
      if (target.DataType == kTypeBlob) fail("Invalid data value in stream data", def.Name);
      if (left() < def.Size) fail("Invalid data value in stream data", def.Name);
      const uint8_t* bytes = stream + pos;
      pos += def.Size;
      if (!store) continue;
      value.assign(std::max<std::size_t>({def.Size, target.PhysicalSize, 256}) + 1, 0);
      std::memcpy(value.data(), bytes, def.Size);
      if (def.Type != target.DataType || def.Size != target.PhysicalSize) {
        converted = true;
        if (!ConvertFieldValue(def.Type, def.Size, def.Decimals, target.DataType,
                               target.PhysicalSize, target.PhysicalDecimals, value.data())) {
          fail("Invalid data value in stream data", def.Name);
        }
      }
      SetFieldValue(target.FieldNumber, *record, value.data(), true, false);
    }
  };

  // The stored record a mode-2 change or delete names must still be the one the
  // stream was made from: live, with its RecordID and its RecordHash.
  auto checkStored = [&](int32_t number, int32_t recordID, const TMD5Digest& hash) {
    if (number < 1 || number > GetPhysicalRecordCount()) RaiseCursorError(VIZARA_KEYORRECDELETED);
    ReadPhysicalRecord(number);
    const TRecord& stored = *CurrentRecord;
    if (GetRecordState(stored) == kRecordStateDeleted || GetRecordID(stored) != recordID ||
        (version >= kStreamHashVersion && !MD5DigestsEqual(GetRecordHash(stored), hash))) {
      RaiseCursorError(VIZARA_KEYORRECDELETED);
    }
  };

  try {
    while (left() > 0) {
      TScopeExit releaseBlobs([this] { FreeAllBlobs(false, true); });
      int32_t number = 0;
      int32_t recordID = 0;
      TMD5Digest hash{};
      uint8_t state = 0;
      if (mode != 0) {
        const std::size_t header = version >= kStreamHashVersion ? 25 : 9;
        if (left() < header) fail("Invalid data value in stream data");
        number = GetI32(stream + pos);
        recordID = GetI32(stream + pos + 4);
        pos += 8;
        if (version >= kStreamHashVersion) {
          std::memcpy(hash.data(), stream + pos, 16);
          pos += 16;
        }
        state = stream[pos++];
      }
      converted = false;
      // A change or delete carries the hash the stream was made from, which the
      // stored record must still have; an appended record carries the hash of what
      // it holds now.
      auto setIdentity = [&](bool asSaved) {
        SetRecordID(*record, recordID);
        if (version >= kStreamHashVersion && (asSaved || !converted)) {
          SetRecordHash(*record, hash);
        } else {
          TMD5Digest computed{};
          ComputeRecordHash(*record, computed);
          SetRecordHash(*record, computed);
        }
      };
      if (mode == 0) {
        InitRecord(*record);
        readValues(true);
        AppendRecord(*record, false, true, false, false, false);
      } else if (mode == 1) {
        InitRecord(*record);
        readValues(true);
        SetNumberField(*record, number);
        if (!sameLayout) converted = true;
        if (version >= kStreamHashVersion && !converted) {
          // A kept hash that its record does not match would be stored as a damaged
          // record: the stream is refused here instead.
          TMD5Digest computed{};
          ComputeRecordHash(*record, computed);
          if (!MD5DigestsEqual(computed, hash)) fail("Invalid data value in stream data");
        }
        setIdentity(false);
        AppendRecord(*record, false, false, false, false, true);
      } else {
        const bool deleted = state == kRecordStateDeleted;
        if (number == 0 && deleted) {
          readValues(false);
          progress.Report(int64_t(pos), size);
          continue;
        }
        const uint8_t kind = number == 0 ? 0 : deleted ? 2 : 1;
        InitRecord(*record);
        readValues(!deleted);
        setIdentity(kind != 0);
        if (kind == 1) std::memcpy(copy->Data.data(), record->Data.data(), record->Data.size());
        if (kind == 0) std::memcpy(second->Data.data(), record->Data.data(), record->Data.size());
        bool locked = false;
        for (uint8_t retry = 0;; retry = 1) {
          try {
            if (kind == 2) {
              checkStored(number, recordID, hash);
              try {
                DeleteRecord(*record, false);
              } catch (...) {
                std::memcpy(second->Data.data(), CurrentRecord->Data.data(),
                            std::min(second->Data.size(), CurrentRecord->Data.size()));
                throw;
              }
            } else if (kind == 1) {
              if (!locked) {
                checkStored(number, recordID, hash);
                TScopeExit takeBack([&] {
                  std::memcpy(second->Data.data(), CurrentRecord->Data.data(),
                              std::min(second->Data.size(), CurrentRecord->Data.size()));
                  std::memcpy(record->Data.data(), copy->Data.data(), record->Data.size());
                });
                if (const uint16_t code = GetCurRecord(record.get(), true); code != 0) {
                  RaiseCursorError(code);
                }
                locked = true;
              }
              ModifyRecord(*record, true, false, false);
              locked = false;
            } else {
              // A new record's hash is taken afresh: the stream's copy is checked by
              // nothing here, and a record stored under a hash its bytes do not give
              // would verify as damaged.
              AppendRecord(*record, false, true, false, false, false);
            }
            break;
          } catch (const EVIZARAEngineError&) {
            const uint8_t action = DoRecordError(number, record->Data.data(), second->Data.data(),
                                                 std::current_exception(), kind, retry);
            if (action == 1) throw TQuietStop{};
            if (action != 2) throw;
          }
        }
      }
      progress.Report(int64_t(pos), size);
    }
  } catch (const TQuietStop&) {
    return;
  }
  progress.Finish();
}

}  // namespace vizara
