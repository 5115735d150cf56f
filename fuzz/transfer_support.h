// The table the transfer fuzz targets load into: a disk folder of the process's own,
// a table with a field of every kind import text and streams carry, emptied before
// each input.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/index_format.h"
#include "engine/cursor/data_cursor.h"

namespace vizara::fuzz {

// Members are destroyed in reverse order, so the cursor goes before its session and the session
// before the engine; keep that order when adding fields. Directory belongs to the session side and
// is not deleted here.
struct TransferTable {
  TStandaloneEngine Engine;
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Directory = nullptr;
  std::unique_ptr<TDataCursor> Cursor;
  std::string Folder;

  explicit TransferTable(const std::string& kind) {
    Engine->Startup("vizara.lck");
    // The kind and the process id keep targets and parallel processes apart: "stream" in process
    // 4711 gives vizara-stream-fuzz-4711. The folder is created before the directory is opened on
    // it.
    Folder = (std::filesystem::temp_directory_path() /
              ("vizara-" + kind + "-fuzz-" + std::to_string(getpid())))
                 .string();
    std::filesystem::create_directories(Folder);
    Session = std::make_unique<TDataSession>(*Engine);
    Directory = Session->OpenDirectory("", Folder + "/", false, false, false);
    const struct {
      const char* Name;
      uint8_t Type;
      uint8_t SubType;
      uint16_t Size;
    } kinds[] = {{"Code", kTypeInteger, 0, 0},       {"Name", kTypeString, 0, 20},
                 {"Amount", kTypeFloat, 0, 0},       {"Price", kTypeBCD, 0, 0},
                 {"Day", kTypeDate, 0, 0},           {"At", kTypeTime, 0, 0},
                 {"Stamp", kTypeTimestamp, 0, 0},    {"Flag", kTypeBoolean, 0, 0},
                 {"Small", kTypeSmallInt, 0, 0},     {"Big", kTypeLargeInt, 0, 0},
                 {"Notes", kTypeBlob, kSubMemo, 0},  {"Wide", kTypeString, kSubWide, 8}};
    std::vector<FieldDescriptor> fields;
    for (const auto& k : kinds) {
      FieldDescriptor f;
      // The size is taken before the push, so numbers run from 1 in the order of the list above.
      // The index definitions below rely on these positions.
      f.FieldNumber = int16_t(fields.size() + 1);
      f.Name = k.Name;
      f.DataType = k.Type;
      f.SubType = k.SubType;
      f.Size = k.Size;
      if (k.Type == kTypeBCD) f.Decimals = 2;
      fields.push_back(f);
    }
    std::array<IndexDescriptor, kIndexSlotCount> indexes{};
    indexes[1].SetName("ByName");
    // Field 2 is Name, and field 11 in the text index is Notes. A row inserted earlier in the list
    // shifts both numbers.
    indexes[1].SetFieldNumber(0, 2);
    indexes[1].SetFieldCount(1);
    indexes[kTextIndexSlot].SetFieldNumber(0, 2);
    indexes[kTextIndexSlot].SetFieldNumber(1, 11);
    indexes[kTextIndexSlot].SetFieldCount(2);
    Cursor = std::make_unique<TDataCursor>(*Directory, false);
    Cursor->SetTableName("Fuzz");
    Cursor->Exclusive = true;
    const TCharSet none{};
    // The twelve fields are passed as the count 12 and the last array position 11; the 1 after
    // them is the number of secondary indexes and must match the slots filled above.
    Cursor->CreateTable(0, 1, 0, false, "", "fuzz", 1024, 512, -1, nullptr, none, none, true,
                        int32_t(fields.size()), fields.data(), int32_t(fields.size()) - 1, 1,
                        indexes.data(), kIndexSlotCount - 1);
    Cursor->OpenCursor();
  }

  // Each input starts from an empty table.
  void Empty() { Cursor->EmptyTable(); }
};

}  // namespace vizara::fuzz
