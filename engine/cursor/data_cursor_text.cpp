// The full-text index of a table (index slot 31): its word-splitting parameters,
// stored in a chain of raw index pages; the word keys of every record, kept with the
// record when it is appended, changed or deleted and rebuilt or checked by the
// table's maintenance; and the per-record search behind TEXTSEARCH and TEXTOCCURS.
//
// A word key is the NULL byte 1, the field identifier as a big-endian word, the word
// upper-cased under the table's locale (at most 60 characters, zero-padded to byte
// 63) and the record's RecordID; its entry points at the record's slot. A text is
// reduced to its distinct words before the index is touched, so each word of a field
// costs one key however often it occurs, and a change that keeps a record's words
// touches no page.
#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_hooks.h"
#include "engine/core/error_codes.h"
#include "engine/core/index_format.h"
#include "engine/core/keys.h"
#include "engine/core/table_format.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_items.h"
#include "engine/cursor/index_keys.h"
#include "engine/expr/exp_token.h"
#include "engine/expr/exp_verifier.h"
#include "platform/byte_codec.h"
#include "platform/locale.h"

namespace vizara {

namespace {

using TKeyBuffer = std::array<uint8_t, kKeyBufferSize>;

constexpr int32_t kWordRecordIDOffset = kTextKeyWordOffset + kTextKeyWordLength;
// What the store writes at most; anything longer in a chain is damage.
constexpr int32_t kMaxStoredStopWord = 255;
constexpr int32_t kCharSetBytes = 32;

// Runs its step when the scope ends; a failing step never replaces an error already
// on its way.
template <typename F>
class TAtExit {
 public:
  explicit TAtExit(F step) : Step(std::move(step)) {}
  TAtExit(const TAtExit&) = delete;
  TAtExit& operator=(const TAtExit&) = delete;
  ~TAtExit() noexcept(false) {
    if (std::uncaught_exceptions() > Uncaught) {
      try {
        Step();
      } catch (...) {
      }
    } else {
      Step();
    }
  }

 private:
  F Step;
  int Uncaught = std::uncaught_exceptions();
};

// The word as a key holds it: its first characters upper-cased under the locale up to
// a zero byte, zero-padded.
using TKeyWord = std::array<uint8_t, std::size_t(kTextKeyWordLength)>;

TKeyWord KeyWordOf(uint32_t locale, std::string_view word) {
  TKeyWord bytes{};
  const std::size_t n = std::min(word.size(), kMaxTextIndexWordLength);
  std::memcpy(bytes.data(), word.data(), n);
  LocaleUpperCase(locale, reinterpret_cast<char*>(bytes.data()));
  return bytes;
}

// Two words as the index sorts their keys, over their first `length` characters (0:
// whole words).
int CompareWords(uint32_t locale, std::string_view a, std::string_view b, std::size_t length) {
  const TKeyWord left = KeyWordOf(locale, a);
  const TKeyWord right = KeyWordOf(locale, b);
  const int32_t n = length == 0 ? kTextKeyWordLength
                                : int32_t(std::min<std::size_t>(length, kTextKeyWordLength));
  return CompareTextKeyWords(locale, left.data(), right.data(), n);
}

bool SamePrefix(uint32_t locale, std::string_view a, std::string_view b, std::size_t length) {
  return CompareWords(locale, a, b, length) == 0;
}

// The words of one text. Two words are one exactly when their keys are one: a locale's
// case-blind collation takes more words for the same (straße and Strasse, whose keys
// STRAßE and STRASSE differ), and a word merged so into another would keep a key
// of the old text or never get its own.
class TTextWordList final : public TLocaleStringList {
 public:
  void Sort() override {
    CustomSort([](const TStringList& list, int32_t i, int32_t j) {
      const auto& self = static_cast<const TTextWordList&>(list);
      return CompareWords(self.GetLocaleID(), list.Get(i), list.Get(j), 0);
    });
  }

  bool Find(std::string_view text, int32_t& index) const override {
    bool found = false;
    int32_t low = 0;
    int32_t high = Count() - 1;
    while (low <= high) {
      const int32_t mid = low + (high - low) / 2;
      const int c = CompareWords(GetLocaleID(), Get(mid), text, 0);
      if (c < 0) {
        low = mid + 1;
      } else {
        high = mid - 1;
        if (c == 0) {
          found = true;
          if (GetDuplicates() != TDuplicates::dupAccept) low = mid;
        }
      }
    }
    index = low;
    return found;
  }

  bool FindMatch(std::string_view text, int32_t& index) const override {
    if (Find(text, index)) return true;
    for (int32_t i = 0; i < Count(); ++i) {
      const std::string& item = Get(i);
      if (item.empty() || item.back() != '*') continue;
      if (SamePrefix(GetLocaleID(), item, text, item.size() - 1)) {
        index = i;
        return true;
      }
    }
    return false;
  }

