// The seeds of the whole-table fuzz target: each, split as the target splits its
// input, is a table that verifies sound and reads back every record and BLOB; together
// they hold every field type, BLOBs over several blocks, full-text keys and a freed
// record slot.
#include "fuzz/table_seeds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/data_table.h"
#include "engine/core/engine_error.h"
#include "engine/core/engine_file.h"
#include "engine/core/file_registry.h"

namespace vizara {
namespace {

// Stores one part of a seed as a file in the engine's memory under the given name. The bytes stay
// there after Close, and the cursors of ReadSeed later find them by that name. A part of length
// zero still creates an empty file; only the write is skipped.
void PutMemoryFile(TDataEngine& engine, const std::string& name, const uint8_t* data,
                   std::size_t size) {
  TEngineFile file(&engine.Files());
  file.InMemory = true;
  file.FileName = name;
  file.CreateNew();
  if (size > 0) file.Write(data, int32_t(size));
  file.Close();
}

// Checks Exists first, so a name that was never created is passed over.
void DropMemoryFile(TDataEngine& engine, const std::string& name) {
  TEngineFile file(&engine.Files());
  file.InMemory = true;
  file.FileName = name;
  if (file.Exists()) file.Delete();
}

// What one seed holds, read through a cursor as the target reads it.
struct SeedContents {
  bool Sound = false;
  // Pairs of DataType and SubType, so fields that share a type but differ in subtype count as
  // separate kinds.
  std::set<std::pair<uint8_t, uint8_t>> Kinds;
  int32_t Records = 0;
  int32_t RecordCount = 0;
  int32_t LastRecordNumber = 0;
  int32_t BlobsRead = 0;
  std::size_t LongestBlob = 0;
  int32_t BlobBlockSize = 0;
  bool TextKeys = false;
};

// Puts the three parts of the seed in memory, verifies the table, reads it from end to end and
// then removes the files. The flags and counts are only gathered here; the test judges them.
SeedContents ReadSeed(TDataEngine& engine, const fuzz::TTableSeed& seed) {
  SeedContents contents;
  fuzz::TTableFiles files;
  EXPECT_TRUE(fuzz::SplitTableInput(seed.Input.data(), seed.Input.size(), files));
  PutMemoryFile(engine, "Fuzz.dat", files.Data, files.DataLength);
  PutMemoryFile(engine, "Fuzz.idx", files.Index, files.IndexLength);
  PutMemoryFile(engine, "Fuzz.blb", files.Blob, files.BlobLength);
  {
    // This scope ends the session before the files under it are deleted.
    TDataSession session(engine);
    TDataDirectory* directory = session.OpenDirectory("Memory", "", false, false, false);
    {
      // The verifier asks for the table exclusively, so its scope closes before the second cursor
      // opens the same table.
      TDataCursor verifier(*directory, false);
      verifier.SetTableName("Fuzz");
      verifier.Exclusive = true;
      contents.Sound = verifier.RepairTable(true, false, false, false, false);
    }
    {
      TDataCursor cursor(*directory, false);
      cursor.SetTableName("Fuzz");
      cursor.OpenCursor();
      // Field numbers start at 1 and include FieldCount.
      for (int32_t f = 1; f <= cursor.FieldCount; ++f) {
        const FieldDescriptor& field = cursor.GetFieldDef(f);
        contents.Kinds.insert({field.DataType, field.SubType});
      }
      contents.RecordCount = cursor.GetRecordCount();
      contents.LastRecordNumber = cursor.Table->GetLastRecordNumber();
      contents.TextKeys = cursor.Table->GetIndexRootPage(kTextIndexSlot) != 0;
      contents.BlobBlockSize = cursor.Table->GetBlobBlockSize();
      std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
      // Walking in physical order makes the count of records independent of any index.
      cursor.SwitchToIndex(kPhysicalOrderSlot);
      cursor.SetToBegin();
      // Any result other than 0 ends the walk, an early stop included; comparing Records with
      // RecordCount in the test would show it.
      while (cursor.GetNextRecord(record.get()) == 0) {
        ++contents.Records;
        for (int32_t f = 1; f <= cursor.FieldCount; ++f) {
          if (cursor.GetFieldDef(f).DataType != kTypeBlob) continue;
          int32_t size = 0;
          // OpenBlob reports the length in size. An empty BLOB is not read or counted, but
          // FreeBlob below still pairs with this call.
          cursor.OpenBlob(uint16_t(f), *record, 1, false, false, size, false);
          if (size > 0) {
            std::vector<uint8_t> value(std::size_t(size), 0);
            int32_t copied = 0;
            cursor.ReadBlob(uint16_t(f), *record, 0, value.data(), size, copied, false);
            EXPECT_EQ(copied, size);
            ++contents.BlobsRead;
            contents.LongestBlob = std::max(contents.LongestBlob, value.size());
          }
          cursor.FreeBlob(uint16_t(f), *record, false, false);
        }
      }
      cursor.CloseCursor(false);
    }
    session.CloseAllDirectories();
  }
  for (const char* name : {"Fuzz.dat", "Fuzz.idx", "Fuzz.blb", "vizara.lck"}) {
    DropMemoryFile(engine, name);
  }
  return contents;
}

TEST(TableSeedsTest, EverySeedIsASoundTableAndTogetherTheyHoldEveryKind) {
  TStandaloneEngine engine;
  engine->Startup("vizara.lck");
  const std::vector<fuzz::TTableSeed> seeds = fuzz::MakeTableSeeds(*engine);
  ASSERT_FALSE(seeds.empty());
  // Building the seeds used this same engine, so a leftover table could collide with the names
  // ReadSeed creates.
  EXPECT_TRUE(engine->Files().MemoryFiles.empty()) << "the seed tables are gone again";

  std::set<std::pair<uint8_t, uint8_t>> kinds;
  bool longBlob = false, textKeys = false, freedSlot = false;
  for (const fuzz::TTableSeed& seed : seeds) {
    SCOPED_TRACE(seed.Name);
    SeedContents contents;
    // An engine error fails this seed alone, and the loop goes on to the next.
    try {
      contents = ReadSeed(*engine, seed);
    } catch (const EVIZARAEngineError& error) {
      ADD_FAILURE() << error.what();
      continue;
    }
    EXPECT_TRUE(contents.Sound);
    EXPECT_GT(contents.Records, 1);
    EXPECT_EQ(contents.Records, contents.RecordCount);
    kinds.insert(contents.Kinds.begin(), contents.Kinds.end());
    // A table with a BLOB field must hold at least one BLOB that is not empty, or the read path
    // would go untested.
    for (const auto& kind : contents.Kinds) {
      if (kind.first == kTypeBlob) {
        EXPECT_GT(contents.BlobsRead, 0);
      }
    }
    // More than two full blocks are needed: with blocks of 512 bytes, 1024 bytes would not count
    // but 1025 would. A block size of 0 is ruled out first, since any BLOB with content would
    // exceed it.
    longBlob = longBlob || (contents.BlobBlockSize > 0 &&
                            contents.LongestBlob > 2 * std::size_t(contents.BlobBlockSize));
    textKeys = textKeys || contents.TextKeys;
    // A last record number above the count means some slot holds no record: 5 against 4 records
    // leaves one free.
    freedSlot = freedSlot || contents.LastRecordNumber > contents.RecordCount;
  }
  // Kinds are checked over all seeds together, so no single table needs to hold every one.
  for (const fuzz::seeds::TFieldKind& kind : fuzz::seeds::FieldKinds()) {
    EXPECT_TRUE(kinds.count({kind.Type, kind.SubType})) << kind.Name;
  }
  EXPECT_TRUE(longBlob) << "a BLOB over several blocks";
  EXPECT_TRUE(textKeys) << "full-text keys";
  EXPECT_TRUE(freedSlot) << "a freed record slot";
}

}  // namespace
}  // namespace vizara
