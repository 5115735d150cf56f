// The engine component's adapters between the engine core's hooks and its events:
// custom functions with their arguments and converted results, the cipher events and
// the server events.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "components/custom_function_result.h"
#include "components/database_component.h"
#include "components/engine_component.h"
#include "components/hook_wrappers.h"
#include "components/session_component.h"
#include "engine/core/data_types.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "tests/components/component_fixture.h"
#include "tests/support/temp_dir.h"

namespace vizara::components {
namespace {

using HookAdaptersTest = ComponentTest;
using fw::Variant;

// Taking ints lets the tables mix characters and numbers. Each value is cut to its low byte.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> bytes;
  for (int v : values) bytes.push_back(uint8_t(v));
  return bytes;
}

TEST_F(HookAdaptersTest, CustomFunctionResultsInTheDeclaredType) {
  struct Case {
    const char* label;
    Variant value;
    uint8_t resultType;
    bool has;
    std::vector<uint8_t> bytes;
  };
  // Numbers are written low byte first: 258 is 0x0102 and gives 2, 1, 0, 0, and the text "300" is
  // converted to 0x012C first. Text ends with a zero byte, and a boolean takes two bytes. A value
  // that can't be converted, or doesn't fit, becomes NULL and raises nothing.
  const Case cases[] = {
      {"unassigned is NULL", Variant(), kTypeInteger, false, {}},
      {"null is NULL", Variant::Null(), kTypeString, false, {}},
      {"integer", Variant(int32_t{258}), kTypeInteger, true, Bytes({2, 1, 0, 0})},
      {"digits for an integer", Variant(std::string("300")), kTypeInteger, true,
       Bytes({0x2C, 1, 0, 0})},
      {"text for a BLOB keeps its zero", Variant(std::string("ab")), kTypeBlob, true,
       Bytes({'a', 'b', 0})},
      {"number for a BLOB is NULL", Variant(int32_t{1}), kTypeBlob, false, {}},
      {"boolean", Variant(true), kTypeBoolean, true, Bytes({1, 0})},
      {"integer as text", Variant(int32_t{42}), kTypeString, true, Bytes({'4', '2', 0})},
      {"not a number is NULL", Variant(std::string("x")), kTypeInteger, false, {}},
      {"text too long for the buffer", Variant(std::string(600, 'y')), kTypeString, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> result;
    EXPECT_EQ(CustomFunctionResult(c.value, c.resultType, result), c.has);
    // The bytes are compared only when there is a value. For a NULL, the return value alone
    // counts.
    if (c.has) {
      EXPECT_EQ(result, c.bytes);
    }
  }
}

// The arguments are packed as the engine passes them, unpacked by the adapter into a parameter
// list for the event, and the Variant the handler sets is converted to the result type asked for.
// Here 21 goes in, the handler doubles it, and 42 comes back as four bytes.
TEST_F(HookAdaptersTest, CustomFunctionSeesItsArgumentsAsParameters) {
  TVIZARAEngine& engine = *Engine();
  std::string seenName;
  std::vector<std::string> seenArguments;
  engine.SetOnCustomFunction([&](fw::TComponent* sender, const std::string& name,
                                 TVIZARAParams& params, Variant& result) {
    EXPECT_EQ(sender, &engine);
    seenName = name;
    for (int i = 0; i < params.Count(); ++i) seenArguments.push_back(params.Items(i)->AsString());
    result = Variant(params.Items(0)->AsInteger() * 2);
  });

  // Declared before the list that is given its address, so it is destroyed after that list.
  fw::TComponent owner(nullptr);
  TVIZARAParams arguments(&owner);
  arguments.AddParam()->SetAsInteger(21);
  arguments.AddParam()->SetValue(Variant(std::string("word")));
  TParamBuffers buffers;
  arguments.SaveToBuffers(buffers);
  std::vector<uint8_t> result;
  ASSERT_TRUE(engine.GetDataEngine()->DoCustomFunction("DOUBLE", 2, buffers.Descriptors,
                                                       buffers.Values.data(), kTypeInteger, result));
  EXPECT_EQ(seenName, "DOUBLE");
  EXPECT_EQ(seenArguments, (std::vector<std::string>{"21", "word"}));
  int32_t value = 0;
  // The size has to be checked before the copy, which reads four bytes whatever the result holds.
  ASSERT_EQ(result.size(), 4u);
  std::memcpy(&value, result.data(), 4);
  EXPECT_EQ(value, 42);

  // Without a handler the call returns false, so the engine can tell an unhandled function from
  // one that gave a result.
  engine.SetOnCustomFunction(nullptr);
  EXPECT_FALSE(engine.GetDataEngine()->DoCustomFunction("DOUBLE", 2, buffers.Descriptors,
                                                        buffers.Values.data(), kTypeInteger, result));
}

TEST_F(HookAdaptersTest, CipherEventsKeepTheirStateBetweenBlocks) {
  TVIZARAEngine& engine = *Engine();
  // The init handler copies the key into data, and the adapter keeps that vector in the cipher
  // context. Later calls on the same context are handed the same vector, which is how the handlers
  // carry state from block to block.
  engine.SetOnCryptoInit([](fw::TComponent*, const uint8_t* key, int32_t keyBytes,
                            std::vector<uint8_t>& data) { data.assign(key, key + keyBytes); });
  engine.SetOnEncryptBlock([](fw::TComponent*, std::vector<uint8_t>& data, uint8_t* block) {
    for (int i = 0; i < 8; ++i) block[i] ^= data[std::size_t(i) % data.size()];
  });
  // Reset leaves one zero byte instead of an empty vector, because the encrypt handler takes the
  // index modulo data.size().
  engine.SetOnCryptoReset([](fw::TComponent*, std::vector<uint8_t>& data) { data.assign(1, 0); });
  TDataEngine& core = *engine.GetDataEngine();
  const uint8_t key[] = {1, 2};
  std::unique_ptr<TCipherContext> context = core.CryptoInit(key, 2);
  uint8_t block[8] = {};
  // The block starts as zeros, so XOR with the repeated key {1, 2} shows the key itself: 1, 2, 1,
  // 2 and so on.
  core.EncryptBlock(*context, block);
  EXPECT_EQ(std::vector<uint8_t>(block, block + 8), Bytes({1, 2, 1, 2, 1, 2, 1, 2}));
  // After the reset the state is a single zero, and XOR with it leaves the block as it was. Had
  // the reset not reached the stored state, the second pass would have XORed the key in again and
  // turned the block back to zeros.
  core.CryptoReset(*context);
  core.EncryptBlock(*context, block);
  EXPECT_EQ(std::vector<uint8_t>(block, block + 8), Bytes({1, 2, 1, 2, 1, 2, 1, 2}));
  // Cleared, the engine keys its own cipher again.
  engine.SetOnCryptoInit(nullptr);
  engine.SetOnEncryptBlock(nullptr);
  engine.SetOnCryptoReset(nullptr);
  // The type of the context tells which cipher was keyed: once the events are cleared, it must not
  // be a TCipherBytesContext.
  EXPECT_EQ(dynamic_cast<TCipherBytesContext*>(core.CryptoInit(key, 2).get()), nullptr);
}

TEST_F(HookAdaptersTest, ServerEventsWriteTheirValuesBack) {
  TVIZARAEngine& engine = *Engine();
  TDataEngine& core = *engine.GetDataEngine();
  // The test plays the server's part for these calls and sets the flag back at the end.
  core.IsServer = true;
  EXPECT_EQ(core.DoServerLogCount(), 0);  // no handler: nothing counted
  // This event is a plain member, and a handler assigned to it takes effect on the next call. It
  // answers through the count reference, and the adapter returns what was written there.
  engine.OnServerLogCount = [](fw::TComponent*, int32_t& count) { count = 7; };
  EXPECT_EQ(core.DoServerLogCount(), 7);
  int marker = 0;
  engine.OnServerConnect = [&](fw::TComponent*, bool encrypted, const std::string& address,
                               TServerUserData& userData) {
    EXPECT_TRUE(encrypted);
    EXPECT_EQ(address, "10.0.0.1");
    // The address of a local serves as a unique mark. It is only compared, to show that the
    // handler's pointer comes back unchanged from DoServerConnect.
    userData = &marker;
  };
  EXPECT_EQ(core.DoServerConnect(true, "10.0.0.1"), &marker);
  engine.OnServerScheduledEvent = [](fw::TComponent*, const std::string& name, bool& completed) {
    completed = name == "Nightly";
  };
  bool completed = false;
  core.DoServerScheduledEvent("Nightly", completed);
  EXPECT_TRUE(completed);
  // Restoring the defaults also drops the event handlers, so the count falls back to 0.
  engine.SetEngineDefaults();
  EXPECT_EQ(core.DoServerLogCount(), 0);
  core.IsServer = false;
}

TEST_F(HookAdaptersTest, ServerProcedureWorksOnTheWrapperSessionsParameters) {
  TVIZARAEngine& engine = *Engine();
  TDataEngine& core = *engine.GetDataEngine();
  Session()->SetActive(true);
  TDataSession* engineSession = Session()->EngineSession();
  ASSERT_NE(engineSession, nullptr);
  core.IsServer = true;
  std::vector<TVIZARASession*> wrappers;
  // Input and output share the session's one parameter list. The handler must read "In" before
  // Clear(), and what the list holds on return is the result.
  engine.OnServerProcedure = [&](fw::TComponent*, TVIZARASession* session, const std::string& name) {
    wrappers.push_back(session);
    TVIZARAParams& params = session->ProcedureParams();
    const int32_t in = params.FindParam("In")->AsInteger();
    params.Clear();
    params.AddParam()->SetName("Out");
    params.Items(0)->SetValue(Variant(name + ":" + std::to_string(in + 1)));
  };

  fw::TComponent owner(nullptr);
  TVIZARAParams input(&owner);
  input.AddParam()->SetName("In");
  input.Items(0)->SetAsInteger(41);
  TParamBuffers buffers;
  TProcedureParams in;
  in.Count = input.SaveToBuffers(buffers);
  in.Descriptors = buffers.Descriptors;
  in.Values = buffers.Values;
  // The second call shows that the list is loaded afresh each time. If the "Out" of the first call
  // were still in it, FindParam("In") would raise. Both calls get 41 and give "Bump:42".
  for (int call = 0; call < 2; ++call) {
    TProcedureParams out;
    core.DoServerProcedure(engineSession, "Bump", in, out);
    ASSERT_EQ(out.Count, 1);
    TVIZARAParams result(&owner);
    result.LoadFromBuffers(out.Descriptors, out.Values.data());
    EXPECT_EQ(result.FindParam("Out")->AsString(), "Bump:42");
  }
  ASSERT_EQ(wrappers.size(), 2u);
  EXPECT_EQ(wrappers[0], wrappers[1]);  // made once, kept by the engine session
  // The procedure runs on a wrapper of its own and not on the default session, although the engine
  // session used here belongs to the default one.
  EXPECT_NE(wrappers[0], Session());
  core.IsServer = false;
}

// A server thread's wrappers go with its engine session. The database wrapper of a
// session that went first is bound to none: it is never handed to the default
// session, which another thread owns. The session wrapper is freed once.
TEST_F(HookAdaptersTest, WrappersOfAServerSessionGoWithIt) {
  Session()->SetActive(true);
  // Both counts are taken once the default session is active, so later differences come from the
  // wrappers alone.
  const int databasesBefore = Session()->DatabaseCount();
  const int sessionsBefore = Engine()->SessionCount();
  // Declared before the engine session, so the folder is still there when the directory opened in
  // it is closed.
  test::TempDir folder;
  auto engineSession = std::make_unique<TDataSession>(*Engine()->GetDataEngine());
  TDataDirectory* directory = engineSession->OpenDirectory("", folder.str(), false, false, false);
  TVIZARASession* wrapper = WrapperSession(engineSession.get());
  ASSERT_NE(wrapper, nullptr);
  // The session wrapper must exist first, since the database wrapper is bound to it. The default
  // session's database count doesn't change.
  TVIZARADatabase* database = WrapperDatabase(wrapper, directory);
  EXPECT_EQ(database->Session(), wrapper);
  EXPECT_EQ(Session()->DatabaseCount(), databasesBefore);
  EXPECT_EQ(Engine()->SessionCount(), sessionsBefore + 1);
  delete wrapper;  // as the engine component's FreeSessions does
  // The database wrapper outlives its session wrapper but has to be read before the engine session
  // is reset, because it goes away with that.
  EXPECT_EQ(database->Session(), nullptr);
  EXPECT_EQ(Session()->DatabaseCount(), databasesBefore);
  // The session wrapper is already deleted here, so the engine session must have forgotten it;
  // otherwise it would be freed twice.
  engineSession.reset();
  EXPECT_EQ(Engine()->SessionCount(), sessionsBefore);
}

}  // namespace
}  // namespace vizara::components
