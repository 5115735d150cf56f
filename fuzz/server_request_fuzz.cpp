// Feeds arbitrary bytes to the database server's request readers as if a client had
// sent them: a message is decoded under the limit a server applies before a login,
// and its items are read as a credentials block and as a parameter block. Damage
// must end as an engine error (15002 or 11308); a finding is a crash, a sanitizer
// report, a foreign exception or a read or write past a buffer.
//
// The same input is then sent as a whole request frame to a server running in this
// process, behind a logged-in session that has a database, a table and an open
// cursor with a callback filter: the server must answer it (an error reply is an
// answer) and go on serving. A frame may also be sent while the server waits in a
// callback (the activation of the callback filter asks about a record), to reach the
// requests nested in a callback wait; the waiting request must complete as well.
//
// Input: the message's payload (the items); the header is made for it. As a frame
// for the server: bytes 0 and 1 the request code, byte 2 flags (1: the cursor's
// handle first, 2: the database's handle first, 4: sent during a callback wait, 8:
// the callback filter's identity last), then items, each one length byte and that
// many bytes.
//
// Every exchange is answered at once (a ping, which gets no reply, is followed by
// the next request straight away), so that inputs run at the speed of the loopback.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/field_descriptor.h"
#include "engine/core/md5.h"
#include "engine/core/request_codes.h"
#include "engine/remote/remote_message.h"
#include "fuzz/corpus_folder.h"
#include "platform/byte_codec.h"
#include "server/database_server.h"
#include "server/memory_configuration.h"
#include "server/request_items.h"
#include "tests/server/raw_client.h"

