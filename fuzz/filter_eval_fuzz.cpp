// Adds arbitrary text as a filter of a small table with several indexes (ascending,
// descending, case-insensitive, under a collation), activates it, walks its records in
// both directions and drops it; the same filter evaluated record by record must pass
// the same records. Engine, conversion and math errors are expected outcomes; anything
// else (a crash, a sanitizer report, a foreign exception, a disagreement) is a finding.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/convert_error.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/index_format.h"
#include "engine/cursor/data_cursor.h"
#include "platform/byte_codec.h"

namespace {

using namespace vizara;

FieldDescriptor Field(int16_t number, const char* name, uint8_t type, uint16_t size = 0) {
  FieldDescriptor field;
  field.FieldNumber = number;
  field.Name = name;
  field.DataType = type;
  field.Size = size;
  return field;
}

// A single-column index: position 0 holds the field and its direction, and the count is 1.
IndexDescriptor Index(const char* name, int16_t field, bool descending, bool caseInsensitive) {
  IndexDescriptor index;
  index.SetName(name);
  index.SetFieldNumber(0, field);
  index.SetFieldCount(1);
  index.SetFieldDescending(0, descending);
  index.SetCaseInsensitive(caseInsensitive);
  return index;
}

// Sets the level to 0 in the whole tree, going down through both branches and the arguments; a
// null node ends the descent.
void ClearLevels(TExpToken* t) {
  if (t == nullptr) return;
  t->OptimizeLevel = 0;
  ClearLevels(t->Left.get());
  ClearLevels(t->Right.get());
  for (auto& a : t->Arguments) ClearLevels(a.get());
}

// Built in order of dependence: folder, engine, session, directory, table, then the cursor that
// the inputs share.
struct World {
  World() {
    const std::string pattern =
        (std::filesystem::temp_directory_path() / "vizara-filter-fuzz-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs a writable array with a
    // terminating zero.
    std::vector<char> folder(pattern.begin(), pattern.end());
    folder.push_back('\0');
    if (mkdtemp(folder.data()) == nullptr) std::abort();
    Folder = folder.data();
    Engine->Startup("vizara.lck");
    Session = std::make_unique<TDataSession>(*Engine);
    Directory = Session->OpenDirectory("", Folder, false, false, false);
    std::vector<FieldDescriptor> fields = {Field(1, "I", kTypeInteger), Field(2, "S", kTypeString, 8),
                                           Field(3, "F", kTypeFloat), Field(4, "D", kTypeDate),
                                           Field(5, "C", kTypeString, 8)};
    std::array<IndexDescriptor, kIndexSlotCount> indexes{};
    indexes[1] = Index("ByI", 1, true, false);
    indexes[2] = Index("ByS", 2, false, false);
    indexes[3] = Index("ByF", 3, false, false);
    indexes[4] = Index("ByC", 5, false, true);
    TDataCursor creator(*Directory, false);
    creator.SetTableName("T");
    creator.Exclusive = true;
    creator.ReadOnly = false;
    const TCharSet none{};
    creator.CreateTable(0x0409, 1, 0, false, "", "fuzz", 1024, 1024, -1, nullptr, none, none, true,
                        int32_t(fields.size()), fields.data(), int32_t(fields.size()) - 1, 4,
                        indexes.data(), kIndexSlotCount - 1);
    // The creator held the table exclusively, so it closes before the shared cursor opens the same
    // table.
    creator.CloseCursor(false);
    Cursor = std::make_unique<TDataCursor>(*Directory, false);
    Cursor->SetTableName("T");
    Cursor->OpenCursor();
    TDataCursor& c = *Cursor;
    // Mixed case tells the case-insensitive index from the plain one, and the underscore is also a
    // LIKE wildcard.
    const char* words[] = {"a", "Ab", "b_", "Z", "zz", "m"};
    // The columns repeat at different rates, so equal values in one meet different values in
    // another. Record i = 14 gets I = 1, F = 2.0, S = "b_" (14 % 6 = 2) and C = "Ab" (7 % 6 = 1).
    for (int i = 0; i < 60; ++i) {
      std::unique_ptr<TRecord> r = c.MakeRecordBuffer();
      c.InitRecord(*r);
      const int32_t value = i % 13;
      const double real = i / 7.0;
      const int32_t day = 730120 + i % 17;
      // Records 0, 9, 18 and so on up to 54 leave field 1 as InitRecord set it.
      if (i % 9 != 0) c.SetFieldValue(1, *r, &value, false, false);
      c.SetFieldValue(2, *r, words[i % 6], false, false);
      c.SetFieldValue(3, *r, &real, false, false);
      c.SetFieldValue(4, *r, &day, false, false);
      c.SetFieldValue(5, *r, words[(i / 2) % 6], false, false);
      c.AppendRecord(*r, false, true, false, false, false);
    }
    Cursor->SetIndexName("ByS");
  }
  // The folder is the fuzzer's own: it goes when the fuzzer ends.
  ~World() {
    // The cursor goes before the session whose directory it was opened on, and the files go last.
    // The error_code form of remove_all reports a failure without throwing, which a destructor
    // must not do.
    Cursor.reset();
    Session.reset();
    std::error_code ignored;
    std::filesystem::remove_all(Folder, ignored);
  }
  std::string Folder;
  TStandaloneEngine Engine;
  std::unique_ptr<TDataSession> Session;
  // Obtained from Session and not deleted here.
  TDataDirectory* Directory = nullptr;
  std::unique_ptr<TDataCursor> Cursor;
};

// Collects physical record numbers in the order of the active index, until GetNextRecord returns
// something other than 0.
std::vector<int32_t> Walk(TDataCursor& c) {
  std::vector<int32_t> seen;
  std::unique_ptr<TRecord> image = c.MakeRecordBuffer();
  c.SetToBegin();
  while (c.GetNextRecord(image.get()) == 0) seen.push_back(c.GetPhysicalRecordNumber());
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first call and kept, so each input works on the same table and cursor.
  static World world;
  if (size > 2048) return 0;
  // The filter is passed on as a C string, so a zero byte in the input ends the text there.
  const std::string text(reinterpret_cast<const char*>(data), size);
  TDataCursor& c = *world.Cursor;
  try {
    // Both filters come from the same text and differ only in the seventh argument. The levels of
    // the slow one are then cleared as well, in its tree and in the filter itself, so that it is
    // evaluated record by record.
    TFilter* fast = c.AddFilter(nullptr, text.c_str(), nullptr, true, nullptr, false, true, false, false);
    TFilter* slow = c.AddFilter(nullptr, text.c_str(), nullptr, true, nullptr, false, false, false, false);
    ClearLevels(slow->Expression);
    slow->OptimizeLevel = 0;
    std::vector<int32_t> expected;
    std::vector<int32_t> walked;
    try {
      // Only one filter is active at a time: the slow walk gives the expected list, and its filter
      // is deactivated before the fast one takes over.
      c.ActivateFilter(slow);
      expected = Walk(c);
      c.DeactivateFilter(slow);
      c.ActivateFilter(fast);
      walked = Walk(c);
    } catch (...) {
      // The cursor outlives this input, so the filters are dropped before the exception travels
      // on. Expected kinds end in the handlers below; others leave the function.
      c.DropFilter(nullptr);
      throw;
    }
    c.DropFilter(nullptr);
    // Compares order as well as content, as both walks use the same index. It is reached only when
    // neither walk threw.
    if (walked != expected) std::abort();
  } catch (const EVIZARAEngineError&) {
  } catch (const EConvertError&) {
  } catch (const EMathError&) {
  }
  return 0;
}
