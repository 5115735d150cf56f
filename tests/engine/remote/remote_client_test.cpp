/*
 * Tests the remote client from the session's side while a scripted peer plays the server on a real
 * loopback port. Each script lists the requests it expects and the replies it gives, and the test
 * then checks the error codes, the client's state and the bytes that crossed the wire. The usual
 * path is Start, ConnectAndLogin, one or more SendSessionParams calls as a plain sample request,
 * Logout, and Expect to collect the peer's complaints. Between them the tests cover the handshake,
 * encryption, login retries, reconnecting, server errors, damaged replies, callbacks, tracing and
 * pings.
 */
#include "engine/remote/remote_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/error_codes.h"
#include "platform/byte_codec.h"
#include "platform/exceptions.h"
#include "tests/engine/remote/scripted_peer.h"

namespace vizara {
namespace {

using test::TPeerConnection;
using test::TScriptedPeer;

// Turns the outcome of a call into one number: 0 when it returns, the engine's own code for an
// engine error, -2 for a silent abort and -1 for anything else. Tests can then compare success and
// failure in the same way.
int ErrorCodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const EVIZARAEngineError& error) {
    return error.ErrorCode;
  } catch (const EAbort&) {
    return -2;
  } catch (...) {
    return -1;
  }
  return 0;
}

// The client is installed by hand instead of through the registered factory, so that a test can
// reach it directly as well as through the session.
class RemoteClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session = std::make_unique<TDataSession>(*engine);
    auto made = std::make_unique<TRemoteClient>(*session);
    // The raw pointer is taken before the move, after which the session owns the client. It is
    // valid only as long as this session lives; a repeated SetUp replaces both.
    client = made.get();
    session->SetChannel(std::move(made));
    session->RemoteTimeout = 5;
    session->RemoteUser = "ann";
    session->RemotePassword = "secret";
  }

  void TearDown() override { session.reset(); }

  void Start(TScriptedPeer& peer) {
    // The peer picks its port when it is built, so the port can only be set once the peer exists.
    session->RemotePort = peer.Port();
    session->SetRemote(true);
  }

  void ConnectAndLogin() {
    session->Connect();
    session->Login();
  }

  static void Expect(TScriptedPeer& peer) {
    // Must run before a test compares values that the script stored, because the script may still
    // be at work until Finish returns.
    const std::vector<std::string> errors = peer.Finish();
    for (const std::string& error : errors) ADD_FAILURE() << error;
  }

  TStandaloneEngine engine;
  std::unique_ptr<TDataSession> session;
  // Borrowed from the session and never deleted here.
  TRemoteClient* client = nullptr;
};

TEST_F(RemoteClientTest, ConnectsLogsInAndSendsTheSessionParameters) {
  std::vector<uint8_t> params;
  TScriptedPeer peer(*engine, {[&](TPeerConnection& c) {
                       TRemoteMessage connect = c.Expect(REQUEST_CONNECTPARAMS);
                       if (connect.ReadI64() != 42500) throw std::runtime_error("version");
                       if (connect.ReadByte() != 0) throw std::runtime_error("encryption");
                       (void)connect.ReadText();
                       (void)connect.ReadU32();
                       // The reply to the connect request carries the session id first and the
                       // server version second; GetSessionID and GetServerVersion must give back
                       // 77 and 42500.
                       c.Reply(0, [](TRemoteMessage& r) {
                         r.AddU32(77);
                         r.AddI64(42500);
                         r.AddU32(4);
                         r.AddText("Test edition  ");
                       });
                       c.AnswerLogin();
                       TRemoteMessage sent = c.Expect(REQUEST_SESSIONPARAMS);
                       // The request holds six items, four of one byte and two of two bytes.
                       // Joined without their lengths they make the 8 bytes compared at the end,
                       // with the retry count 7 in third place.
                       for (int i = 0; i < 6; ++i) {
                         const std::vector<uint8_t> item = sent.ReadItem();
                         params.insert(params.end(), item.begin(), item.end());
                       }
                       c.Reply(0);
                       c.Expect(REQUEST_LOGOUT);
                       c.WaitForClose();
                     }});
  Start(peer);
  session->SetLockRetryCount(7);
  ConnectAndLogin();
  EXPECT_TRUE(client->IsConnected());
  EXPECT_TRUE(client->IsLoggedIn());
  EXPECT_EQ(client->GetSessionID(), 77u);
  EXPECT_EQ(client->GetServerVersion(), 42500);
  client->SendSessionParams();
  session->Logout();
  // Logging out also closes the connection, which the script confirms with WaitForClose.
  EXPECT_FALSE(client->IsConnected());
  Expect(peer);
  // ForceBufferFlush, StrictChangeDetection, LockRetryCount, LockWaitTime (2 bytes),
  // LockProtocol, ProgressSteps (2 bytes).
  EXPECT_EQ(params, (std::vector<uint8_t>{0, 0, 7, 100, 0, 0, 20, 0}));
}

