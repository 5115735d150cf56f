// Feeds arbitrary admin requests to the admin server's request reader behind a
// logged-in administrator: a server runs in this process on a configuration file of
// its own, and each input is sent as one whole enciphered request on an admin
// connection. Whatever the request, the server must answer it or close the
// connection; a finding is a crash, a sanitizer report, or a server that stops
// answering. A request that leaves no administrator able to log in (a deleted user,
// a changed password, a stopped listener) starts the server afresh.
//
// Input: two bytes of request code (little-endian), then the message's payload.
//
// Every exchange is answered at once (a ping, which gets no reply, is only sent), so
// that inputs run at the speed of the loopback.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/md5.h"
#include "engine/core/request_codes.h"
#include "engine/remote/client_socket.h"
#include "engine/remote/message_format.h"
#include "engine/remote/message_transport.h"
#include "engine/remote/remote_client.h"
#include "engine/remote/remote_message.h"
#include "fuzz/corpus_folder.h"
#include "platform/byte_codec.h"
#include "server/database_server.h"
#include "server/file_configuration.h"

namespace {

using namespace vizara;

constexpr std::size_t kMaxInput = 1u << 16;
constexpr int32_t kWaitMs = 10000;

class AdminConnection {
 public:
  AdminConnection(TDataEngine& engine, int32_t port) : Engine(engine) {
    Socket.Open("", "127.0.0.1", port, "", kWaitMs);
    TMD5Digest digest{};
    MD5DigestString(Engine.DefaultEncryptionPassword, digest);
    Cipher = Engine.CryptoInit(digest.data(), int32_t(digest.size()), nullptr);
  }

  // Connects and logs in as the built-in administrator.
  bool Open() {
    TRemoteMessage connect(Engine);
    connect.SetCode(0);
    connect.Begin();
    connect.AddI64(kEngineVersion);
    connect.AddByte(1);
    connect.AddText("fuzzhost");
    connect.AddU32(kRemoteClientTag);
    TMessageShape plain;
    plain.PeerVersion = kEngineVersion;
    connect.Finish(plain);
    if (!Exchange(connect.Buffer().data(), connect.GetTotalLength(), false)) return false;
    const std::string user = "Admin";
    const std::string password = "KTPlume";
    std::vector<uint8_t> block(16, 0);
    block[0] = uint8_t(user.size());
    std::memcpy(block.data() + 1, user.data(), user.size());
    block[1 + user.size()] = uint8_t(password.size());
    std::memcpy(block.data() + 2 + user.size(), password.data(), password.size());
    Engine.EncryptBuffer(*Cipher, block.data(), int32_t(block.size()));
    TRemoteMessage login(Engine);
    login.SetCode(20);
    login.Begin();
    login.AddU32(uint32_t(block.size()));
    login.AddItem(block.data(), int32_t(block.size()));
    TMessageShape enciphered = plain;
    enciphered.Cipher = Cipher.get();
    login.Finish(enciphered);
    return Exchange(login.Buffer().data(), login.GetTotalLength(), true) && LastCode == 0;
  }

  // Sends a request framed around the payload; false when no whole reply came (the
  // server closed the connection, as it may for a request it refuses to read).
  bool Request(uint16_t code, const uint8_t* payload, std::size_t size) {
    const int32_t total = int32_t(MessageTotalLength(int64_t(size)));
    std::vector<uint8_t> bytes(std::size_t(total), 0);
    std::memcpy(bytes.data(), Engine.EngineSignatureDigest.data(), kMD5DigestSize);
    PutI32(bytes.data() + message_header::kTotalLength, total);
    PutU16(bytes.data() + message_header::kCode, code);
    PutI32(bytes.data() + message_header::kPayloadLength, int32_t(size));
    if (size > 0) std::memcpy(bytes.data() + message_header::kSize, payload, size);
    Engine.EncryptBuffer(*Cipher, bytes.data() + kCipherStart, total - kCipherStart);
    // A ping gets no reply: waiting for one would hold every such input for the whole
    // wait. The next request finds out whether the connection still stands.
    if (code == REQUEST_PING) return SendMessage(Socket, bytes.data(), total, kWaitMs, {});
    return Exchange(bytes.data(), total, true);
  }

  uint16_t LastCode = 0;

 private:
  bool Exchange(const uint8_t* bytes, int32_t total, bool enciphered) {
    if (!SendMessage(Socket, bytes, total, kWaitMs, {})) return false;
    TReceiveOptions options;
    options.WaitMs = kWaitMs;
    options.MaxTotalLength = 1u << 26;
    TRemoteMessage reply(Engine);
    if (ReceiveMessage(Socket, Engine, options, reply.Buffer()) != TReceiveResult::Complete)
      return false;
    reply.Decode(enciphered ? Cipher.get() : nullptr, 1u << 26);
    LastCode = reply.GetCode();
    return true;
  }