namespace {

using namespace vizara;

constexpr std::size_t kMaxInput = 1u << 16;

// A logged-in connection to the server of this process, with a database, a table
// of a few rows and a cursor open on it.
struct FuzzSession {
  std::unique_ptr<test::TRawClient> Client;
  uint32_t Database = 0;
  uint32_t Cursor = 0;
  int32_t Filter = 0;
  // The position key of the cursor's first record, as its state block gives it.
  std::vector<uint8_t> Key;
};

constexpr uint8_t kCursorFirst = 1;
constexpr uint8_t kDatabaseFirst = 2;
constexpr uint8_t kInCallback = 4;
constexpr uint8_t kFilterLast = 8;
// The table is cut back to its rows when frames added more than this.
constexpr int32_t kMaxRows = 32;

struct FuzzState {
  TStandaloneEngine Engine;
  std::unique_ptr<TCipherContext> Cipher;
  int32_t Port = 0;
  FuzzSession Session;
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

// The reply to the request just sent, past the callbacks the request makes: each that
// waits for an answer is answered with a zero byte, as a client does; progress, step
// and log callbacks wait for none.
TRemoteMessage ReceiveReply(test::TRawClient& client) {
  for (int i = 0; i < 1000; ++i) {
    TRemoteMessage reply = client.Receive();
    if (reply.GetCode() != VIZARA_REMOTECALLBACK) return reply;
    const uint16_t kind = reply.ReadU16();
    if (kind == kCallbackProgress || kind == kCallbackStepProgress || kind == kCallbackLogMessage)
      continue;
    client.Send(REQUEST_CALLBACKRESPONSE, [](TRemoteMessage& m) { m.AddByte(0); });
  }
  std::abort();
}

uint16_t ReceiveAnswer(test::TRawClient& client) { return ReceiveReply(client).GetCode(); }

// True when the statement ran.
bool RunStatement(FuzzSession& session, const std::string& text) {
  test::TRawClient& client = *session.Client;
  TRemoteMessage made =
      client.Exchange(REQUEST_CREATESTMT, [&](TRemoteMessage& m) { m.AddU32(session.Database); });
  if (made.GetCode() != 0) return false;
  const uint32_t statement = made.ReadU32();
  client.Send(REQUEST_PREPARESTMT, [&](TRemoteMessage& m) {
    m.AddU32(statement);
    m.AddI32(int32_t(text.size()));
    m.AddText(text);
    m.AddByte(0);
    m.AddI32(-1);
    m.AddI32(1);
    m.AddI32(1);
  });
  bool ran = false;
  if (ReceiveAnswer(client) == 0) {
    client.Send(REQUEST_EXECUTESTMT, [&](TRemoteMessage& m) {
      m.AddU32(statement);
      m.AddU16(0);
      for (int i = 0; i < 4; ++i) m.AddByte(0);
    });
    ran = ReceiveAnswer(client) == 0;
  }
  client.Exchange(REQUEST_FREESTMT, [&](TRemoteMessage& m) { m.AddU32(statement); });
  return ran;
}

// A cursor open on the table; a database opened first when there is none.
void OpenCursor(FuzzSession& session) {
  test::TRawClient& client = *session.Client;
  TRemoteMessage made =
      client.Exchange(REQUEST_CREATECURSOR, [&](TRemoteMessage& m) { m.AddU32(session.Database); });
  if (made.GetCode() != 0) {
    TRemoteMessage opened = client.Exchange(REQUEST_OPENDATADIR, [](TRemoteMessage& m) {
      m.AddText("Fuzz");
      m.AddByte(0);
    });
    if (opened.GetCode() != 0) std::abort();
    session.Database = opened.ReadU32();
    // A new connection finds the table of an earlier one.
    if (RunStatement(session,
                     "CREATE TABLE items (id INTEGER, name VARCHAR(10), PRIMARY KEY (id))")) {
      for (const char* row : {"(1, 'a')", "(2, 'b')", "(3, 'c')"})
        RunStatement(session, std::string("INSERT INTO items VALUES ") + row);
    }
    made = client.Exchange(REQUEST_CREATECURSOR,
                           [&](TRemoteMessage& m) { m.AddU32(session.Database); });
    if (made.GetCode() != 0) std::abort();
  }
  session.Cursor = made.ReadU32();
  client.Exchange(REQUEST_OPENCURSOR, [&](TRemoteMessage& m) {
    m.AddU32(session.Cursor);
    m.AddText("items");
    m.AddByte(0);
    m.AddByte(0);
  });
  TRemoteMessage added = client.Exchange(REQUEST_ADDCALLBACKFILTER, [&](TRemoteMessage& m) {
    m.AddU32(session.Cursor);
    m.AddByte(0);
    m.AddByte(0);
  });
  session.Filter = added.GetCode() == 0 ? added.ReadI32() : 0;
  TRemoteMessage begin =
      client.Exchange(REQUEST_SETTOBEGIN, [&](TRemoteMessage& m) { m.AddU32(session.Cursor); });
  session.Key.clear();
  if (begin.GetCode() == 0) {
    // The state block: five counts, the last-updated item, the total count, the key.
    for (int i = 0; i < 5; ++i) begin.ReadI32();
    begin.ReadItem();
    begin.ReadI32();
    session.Key = begin.ReadItem();
  }
}

// The items of a request on the cursor's filter: the position triple and the filter.
void AddFilterItems(TRemoteMessage& m, const FuzzSession& session) {
  m.AddU32(session.Cursor);
  m.AddItem(session.Key.data(), int32_t(session.Key.size()));
  m.AddByte(1);
  m.AddByte(0);
  m.AddI32(session.Filter);
}

void Connect(FuzzState& state) {
  state.Session = FuzzSession{};
  state.Session.Client = std::make_unique<test::TRawClient>(*state.Engine, state.Port);
  if (state.Session.Client->Connect().GetCode() != 0 ||
      state.Session.Client->Login("Admin", "KTPlume") != 0)
    std::abort();
  OpenCursor(state.Session);
}

void StartServer(FuzzState& state) {
  char folder[] = "/tmp/vizara-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr) std::abort();
  auto config = std::make_shared<server::TMemoryConfiguration>();
  server::TServerSettings settings;
  settings.TempDirectory = folder;
  config->SetSettings(settings);
  config->SetAddresses({"127.0.0.1"}, {});
  config->AddUser({"Admin", "KTPlume", true, 100, 0});
  config->AddDatabase({"Fuzz", std::string(folder) + "/", {{"*", AllRights}}});
  state.Engine->IsServer = true;
  SetDataServerFactory([config](TDataEngine& e, const TServerStartupParams& p) {
    return std::unique_ptr<TDataServer>(new server::TDatabaseServer(e, p, config));
  });
  TServerStartupParams params;
  params.ServerMainAddress = "127.0.0.1";
  params.ServerMainPort = 0;
  state.Engine->Startup("vizara.lck", params);
  auto* server = static_cast<server::TDatabaseServer*>(state.Engine->Server.get());
  server->StartServer();
  state.Port = server->GetMainPort();
  Connect(state);
}

// Requests that end the session or the connection are not sent: the fuzzer keeps
// one logged-in session.
bool KeepsTheSession(uint16_t code) {
  return code != REQUEST_CONNECTPARAMS && code != REQUEST_RECONNECT && code != REQUEST_LOGIN &&
         code != REQUEST_LOGOUT;
}

void SendFrame(FuzzState& state, const uint8_t* data, std::size_t size) {
  if (size < 3) return;
  const uint16_t code = GetU16(data);
  const uint8_t flags = data[2];
  if (!KeepsTheSession(code)) return;
  FuzzSession& session = state.Session;
  test::TRawClient& client = *session.Client;
  try {
    bool waiting = false;
    if ((flags & kInCallback) != 0 && session.Filter != 0) {
      // The activation asks about the first record and waits for the answer.
      client.Send(REQUEST_ACTIVATEFILTER,
                  [&](TRemoteMessage& m) { AddFilterItems(m, session); });
      TRemoteMessage question = client.Receive();
      waiting = question.GetCode() == VIZARA_REMOTECALLBACK;
    }
    client.Send(code, [&](TRemoteMessage& m) {
      if (flags & kCursorFirst) m.AddU32(session.Cursor);
      if (flags & kDatabaseFirst) m.AddU32(session.Database);
      std::size_t at = 3;
      while (at < size) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        m.AddItem(data + at + 1, int32_t(length));
        at += 1 + length;
      }
      if (flags & kFilterLast) m.AddI32(session.Filter);
    });
    if (code != REQUEST_PING) ReceiveAnswer(client);
    if (waiting) {
      // The interrupted activation completes, whatever the nested request did.
      client.Send(REQUEST_CALLBACKRESPONSE, [](TRemoteMessage& m) { m.AddByte(0); });
      ReceiveAnswer(client);
      client.Send(REQUEST_DEACTIVATEFILTER,
                  [&](TRemoteMessage& m) { AddFilterItems(m, session); });
      ReceiveAnswer(client);
    }
    // The cursor may have been closed or freed, the database closed.
    client.Send(REQUEST_SETTOBEGIN, [&](TRemoteMessage& m) { m.AddU32(session.Cursor); });
    TRemoteMessage state = ReceiveReply(client);
    if (state.GetCode() != 0) {
      OpenCursor(session);
    } else {
      state.ReadI32();  // the record number
      state.ReadI32();  // the physical record number
      // Frames that add records would make every filter activation ask about more of
      // them, and the inputs ever slower.
      if (state.ReadI32() > kMaxRows)
        RunStatement(session, "DELETE FROM items WHERE id IS NULL OR id < 1 OR id > 3");
    }
  } catch (const std::runtime_error&) {
    // The server closed the connection (as it may for a frame it refuses): a new one.
    Connect(state);
  }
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

