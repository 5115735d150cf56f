// A client of the statement requests for the load and fault tests and the server
// benchmark: connect, login, open a database, prepare statements and execute them with
// integer parameters, each over its own loopback socket, with compression and
// encryption as asked. Failures of the connection throw; a refused request gives its
// reply code.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/field_descriptor.h"
#include "engine/core/md5.h"
#include "engine/core/request_codes.h"
#include "engine/remote/client_socket.h"
#include "engine/remote/message_transport.h"
#include "engine/remote/remote_client.h"
#include "engine/remote/remote_message.h"
#include "platform/byte_codec.h"

namespace vizara::test {

// Encryption and compression are independent: the cipher choice looks only at Encrypted, the
// compression level goes into each request either way.
struct TStatementClientOptions {
  bool Encrypted = false;
  uint8_t Compression = 0;  // 0 to 9
  // Applied separately to opening the socket, to each send and to each receive, so it does not
  // bound a whole exchange.
  int32_t WaitMs = 30000;
};

// The outcome of one executed statement.
struct TExecuted {
  // RowsAffected is read from the reply only when this is 0; otherwise it stays 0.
  uint16_t Code = 0;
  int32_t RowsAffected = 0;
};

// The calls build on each other: Start, then OpenDatabase, whose handle goes to CreateStatement,
// whose handle goes to Prepare and Execute. Requests and replies are paired only by their order on
// the one socket.
class TStatementClient {
 public:
  TStatementClient(TDataEngine& engine, int32_t port, TStatementClientOptions options = {})
      : Engine(engine), Options(options) {
    Socket.Open("", "127.0.0.1", port, "", Options.WaitMs);
    TMD5Digest digest{};
    MD5DigestString(Engine.DefaultEncryptionPassword, digest);
    // Built even when Encrypted is false, because Start encrypts the login block with it in either
    // case.
    Cipher = Engine.CryptoInit(digest.data(), int32_t(digest.size()), nullptr);
  }

  // Connects and logs in; throws when either is refused.
  void Start(const std::string& user = "Admin", const std::string& password = "KTPlume") {
    // While this is set, Finished and Receive pass no cipher, so the connect request and its reply
    // travel unencrypted. It is cleared only after the reply has been decoded.
    Handshake = true;
    TRemoteMessage reply = Exchange(REQUEST_CONNECTPARAMS, [&](TRemoteMessage& m) {
      m.AddI64(kEngineVersion);
      m.AddByte(Options.Encrypted ? 1 : 0);
      m.AddText("loadclient");
      m.AddU32(kRemoteClientTag);
    });
    Handshake = false;
    if (reply.GetCode() != 0)
      throw std::runtime_error("connect refused: " + std::to_string(reply.GetCode()));
    SessionID = reply.ReadU32();
    // Two length bytes plus both texts, rounded up to a multiple of 8. For "Admin" and "KTPlume"
    // that is 5 + 7 + 2 = 14, giving 16, with the last two bytes left zero.
    const int32_t size = int32_t((user.size() + password.size() + 2 + 7) / 8 * 8);
    std::vector<uint8_t> block(std::size_t(size), 0);
    // Each text follows its own length byte, so neither may be longer than 255 bytes.
    block[0] = uint8_t(user.size());
    std::memcpy(block.data() + 1, user.data(), user.size());
    block[1 + user.size()] = uint8_t(password.size());
    std::memcpy(block.data() + 2 + user.size(), password.data(), password.size());
    Engine.EncryptBuffer(*Cipher, block.data(), size);
    const uint16_t login = Exchange(REQUEST_LOGIN, [&](TRemoteMessage& m) {
                             m.AddU32(uint32_t(size));
                             m.AddItem(block.data(), size);
                           }).GetCode();
    if (login != 0) throw std::runtime_error("login refused: " + std::to_string(login));
  }

  // A logout gets no reply; the server closes the connection.
  void Logout() { Send(REQUEST_LOGOUT); }

  uint32_t OpenDatabase(const std::string& name) {
    TRemoteMessage reply = Exchange(REQUEST_OPENDATADIR, [&](TRemoteMessage& m) {
      m.AddText(name);
      m.AddByte(0);
    });
    if (reply.GetCode() != 0)
      throw std::runtime_error("open refused: " + std::to_string(reply.GetCode()));
    return reply.ReadU32();
  }

  uint32_t CreateStatement(uint32_t database) {
    TRemoteMessage reply =
        Exchange(REQUEST_CREATESTMT, [&](TRemoteMessage& m) { m.AddU32(database); });
    if (reply.GetCode() != 0)
      throw std::runtime_error("statement refused: " + std::to_string(reply.GetCode()));
    return reply.ReadU32();
  }

  // Unlike OpenDatabase and CreateStatement, a refusal is returned as the code and does not throw.
  uint16_t Prepare(uint32_t statement, const std::string& text) {
    return Exchange(REQUEST_PREPARESTMT, [&](TRemoteMessage& m) {
             m.AddU32(statement);
             m.AddI32(int32_t(text.size()));
             m.AddText(text);
             m.AddByte(0);
             m.AddI32(-1);
             m.AddI32(1);
             m.AddI32(1);
           })
        .GetCode();
  }

