// Prepares arbitrary text as an SQL statement on a local database, at a start line
// and column taken from the input, and then executes it with a few parameter values.
// A parse error (11949), an execution error (11950) or another engine error is an
// expected outcome; anything else (a crash, a sanitizer report, an exception of
// another kind, a leak) is a finding. The first two input bytes choose the start line
// and column; the rest is the text.
//
// A run given an empty corpus directory first fills it with the texts of the statement
// grammar table (files "seed-N").
#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/sql/query_statement.h"
#include "fuzz/corpus_folder.h"
#include "fuzz/sql_statement_seeds.h"
#include "platform/byte_codec.h"

namespace {

using namespace vizara;

struct FuzzState {
  TStandaloneEngine Engine;
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Directory = nullptr;
};

FuzzState& State() {
  static FuzzState* state = [] {
    auto* s = new FuzzState();
    s->Engine->Startup("vizara.lck");
    s->Session = std::make_unique<TDataSession>(*s->Engine);
    s->Directory = s->Session->OpenDirectory("Memory", "", false, false, false);
    return s;
  }();
  return *state;
}

void WriteSeeds(const std::string& folder) {
  if (!vizara::fuzz::NeedsSeeds(folder.c_str())) return;
  int number = 0;
  for (const char* text : fuzzseeds::kSqlStatementSeeds) {
    std::ofstream out(folder + "/seed-" + std::to_string(number++), std::ios::binary);
    const char start[2] = {1, 1};
    out.write(start, 2);
    out << text;
  }
}

// Three integers, a memo and a value past the record's end.
void Execute(TQueryStatement& statement) {
  std::vector<FieldDescriptor> descriptors(5);
  std::vector<uint8_t> record(24, 0);
  for (int i = 0; i < 3; ++i) {
    descriptors[i].DataType = kTypeInteger;
    descriptors[i].PhysicalSize = 4;
    descriptors[i].Offset = uint16_t(i * 5);
    record[i * 5] = 1;
    PutLE<int32_t>(&record[i * 5 + 1], i + 1);
  }
  descriptors[3].DataType = kTypeBlob;
  descriptors[3].SubType = kSubMemo;
  descriptors[3].Offset = 15;
  record[15] = 1;
  PutLE<uint32_t>(&record[16], 4);
  PutLE<uint32_t>(&record[20], 1);
  descriptors[4].DataType = kTypeInteger;
  descriptors[4].PhysicalSize = 4;
  descriptors[4].Offset = 22;
  TStatementParams params{descriptors, record,
                          [](uint32_t reference, uint32_t length) {
                            return reference == 1 ? std::string("memo").substr(0, length)
                                                  : std::string();
                          }};
  TDataCursor* cursor = nullptr;
  std::string plan;
  try {
    statement.Execute(cursor, params, true, plan);
  } catch (const EVIZARAEngineError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  State();
  if (const char* folder = vizara::fuzz::FirstCorpusFolder(*argc, *argv)) WriteSeeds(folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  FuzzState& state = State();
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  TQueryStatement statement(*state.Directory);
  try {
    statement.Prepare(text, 1 + data[0] % 8, 1 + data[1] % 8);
    // Preparing the same text again must give the same kind.
    const uint8_t kind = statement.StatementKind;
    statement.Prepare(text, 1, 1);
    if (statement.StatementKind != kind) std::abort();
    (void)statement.Query->SafeStatementText();
  } catch (const EVIZARAEngineError&) {
    return 0;
  }
  Execute(statement);
  return 0;
}
