// Parameter lists from outside: the older binary form read from form files, and script
// text cut into statements with their markers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "components/params.h"
#include "platform/classes/component.h"
#include "platform/exceptions.h"

using namespace vizara;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  framework::TComponent owner(nullptr);
  components::TVIZARAParams params(&owner);
  framework::TMemoryStream stream;
  stream.WriteBuffer(data, int32_t(size));
  stream.SetPosition(0);
  try {
    params.ReadData(stream);
    components::TParamBuffers buffers;
    params.SaveToBuffers(buffers);
  } catch (const vizara::Exception&) {
  }

  const std::string script(reinterpret_cast<const char*>(data), size);
  components::TStatementPosition where;
  int line = 0, column = 0;
  std::string statement;
  for (int guard = 0; where.Position <= int(script.size()) && guard < 10000; ++guard) {
    params.ParseStatement(script, where, true, line, column, statement);
  }
  return 0;
}