TEST_F(RemoteClientTest, AServerThatIsNotThereGivesConnectErrorWithItsName) {
  session->RemotePort = 1;  // nobody listens on a privileged port of the loopback
  session->SetRemote(true);
  try {
    session->Connect();
    FAIL() << "connected";
  } catch (const EVIZARAEngineError& error) {
    EXPECT_EQ(error.ErrorCode, VIZARA_REMOTECONNECT);
    // The error names the server by its address, since the test gives the session no host name.
    EXPECT_EQ(error.Context.Server, "127.0.0.1");
  }
  EXPECT_FALSE(client->IsConnected());
}

TEST_F(RemoteClientTest, AForeignSignatureFailsTheRead) {
  TScriptedPeer peer(*engine, {[&](TPeerConnection& c) {
                       c.Expect(REQUEST_CONNECTPARAMS);
                       // The reply is built by hand instead of with Reply, so that a finished
                       // message can be altered before it is sent.
                       TRemoteMessage reply(*engine);
                       reply.SetCode(0);
                       reply.Begin();
                       reply.AddU32(1);
                       reply.Finish(TMessageShape{});
                       std::vector<uint8_t> bytes(reply.Buffer().begin(),
                                                  reply.Buffer().begin() + reply.GetTotalLength());
                       bytes[0] ^= 0xFF;
                       c.SendRaw(bytes.data(), bytes.size());
                       c.WaitForClose();
                     }});
  Start(peer);
  // A reply with an unknown signature is treated as a lost connection and not as a server error,
  // and the client drops the socket.
  EXPECT_EQ(ErrorCodeOf([&] { session->Connect(); }), VIZARA_REMOTECOMMLOST);
  EXPECT_FALSE(client->IsConnected());
  Expect(peer);
}

TEST_F(RemoteClientTest, TheHandshakeIsPlainAndTheLoginBlockEnciphered) {
  session->SetRemoteEncryption(true);
  session->SetRemoteEncryptionPassword("shared words");
  TMD5Digest digest{};
  // Both sides derive the key from the shared password: its 16-byte MD5 digest. The server's
  // cipher is made here independently of the client's.
  MD5DigestString("shared words", digest);
  auto serverCipher = engine->CryptoInit(digest.data(), 16);
  std::string user, password;
  TScriptedPeer peer(*engine, {[&](TPeerConnection& c) {
                       c.AnswerConnect();  // read and answered without a cipher
                       // From the login on, the whole message is enciphered, so the peer needs the
                       // cipher to read it. The credentials inside it are enciphered a second time
                       // as a block of their own.
                       TRemoteMessage login = c.Expect(REQUEST_LOGIN, serverCipher.get());
                       // The block's size is sent ahead of the block and must be a multiple of 8,
                       // so the credentials are padded.
                       const uint32_t size = login.ReadU32();
                       std::vector<uint8_t> block = login.ReadItem();
                       if (block.size() != size || size % 8 != 0)
                         throw std::runtime_error("block size");
                       engine->DecryptBuffer(*serverCipher, block.data(), int32_t(size));
                       // Each text follows its one-byte length. For "ann" and "secret", byte 0 is
                       // 3, the name fills bytes 1 to 3, byte 4 is 6 and the password fills bytes
                       // 5 to 10; those 11 bytes need padding to reach a multiple of 8.
                       user.assign(reinterpret_cast<char*>(&block[1]), block[0]);
                       password.assign(reinterpret_cast<char*>(&block[2 + block[0]]),
                                       block[1 + block[0]]);
                       c.Reply(0, {}, serverCipher.get());
                       c.Expect(REQUEST_LOGOUT, serverCipher.get());
                       c.WaitForClose();
                     }});
  Start(peer);
  ConnectAndLogin();
  session->Logout();
  Expect(peer);
  EXPECT_EQ(user, "ann");
  EXPECT_EQ(password, "secret");
}