  // Whole frames for the session: GETNEXTRECORD of 2 on the cursor (with a 4-byte
  // position key), a record block read of 5, and a LOCATE with a field count past
  // the limit.
  const uint8_t next[] = {0xFA, 0x00, 0x01, 0x04, 0, 0, 0, 0, 0x01, 0x01, 0x01, 0x00,
                          0x04, 0x02, 0x00, 0x00, 0x00};
  const uint8_t blockRead[] = {0x0A, 0x05, 0x01, 0x04, 0x05, 0x00, 0x00, 0x00};
  const uint8_t locate[] = {0x68, 0x01, 0x01, 0x04, 0, 0, 0, 0, 0x01, 0x01, 0x01, 0x00,
                            0x02, 0x81, 0x00};
  // The same filter dropped, and the cursor closed, from inside the wait of its
  // activation's callback (both refused: the activation is using them).
  const uint8_t nestedDrop[] = {0xE4, 0x02, 0x0D, 0x04, 0, 0, 0, 0, 0x01, 0x01, 0x01, 0x00};
  const uint8_t nestedClose[] = {0xA0, 0x00, 0x05};
  for (const auto& [name, bytes, length] :
       {std::tuple{"next", next, sizeof next}, std::tuple{"block", blockRead, sizeof blockRead},
        std::tuple{"locate", locate, sizeof locate},
        std::tuple{"nested-drop", nestedDrop, sizeof nestedDrop},
        std::tuple{"nested-close", nestedClose, sizeof nestedClose}}) {
    std::ofstream out(std::string(folder) + "/seed-" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes), std::streamsize(length));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const char* folder = fuzz::FirstCorpusFolder(*argc, *argv);
  if (folder != nullptr && fuzz::NeedsSeeds(folder)) WriteSeeds(folder);
  StartServer(State());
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
  SendFrame(state, data, size);
  return 0;
}
