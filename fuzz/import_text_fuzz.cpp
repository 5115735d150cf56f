// Imports arbitrary text into a table with a field of every kind. The first byte
// chooses the delimiter (",", ";", tab or blank), whether the first line names the
// fields, and the decimal separator; the rest is the file. Engine errors are the
// expected outcome of bad text; anything else (a crash, a sanitizer report, an
// exception of another kind, a leak) is a finding. What imports must verify: every
// index holds every record.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/transfer_support.h"

namespace {

using namespace vizara;

fuzz::TransferTable& Table() {
  static fuzz::TransferTable* table = new fuzz::TransferTable("import");
  return *table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200000) return 0;
  fuzz::TransferTable& t = Table();
  const char delimiters[] = {',', ';', '\t', ' '};
  const char delimiter = delimiters[data[0] & 3];
  const bool headers = (data[0] & 4) != 0;
  const char separator = (data[0] & 8) != 0 ? ',' : '.';
  const std::string path = t.Folder + "/input.txt";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), std::streamsize(size - 1));
  }
  TDataCursor& c = *t.Cursor;
  std::vector<const FieldDescriptor*> fields;
  for (int32_t i = 1; i <= c.FieldCount; ++i) fields.push_back(&c.GetFieldDef(i));
  int32_t count = -1;
  try {
    count = c.ImportTable(path, delimiter, int32_t(fields.size()), fields.data(), "yyyy-mm-dd",
                          "hh:mm:ss.zzz", separator, headers, false);
  } catch (const EVIZARAEngineError&) {
  }
  if (count >= 0 && c.GetRecordCount() != count) __builtin_trap();
  t.Empty();
  return 0;
}