TEST_F(RemoteClientTest, ThreeRejectedLoginsGiveInvalidLoginAndClearTheCredentials) {
  int asked = 0;
  session->SetRemoteLoginHandler(
      nullptr, [&](void*, std::string& user, std::string& password, bool& go) {
        ++asked;
        user = "ann";
        password = "wrong";
        go = true;
      });
  TScriptedPeer peer(*engine, {[&](TPeerConnection& c) {
                       c.AnswerConnect();
                       // All three attempts arrive on the same connection; a rejection alone
                       // doesn't close it.
                       for (int i = 0; i < 3; ++i) {
                         c.Expect(REQUEST_LOGIN);
                         c.Reply(VIZARA_REMOTEINVLOGIN);
                       }
                       // After the third rejection the client itself must hang up.
                       if (!c.WaitForClose()) throw std::runtime_error("left open");
                     }});
  Start(peer);
  session->Connect();
  EXPECT_EQ(ErrorCodeOf([&] { session->Login(); }), VIZARA_REMOTEINVLOGIN);
  EXPECT_EQ(asked, 2);  // the stored credentials went first
  // Cleared so that a later login can't silently repeat credentials the server has refused.
  EXPECT_EQ(session->RemoteUser, "");
  EXPECT_EQ(session->RemotePassword, "");
  EXPECT_FALSE(client->IsConnected());
  Expect(peer);
}

TEST_F(RemoteClientTest, ALostConnectionIsReconnectedOnceAndTheRequestSentUnchanged) {
  int asked = 0;
  // The handler decides whether to reconnect; the last flag, left alone here, would stop further
  // questions.
  session->SetRemoteReconnectHandler(nullptr, [&](void*, bool& go, bool&) {
    ++asked;
    go = true;
  });
  std::vector<uint8_t> first, second;
  uint32_t reconnectSession = 0;
  // One script for each connection: the first loses the reply, the second takes up the session
  // again.
  TScriptedPeer peer(*engine, {[&](TPeerConnection& c) {
                                 c.AnswerConnect(kEngineVersion, 91);
                                 c.AnswerLogin();
                                 c.Expect(REQUEST_SESSIONPARAMS);
                                 // The raw bytes are kept, not the decoded items, so that the
                                 // final comparison covers the header too.
                                 first = c.LastRaw;
                                 c.Close();  // the reply is lost
                               },
                               [&](TPeerConnection& c) {
                                 // A reconnect replaces both the connect and the login request. It
                                 // names the old session, 91, so the server can find it again.
                                 TRemoteMessage again = c.Expect(REQUEST_RECONNECT);
                                 (void)again.ReadI64();
                                 reconnectSession = again.ReadU32();
                                 c.Reply(0);
                                 c.Expect(REQUEST_SESSIONPARAMS);
                                 second = c.LastRaw;
                                 c.Reply(0);
                               }});
  Start(peer);
  ConnectAndLogin();
  // Returns normally although the connection was lost halfway, so the caller never notices the
  // repeat.
  client->SendSessionParams();
  Expect(peer);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(reconnectSession, 91u);
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, second);
}

TEST_F(RemoteClientTest, ADeclinedReconnectAbortsSilentlyAndStopAskingHolds) {
  int asked = 0;
  session->SetRemoteReconnectHandler(nullptr, [&](void*, bool& go, bool& stop) {
    ++asked;
    go = false;
    // Holds for later losses as well: the second request below aborts without another question,
    // which is why asked stays at 1.
    stop = true;
  });
  TScriptedPeer peer(*engine, {[&](TPeerConnection& c) {
                       c.AnswerConnect();
                       c.AnswerLogin();
                       c.Expect(REQUEST_SESSIONPARAMS);
                       c.Close();
                     }});
  Start(peer);
  ConnectAndLogin();
  // -2 means EAbort, the quiet exception, and not an engine error that would be shown to a user.
  EXPECT_EQ(ErrorCodeOf([&] { client->SendSessionParams(); }), -2);
  EXPECT_EQ(ErrorCodeOf([&] { client->SendSessionParams(); }), -2);
  EXPECT_EQ(asked, 1);
  Expect(peer);
}

