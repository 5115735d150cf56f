// Feeds arbitrary bytes to the database server's request readers as if a client had
// sent them: a message is decoded under the limit a server applies before a login,
// and its items are read as a credentials block and as a parameter block. Damage
// must end as an engine error (15002 or 11308); a finding is a crash, a sanitizer
// report, a foreign exception or a read or write past a buffer.
//
// Input: the message's payload (the items); the header is made for it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/field_descriptor.h"
#include "engine/core/md5.h"
#include "engine/remote/remote_message.h"
#include "fuzz/corpus_folder.h"
#include "platform/byte_codec.h"
#include "server/request_items.h"

namespace {

using namespace vizara;

constexpr std::size_t kMaxInput = 1u << 16;

struct FuzzState {
  TStandaloneEngine Engine;
  std::unique_ptr<TCipherContext> Cipher;
};

FuzzState& State() {
  static FuzzState* state = [] {
    auto* made = new FuzzState;
    TMD5Digest digest{};
    MD5DigestString(made->Engine->DefaultEncryptionPassword, digest);
    made->Cipher = made->Engine->CryptoInit(digest.data(), 16);
    return made;
  }();
  return *state;
}

// A message whose payload is the input, as a client frames it.
TRemoteMessage Frame(const uint8_t* data, std::size_t size) {
  TRemoteMessage message(*State().Engine);
  std::vector<uint8_t>& bytes = message.Buffer();
  bytes.assign(27, 0);
  bytes.insert(bytes.end(), data, data + size);
  bytes.resize(std::size_t(MessageTotalLength(int64_t(size))), 0);
  PutI32(bytes.data() + 16, int32_t(bytes.size()));
  PutU32(bytes.data() + 23, uint32_t(size));
  return message;
}

void WriteSeed(const char* folder, const std::string& name, const TRemoteMessage& message) {
  std::ofstream out(std::string(folder) + "/seed-" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(message.Buffer().data() + 27),
            std::streamsize(message.GetPayloadLength()));
}

void WriteSeeds(const char* folder) {
  TRemoteMessage login(*State().Engine);
  login.Begin();
  std::vector<uint8_t> block(16, 0);
  block[0] = 5;
  std::memcpy(block.data() + 1, "Admin", 5);
  block[6] = 7;
  std::memcpy(block.data() + 7, "KTPlume", 7);
  State().Engine->EncryptBuffer(*State().Cipher, block.data(), 16);
  login.AddU32(16);
  login.AddItem(block.data(), 16);
  login.Finish({});
  WriteSeed(folder, "login", login);

  TRemoteMessage params(*State().Engine);
  params.Begin();
  params.AddU16(1);
  FieldDescriptor field;
  field.DataType = 6;
  field.Size = 4;
  field.PhysicalSize = 4;
  field.Offset = 1;
  const FieldDescriptorImage image = EncodeFieldDescriptor(field);
  params.AddItem(image.data(), int32_t(image.size()));
  const uint8_t value[5] = {1, 42, 0, 0, 0};
  params.AddItem(value, 5);
  params.Finish({});
  WriteSeed(folder, "params", params);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const char* folder = fuzz::FirstCorpusFolder(*argc, *argv);
  if (folder != nullptr && fuzz::NeedsSeeds(folder)) WriteSeeds(folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  FuzzState& state = State();
  try {
    TRemoteMessage message = Frame(data, size);
    message.Decode(nullptr, 4096);
    const uint32_t length = message.ReadU32();
    std::vector<uint8_t> block = message.ReadItem();
    if (block.size() == length) {
      std::string user;
      std::string password;
      server::ReadLoginBlock(*state.Engine, *state.Cipher, block, user, password);
      if (user.size() > 255 || password.size() > 255) std::abort();
    }
  } catch (const EVIZARAEngineError&) {
  }
  try {
    TRemoteMessage message = Frame(data, size);
    message.Decode(nullptr, 1u << 20);
    std::vector<FieldDescriptor> descriptors;
    std::vector<uint8_t> record;
    std::vector<std::string> blobs;
    server::ReadParamBlock(message, descriptors, record, &blobs);
    for (const FieldDescriptor& field : descriptors)
      if (std::size_t(field.Offset) + field.PhysicalSize + 1 > record.size()) std::abort();
  } catch (const EVIZARAEngineError&) {
  }
  return 0;
}