  // Under a collation the words with one prefix need not lie together in the list's
  // order, so the (short) list is walked rather than searched.
  bool FindPrefix(std::string_view text, int32_t& index, uint16_t length) const override {
    for (int32_t i = std::max(index, 0); i < Count(); ++i) {
      if (SamePrefix(GetLocaleID(), Get(i), text, length)) {
        index = i;
        return true;
      }
    }
    index = Count();
    return false;
  }
};

std::unique_ptr<TLocaleStringList> NewWordList(uint32_t locale) {
  auto list = std::make_unique<TTextWordList>();
  list->SetLocaleID(locale);
  list->SetDuplicates(TDuplicates::dupIgnore);
  list->SetSorted(true);
  return list;
}

bool EndsInStar(const std::string& word) { return !word.empty() && word.back() == '*'; }

// The record's slot. A buffer of the file knows its own; the number field of an image
// is only a fallback for a loose copy, since a record appended with its number kept
// (a stream's records) carries the number it had elsewhere.
int32_t RecordNumberOf(const TRecord& record) {
  if (record.BufferNumber > 0) return record.BufferNumber;
  return GetI32(record.Data.data() + record_header::kLink);
}

// The text of a string field (up to its terminator, within its stored size).
std::string StringValue(TDataCursor& c, const FieldDescriptor& field, const TRecord& record,
                        bool& isNull) {
  std::vector<char> value(std::size_t(field.PhysicalSize) + 1, 0);
  c.ReadFieldValue(field, record, value.data(), isNull);
  return std::string(value.data());
}

bool IsWordField(const FieldDescriptor* field) {
  return field != nullptr &&
         (field->DataType == kTypeString ||
          (field->DataType == kTypeBlob && field->SubType == kSubMemo));
}

// The open BLOB that an image being posted holds for a memo, when it was written.
TBlobBuffer* WrittenMemo(TDataCursor& c, const FieldDescriptor& field, const TRecord& record) {
  int32_t reference = 0;
  bool isNull = false;
  c.ReadFieldValue(field, record, &reference, isNull);
  if (reference >= 0) return nullptr;
  TBlobBuffer* blob = c.FindOpenBlob(reference);
  if (blob == nullptr || !blob->Modified || blob->Field.FieldNumber != field.FieldNumber) {
    return nullptr;
  }
  return blob;
}

std::string BlobText(const std::vector<uint8_t>& data, int32_t size) {
  const std::size_t n = std::min<std::size_t>(std::size_t(std::max(size, 0)), data.size());
  return std::string(reinterpret_cast<const char*>(data.data()), n);
}

// The stored value of a memo of a record as the file holds it; false when the field
// is NULL. A copy of the image is opened, so a buffer of the cache keeps its bytes.
bool StoredMemoText(TDataCursor& c, const FieldDescriptor& field, const TRecord& record,
                    std::string& text) {
  text.clear();
  if (record.Data.size() <= field.Offset || record.Data[field.Offset] == 0) return false;
  std::unique_ptr<TRecord> copy = c.MakeRecordBuffer();
  const std::size_t n = std::min(copy->Data.size(), record.Data.size());
  std::memcpy(copy->Data.data(), record.Data.data(), n);
  copy->BufferNumber = record.BufferNumber;
  const uint16_t number = uint16_t(field.FieldNumber);
  int32_t size = 0;
  c.OpenBlob(number, *copy, 1, true, true, size, false);
  TAtExit release([&] { c.FreeBlob(number, *copy, true, true); });
  int32_t reference = 0;
  bool isNull = false;
  c.ReadFieldValue(field, *copy, &reference, isNull);
  if (TBlobBuffer* blob = c.FindOpenBlob(reference)) text = BlobText(blob->Data, blob->Size);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Parameters

void TDataCursor::GetTextIndexParams() {
  if (TextParamsLoaded) return;
  if (RemoteSession && Table != nullptr) {
    RemoteRequest(REQUEST_TEXTINDEXPARAMS, false, nullptr, [this] { ReadTextIndexParams(); });
    TextParamsLoaded = true;
    return;
  }
  if (Table == nullptr) {
    // A closed cursor has no table to read from: the engine's defaults serve, and the
    // stored parameters are fetched once the cursor is open.
    StopWords->Clear();
    if (TDataEngine* engine = DataEngine()) {
      engine->GetTextIndexDefaults(*StopWords, SpaceChars, IncludeChars);
    }
    return;
  }
  LoadTextIndexParams();
  TextParamsLoaded = true;
}

TLocaleStringList& TDataCursor::GetStopWords() {
  GetTextIndexParams();
  return *StopWords;
}

void TDataCursor::GetSpaceChars(TCharSet& chars) {
  GetTextIndexParams();
  chars = SpaceChars;
}

void TDataCursor::GetIncludeChars(TCharSet& chars) {
  GetTextIndexParams();
  chars = IncludeChars;
}

void TDataCursor::SetTextIndexParams(const TStringList* stopWords, const TCharSet& spaceChars,
                                     const TCharSet& includeChars) {
  StopWords->Clear();
  if (Table != nullptr) StopWords->SetLocaleID(LocaleID);
  if (stopWords != nullptr) {
    for (int32_t i = 0; i < stopWords->Count(); ++i) StopWords->Add(stopWords->Get(i));
  }
  SpaceChars = spaceChars;
  IncludeChars = includeChars;
  TextParamsChanged = true;
}

namespace {

// Page n of the parameter chain, pinned, asked again while the cache reports that
// another process changed the table. A number outside the file is damage (a fetch
// there would make a new page).
TPage* FetchChainPage(TDataCursor& c, int32_t n) {
  if (n < 1 || n > c.GetLastIndexPage()) c.RaiseCursorError(VIZARA_INDEXCORRUPT);
  TPage* page = nullptr;
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (c.GetTextIndexPage(n, page) && page != nullptr) return page;
    page = nullptr;
  }
  c.RaiseCursorError(VIZARA_INDEXCORRUPT);
}

// A page read as part of the chain: a raw page with its whole payload.
void CheckChainPage(TDataCursor& c, TPage* page) {
  if (page->GetPageType() != kPageRaw || page->DataSize < c.GetIndexPayloadSize()) {
    c.RaiseCursorError(VIZARA_INDEXCORRUPT);
  }
}

}  // namespace

void TDataCursor::LoadTextIndexParams() {
  if (RemoteSession) RemoteUnavailable();
  StopWords->SetLocaleID(LocaleID);
  StopWords->Clear();
  SpaceChars.fill(0);
  IncludeChars.fill(0);
  TPage* page = nullptr;
  TAtExit release([&] {
    if (page != nullptr) ReleaseIndexPage(page);
    page = nullptr;
    ReadUnlockTable();
  });
  const int32_t first = GetTextDataRootPage();
  if (first == 0) {
    if (TDataEngine* engine = DataEngine()) {
      engine->GetTextIndexDefaults(*StopWords, SpaceChars, IncludeChars);
    }
  } else {
    page = FetchChainPage(*this, first);
    CheckChainPage(*this, page);
    const int32_t payload = GetIndexPayloadSize();
    int32_t p = 0;
    const int32_t count = GetI32(page->Data.data());
    p = 4;
    // Every stop word takes at least its 4-byte length somewhere in the file.
    if (count < 0 || int64_t(count) * 4 > int64_t(GetLastIndexPage()) * payload) {
      RaiseCursorError(VIZARA_INDEXCORRUPT);
    }
    auto readLength = [&](int32_t limit) {
      CheckTextPageRoom(4, p, page);
      const int32_t length = GetI32(page->Data.data() + p);
      p += 4;
      if (length < 0 || length > limit) RaiseCursorError(VIZARA_INDEXCORRUPT);
      CheckTextPageRoom(length, p, page);
      return length;
    };
    for (int32_t i = 0; i < count; ++i) {
      const int32_t length = readLength(kMaxStoredStopWord);
      StopWords->Add(std::string_view(reinterpret_cast<const char*>(page->Data.data() + p),
                                      std::size_t(length)));
      p += length;
    }
    for (TCharSet* set : {&SpaceChars, &IncludeChars}) {
      const int32_t length = readLength(kCharSetBytes);
      std::memcpy(set->data(), page->Data.data() + p, std::size_t(length));
      p += length;
    }
  }
  TextParamsChanged = false;
}

void TDataCursor::CheckTextPageRoom(int32_t n, int32_t& p, TPage*& page) {
  const int32_t payload = GetIndexPayloadSize();
  if (n < 0 || n > payload) RaiseCursorError(VIZARA_INDEXCORRUPT);
  if (p + n <= payload) return;
  const int32_t next = page->GetNextPage();
  if (next <= 0) RaiseCursorError(VIZARA_INDEXCORRUPT);
  TPage* following = FetchChainPage(*this, next);
  ReleaseIndexPage(page);
  page = following;
  p = 0;
  CheckChainPage(*this, page);
}

TPage* TDataCursor::AllocTextPage() {
  const int32_t n = GetNextFreeIndexPage();
  if (n < 1 || n > GetLastIndexPage() + 1) RaiseCursorError(VIZARA_INDEXCORRUPT);
  TPage* page = nullptr;
  for (int attempt = 0; attempt < 64 && page == nullptr; ++attempt) {
    if (!GetTextIndexPage(n, page)) page = nullptr;
  }
  if (page == nullptr) RaiseCursorError(VIZARA_INDEXCORRUPT);
  SetFirstFreeIndexPage(page->GetNextPage());
  page->Clear(kTextIndexSlot);
  page->SetPageType(kPageRaw);
  page->SizeToPayload();
  page->Changed = true;
  return page;
}

void TDataCursor::EnsureTextPageRoom(int32_t n, int32_t& p, TPage*& page) {
  if (p + n <= GetIndexPayloadSize()) return;
  TPage* next = nullptr;
  const int32_t link = page->GetNextPage();
  if (link > 0) {
    // A page the chain held before is reused, whatever it held.
    next = FetchChainPage(*this, link);
    next->SetPageType(kPageRaw);
    next->SizeToPayload();
  } else {
    next = AllocTextPage();
  }
  next->Changed = true;
  page->SetNextPage(next->BufferNumber);
  page->Changed = true;
  ReleaseIndexPage(page);
  page = next;
  p = 0;
}

void TDataCursor::SaveTextIndexParams() {
  if (!TextParamsChanged || Table == nullptr) return;
  if (RemoteSession) RemoteUnavailable();
  TPage* page = nullptr;
  TAtExit release([&] {
    if (page != nullptr) ReleaseIndexPage(page);
    page = nullptr;
  });
  const int32_t first = GetTextDataRootPage();
  if (first != 0) {
    page = FetchChainPage(*this, first);
    if (page->GetPageType() != kPageRaw) RaiseCursorError(VIZARA_INDEXCORRUPT);
    page->SizeToPayload();
  } else {
    page = AllocTextPage();
    SetTextDataRootPage(page->BufferNumber);
  }
  page->Changed = true;
  const int32_t payload = GetIndexPayloadSize();
  int32_t p = 0;
  PutI32(page->Data.data(), StopWords->Count());
  p = 4;
  auto writeRun = [&](const uint8_t* bytes, int32_t length) {
    EnsureTextPageRoom(4, p, page);
    PutI32(page->Data.data() + p, length);
    p += 4;
    EnsureTextPageRoom(length, p, page);
    if (length > 0) std::memcpy(page->Data.data() + p, bytes, std::size_t(length));
    p += length;
  };
  for (int32_t i = 0; i < StopWords->Count(); ++i) {
    const std::string& word = StopWords->Get(i);
    const int32_t length = std::min({int32_t(word.size()), kMaxStoredStopWord, payload});
    writeRun(reinterpret_cast<const uint8_t*>(word.data()), length);
  }
  writeRun(SpaceChars.data(), std::min(kCharSetBytes, payload));
  writeRun(IncludeChars.data(), std::min(kCharSetBytes, payload));
}

// ---------------------------------------------------------------------------------
// Words

void TDataCursor::SplitTextWords(const std::string& tableName, const std::string& fieldName,
                                 std::string_view text, TLocaleStringList& words, bool wildcard) {
  GetTextIndexParams();
  words.Clear();
  TDataEngine* engine = DataEngine();
  if (engine == nullptr) return;
  engine->BuildTextIndexWords(tableName, fieldName, text, words, SpaceChars, IncludeChars, true,
                              wildcard);
}

std::unique_ptr<TLocaleStringList> TDataCursor::NewTextWordList() const {
  return NewWordList(LocaleID);
}

bool TDataCursor::IsTextIndexField(int32_t fieldNumber) {
  if (Table == nullptr || fieldNumber == 0) return false;
  const IndexDescriptor& text = GetIndexDef(kTextIndexSlot);
  for (int i = 0; i < kMaxIndexKeyFields; ++i) {
    const int16_t number = text.GetFieldNumber(i);
    if (number == 0) return false;
    if (number == fieldNumber) return true;
  }
  return false;
}

namespace {

// The word list of a text as every upkeep and search makes it: record texts pass the
// engine's text filter first, search texts keep their wildcards.
std::unique_ptr<TLocaleStringList> WordsOf(TDataCursor& c, const std::string& fieldName,
                                           std::string_view text, bool search) {
  std::unique_ptr<TLocaleStringList> words = NewWordList(c.LocaleID);
  if (search) {
    c.SplitTextWords(c.TableName, fieldName, text, *words, true);
    return words;
  }
  std::string filtered(text);
  if (TDataEngine* engine = DataEngine()) {
    filtered = engine->DoTextIndexFilter(c.TableName, fieldName, text);
  }
  c.SplitTextWords(c.TableName, fieldName, filtered, *words, false);
  return words;
}

bool IsStopWord(TDataCursor& c, const std::string& word) {
  int32_t index = 0;
  return c.StopWords->Find(word, index);
}

void BuildWordKey(uint32_t locale, int16_t fieldID, const std::string& word, int32_t recordID,
                  uint8_t* key) {
  std::memset(key, 0, kKeyBufferSize);
  key[0] = 1;
  WordToKey(uint16_t(fieldID), key + 1);
  const TKeyWord bytes = KeyWordOf(locale, word);
  std::memcpy(key + kTextKeyWordOffset, bytes.data(), bytes.size());
  IntegerToKey(recordID, key + kWordRecordIDOffset);
}

}  // namespace

void TDataCursor::AddWords(int16_t fieldID, const std::string& fieldName, std::string_view text,
                           int32_t recordID, int32_t recordNumber) {
  std::unique_ptr<TLocaleStringList> words = WordsOf(*this, fieldName, text, false);
  TKeyBuffer key{};
  for (int32_t i = 0; i < words->Count(); ++i) {
    const std::string& word = words->Get(i);
    if (IsStopWord(*this, word)) continue;
    BuildWordKey(LocaleID, fieldID, word, recordID, key.data());
    InsertKey(key.data(), recordNumber);
  }
}

bool TDataCursor::UpdateWords(int16_t fieldID, const std::string& fieldName,
                              std::string_view newText, std::string_view oldText,
                              int32_t oldRecordID, int32_t newRecordID, int32_t recordNumber) {
  std::unique_ptr<TLocaleStringList> added = WordsOf(*this, fieldName, newText, false);
  std::unique_ptr<TLocaleStringList> removed = WordsOf(*this, fieldName, oldText, false);
  if (oldRecordID == newRecordID) {
    for (int32_t i = added->Count() - 1; i >= 0; --i) {
      int32_t index = 0;
      if (removed->Find(added->Get(i), index)) {
        removed->Delete(index);
        added->Delete(i);
      }
    }
  }
  bool changed = false;
  TKeyBuffer key{};
  for (int32_t i = 0; i < removed->Count(); ++i) {
    const std::string& word = removed->Get(i);
    if (IsStopWord(*this, word)) continue;
    BuildWordKey(LocaleID, fieldID, word, oldRecordID, key.data());
    DeleteExistingKey(key.data());
    changed = true;
  }
  for (int32_t i = 0; i < added->Count(); ++i) {
    const std::string& word = added->Get(i);
    if (IsStopWord(*this, word)) continue;
    BuildWordKey(LocaleID, fieldID, word, newRecordID, key.data());
    InsertKey(key.data(), recordNumber);
    changed = true;
  }
  return changed;
}

void TDataCursor::RemoveWords(int16_t fieldID, const std::string& fieldName,
                              std::string_view text, int32_t recordID) {
  std::unique_ptr<TLocaleStringList> words = WordsOf(*this, fieldName, text, false);
  TKeyBuffer key{};
  for (int32_t i = 0; i < words->Count(); ++i) {
    BuildWordKey(LocaleID, fieldID, words->Get(i), recordID, key.data());
    // Words whose keys are already gone (a record only partly indexed) are passed over.
    if (KeyExists(key.data())) DeleteExistingKey(key.data());
  }
}

bool TDataCursor::CheckWords(int16_t fieldID, const std::string& fieldName,
                             std::string_view text, int32_t recordID, int32_t recordNumber) {
  std::unique_ptr<TLocaleStringList> words = WordsOf(*this, fieldName, text, false);
  TKeyBuffer key{};
  for (int32_t i = 0; i < words->Count(); ++i) {
    const std::string& word = words->Get(i);
    if (IsStopWord(*this, word)) continue;
    BuildWordKey(LocaleID, fieldID, word, recordID, key.data());
    if (!CheckKeyRecord(key.data(), recordNumber)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------
// Record upkeep

namespace {

// The word keys live in the index pages, which only the server's cursor reaches: a
// remote cursor refuses before it selects slot 31, since its position key would
// otherwise no longer match the index of the server's cursor.
void RefuseRemoteWordUpkeep(const TDataCursor& c) {
  if (c.IsRemote()) {
    c.RaiseCursorError(VIZARA_REMOTEINVREQUEST, "the full-text index upkeep has no remote request");
  }
}

// The text-indexed fields of slot 31 in key order, after selecting it; fields of other
// types are skipped (the definition checks admit only strings and memos).
template <typename Visit>
void ForEachWordField(TDataCursor& c, Visit visit) {
  RefuseRemoteWordUpkeep(c);
  c.SelectIndexSlot(uint8_t(kTextIndexSlot));
  const TKeyDescription& keys = c.CurrentKeyDescription();
  const int32_t count = keys.KeyFieldCount;
  for (int32_t i = 0; i < count; ++i) {
    const FieldDescriptor* field = keys.KeyFields[std::size_t(i)];
    if (!IsWordField(field)) continue;
    if (!visit(*field)) return;
  }
}

}  // namespace

void TDataCursor::AddRecordWords(TRecord& record) {
  const int32_t recordID = GetRecordID(record);
  const int32_t n = RecordNumberOf(record);
  ForEachWordField(*this, [&](const FieldDescriptor& field) {
    int16_t fieldID = field.FieldNumber;
    if (FieldsByNumber) {
      // The new structure of a table being altered keys its words by the position
      // the field will have.
      if (const FieldDescriptor* own = FindFieldDefByNumber(field.FieldNumber)) {
        fieldID = int16_t(own->Position);
      }
    }
    if (field.DataType == kTypeString) {
      bool isNull = false;
      const std::string text = StringValue(*this, field, record, isNull);
      if (!isNull) AddWords(fieldID, field.Name, text, recordID, n);
    } else if (TBlobBuffer* blob = WrittenMemo(*this, field, record)) {
      AddWords(fieldID, field.Name, BlobText(blob->Data, blob->Size), recordID, n);
    }
    return true;
  });
}

bool TDataCursor::UpdateRecordWords(TRecord& newRecord, TRecord& oldRecord) {
  const int32_t newID = GetRecordID(newRecord);
  const int32_t oldID = GetRecordID(oldRecord);
  // The record keeps its slot; the image being written knows it even where the copy
  // of the record before the change does not.
  const int32_t n = newRecord.BufferNumber > 0 ? newRecord.BufferNumber : RecordNumberOf(oldRecord);
  bool changed = false;
  ForEachWordField(*this, [&](const FieldDescriptor& field) {
    const int16_t fieldID = field.FieldNumber;
    if (field.DataType == kTypeString) {
      bool newNull = false;
      bool oldNull = false;
      const std::string newText = StringValue(*this, field, newRecord, newNull);
      const std::string oldText = StringValue(*this, field, oldRecord, oldNull);
      if (newNull && oldNull) return true;
      if (UpdateWords(fieldID, field.Name, newNull ? std::string() : newText,
                      oldNull ? std::string() : oldText, oldID, newID, n)) {
        changed = true;
      }
      return true;
    }
    if (TBlobBuffer* blob = WrittenMemo(*this, field, newRecord)) {
      if (UpdateWords(fieldID, field.Name, BlobText(blob->Data, blob->Size),
                      BlobText(blob->OldData, blob->OldSize), oldID, newID, n)) {
        changed = true;
      }
    } else if (oldID != newID) {
      // A memo left as it was still moves to the record's new RecordID: its words
      // would otherwise stay keyed to the old one.
      std::string stored;
      if (StoredMemoText(*this, field, oldRecord, stored) &&
          UpdateWords(fieldID, field.Name, stored, stored, oldID, newID, n)) {
        changed = true;
      }
      SelectIndexSlot(uint8_t(kTextIndexSlot));
    }
    return true;
  });
  return changed;
}

void TDataCursor::RemoveRecordWords(TRecord& record) {
  const int32_t recordID = GetRecordID(record);
  ForEachWordField(*this, [&](const FieldDescriptor& field) {
    if (field.DataType == kTypeString) {
      bool isNull = false;
      const std::string text = StringValue(*this, field, record, isNull);
      if (!isNull) RemoveWords(field.FieldNumber, field.Name, text, recordID);
    } else if (TBlobBuffer* blob = WrittenMemo(*this, field, record)) {
      RemoveWords(field.FieldNumber, field.Name, BlobText(blob->OldData, blob->OldSize),
                  recordID);
    }
    return true;
  });
}

void TDataCursor::IndexRecordWords(TRecord& record) {
  const int32_t recordID = GetRecordID(record);
  const int32_t n = RecordNumberOf(record);
  ForEachWordField(*this, [&](const FieldDescriptor& field) {
    std::string text;
    bool present = false;
    if (field.DataType == kTypeString) {
      bool isNull = false;
      text = StringValue(*this, field, record, isNull);
      present = !isNull;
    } else {
      present = StoredMemoText(*this, field, record, text);
      SelectIndexSlot(uint8_t(kTextIndexSlot));
    }
    if (present) AddWords(field.FieldNumber, field.Name, text, recordID, n);
    return true;
  });
}

bool TDataCursor::VerifyRecordWords(TRecord& record) {
  const int32_t recordID = GetRecordID(record);
  const int32_t n = RecordNumberOf(record);
  bool sound = true;
  ForEachWordField(*this, [&](const FieldDescriptor& field) {
    std::string text;
    bool present = false;
    if (field.DataType == kTypeString) {
      bool isNull = false;
      text = StringValue(*this, field, record, isNull);
      present = !isNull;
    } else {
      present = StoredMemoText(*this, field, record, text);
      SelectIndexSlot(uint8_t(kTextIndexSlot));
    }
    if (present && !CheckWords(field.FieldNumber, field.Name, text, recordID, n)) sound = false;
    return sound;
  });
  return sound;
}

void TDataCursor::RebuildTextIndex() {
  RefuseRemoteWordUpkeep(*this);
  const uint8_t savedSlot = IndexSlot;
  TAtExit restore([&] { SelectIndexSlot(savedSlot); });
  SelectIndexSlot(uint8_t(kTextIndexSlot));
  const int32_t root = Table->GetIndexRootPage(kTextIndexSlot);
  if (root != 0) {
    FreeSubtree(root);
    Table->SetIndexRootPage(kTextIndexSlot, 0);
  }
  if (KeyFieldCount == 0) return;
  const int32_t total = GetPhysicalRecordCount();
  for (int32_t n = 1; n <= total; ++n) {
    TRecord* stored = nullptr;
    GetRecordBuffer(n, true, 1, stored, true);
    if (stored == nullptr) RaiseCursorError(VIZARA_FILECORRUPT);
    // The memos are read while the record is pinned; the words go in from a copy.
    std::unique_ptr<TRecord> record = MakeRecordBuffer();
    bool live = false;
    {
      TAtExit release([&] { ReleaseRecordBuffer(stored); });
      live = stored->GetState() != kRecordStateDeleted;
      const std::size_t size = std::min(record->Data.size(), stored->Data.size());
      std::memcpy(record->Data.data(), stored->Data.data(), size);
      record->BufferNumber = n;
    }
    if (live) IndexRecordWords(*record);
  }
}

// ---------------------------------------------------------------------------------
// Search of one record's text

bool TDataCursor::TextSearch(int16_t fieldNumber, const std::string& fieldName,
                             const std::string& searchText, const std::string& fieldText) {
  (void)fieldNumber;
  std::unique_ptr<TLocaleStringList> wanted = WordsOf(*this, fieldName, searchText, true);
  std::unique_ptr<TLocaleStringList> held = WordsOf(*this, fieldName, fieldText, false);
  for (int32_t i = 0; i < wanted->Count(); ++i) {
    const std::string& word = wanted->Get(i);
    int32_t index = 0;
    if (EndsInStar(word)) {
      if (!held->FindPrefix(word, index, uint16_t(word.size() - 1))) return false;
    } else if (!IsStopWord(*this, word) && !held->Find(word, index)) {
      return false;
    }
  }
  return true;
}

int32_t TDataCursor::TextOccurs(int16_t fieldNumber, const std::string& fieldName,
                                const std::string& searchText, const std::string& fieldText) {
  (void)fieldNumber;
  std::unique_ptr<TLocaleStringList> wanted = WordsOf(*this, fieldName, searchText, true);
  std::unique_ptr<TLocaleStringList> held = WordsOf(*this, fieldName, fieldText, false);
  int64_t count = 0;
  for (int32_t i = 0; i < wanted->Count(); ++i) {
    const std::string& word = wanted->Get(i);
    if (EndsInStar(word)) {
      // Every field word that begins so counts; the list is short (one text's
      // distinct words), and a walk over all of it cannot miss the first matches
      // the way a search that lands inside the run could.
      const std::size_t length = word.size() - 1;
      for (int32_t j = 0; j < held->Count(); ++j) {
        if (SamePrefix(LocaleID, held->Get(j), word, length)) count += held->GetObject(j);
      }
    } else if (!IsStopWord(*this, word)) {
      int32_t index = 0;
      if (held->Find(word, index)) count += held->GetObject(index);
    }
  }
  return int32_t(std::min<int64_t>(count, INT32_MAX));
}

// ---------------------------------------------------------------------------------
// TEXTSEARCH through slot 31

namespace {

bool BooleanConstant(const TExpToken* t, bool& value) {
  if (t == nullptr || t->Kind != kKindConstant || t->IsNull != 0) return false;
  if (t->DataType != kTypeBoolean || t->ValueCapacity() < 2) return false;
  value = GetI16(t->Value()) != 0;
  return true;
}

std::string SearchTextOf(const TExpToken& constant) {
  return constant.IsNull != 0 ? std::string() : constant.StringValue();
}

// The key range of one search word of a field: the whole word, or, for a word ending
// in "*", every word that begins with the characters before the star.
void WordRange(TDataCursor& c, int16_t fieldNumber, const std::string& word,
               std::vector<uint8_t>& low, std::vector<uint8_t>& high) {
  const bool prefix = EndsInStar(word);
  const std::string stem = prefix ? word.substr(0, word.size() - 1) : word;
  low.assign(kKeyBufferSize, 0);
  high.assign(kKeyBufferSize, 0);
  BuildWordKey(c.LocaleID, fieldNumber, stem, 0, low.data());
  const int32_t length = int32_t(std::min(stem.size(), kMaxTextIndexWordLength));
  c.BuildRangeKeys(kCodeEqual, kTypeString, kWordRecordIDOffset - 1, prefix ? length : 0,
                   low.data(), high.data(), false, false);
}

// The words a search looks up in the index: stop words leave; prefix words stay.
std::vector<std::string> SearchedWords(TDataCursor& c, const std::string& fieldName,
                                       const std::string& text) {
  std::unique_ptr<TLocaleStringList> words = WordsOf(c, fieldName, text, true);
  std::vector<std::string> searched;
  for (int32_t i = 0; i < words->Count(); ++i) {
    const std::string& word = words->Get(i);
    if (EndsInStar(word) || !IsStopWord(c, word)) searched.push_back(word);
  }
  return searched;
}

}  // namespace

bool TDataCursor::TextSearchUsesIndex(const TExpToken& comparison) {
  if (RemoteSession || Table == nullptr) return false;
  const TExpToken* search = comparison.Left.get();
  if (comparison.Kind != kKindBinary || search == nullptr || !IsTextSearchToken(*search)) {
    return false;
  }
  // Only the records for which TEXTSEARCH is TRUE are what the index gives; a test
  // for FALSE is evaluated per record (a NOT around a served test inverts exactly).
  bool wanted = false;
  if (!BooleanConstant(comparison.Right.get(), wanted)) return false;
  if (!((comparison.Code == kCodeEqual && wanted) ||
        (comparison.Code == kCodeNotEqual && !wanted))) {
    return false;
  }
  const TExpToken* text = search->GetArgument(0);
  const TExpToken* column = search->GetArgument(1);
  if (text == nullptr || text->Kind != kKindConstant || column == nullptr ||
      column->Kind != kKindColumn || !IsTextIndexField(column->FieldNumber)) {
    return false;
  }
  const std::string fieldName = column->Name;
  for (const std::string& word : SearchedWords(*this, fieldName, SearchTextOf(*text))) {
    if (!EndsInStar(word)) continue;
    const std::size_t length = word.size() - 1;
    // The per-record search matches a prefix against every word of the text, stop
    // words included, and a bare "*" against the word "*" alone; the index holds no
    // stop words, and under a collation the words with one prefix are no one range.
    if (length == 0 || LocaleID != 0) return false;
    for (int32_t i = 0; i < StopWords->Count(); ++i) {
      if (SamePrefix(LocaleID, StopWords->Get(i), word, length)) return false;
    }
  }
  return true;
}

void TDataCursor::EvaluateTextSearch(TRecordsBitmap& bitmap, int16_t fieldNumber,
                                     const std::string& fieldName,
                                     const std::string& searchText) {
  const uint8_t savedSlot = IndexSlot;
  TAtExit restore([&] { SelectIndexSlot(savedSlot); });
  const std::vector<std::string> words = SearchedWords(*this, fieldName, searchText);
  SelectIndexSlot(uint8_t(kTextIndexSlot));
  const int32_t slots = GetPhysicalRecordCount();
  if (words.empty()) {
    bitmap.SetBitCount(slots);
    bitmap.SetAllBits();
    RemoveDeletedRecords(bitmap);
    return;
  }
  std::vector<uint8_t> low;
  std::vector<uint8_t> high;
  for (std::size_t i = 0; i < words.size(); ++i) {
    WordRange(*this, fieldNumber, words[i], low, high);
    if (i == 0) {
      FillBitmapFromRange(low.data(), high.data(), bitmap);
      continue;
    }
    TRecordsBitmap more;
    FillBitmapFromRange(low.data(), high.data(), more);
    bitmap.AndWith(more);
  }
  bitmap.SetBitCount(slots);
}

int32_t TDataCursor::EstimateTextSearchCount(int16_t fieldNumber, const std::string& fieldName,
                                             const std::string& searchText) {
  const uint8_t savedSlot = IndexSlot;
  TAtExit restore([&] { SelectIndexSlot(savedSlot); });
  const std::vector<std::string> words = SearchedWords(*this, fieldName, searchText);
  SelectIndexSlot(uint8_t(kTextIndexSlot));
  int32_t smallest = -1;
  std::vector<uint8_t> low;
  std::vector<uint8_t> high;
  for (const std::string& word : words) {
    WordRange(*this, fieldNumber, word, low, high);
    const int32_t count = CountKeysInRange(low.data(), high.data());
    if (smallest < 0 || count < smallest) smallest = count;
  }
  return std::max(smallest, 0);
}

}  // namespace vizara
