// Objects in use: while a request waits for a callback answer, a nested request of the
// client that would prepare, free, close or drop what the waiting request uses is
// refused, one that reads or touches other objects is served, and the waiting request
// completes as if nothing had been asked in between.
#include <gtest/gtest.h>
#include <malloc.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/core/error_codes.h"
#include "engine/core/request_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/query_statement.h"
#include "platform/byte_codec.h"
#include "tests/server/cursor_wire.h"
#include "tests/server/server_fixture.h"
#include "tests/server/statement_client.h"

namespace vizara {
namespace {

using test::ServerFixture;
using test::TRawClient;
using test::TWireSession;
using test::TWireState;

constexpr int32_t kRows = 400;

// The objects of one case, all on the database "Sales".
struct TObjects {
  uint32_t Database = 0;
  uint32_t Statement = 0;
  uint32_t Other = 0;  // a second statement nothing uses
  uint32_t Cursor = 0;
  int32_t Filter = 0;
  TWireState At;
};

// What waits in a callback while the nested request comes.
enum class TOuter { ExecuteStatement, ActivateCallbackFilter };

struct TNestedCase {
  const char* Name;
  TOuter Outer;
  uint16_t Code;
  std::function<void(TRemoteMessage&, const TObjects&)> Fill;
};

void PrepareItems(TRemoteMessage& m, uint32_t statement, const std::string& text) {
  m.AddU32(statement);
  m.AddI32(int32_t(text.size()));
  m.AddText(text);
  m.AddByte(0);
  m.AddI32(-1);
  m.AddI32(1);
  m.AddI32(1);
}

class ServerBusyObjectsTest : public ServerFixture {
 protected:
  ServerBusyObjectsTest() {
    std::filesystem::create_directories(Folder.path() / "db");
    Config->AddDatabase({"Sales", (Folder.path() / "db").string() + "/", {{"*", AllRights}}});
  }

  void SetUp() override {
    ServerFixture::SetUp();
    TDataSession session(*engine);
    TDataDirectory* directory =
        session.OpenDirectory("Local", (Folder.path() / "db").string() + "/", false, false, true);
    {
      TQueryStatement statement(*directory);
      auto run = [&](const std::string& text) {
        statement.Prepare(text);
        TDataCursor* cursor = nullptr;
        std::string plan;
        statement.Execute(cursor, TStatementParams{}, false, plan);
      };
      run("CREATE TABLE t (id INTEGER, v INTEGER)");
      for (int32_t i = 1; i <= kRows; ++i)
        run("INSERT INTO t (id, v) VALUES (" + std::to_string(i) + ", 0)");
    }
    session.CloseDirectory(directory, false);
  }

  TObjects Make(TRawClient& client) {
    TWireSession wire(client);
    TObjects objects;
    objects.Database = wire.OpenDatabase("Sales");
    objects.Statement = wire.CreateStatement(objects.Database);
    EXPECT_EQ(wire.Prepare(objects.Statement, "UPDATE t SET v = v + 1").GetCode(), 0);
    objects.Other = wire.CreateStatement(objects.Database);
    objects.Cursor = wire.CreateCursor(objects.Database);
    EXPECT_EQ(wire.OpenCursor(objects.Cursor, "t").GetCode(), 0);
    objects.At = wire.StateOf(REQUEST_SETTOBEGIN, objects.Cursor);
    TRemoteMessage added = client.Exchange(REQUEST_ADDCALLBACKFILTER, [&](TRemoteMessage& m) {
      m.AddU32(objects.Cursor);
      m.AddByte(0);
      m.AddByte(0);
    });
    EXPECT_EQ(added.GetCode(), 0);
    objects.Filter = added.ReadI32();
    return objects;
  }