  TDataEngine& Engine;
  TDataSocket Socket;
  std::unique_ptr<TCipherContext> Cipher;
};

struct FuzzState {
  TStandaloneEngine Engine;
  std::filesystem::path Folder;
  bool Started = false;
  std::unique_ptr<AdminConnection> Connection;

  void StartServer() {
    if (Started) {
      Connection.reset();
      Engine->Shutdown();
    }
    std::filesystem::remove_all(Folder);
    std::filesystem::create_directories(Folder);
    TServerStartupParams params;
    params.ServerMainAddress = "127.0.0.1";
    params.ServerAdminAddress = "127.0.0.1";
    params.ServerConfigFileName = (Folder / "admin.scf").string();
    Engine->IsServer = true;
    Engine->Startup("vizara.lck", params);
    Started = true;
    auto* server = static_cast<server::TDatabaseServer*>(Engine->Server.get());
    server->StartAdminServer();
    server->StartServer();
  }

  int32_t AdminPort() {
    return static_cast<server::TDatabaseServer*>(Engine->Server.get())->GetAdminPort();
  }

  // A logged-in admin connection, the server started afresh when none can be had.
  AdminConnection& Connected() {
    for (int attempt = 0; !Connection; ++attempt) {
      try {
        auto connection = std::make_unique<AdminConnection>(*Engine, AdminPort());
        if (connection->Open()) {
          Connection = std::move(connection);
          break;
        }
      } catch (const std::exception&) {
      }
      if (attempt > 0) std::abort();  // a fresh server that takes no login
      StartServer();
    }
    return *Connection;
  }
};

FuzzState& State() {
  static FuzzState* state = [] {
    server::RegisterDatabaseServer();
    server::UseConfigurationFile();
    auto* made = new FuzzState;
    made->Folder = std::filesystem::temp_directory_path() /
                   ("vizara-admin-fuzz-" + std::to_string(::getpid()));
    made->StartServer();
    return made;
  }();
  return *state;
}

void WriteSeed(const char* folder, const std::string& name, uint16_t code,
               const std::vector<uint8_t>& payload) {
  std::ofstream out(std::string(folder) + "/seed-" + name, std::ios::binary);
  const char head[2] = {char(code & 0xFF), char(code >> 8)};
  out.write(head, 2);
  out.write(reinterpret_cast<const char*>(payload.data()), std::streamsize(payload.size()));
}

// A payload made of text items.
std::vector<uint8_t> Texts(const std::vector<std::string>& texts) {
  std::vector<uint8_t> payload;
  for (const std::string& text : texts) {
    uint8_t length[4];
    PutU32(length, uint32_t(text.size()));
    payload.insert(payload.end(), length, length + 4);
    payload.insert(payload.end(), text.begin(), text.end());
  }
  return payload;
}

void WriteSeeds(const char* folder) {
  // Requests the admin server reads, each with a body of names it may take apart.
  const uint16_t codes[] = {
      REQUEST_GETUSERNAMES,  REQUEST_ADDUSER,       REQUEST_MODIFYUSER,   REQUEST_GETUSER,
      REQUEST_ADDDB,         REQUEST_MODIFYDB,      REQUEST_GETDB,        REQUEST_ADDDBUSER,
      REQUEST_GETDBUSER,     REQUEST_ADDPROC,       REQUEST_ADDPROCUSER,  REQUEST_ADDEVENT,
      REQUEST_MODIFYEVENT,   REQUEST_GETEVENT,      REQUEST_MODIFYCONFIG, REQUEST_GETCONFIG,
      REQUEST_GETLOGRECORD,  REQUEST_GETSESSIONINFO, REQUEST_DISCONNECTSESSION};
  for (const uint16_t code : codes) {
    std::string name = "code";
    name += std::to_string(code);
    WriteSeed(folder, name, code, Texts({"Admin", "Sales", "*"}));
  }
  WriteSeed(folder, "empty", REQUEST_GETCONFIG, {});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const char* folder = fuzz::FirstCorpusFolder(*argc, *argv);
  if (folder != nullptr && fuzz::NeedsSeeds(folder)) WriteSeeds(folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2 || size > kMaxInput) return 0;
  FuzzState& state = State();
  const uint16_t code = GetU16(data);
  // The logout and the handshake requests end or restart the session by design.
  if (code == 0 || code == 10 || code == 20 || code == 30) return 0;
  AdminConnection& connection = state.Connected();
  if (!connection.Request(code, data + 2, size - 2)) state.Connection.reset();
  return 0;
}