// A server version and the position the client should report for it; 0 and 0 when the server sends
// none.
struct ErrorCase {
  int64_t ServerVersion;
  int32_t Line;
  int32_t Column;
};

TEST_F(RemoteClientTest, ServerErrorsAreRaisedWithTheServerNameAndFromVersion40900ThePosition) {
  const ErrorCase cases[] = {{40800, 0, 0}, {42500, 4, 9}};
  for (const ErrorCase& e : cases) {
    SCOPED_TRACE(e.ServerVersion);
    // Gives each round a new session and client, since the connection state and server version of
    // the previous round would otherwise carry over.
    SetUp();
    TScriptedPeer peer(*engine, {[&](TPeerConnection& c) {
                         c.AnswerConnect(e.ServerVersion);
                         c.AnswerLogin();
                         c.Expect(REQUEST_SESSIONPARAMS);
                         c.Reply(VIZARA_REMOTENOTAUTH, [&](TRemoteMessage& r) {
                           // An error reply carries eight texts, read by position. The user and
                           // the database are the first two here and the other six are empty, but
                           // they have to be present.
                           r.AddText("ann");
                           r.AddText("Sales");
                           for (int i = 0; i < 6; ++i) r.AddText("");
                           // Only servers from 40900 on add the line and column. 40800 ends after
                           // the texts, so the client must not read on and leaves both at 0; 42500
                           // gives 4 and 9.
                           if (e.ServerVersion >= 40900) {
                             r.AddI32(4);
                             r.AddI32(9);
                           }
                         });
                         c.Expect(REQUEST_LOGOUT);
                       }});
    Start(peer);
    ConnectAndLogin();
    try {
      client->SendSessionParams();
      ADD_FAILURE() << "no error";
    } catch (const EVIZARAEngineError& error) {
      EXPECT_EQ(error.ErrorCode, VIZARA_REMOTENOTAUTH);
      EXPECT_EQ(error.Context.Server, "127.0.0.1");
      EXPECT_EQ(error.Context.User, "ann");
      EXPECT_EQ(error.Context.Database, "Sales");
      EXPECT_EQ(error.Context.Line, e.Line);
      EXPECT_EQ(error.Context.Column, e.Column);
    }
    session->Logout();
    Expect(peer);
  }
}

TEST_F(RemoteClientTest, MalformedRepliesGiveUncompressErrorAndTheConnectionStaysUsable) {
  // The reply is 35 bytes: the 27-byte header and one 8-byte item. The first entry writes 35 - 26
  // = 9 into the header's last four bytes, one more than the 8 bytes that follow; the second
  // overwrites byte 20. Neither touches the total length at offset 16, so the client still takes
  // the whole reply off the stream and stays in step.
  const std::vector<std::function<void(std::vector<uint8_t>&)>> damage = {
      [](std::vector<uint8_t>& b) { PutI32(b.data() + 23, int32_t(b.size()) - 26); },
      [](std::vector<uint8_t>& b) { b[20] = 61; },
  };
  for (std::size_t i = 0; i < damage.size(); ++i) {
    SCOPED_TRACE(i);
    SetUp();
    TScriptedPeer peer(*engine, {[&](TPeerConnection& c) {
                         c.AnswerConnect();
                         c.AnswerLogin();
                         c.Expect(REQUEST_SESSIONPARAMS);
                         TRemoteMessage reply(*engine);
                         reply.SetCode(0);
                         reply.Begin();
                         reply.AddI32(5);
                         reply.Finish(TMessageShape{});
                         std::vector<uint8_t> bytes(reply.Buffer().begin(),
                                                    reply.Buffer().begin() + reply.GetTotalLength());
                         damage[i](bytes);
                         c.SendRaw(bytes.data(), bytes.size());
                         c.Expect(REQUEST_SESSIONPARAMS);
                         c.Reply(0);
                         c.Expect(REQUEST_LOGOUT);
                       }});
    Start(peer);
    ConnectAndLogin();
    EXPECT_EQ(ErrorCodeOf([&] { client->SendSessionParams(); }), VIZARA_UNCOMPRESS);
    EXPECT_TRUE(client->IsConnected());
    // The same connection serves a second request, which shows that no bytes of the damaged reply
    // were left behind.
    EXPECT_EQ(ErrorCodeOf([&] { client->SendSessionParams(); }), 0);
    session->Logout();
    Expect(peer);
  }
}