  // Starts the outer request, sends the nested one at its first callback, answers
  // every callback (a filter passes the records with an even id) and checks that the
  // outer request completed correctly; the nested request's reply code.
  uint16_t RunCase(const TNestedCase& c) {
    auto client = LoggedIn("bob", "bobpass");
    const TObjects objects = Make(*client);
    if (c.Outer == TOuter::ExecuteStatement) {
      client->Send(REQUEST_EXECUTESTMT, [&](TRemoteMessage& m) {
        test::TStatementClient::AddExecuteItems(m, objects.Statement, {}, true);
      });
    } else {
      client->Send(REQUEST_ACTIVATEFILTER, [&](TRemoteMessage& m) {
        test::AddPosition(m, objects.Cursor, objects.At);
        m.AddI32(objects.Filter);
      });
    }
    uint16_t nested = 0xFFFF;
    for (;;) {
      TRemoteMessage message = client->Receive();
      if (message.GetCode() != VIZARA_REMOTECALLBACK) {
        EXPECT_EQ(message.GetCode(), 0) << c.Name;
        if (message.GetCode() != 0) break;
        if (c.Outer == TOuter::ExecuteStatement) {
          message.ReadItem();
          EXPECT_EQ(message.ReadI32(), kRows) << c.Name;
        } else {
          message.ReadItem();
          EXPECT_EQ(test::ReadState(message).RecordCount, kRows / 2) << c.Name;
        }
        break;
      }
      const uint16_t kind = message.ReadU16();
      uint8_t answer = 0;
      if (kind == 1) {
        const std::vector<uint8_t> image = message.ReadItem();
        const int32_t id = image.size() >= 30 ? GetI32(image.data() + 26) : 1;
        answer = id % 2 == 0 ? 1 : 0;
      }
      if (nested == 0xFFFF) {
        TRemoteMessage reply =
            client->Exchange(NestedCode(c), [&](TRemoteMessage& m) { c.Fill(m, objects); });
        nested = reply.GetCode();
      }
      client->Send(REQUEST_CALLBACKRESPONSE, [&](TRemoteMessage& m) { m.AddByte(answer); });
    }
    // The connection and the objects serve on.
    EXPECT_EQ(client->Exchange(REQUEST_GETSERVERNAME).GetCode(), 0) << c.Name;
    return nested;
  }

