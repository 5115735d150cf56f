// Loads arbitrary bytes as a table stream into a table with a field of every kind.
// The first byte chooses the mode (0, 1 or 2) and whether the engine's signature is
// put in front of the rest, so that the fuzzer reaches past the signature check; a
// record-error handler asks for one retry, then raises. Engine errors are the
// expected outcome of damaged streams; anything else (a crash, a sanitizer report, an
// exception of another kind, a leak, a read past the stream) is a finding. A stream
// saved from the loaded table must load again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/transfer_support.h"

namespace {

using namespace vizara;

fuzz::TransferTable& Table() {
  static fuzz::TransferTable* table = new fuzz::TransferTable("stream");
  return *table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200000) return 0;
  fuzz::TransferTable& t = Table();
  const uint8_t mode = uint8_t(data[0] % 3);
  // An exact copy, so that a read past the input is reported.
  std::vector<uint8_t> stream;
  if ((data[0] & 4) != 0) {
    const TMD5Digest& signature = t.Engine->EngineSignatureDigest;
    stream.insert(stream.end(), signature.begin(), signature.end());
  }
  stream.insert(stream.end(), data + 1, data + size);
  TDataCursor& c = *t.Cursor;
  c.SetRecordErrorCallback(nullptr, [](void*, int32_t, uint16_t, const uint8_t*, const uint8_t*,
                                       const std::exception_ptr&, uint8_t, uint8_t retry,
                                       uint8_t& action) { action = retry == 0 ? 2 : 0; });
  bool loaded = false;
  try {
    auto copy = std::make_unique<uint8_t[]>(stream.size());
    if (!stream.empty()) std::memcpy(copy.get(), stream.data(), stream.size());
    c.LoadFromStream(copy.get(), int32_t(stream.size()), mode, false, false);
    loaded = true;
  } catch (const EVIZARAEngineError&) {
  }
  if (loaded && mode != 2) {
    std::vector<uint8_t> saved;
    c.SaveToStream(saved, 0, false);
    t.Empty();
    c.LoadFromStream(saved.data(), int32_t(saved.size()), 0, false, false);
  }
  t.Empty();
  return 0;
}