TEST_F(RemoteClientTest, AnItemPastTheReplyGivesUncompressError) {
  TScriptedPeer peer(*engine, {[&](TPeerConnection& c) {
                       c.AnswerConnect();
                       c.AnswerLogin();
                       c.Expect(REQUEST_SESSIONPARAMS);
                       // The reply holds a single one-byte item, so the first ReadReplyItem
                       // succeeds and the second runs past the end.
                       c.Reply(0, [](TRemoteMessage& r) { r.AddByte(1); });
                       c.Expect(REQUEST_SESSIONPARAMS);
                       c.Reply(0);
                       c.Expect(REQUEST_LOGOUT);
                     }});
  Start(peer);
  ConnectAndLogin();
  client->SendSessionParams();
  EXPECT_EQ(client->ReadReplyItem().size(), 1u);
  EXPECT_EQ(ErrorCodeOf([&] { client->ReadReplyItem(); }), VIZARA_UNCOMPRESS);
  // The next request starts with a fresh reply, so the failed read has no lasting effect.
  EXPECT_EQ(ErrorCodeOf([&] { client->SendSessionParams(); }), 0);
  session->Logout();
  Expect(peer);
}

TEST_F(RemoteClientTest, TheSessionAnswersPasswordAndProcedureCallbacksItself) {
  int passwordAsked = 0;
  std::string status;
  session->SetPasswordHandler(nullptr, [&](void*, bool& again) {
    ++passwordAsked;
    again = true;
  });
  session->SetProcedureProgressHandler(
      nullptr, [&](void*, const std::string& text, int32_t percent, bool& abort) {
        status = text + " " + std::to_string(percent);
        abort = true;
      });
  std::vector<uint8_t> answers;
  TScriptedPeer peer(*engine, {[&](TPeerConnection& c) {
                       c.AnswerConnect();
                       c.AnswerLogin();
                       c.Expect(REQUEST_SESSIONPARAMS);
                       // A callback reply doesn't end the exchange: the client handles it, sends
                       // REQUEST_CALLBACKRESPONSE and waits for the next reply. Callback 0 asks
                       // for a password and 7 reports a procedure's progress with its text and
                       // percentage.
                       c.Reply(VIZARA_REMOTECALLBACK, [](TRemoteMessage& r) { r.AddU16(0); });
                       answers.push_back(c.Expect(REQUEST_CALLBACKRESPONSE).ReadByte());
                       c.Reply(VIZARA_REMOTECALLBACK, [](TRemoteMessage& r) {
                         r.AddU16(7);
                         r.AddText("copying");
                         r.AddU16(40);
                         r.AddByte(0);
                       });
                       answers.push_back(c.Expect(REQUEST_CALLBACKRESPONSE).ReadByte());
                       c.Reply(0);
                       c.Expect(REQUEST_LOGOUT);
                     }});
  Start(peer);
  ConnectAndLogin();
  // This one call lasts through both callbacks and returns only at the final reply with code 0.
  client->SendSessionParams();
  session->Logout();
  Expect(peer);
  EXPECT_EQ(passwordAsked, 1);
  EXPECT_EQ(status, "copying 40");
  // The first 1 is the password handler's wish to try again, the second the progress handler's
  // wish to abort.
  EXPECT_EQ(answers, (std::vector<uint8_t>{1, 1}));
}

