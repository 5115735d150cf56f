// The engine component: one per process, its settings and their rules, activation order
// and the custom function declarations handed to the engine at start-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/engine_component.h"
#include "components/session_component.h"
#include "tests/components/component_fixture.h"

namespace vizara::components {
namespace {

using EngineComponentTest = ComponentTest;

// The fixture's Engine() already holds one reference, so the first Acquire brings the count to 2
// and the next one raises. The refused call must leave the count at 2, or the Release below would
// no longer balance it.
TEST_F(EngineComponentTest, OnlyTwoReferencesAtATime) {
  TVIZARAEngine* global = Engine();
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(TVIZARAEngine::Acquire(), global);  // one placed on a form: the same object
  EXPECT_EQ(TVIZARAEngine::ReferenceCount(), 2);
  EXPECT_EQ(MessageOf([] { TVIZARAEngine::Acquire(); }), "An engine component already exists");
  EXPECT_EQ(TVIZARAEngine::ReferenceCount(), 2);
  // Gives back the one reference taken above. One is left, so the global object must survive and
  // Engine() must still return it.
  TVIZARAEngine::Release();
  EXPECT_EQ(Engine(), global);
  EXPECT_EQ(Session()->SessionName(), "Default");
  // The qualified call reaches a different function from the fixture's Engine(). Both must lead to
  // the same data engine.
  EXPECT_EQ(global->GetDataEngine(), vizara::Engine()->GetDataEngine());
}

TEST_F(EngineComponentTest, SettingsKeepTheirRules) {
  TVIZARAEngine& e = *Engine();
  // The closures let one loop drive setters and getters of different names. expected is what the
  // getter returns after the call, which is often not the value passed in.
  struct Case {
    const char* name;
    std::function<void()> set;
    std::function<int64_t()> get;
    int64_t expected;
  };
  // Values that are too low come back raised (3 gives 8, 100 gives 8192, 1 gives 16), while 40 is
  // kept. Ignored values leave the former one in place, so the row with threshold 101 expects 1
  // and has to stand before the row that sets 50.
  const std::vector<Case> cases = {
      {"index buffer count 3", [&] { e.SetMaxTableIndexBufferCount(3); },
       [&] { return e.MaxTableIndexBufferCount(); }, 8},
      {"data buffer size 100", [&] { e.SetMaxTableDataBufferSize(100); },
       [&] { return e.MaxTableDataBufferSize(); }, 8192},
      {"data buffer count 1", [&] { e.SetMaxTableDataBufferCount(1); },
       [&] { return e.MaxTableDataBufferCount(); }, 16},
      {"blob buffer count 40", [&] { e.SetMaxTableBlobBufferCount(40); },
       [&] { return e.MaxTableBlobBufferCount(); }, 40},
      {"threshold 101 ignored", [&] { e.SetTableFilterIndexThreshhold(101); },
       [&] { return e.TableFilterIndexThreshhold(); }, 1},
      {"threshold 50", [&] { e.SetTableFilterIndexThreshhold(50); },
       [&] { return e.TableFilterIndexThreshhold(); }, 50},
      {"read lock count 0 ignored", [&] { e.SetTableMaxReadLockCount(0); },
       [&] { return e.TableMaxReadLockCount(); }, 100},
  };
  for (const Case& c : cases) {
    c.set();
    EXPECT_EQ(c.get(), c.expected) << c.name;
  }
  // An extension given without a dot gets one, while ".bb2" below is kept as it is. The setting is
  // also passed on to the data engine at once.
  e.SetTableDataExtension("dat2");
  EXPECT_EQ(e.TableDataExtension(), ".dat2");
  EXPECT_EQ(e.GetDataEngine()->TableDataExtension, ".dat2");
  e.SetTableExtension(TVIZARAEngine::ekBlobBackup, ".bb2");
  EXPECT_EQ(e.TableExtension(TVIZARAEngine::ekBlobBackup), ".bb2");
  EXPECT_EQ(e.EngineVersion(), "4.25 Build 4");
  EXPECT_EQ(e.ServerSettings().ServerName, "DBSRVR");
  EXPECT_EQ(e.ServerSettings().ServerMainPort, 12005);
  EXPECT_EQ(e.ServerSettings().ServerConfigFileName, "dbsrvr.scf");
  EXPECT_EQ(e.ServerSettings().ServerEncryptionPassword,
            e.GetDataEngine()->DefaultEncryptionPassword);
}

TEST_F(EngineComponentTest, MarkedSettingsAreRefusedWhileActive) {
  TVIZARAEngine& e = *Engine();
  std::vector<std::string> order;
  // The handlers record Active() at the moment they run, so the order list shows both the sequence
  // and the state. OnStartup fires while the engine is still inactive, OnShutdown once it is
  // inactive again.
  e.OnStartup = [&](fw::TComponent*) {
    order.push_back(e.Active() ? "startup after" : "startup before");
  };
  e.OnShutdown = [&](fw::TComponent*) { order.push_back(e.Active() ? "shutdown early" : "shutdown"); };
  Session()->OnShutdown = [&](fw::TComponent*) { order.push_back("session down"); };
  // Only the session is activated, yet the engine is active afterwards: a starting session brings
  // the engine up first.
  Session()->SetActive(true);
  ASSERT_TRUE(e.Active());
  e.SetEngineType(etClient);  // unchanged: nothing
  EXPECT_EQ(MessageOf([&] { e.SetEngineType(etServer); }),
            "Cannot perform this operation when the engine is active");
  EXPECT_EQ(MessageOf([&] { e.SetMaxTableIndexBufferCount(100); }),
            "Cannot perform this operation when the engine is active");
  // The refused 100 was not stored, so the check comes before the assignment.
  EXPECT_EQ(e.MaxTableIndexBufferCount(), 8192);
  e.FilterRecordCounts = false;  // not marked
  // Stopping the engine closes its sessions before its own OnShutdown runs, hence "session down"
  // ahead of "shutdown".
  e.SetActive(false);
  EXPECT_EQ(order, (std::vector<std::string>{"startup before", "session down", "shutdown"}));
  EXPECT_FALSE(Session()->Active());
}

TEST_F(EngineComponentTest, CompressHookFollowsTheEvent) {
  TVIZARAEngine& e = *Engine();
  int calls = 0;
  // The hook fills the output with three copies of the level. Level 6 must therefore give {6, 6,
  // 6}, which proves that the level goes in and the output comes back.
  e.SetOnCompress([&](fw::TComponent*, const uint8_t*, int32_t, uint8_t level,
                      std::vector<uint8_t>& output) {
    ++calls;
    output.assign(3, level);
  });
  const uint8_t input[4] = {1, 2, 3, 4};
  EXPECT_EQ(e.GetDataEngine()->Compress(input, 4, 6), (std::vector<uint8_t>{6, 6, 6}));
  EXPECT_EQ(calls, 1);
  e.SetOnCompress(nullptr);
  const std::vector<uint8_t> zlib = e.GetDataEngine()->Compress(input, 4, 6);
  EXPECT_EQ(zlib[0], 0x78);  // a zlib stream again
  EXPECT_EQ(calls, 1);
}

TEST_F(EngineComponentTest, FunctionsBecomeDescriptorsAtStartup) {
  TVIZARAEngine& e = *Engine();
  TVIZARAFunction* first = e.Functions().Add();
  first->SetName("AddDays");
  first->SetResultType(fw::ftMemo);
  first->Params().Add();
  // Items returns the base item type, so the cast is needed to reach the parameter's data type.
  static_cast<TVIZARAFunctionParam*>(first->Params().Items(0))->SetDataType(fw::ftCurrency);
  TVIZARAFunction* twin = e.Functions().Add();
  twin->SetName("adddays");  // names the first declaration: reads and writes go there
  EXPECT_EQ(twin->Resolve(), first);
  TVIZARAFunction* longName = e.Functions().Add();
  longName->SetName(std::string(200, 'x'));
  longName->SetResultType(fw::ftInteger);
  std::vector<TCustomFunctionDescriptor> descriptors;
  ASSERT_EQ(e.Functions().GetDescriptors(descriptors), 3);
  EXPECT_EQ(descriptors[0].Name, "AddDays");
  EXPECT_EQ(descriptors[0].ResultType, 3);
  EXPECT_EQ(descriptors[0].ResultSubType, 22);
  EXPECT_EQ(descriptors[0].ParamCount, 1);
  EXPECT_EQ(descriptors[0].Params[0].DataType, 7);
  EXPECT_EQ(descriptors[0].Params[0].SubType, 21);
  // The twin was given nothing but a name that differs in case, yet its descriptor equals the
  // first one, result type and parameter included.
  EXPECT_EQ(descriptors[1], descriptors[0]);
  // A name of 200 characters is cut to 128 in the descriptor.
  EXPECT_EQ(descriptors[2].Name, std::string(128, 'x'));

  // Starting the session starts the engine, and that is when the declarations reach the data
  // engine. From then on a declaration can't be changed.
  Session()->SetActive(true);
  EXPECT_NE(e.GetDataEngine()->FindCustomFunction("AddDays"), nullptr);
  EXPECT_EQ(MessageOf([&] { first->SetResultType(fw::ftInteger); }),
            "Cannot perform this operation when the engine is active");
  // The engine has to be stopped first, so that the SetActive(true) below is a real start that
  // builds the descriptors again.
  e.SetActive(false);

  TVIZARAFunction* untyped = e.Functions().Add();
  untyped->SetName("NoType");
  EXPECT_EQ(MessageOf([&] { e.SetActive(true); }), "No function result type for function 'NoType'");
}

TEST_F(EngineComponentTest, UnnamedSessionCannotStart) {
  auto* session = new TVIZARASession(nullptr);
  bool started = false;
  session->OnStartup = [&](fw::TComponent*) { started = true; };
  // The name is checked late: by then OnStartup has run and the engine is up. The failure leaves
  // the engine active and only the session inactive.
  EXPECT_EQ(MessageOf([&] { session->SetActive(true); }), "Session name is missing");
  EXPECT_TRUE(started);
  EXPECT_TRUE(Engine()->Active());
  EXPECT_FALSE(session->Active());
  delete session;
}

}  // namespace
}  // namespace vizara::components