  static uint16_t NestedCode(const TNestedCase& c) {
    const std::string name = c.Name;
    auto starts = [&](const char* prefix) { return name.rfind(prefix, 0) == 0; };
    if (starts("prepare")) return REQUEST_PREPARESTMT;
    if (starts("free statement")) return REQUEST_FREESTMT;
    if (starts("free cursor")) return REQUEST_FREECURSOR;
    if (starts("close database")) return REQUEST_CLOSEDATADIR;
    if (starts("close cursor")) return REQUEST_CLOSECURSOR;
    if (starts("drop filter")) return REQUEST_DROPFILTER;
    if (starts("table size")) return REQUEST_TABLESIZE;
    return REQUEST_GETSERVERNAME;
  }
};

TEST_F(ServerBusyObjectsTest, ANestedRequestMayNotChangeWhatTheWaitingRequestUses) {
  using O = TOuter;
  auto prepare = [](TRemoteMessage& m, const TObjects& o) {
    PrepareItems(m, o.Statement, "SELECT id FROM t");
  };
  auto prepareOther = [](TRemoteMessage& m, const TObjects& o) {
    PrepareItems(m, o.Other, "SELECT id FROM t");
  };
  auto freeStatement = [](TRemoteMessage& m, const TObjects& o) { m.AddU32(o.Statement); };
  auto database = [](TRemoteMessage& m, const TObjects& o) { m.AddU32(o.Database); };
  auto cursor = [](TRemoteMessage& m, const TObjects& o) { m.AddU32(o.Cursor); };
  auto dropFilter = [](TRemoteMessage& m, const TObjects& o) {
    test::AddPosition(m, o.Cursor, o.At);
    m.AddI32(o.Filter);
  };
  auto nothing = [](TRemoteMessage&, const TObjects&) {};
  const uint16_t kRefused = VIZARA_REMOTEINVREQUEST;
  const TNestedCase cases[] = {
      // The statement that executes, and its database.
      {"prepare the executing statement", O::ExecuteStatement, kRefused, prepare},
      {"free statement that executes", O::ExecuteStatement, kRefused, freeStatement},
      {"close database of the executing statement", O::ExecuteStatement, kRefused, database},
      {"prepare another statement", O::ExecuteStatement, 0, prepareOther},
      {"close cursor nothing uses", O::ExecuteStatement, 0, cursor},
      {"drop filter nothing computes", O::ExecuteStatement, 0, dropFilter},
      // The cursor whose filter is computed, the filter, and its database.
      {"drop filter being computed", O::ActivateCallbackFilter, kRefused, dropFilter},
      {"close cursor being filtered", O::ActivateCallbackFilter, kRefused, cursor},
      {"free cursor being filtered", O::ActivateCallbackFilter, kRefused, cursor},
      {"close database of the filtered cursor", O::ActivateCallbackFilter, kRefused, database},
      {"prepare a statement nothing uses", O::ActivateCallbackFilter, 0, prepare},
      {"free statement nothing uses", O::ActivateCallbackFilter, 0, freeStatement},
      {"table size of the filtered cursor", O::ActivateCallbackFilter, 0, cursor},
      {"server name", O::ActivateCallbackFilter, 0, nothing},
  };
  for (const TNestedCase& c : cases) EXPECT_EQ(RunCase(c), c.Code) << c.Name;
}

// A positioned request that waits in a callback while its cursor moves to the client's
// position, and a positioned request on another cursor nested in that wait: the
// nested request's position is its own, and the interrupted one moves to where its
// client stands.
TEST_F(ServerBusyObjectsTest, ANestedPositionedRequestLeavesTheInterruptedPositionWhole) {
  // Freed memory is overwritten at once: a position read after its buffer went away
  // is garbage, not by chance what it was.
  mallopt(M_PERTURB, 0x5A);
  struct TPerturbOff {
    ~TPerturbOff() { mallopt(M_PERTURB, 0); }
  } perturbOff;
  auto client = LoggedIn("bob", "bobpass");
  TWireSession wire(*client);
  const TObjects objects = Make(*client);
  // Answers every callback (every record passes) until the reply comes.
  auto reply = [&](const std::function<void()>& atFirstCallback) {
    bool first = true;
    for (;;) {
      TRemoteMessage message = client->Receive();
      if (message.GetCode() != VIZARA_REMOTECALLBACK) return message;
      if (first && atFirstCallback) atFirstCallback();
      first = false;
      client->Send(REQUEST_CALLBACKRESPONSE, [](TRemoteMessage& m) { m.AddByte(1); });
    }
  };
  client->Send(REQUEST_ACTIVATEFILTER, [&](TRemoteMessage& m) {
    test::AddPosition(m, objects.Cursor, objects.At);
    m.AddI32(objects.Filter);
  });
  ASSERT_EQ(reply({}).GetCode(), 0);
  // Reading ahead leaves the server's cursor past the client's first record.
  TRemoteMessage ahead = wire.Next(objects.Cursor, objects.At, 2);
  ASSERT_EQ(ahead.GetCode(), 0);
  const std::vector<test::TWireRecord> read = test::ReadRecords(ahead);
  ASSERT_EQ(read.size(), 2u);
  const TWireState first = read[0].State;
  const uint32_t other = wire.CreateCursor(objects.Database);
  ASSERT_EQ(wire.OpenCursor(other, "t").GetCode(), 0);
  const TWireState elsewhere = wire.StateOf(REQUEST_SETTORECNO, other, 300);
  // The table changes: the filtered cursor computes its filter again, asking the
  // client, when it next moves.
  ASSERT_EQ(client
                ->Exchange(REQUEST_EXECUTESTMT,
                           [&](TRemoteMessage& m) {
                             test::TStatementClient::AddExecuteItems(m, objects.Statement, {},
                                                                     false);
                           })
                .GetCode(),
            0);
  client->Send(REQUEST_GETNEXTRECORD, [&](TRemoteMessage& m) {
    test::AddPosition(m, objects.Cursor, first);
    m.AddI32(1);
  });
  bool nested = false;
  TRemoteMessage next = reply([&] {
    TRemoteMessage there = wire.Next(other, elsewhere, 1);
    EXPECT_EQ(there.GetCode(), 0);
    const std::vector<test::TWireRecord> records = test::ReadRecords(there);
    EXPECT_EQ(records.size(), 1u);
    if (!records.empty()) {
      EXPECT_EQ(GetI32(records[0].Image.data() + 26), 301);
    }
    nested = true;
  });
  EXPECT_TRUE(nested);
  ASSERT_EQ(next.GetCode(), 0);
  const std::vector<test::TWireRecord> records = test::ReadRecords(next);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Result, 0);
  ASSERT_GE(records[0].Image.size(), 30u);
  EXPECT_EQ(GetI32(records[0].Image.data() + 26), 2);
}

}  // namespace
}  // namespace vizara