TEST_F(RemoteClientTest, ARequestAndItsReplyMakeOneTraceRecordEach) {
  std::vector<TTraceRecord> records;
  session->RemoteTrace = true;
  session->RemoteHost = "";
  session->SetRemoteTraceHandler(nullptr,
                                 [&](void*, const TTraceRecord& r) { records.push_back(r); });
  TScriptedPeer peer(*engine, {[&](TPeerConnection& c) {
                       c.AnswerConnect();
                       c.AnswerLogin();
                       c.Expect(REQUEST_SESSIONPARAMS);
                       c.Reply(VIZARA_TABLEEXISTS, [](TRemoteMessage& r) {
                         // Eight empty texts take 4 bytes each for their lengths, and the two
                         // integers after them 8 bytes each. With the header that makes 27 + 32 +
                         // 16 = 75, the reply size checked below.
                         for (int i = 0; i < 8; ++i) r.AddText("");
                         r.AddI32(0);
                         r.AddI32(0);
                       });
                       c.Expect(REQUEST_LOGOUT);
                     }});
  Start(peer);
  ConnectAndLogin();
  // Drops the records of the connect and login exchanges, so that index 0 is the request and index
  // 1 its reply.
  records.clear();
  EXPECT_EQ(ErrorCodeOf([&] { client->SendSessionParams(); }), VIZARA_TABLEEXISTS);
  ASSERT_EQ(records.size(), 2u);
  namespace tr = trace_record;
  const uint8_t* request = records[0].Bytes.data();
  const uint8_t* reply = records[1].Bytes.data();
  EXPECT_EQ(request[tr::kKind], 3);
  EXPECT_EQ(GetU16(request + tr::kRequestCode), REQUEST_SESSIONPARAMS);
  EXPECT_EQ(GetTraceText(records[0], tr::kRequestName), "REQUEST_SESSIONPARAMS");
  // Six items take 6 * 4 bytes of lengths and 8 bytes of data, so 27 + 32 = 59, rounded up to the
  // next multiple of 8.
  EXPECT_EQ(GetI32(request + tr::kRequestSize), 64);  // 27 + 32 bytes of items, padded
  EXPECT_EQ(GetU16(request + tr::kReplyCode), 0);
  EXPECT_EQ(GetTraceText(records[0], tr::kAddress), "127.0.0.1");
  EXPECT_EQ(GetI32(request + tr::kPort), session->RemotePort);
  EXPECT_EQ(GetTraceText(records[0], tr::kUser), "ann");
  EXPECT_EQ(reply[tr::kKind], 4);
  EXPECT_EQ(GetU16(reply + tr::kReplyCode), VIZARA_TABLEEXISTS);
  EXPECT_EQ(GetTraceText(records[1], tr::kReplyName), "VIZARA_TABLEEXISTS");
  EXPECT_EQ(GetI32(reply + tr::kReplySize), 27 + 8 * 4 + 2 * 8);
  // Each record fills only its own side: the request's reply code is 0, and so are the reply's
  // request code and size.
  EXPECT_EQ(GetU16(reply + tr::kRequestCode), 0);
  EXPECT_EQ(GetI32(reply + tr::kRequestSize), 0);
  // Switched off before the logout, whose own exchange would otherwise add to the two records.
  session->RemoteTrace = false;
  session->Logout();
  EXPECT_EQ(records.size(), 2u);
  Expect(peer);
}

TEST_F(RemoteClientTest, APingAskedForIsSentWithoutAReply) {
  TScriptedPeer peer(*engine, {[&](TPeerConnection& c) {
                       c.AnswerConnect();
                       c.AnswerLogin();
                       // The script sends no reply to the ping. One sent here would be taken by
                       // the client as the answer to the next request.
                       c.Expect(REQUEST_PING);
                       c.Expect(REQUEST_SESSIONPARAMS);
                       c.Reply(0);
                       c.Expect(REQUEST_LOGOUT);
                     }});
  Start(peer);
  session->RemotePingInterval = 3600;  // the timer never fires in this test
  session->SetRemotePing(true);
  ConnectAndLogin();
  // Calls the timer's work directly, so the test doesn't depend on the interval.
  client->PingTimerTick();
  // The request lock puts the ping before the next exchange or after it; the peer
  // takes the ping first because the exchange waits for the lock while it is sent.
  while (client->PingPending()) std::this_thread::yield();
  client->SendSessionParams();
  session->Logout();
  Expect(peer);
}

}  // namespace
}  // namespace vizara
