// Feeds arbitrary bytes to the remote client's reader as if a server had sent them:
// the framing read off a socket, then decoding (cipher, header, inflation) and reading
// every item, also as an error reply and as a callback. Damage must end as a failed
// read or as engine error 15002; a finding is a crash, a sanitizer report, a foreign
// exception, a read past the message or a buffer beyond the receiver's limit.
//
// Input: byte 0 holds flags, the rest is the stream:
//   bit 0  decipher with a fixed key before decoding
//   bit 1  the stream is preceded by the engine's signature digest, so that random
//          bytes get past the signature check
//
// With VIZARA_REMOTE_FUZZ_SEEDS set to a folder, start-up first writes seed inputs
// there: the frames of the remote tests (a ping, compressed requests at the levels of
// the compression table, an enciphered message, error replies and callbacks).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/remote/client_socket.h"
#include "engine/remote/message_transport.h"
#include "engine/remote/remote_error.h"
#include "engine/remote/remote_message.h"

namespace {

using namespace vizara;

constexpr uint32_t kLimit = 1u << 20;
constexpr std::size_t kMaxInput = 1u << 16;

struct FuzzState {
  TStandaloneEngine Engine;
  std::unique_ptr<TCipherContext> Cipher;
};

FuzzState& State() {
  static FuzzState* state = [] {
    auto* made = new FuzzState;
    const uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    made->Cipher = made->Engine->CryptoInit(key, 16);
    return made;
  }();
  return *state;
}

void Check(bool condition) {
  if (!condition) std::abort();
}

std::vector<uint8_t> Frame(uint16_t code, uint8_t level, int64_t peer, bool cipher,
                           const std::function<void(TRemoteMessage&)>& fill) {
  FuzzState& state = State();
  TRemoteMessage message(*state.Engine);
  message.SetCode(code);
  message.Begin();
  fill(message);
  TMessageShape shape;
  shape.CompressionLevel = level;
  shape.PeerVersion = peer;
  shape.Cipher = cipher ? state.Cipher.get() : nullptr;
  message.Finish(shape);
  std::vector<uint8_t> seed{uint8_t(cipher ? 1 : 0)};
  seed.insert(seed.end(), message.Buffer().begin(),
              message.Buffer().begin() + message.GetTotalLength());
  return seed;
}

void WriteSeeds(const char* folder) {
  const std::string text(3000, 'q');
  const std::vector<std::vector<uint8_t>> seeds = {
      Frame(REQUEST_PING, 0, 0, false, [](TRemoteMessage&) {}),
      Frame(0, 6, 41100, false, [&](TRemoteMessage& m) { m.AddText(text.substr(0, 6)); }),
      Frame(0, 6, 41100, false, [&](TRemoteMessage& m) { m.AddText(text.substr(0, 496)); }),
      Frame(0, 6, 41100, false, [&](TRemoteMessage& m) { m.AddText(text); }),
      Frame(0, 6, 41000, false, [&](TRemoteMessage& m) { m.AddText(text.substr(0, 100)); }),
      Frame(0, 0, 0, true, [](TRemoteMessage& m) {
        m.AddU32(77);
        m.AddI64(42500);
        m.AddU32(4);
        m.AddText("edition");
      }),
      Frame(VIZARA_REMOTECALLBACK, 0, 0, false,
            [](TRemoteMessage& m) {
              m.AddU16(7);
              m.AddText("working");
              m.AddU16(50);
              m.AddByte(0);
            }),
      Frame(VIZARA_REMOTEINVREQUEST, 0, 0, false, [](TRemoteMessage& m) {
        for (int i = 0; i < 8; ++i) m.AddText("");
        m.AddI32(0);
        m.AddI32(0);
      }),
  };
  std::filesystem::create_directories(folder);
  int count = 0;
  for (const auto& seed : seeds) {
    std::ofstream out(std::filesystem::path(folder) / ("seed-" + std::to_string(count++)),
                      std::ios::binary);
    out.write(reinterpret_cast<const char*>(seed.data()), std::streamsize(seed.size()));
  }
}

// Reads items until the payload ends; every outcome but 15002 is a finding.
void ReadAll(TRemoteMessage& message) {
  try {
    for (;;) {
      const int32_t before = message.GetPosition();
      const std::vector<uint8_t> item = message.ReadItem();
      Check(message.GetPosition() == before + 4 + int32_t(item.size()));
      Check(message.GetPosition() <= 27 + message.GetPayloadLength());
    }
  } catch (const EVIZARAEngineError& error) {
    Check(error.ErrorCode == VIZARA_UNCOMPRESS);
  }
}

TRemoteMessage Decoded(const std::vector<uint8_t>& raw, TCipherContext* cipher) {
  TRemoteMessage message(*State().Engine);
  message.Buffer() = raw;
  message.Decode(cipher, kLimit);
  Check(message.GetPayloadLength() >= 0);
  Check(std::size_t(27 + message.GetPayloadLength()) <= message.Buffer().size());
  Check(uint32_t(message.GetTotalLength()) <= kLimit);
  return message;
}

void Exercise(const uint8_t* data, std::size_t size) {
  FuzzState& state = State();
  const uint8_t flags = data[0];
  std::vector<uint8_t> stream;
  if (flags & 2) {
    stream.assign(state.Engine->EngineSignatureDigest.begin(),
                  state.Engine->EngineSignatureDigest.end());
  }
  stream.insert(stream.end(), data + 1, data + size);

  int pair[2];
  Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  TDataSocket reader(pair[0]);
  TDataSocket writer(pair[1]);
  if (!stream.empty()) Check(SendMessage(writer, stream.data(), int32_t(stream.size()), 1000, {}));
  shutdown(pair[1], SHUT_WR);

  TReceiveOptions options;
  options.WaitMs = 0;
  options.MaxTotalLength = kLimit;
  std::vector<uint8_t> raw;
  const TReceiveResult result = ReceiveMessage(reader, *state.Engine, options, raw);
  if (result != TReceiveResult::Complete) return;
  Check(raw.size() >= 27 && raw.size() <= kLimit && raw.size() <= stream.size());

  TCipherContext* cipher = (flags & 1) ? state.Cipher.get() : nullptr;
  for (int pass = 0; pass < 3; ++pass) {
    try {
      TRemoteMessage message = Decoded(raw, cipher);
      if (pass == 0) {
        ReadAll(message);
      } else if (pass == 1) {
        (void)ReadErrorReply(message, 42500);
        ReadAll(message);
      } else {
        const uint16_t kind = message.ReadU16();
        if (kind == 7) {
          (void)message.ReadText();
          (void)message.ReadI16();
          (void)message.ReadByte();
        }
        ReadAll(message);
      }
    } catch (const EVIZARAEngineError& error) {
      Check(error.ErrorCode == VIZARA_UNCOMPRESS);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* folder = std::getenv("VIZARA_REMOTE_FUZZ_SEEDS")) WriteSeeds(folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  Exercise(data, size);
  return 0;
}