  // The execute request with one INTEGER parameter per value, in order.
  static void AddExecuteItems(TRemoteMessage& m, uint32_t statement,
                              const std::vector<int32_t>& values, bool progress) {
    // The order is fixed: handle, parameter count, all descriptors, all values, then the flags.
    // Offsets are 16 bits wide, so at most 13107 values fit; the next offset, 65536, would wrap to
    // 0.
    m.AddU32(statement);
    m.AddU16(uint16_t(values.size()));
    // The parameter record starts with one byte of its own; each value is its
    // presence byte and four bytes.
    uint16_t offset = 1;
    // Three values get the field numbers 1, 2, 3 and the offsets 1, 6, 11.
    for (std::size_t i = 0; i < values.size(); ++i) {
      FieldDescriptor field;
      field.FieldNumber = int16_t(i + 1);
      field.Name = "p";
      field.Name += std::to_string(i + 1);
      field.DataType = kTypeInteger;
      field.Size = 4;
      field.PhysicalSize = 4;
      field.Offset = offset;
      offset = uint16_t(offset + 5);
      const FieldDescriptorImage image = EncodeFieldDescriptor(field);
      m.AddItem(image.data(), int32_t(image.size()));
    }
    for (const int32_t value : values) {
      // The first byte marks the value as present; PutI32 fills the other four.
      uint8_t slot[5] = {1};
      PutI32(slot + 1, value);
      m.AddItem(slot, 5);
    }
    m.AddByte(0);  // no plan
    m.AddByte(progress ? 1 : 0);
    m.AddByte(0);
    m.AddByte(0);
  }

  TExecuted Execute(uint32_t statement, const std::vector<int32_t>& values = {}) {
    TRemoteMessage reply = Exchange(REQUEST_EXECUTESTMT, [&](TRemoteMessage& m) {
      AddExecuteItems(m, statement, values, false);
    });
    TExecuted result;
    result.Code = reply.GetCode();
    if (result.Code == 0) {
      // Items are read in sequence, so this one must be consumed to reach the row count.
      reply.ReadItem();  // execution time
      result.RowsAffected = reply.ReadI32();
    }
    return result;
  }

  // Prepares and executes a statement without parameters; the reply code.
  uint16_t Run(uint32_t statement, const std::string& text) {
    // A refused prepare ends the run with its code, and nothing is executed.
    const uint16_t prepared = Prepare(statement, text);
    return prepared != 0 ? prepared : Execute(statement).Code;
  }

  // Builds a complete request without sending it. The items must be added between Begin and
  // Finish, which is why the caller supplies them through fill; an empty fill gives a request
  // without items.
  TRemoteMessage Finished(uint16_t code, const std::function<void(TRemoteMessage&)>& fill) {
    TRemoteMessage request(Engine);
    request.SetCode(code);
    request.Begin();
    if (fill) fill(request);
    TMessageShape shape;
    shape.PeerVersion = kEngineVersion;
    shape.CompressionLevel = Options.Compression;
    // Receive makes the same choice, so both directions switch to encryption together once the
    // handshake is over.
    shape.Cipher = Options.Encrypted && !Handshake ? Cipher.get() : nullptr;
    request.Finish(shape);
    return request;
  }

  // Does not wait for an answer. After sending a request that has one, call Receive before the
  // next Exchange, or that Exchange would take the older reply as its own.
  void Send(uint16_t code, const std::function<void(TRemoteMessage&)>& fill = {}) {
    TRemoteMessage request = Finished(code, fill);
    if (!SendMessage(Socket, request.Buffer().data(), request.GetTotalLength(), Options.WaitMs,
                     {}))
      throw std::runtime_error("the request could not be sent");
  }

  TRemoteMessage Receive() {
    TReceiveOptions options;
    options.WaitMs = Options.WaitMs;
    // 1 << 26 is 67108864 bytes, 64 MiB; Decode below is given the same limit.
    options.MaxTotalLength = 1u << 26;
    TRemoteMessage reply(Engine);
    // Any result other than Complete throws, so a caller never sees a partial reply.
    if (ReceiveMessage(Socket, Engine, options, reply.Buffer()) != TReceiveResult::Complete)
      throw std::runtime_error("no whole reply came");
    reply.Decode(Options.Encrypted && !Handshake ? Cipher.get() : nullptr, 1u << 26);
    return reply;
  }

  TRemoteMessage Exchange(uint16_t code, const std::function<void(TRemoteMessage&)>& fill = {}) {
    Send(code, fill);
    return Receive();
  }

  // Held by reference and used for every message, so the engine must outlive the client.
  TDataEngine& Engine;
  TStatementClientOptions Options;
  TDataSocket Socket;
  std::unique_ptr<TCipherContext> Cipher;
  uint32_t SessionID = 0;
  bool Handshake = false;
};

}  // namespace vizara::test
