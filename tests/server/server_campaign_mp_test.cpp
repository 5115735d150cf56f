// A campaign of hostile peers against the server program, round after round from a
// fixed seed. In each round, all at once: peers that log in (plain, or enciphered and
// compressed), record the requests of a real session of their own and replay them
// damaged (flipped bytes, wrong lengths, other sessions' handles, freed handles,
// numbers out of range, requests out of order and nested in callback waits); peers
// that never log in; peers that trickle their bytes; peers that drop in the middle
// of a frame, of a request or of a callback; peers that flood; and peers of the
// admin port. During and after each round a well-behaved client must get the right
// answers in time, every request must be answered within a bound, the process must
// live and its memory stay bounded.
//
// A longer campaign: VIZARA_CAMPAIGN_SEED, VIZARA_CAMPAIGN_ROUNDS,
// VIZARA_CAMPAIGN_PEERS (peers of each kind), VIZARA_CAMPAIGN_REQUESTS (requests a
// replaying peer sends per round); VIZARA_CAMPAIGN_KINDS narrows the kinds of peers
// to a mask (1 replaying, 2 never logging in, 4 trickling, 8 dropping, 16 flooding,
// 32 admin).
//
// VIZARA_TEST_SERVER_PROGRAM runs the campaign against another build of the program
// (one with sanitizers: a report of theirs in the log fails the campaign).
//
// The server runs with one malloc arena: with one per thread, the resident memory
// of a server whose connection threads come and go creeps up with fragmentation
// alone and would hide a leak.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/core/request_codes.h"
#include "engine/remote/remote_client.h"
#include "tests/server/campaign_peers.h"
#include "tests/server/cursor_wire.h"
#include "tests/server/server_site.h"
#include "tests/server/statement_client.h"

namespace vizara {
namespace {

// The server this build starts keeps freed memory aside when built with sanitizers.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

using namespace test;
using Clock = std::chrono::steady_clock;

constexpr int32_t kCheckedRows = 40;
constexpr int32_t kOwnTables = 4;
constexpr int32_t kOwnRows = 30;

int64_t Knob(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != 0 ? std::strtoll(text, nullptr, 10) : fallback;
}

std::string OwnTableName(int32_t index) { return "own" + std::to_string(index % kOwnTables); }

// Request codes a damaged request may take on: any, short of those that reach beyond
// the peer's own objects to the server's files and to what the checking client needs
// (a transaction locks every table of the database; a password change would lock the
// checking client out).
bool MayForge(uint16_t code) {
  static const std::set<uint16_t> kKept = {
      REQUEST_CONNECTPARAMS, REQUEST_RECONNECT,    REQUEST_LOGIN,        REQUEST_STARTTRANS,
      REQUEST_SESSIONPARAMS, REQUEST_BACKUP,       REQUEST_RESTORE,      REQUEST_IMPORTTABLE,
      REQUEST_EXPORTTABLE,   REQUEST_COPYTABLE,    REQUEST_RENAMETABLE,  REQUEST_SAVETOSTREAM,
      REQUEST_LOADFROMSTREAM, REQUEST_PROCEDURE,   REQUEST_PING,         840};
  return kKept.count(code) == 0;
}

// The requests a peer's real session was answered 0 for, with the handles it got.
struct TScript {
  std::vector<TWireRequest> Requests;
  // Valid requests that end the peer's objects, sent now and then out of order.
  std::vector<TWireRequest> Enders;
};

class ServerCampaignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterRemoteClient();
    engine->Startup("vizara.lck");
  }
  void TearDown() override { engine->Shutdown(); }

  // ---- The well-behaved client ----

  // Logs in, adds a row to probe and counts it, touches every row of checked through
  // a statement and reads checked through a server cursor; empty when every answer
  // was right, else what was wrong.
  std::string Check(int32_t value, double& seconds) {
    const auto start = Clock::now();
    std::string wrong;
    try {
      TStatementClientOptions options;
      options.WaitMs = kAnswerBoundMs;
      TStatementClient client(*engine, Port, options);
      client.Start();
      const uint32_t database = client.OpenDatabase(kLoadDatabase);
      const uint32_t statement = client.CreateStatement(database);
      if (client.Prepare(statement, "INSERT INTO probe (a) VALUES (?)") != 0 ||
          client.Execute(statement, {value}).Code != 0)
        wrong += "the insert was refused; ";
      if (client.Prepare(statement, "UPDATE probe SET a = a WHERE a = ?") != 0 ||
          client.Execute(statement, {value}).RowsAffected != 1)
        wrong += "the inserted row was not found once; ";
      if (client.Prepare(statement, "UPDATE checked SET v = v WHERE v >= 0") != 0 ||
          client.Execute(statement).RowsAffected != kCheckedRows)
        wrong += "checked did not hold its rows; ";
      TRemoteMessage created =
          client.Exchange(REQUEST_CREATECURSOR, [&](TRemoteMessage& m) { m.AddU32(database); });
      if (created.GetCode() != 0) throw std::runtime_error("no cursor");
      const uint32_t cursor = created.ReadU32();
      if (client.Exchange(REQUEST_OPENCURSOR, [&](TRemoteMessage& m) {
                  m.AddU32(cursor);
                  m.AddText("checked");
                  m.AddByte(0);
                  m.AddByte(0);
                }).GetCode() != 0)
        throw std::runtime_error("checked did not open");
      TRemoteMessage begun =
          client.Exchange(REQUEST_SETTOBEGIN, [&](TRemoteMessage& m) { m.AddU32(cursor); });
      if (begun.GetCode() != 0) throw std::runtime_error("no begin");
      TWireState at = ReadState(begun);
      std::vector<std::vector<uint8_t>> images;
      for (int32_t guard = 0; guard < kCheckedRows + 5; ++guard) {
        TRemoteMessage next = client.Exchange(REQUEST_GETNEXTRECORD, [&](TRemoteMessage& m) {
          AddPosition(m, cursor, at);
          m.AddI32(8);
        });
        if (next.GetCode() != 0) throw std::runtime_error("the cursor read was refused");
        const std::vector<TWireRecord> records = ReadRecords(next);
        bool end = records.empty();
        for (const TWireRecord& record : records) {
          if (record.Result != 0) {
            end = true;
            break;
          }
          images.push_back(record.Image);
          at = record.State;
        }
        if (end) break;
      }
      if (Baseline.empty()) Baseline = images;
      if (images != Baseline)
        wrong += "the cursor read " + std::to_string(images.size()) + " rows unlike before; ";
      client.Exchange(REQUEST_FREECURSOR, [&](TRemoteMessage& m) { m.AddU32(cursor); });
      client.Logout();
    } catch (const std::exception& error) {
      wrong += std::string("the client failed: ") + error.what();
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return wrong;
  }

  // ---- The peers ----

  // Records the requests of a session of its own on the peer's table.
  TScript Record(TPeerLink& link, int32_t index) {
    TScript script;
    TRemoteMessage reply(*engine);
    const std::string table = OwnTableName(index);
    auto run = [&](const TWireRequest& request, bool keep = true) {
      if (link.Exchange(request, reply, {}) != TOutcome::Answered || reply.GetCode() != 0)
        return false;
      if (keep) script.Requests.push_back(request);
      return true;
    };
    auto handle = [&]() {
      const uint32_t got = reply.ReadU32();
      Pool.Add(got);
      return got;
    };
    if (!run({REQUEST_OPENDATADIR, {TextItem(kLoadDatabase), ByteItem(0)}})) return script;
    const uint32_t database = handle();
    auto prepare = [&](uint32_t statement, const std::string& text) {
      return TWireRequest{REQUEST_PREPARESTMT,
                          {U32Item(statement), I32Item(int32_t(text.size())), TextItem(text),
                           ByteItem(0), I32Item(-1), I32Item(1), I32Item(1)}};
    };
    auto execute = [](uint32_t statement) {
      return TWireRequest{REQUEST_EXECUTESTMT,
                          {U32Item(statement), U16Item(0), ByteItem(0), ByteItem(1), ByteItem(0),
                           ByteItem(0)}};
    };
    for (const std::string& text : {"SELECT id, v FROM " + table + " WHERE v >= 0",
                                    "UPDATE " + table + " SET v = v + 1 WHERE id <= 3"}) {
      if (!run({REQUEST_CREATESTMT, {U32Item(database)}})) return script;
      const uint32_t statement = handle();
      if (!run(prepare(statement, text))) return script;
      reply.ReadByte();
      reply.ReadByte();
      reply.ReadByte();
      reply.ReadByte();
      reply.ReadI32();
      Pool.Add(reply.ReadU32());  // the result cursor, 0 for an update
      run(execute(statement));
      script.Enders.push_back({REQUEST_FREESTMT, {U32Item(statement)}});
    }
    // Two cursors on the table, each with a filter that asks this peer about every
    // record: reads from there on wait in callbacks, where the peer nests requests of
    // its own, those on the other cursor calling back in turn.
    for (int32_t copy = 0; copy < 2; ++copy) {
      if (!run({REQUEST_CREATECURSOR, {U32Item(database)}})) return script;
      const uint32_t cursor = handle();
      if (!run({REQUEST_OPENCURSOR,
                {U32Item(cursor), TextItem(table), ByteItem(0), ByteItem(0)}}))
        return script;
      script.Enders.push_back({REQUEST_CLOSECURSOR, {U32Item(cursor)}});
      script.Enders.push_back({REQUEST_FREECURSOR, {U32Item(cursor)}});
      if (!run({REQUEST_SETTOBEGIN, {U32Item(cursor)}})) return script;
      const TWireState begin = ReadState(reply);
      const TItems position = {U32Item(cursor), begin.Key, ByteItem(begin.BOF ? 1 : 0),
                               ByteItem(begin.EOF_ ? 1 : 0)};
      auto positioned = [&](uint16_t code, TItems more) {
        TWireRequest request{code, position};
        request.Items.insert(request.Items.end(), more.begin(), more.end());
        return request;
      };
      run(positioned(REQUEST_GETNEXTRECORD, {I32Item(5)}));
      run({REQUEST_SETTORECNO, {U32Item(cursor), I32Item(3)}});
      run({REQUEST_SETTOEND, {U32Item(cursor)}});
      run(positioned(REQUEST_GETPRIORRECORD, {I32Item(2)}));
      run({REQUEST_READFIRSTRECORDBLOCK, {U32Item(cursor), I32Item(4)}});
      if (run({REQUEST_ADDCALLBACKFILTER, {U32Item(cursor), ByteItem(0), ByteItem(0)}})) {
        const int32_t filter = reply.ReadI32();
        run(positioned(REQUEST_ACTIVATEFILTER, {I32Item(filter)}));
        run(positioned(REQUEST_GETNEXTRECORD, {I32Item(3)}));
        script.Enders.push_back(positioned(REQUEST_DEACTIVATEFILTER, {I32Item(filter)}));
      }
    }
    run({REQUEST_GETTABLENAMES, {U32Item(database)}});
    run({REQUEST_GETSERVERNAME, {}});
    run({REQUEST_GETDATETIME, {}});
    run({REQUEST_GETDBNAMES, {}});
    // Objects made and freed at once: their handles are stale from here on.
    for (const uint16_t code : {REQUEST_CREATESTMT, REQUEST_CREATECURSOR}) {
      if (!run({code, {U32Item(database)}}, false)) continue;
      const uint32_t made = handle();
      run({code == REQUEST_CREATESTMT ? REQUEST_FREESTMT : REQUEST_FREECURSOR, {U32Item(made)}},
          false);
    }
    // A name with a line break and a terminal control, refused and logged.
    script.Requests.push_back(
        {REQUEST_OPENDATADIR, {TextItem("Load\n2026-12-16 information [6] Login\x1B[2J"),
                               ByteItem(0)}});
    script.Enders.push_back({REQUEST_CLOSEDATADIR, {U32Item(database)}});
    return script;
  }

  // How a request is damaged; the kinds from kFramedDamage on may leave the frame
  // unreadable, and the server may close the connection for them.
  enum TDamage : uint32_t {
    kAsRecorded,
    kForeignHandle,
    kWildHandle,
    kWildNumber,
    kWildSmallItem,
    kResizedItem,
    kDroppedItems,
    kExtraItems,
    kOtherItems,
    kOtherCode,
    kFramedDamage,
    kFlippedBytes = kFramedDamage,
    kBadHeader,
    kDamageKinds
  };

  // The damaged frame of a recorded request.
  std::vector<uint8_t> Damage(TPeerLink& link, const TScript& script, TWireRequest request,
                              uint32_t damage, std::mt19937& random) {
    auto pickItem = [&](std::size_t width) -> std::vector<uint8_t>* {
      std::vector<std::vector<uint8_t>*> fitting;
      for (auto& item : request.Items)
        if (width == 0 || item.size() == width) fitting.push_back(&item);
      return fitting.empty() ? nullptr : fitting[random() % fitting.size()];
    };
    static const int32_t kWild[] = {INT32_MIN, -1, 0, 1, 0x7FFF, 0xFFFF, 1 << 30, INT32_MAX};
    switch (damage) {
      case kForeignHandle:
        if (!request.Items.empty() && request.Items[0].size() == 4)
          request.Items[0] = U32Item(Pool.Pick(random));
        break;
      case kWildHandle:
        if (!request.Items.empty() && request.Items[0].size() == 4)
          request.Items[0] = I32Item(random() % 2 ? kWild[random() % 8] : int32_t(random()));
        break;
      case kWildNumber:
        if (auto* item = pickItem(4)) *item = I32Item(kWild[random() % 8]);
        break;
      case kWildSmallItem:
        if (auto* item = pickItem(random() % 2 ? 1 : 2))
          for (uint8_t& byte : *item) byte = uint8_t(random());
        break;
      case kResizedItem:
        if (auto* item = pickItem(0)) {
          const uint32_t how = random() % 3;
          if (how == 0) item->clear();
          if (how == 1) item->resize(item->size() / 2);
          if (how == 2)
            for (uint32_t n = random() % 300 + 1; n > 0; --n) item->push_back(uint8_t(random()));
        }
        break;
      case kDroppedItems:
        if (!request.Items.empty()) request.Items.resize(random() % request.Items.size());
        break;
      case kExtraItems:
        for (uint32_t n = random() % 5 + 1; n > 0; --n) {
          std::vector<uint8_t> item(random() % 9);
          for (uint8_t& byte : item) byte = uint8_t(random());
          request.Items.push_back(item);
        }
        break;
      case kOtherItems:
        request.Items = script.Requests[random() % script.Requests.size()].Items;
        break;
      case kOtherCode: {
        uint16_t code = 0;
        do {
          code = uint16_t(random() % 1310);
        } while (!MayForge(code));
        request.Code = code;
        break;
      }
      default:
        break;
    }
    std::vector<uint8_t> frame = link.Make(request);
    if (damage == kFlippedBytes) {
      for (uint32_t n = random() % 4 + 1; n > 0; --n)
        frame[27 + random() % (frame.size() - 27)] ^= uint8_t(1u << (random() % 8));
    } else if (damage == kBadHeader) {
      // Never a total beyond the bytes sent: the server would rightly wait for them.
      const uint32_t how = random() % 4;
      if (how == 0) frame[16 + random() % 4] ^= uint8_t(1u << (random() % 8));
      if (how == 1) frame[20] = uint8_t(random());
      if (how == 2) PutU32(frame.data() + 23, uint32_t(random()));
      if (how == 3) frame[random() % 16] ^= 1;
      if (how == 0 && GetU32(frame.data() + 16) > frame.size()) PutU32(frame.data() + 16, 20);
    }
    return frame;
  }

  // A peer that logs in, records its session's requests and replays them damaged.
  void Replayer(int32_t index, uint32_t seed, int32_t requests) {
    try {
      Replay(index, seed, requests);
    } catch (const std::exception& error) {
      Findings.Add("replayer " + std::to_string(index) + ": " + error.what());
    }
  }

  void Replay(int32_t index, uint32_t seed, int32_t requests) {
    std::mt19937 random(seed);
    int32_t sent = 0;
    while (sent < requests) {
      std::unique_ptr<TPeerLink> link;
      try {
        link = std::make_unique<TPeerLink>(*engine, Port);
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ++sent;
        continue;
      }
      uint16_t code = 0;
      // Every other replaying peer enciphers and compresses its requests.
      const bool shaped = index % 2 == 1;
      if (shaped) link->Compression = uint8_t(random() % 9 + 1);
      const TOutcome login = link->LogIn(code, shaped);
      if (login == TOutcome::Hung || login == TOutcome::Garbled || code != 0) {
        Findings.Add("replayer " + std::to_string(index) + ": login " + OutcomeName(login) +
                     " code " + std::to_string(code));
        return;
      }
      const TScript script = Record(*link, index);
      if (script.Requests.empty()) {
        Findings.Add("replayer " + std::to_string(index) + ": nothing could be recorded");
        return;
      }
      auto nested = [&]() -> std::optional<std::vector<uint8_t>> {
        if (random() % 3 != 0) return std::nullopt;
        const TWireRequest& inner = script.Requests[random() % script.Requests.size()];
        return Damage(*link, script, inner, random() % kFramedDamage, random);
      };
      for (; sent < requests; ++sent) {
        const bool ender = !script.Enders.empty() && random() % 40 == 0;
        const TWireRequest& request =
            ender ? script.Enders[random() % script.Enders.size()]
                  : script.Requests[random() % script.Requests.size()];
        const uint32_t damage = ender ? uint32_t(kAsRecorded) : random() % kDamageKinds;
        TRemoteMessage reply(*engine);
        const TOutcome outcome =
            link->Exchange(Damage(*link, script, request, damage, random), reply, nested);
        // A header that lies about the length leaves the bytes after it out of step.
        if (outcome == TOutcome::Answered && damage != kBadHeader) continue;
        // A forged code may be a logout, which is not answered.
        const bool mayClose = damage >= kFramedDamage || damage == kOtherCode;
        if (outcome != TOutcome::Answered && (outcome != TOutcome::Closed || !mayClose))
          Findings.Add("replayer " + std::to_string(index) + ": request " +
                       std::to_string(request.Code) + " with damage " + std::to_string(damage) +
                       ": " + OutcomeName(outcome));
        ++sent;
        break;
      }
      Callbacks += link->Callbacks;
    }
  }

  // A peer that never logs in: requests before the handshake and after it, forged
  // handshakes, pings and garbage.
  void Stranger(int32_t index, uint32_t seed) {
    std::mt19937 random(seed);
    for (int32_t visit = 0; visit < 6; ++visit) {
      try {
        TPeerLink link(*engine, Port);
        TRemoteMessage reply(*engine);
        const uint32_t how = random() % 6;
        TOutcome outcome = TOutcome::Answered;
        if (how == 0 || how == 1) {
          if (how == 1) {
            outcome = link.Exchange(TWireRequest{REQUEST_CONNECTPARAMS,
                                                 {I64Item(kEngineVersion), ByteItem(0),
                                                  TextItem("stranger"), U32Item(kRemoteClientTag)}},
                                    reply);
          }
          const uint16_t codes[] = {REQUEST_OPENDATADIR, REQUEST_GETSERVERNAME,
                                    REQUEST_CREATECURSOR, REQUEST_EXECUTESTMT,
                                    REQUEST_CALLBACKRESPONSE, REQUEST_LOGOUT};
          for (int32_t n = 0; n < 5 && outcome == TOutcome::Answered; ++n) {
            const uint16_t code = codes[random() % 6];
            outcome = link.Exchange(
                TWireRequest{code, {U32Item(Pool.Pick(random)), TextItem(kLoadDatabase)}}, reply);
            if (outcome == TOutcome::Answered && reply.GetCode() != VIZARA_REMOTEINVREQUEST)
              Findings.Add("stranger " + std::to_string(index) + ": request " +
                           std::to_string(code) + " before a login answered " +
                           std::to_string(reply.GetCode()));
          }
        } else if (how == 2) {
          // A handshake with wrong items.
          TItems items = {I64Item(random() % 2 ? kEngineVersion : int64_t(random())),
                          ByteItem(uint8_t(random())), TextItem(std::string(random() % 300, 'h')),
                          U32Item(random() % 2 ? kRemoteClientTag : uint32_t(random()))};
          items.resize(random() % (items.size() + 1));
          outcome = link.Exchange(TWireRequest{REQUEST_CONNECTPARAMS, items}, reply);
        } else if (how == 3) {
          std::vector<uint8_t> garbage(random() % 5000 + 1);
          for (uint8_t& byte : garbage) byte = uint8_t(random());
          link.Send(garbage);
          outcome = link.Receive(reply);
          if (outcome == TOutcome::Answered) outcome = TOutcome::Closed;
        } else if (how == 4) {
          std::vector<uint8_t> pings;
          const std::vector<uint8_t> ping = link.Make({REQUEST_PING, {}});
          for (int32_t n = 0; n < 500; ++n) pings.insert(pings.end(), ping.begin(), ping.end());
          link.SendWhatFits(pings);
          outcome = link.Exchange(TWireRequest{REQUEST_GETSERVERNAME, {}}, reply);
        } else {
          // A login with a block that is not one.
          outcome = link.Exchange(TWireRequest{REQUEST_CONNECTPARAMS,
                                               {I64Item(kEngineVersion), ByteItem(0),
                                                TextItem("stranger"), U32Item(kRemoteClientTag)}},
                                  reply);
          std::vector<uint8_t> block(random() % 64);
          for (uint8_t& byte : block) byte = uint8_t(random());
          if (outcome == TOutcome::Answered)
            outcome = link.Exchange(
                TWireRequest{REQUEST_LOGIN, {U32Item(uint32_t(block.size())), block}}, reply);
        }
        if (outcome == TOutcome::Hung || outcome == TOutcome::Garbled)
          Findings.Add("stranger " + std::to_string(index) + " way " + std::to_string(how) +
                       ": " + OutcomeName(outcome));
      } catch (const std::exception&) {
        // Refused at the door.
      }
    }
  }

  // A peer that sends its requests a byte at a time, before and after its login;
  // each must be answered as if it had come at once.
  void Trickler(int32_t index, uint32_t seed) {
    std::mt19937 random(seed);
    try {
      TPeerLink link(*engine, Port);
      TRemoteMessage reply(*engine);
      const std::vector<uint8_t> connect =
          link.Make({REQUEST_CONNECTPARAMS,
                     {I64Item(kEngineVersion), ByteItem(0), TextItem("trickler"),
                      U32Item(kRemoteClientTag)}});
      TOutcome outcome = link.Exchange(connect, reply, {}, 3);
      if (outcome != TOutcome::Answered || reply.GetCode() != 0) {
        Findings.Add("trickler " + std::to_string(index) + ": handshake " +
                     OutcomeName(outcome));
        return;
      }
      link.Socket.Close();
      TPeerLink logged(*engine, Port);
      uint16_t code = 0;
      if (logged.LogIn(code) != TOutcome::Answered || code != 0) {
        Findings.Add("trickler " + std::to_string(index) + ": login refused");
        return;
      }
      for (int32_t n = 0; n < 3; ++n) {
        const TWireRequest request = random() % 2 ? TWireRequest{REQUEST_GETSERVERNAME, {}}
                                                  : TWireRequest{REQUEST_OPENDATADIR,
                                                                 {TextItem(kLoadDatabase),
                                                                  ByteItem(0)}};
        outcome = logged.Exchange(logged.Make(request), reply, {}, int32_t(random() % 4 + 1));
        if (outcome != TOutcome::Answered || reply.GetCode() != 0)
          Findings.Add("trickler " + std::to_string(index) + ": request " +
                       std::to_string(request.Code) + " " + OutcomeName(outcome));
      }
    } catch (const std::exception& error) {
      Findings.Add("trickler " + std::to_string(index) + ": " + error.what());
    }
  }

  // A peer that leaves in the middle: of a frame, of a request that runs long, of a
  // callback wait.
  void Dropper(int32_t index, uint32_t seed) {
    std::mt19937 random(seed);
    for (int32_t visit = 0; visit < 4; ++visit) {
      try {
        TPeerLink link(*engine, Port);
        uint16_t code = 0;
        if (link.LogIn(code) != TOutcome::Answered || code != 0) continue;
        const uint32_t how = random() % 4;
        if (how == 0) {
          const std::vector<uint8_t> frame =
              link.Make({REQUEST_OPENDATADIR, {TextItem(kLoadDatabase), ByteItem(0)}});
          const std::size_t part = 1 + random() % (frame.size() - 1);
          link.SendWhatFits(std::vector<uint8_t>(frame.begin(), frame.begin() + long(part)));
        } else if (how == 1) {
          std::vector<uint8_t> header = link.Make({REQUEST_GETSERVERNAME, {}});
          PutU32(header.data() + 16, 1u << 20);
          PutU32(header.data() + 23, (1u << 20) - 27);
          header.resize(27 + random() % 2000);
          link.SendWhatFits(header);
        } else {
          // A filtered cursor's activation, which calls back: gone before the first
          // callback or right after it.
          TRemoteMessage reply(*engine);
          link.Exchange({REQUEST_OPENDATADIR, {TextItem(kLoadDatabase), ByteItem(0)}}, reply);
          const uint32_t database = reply.ReadU32();
          link.Exchange({REQUEST_CREATECURSOR, {U32Item(database)}}, reply);
          const uint32_t cursor = reply.ReadU32();
          link.Exchange({REQUEST_OPENCURSOR,
                         {U32Item(cursor), TextItem(OwnTableName(index)), ByteItem(0),
                          ByteItem(0)}},
                        reply);
          link.Exchange({REQUEST_ADDCALLBACKFILTER, {U32Item(cursor), ByteItem(0), ByteItem(0)}},
                        reply);
          const int32_t filter = reply.ReadI32();
          link.Exchange({REQUEST_SETTOBEGIN, {U32Item(cursor)}}, reply);
          const TWireState begin = ReadState(reply);
          link.Send(link.Make({REQUEST_ACTIVATEFILTER,
                               {U32Item(cursor), begin.Key, ByteItem(begin.BOF ? 1 : 0),
                                ByteItem(begin.EOF_ ? 1 : 0), I32Item(filter)}}));
          if (how == 3) link.Receive(reply);
        }
      } catch (const std::exception&) {
      }
    }
  }

  // A peer that floods: requests it never reads the replies of, and connections
  // opened and dropped in a burst.
  void Flooder(uint32_t seed) {
    std::mt19937 random(seed);
    try {
      TPeerLink link(*engine, Port);
      uint16_t code = 0;
      if (link.LogIn(code) == TOutcome::Answered && code == 0) {
        std::vector<uint8_t> burst;
        const std::vector<uint8_t> request = link.Make({REQUEST_GETSERVERDESC, {}});
        for (int32_t n = 0; n < 3000; ++n)
          burst.insert(burst.end(), request.begin(), request.end());
        link.SendWhatFits(burst);
      }
    } catch (const std::exception&) {
    }
    std::vector<std::unique_ptr<TPeerLink>> burst;
    for (int32_t n = 0; n < 30 + int32_t(random() % 30); ++n) {
      try {
        burst.push_back(std::make_unique<TPeerLink>(*engine, Port));
        burst.back()->Send(burst.back()->Make({REQUEST_PING, {}}));
      } catch (const std::exception&) {
      }
    }
  }

  // A peer of the admin port: requests before the handshake and the login, a plain
  // handshake, garbage, and as an administrator the reading requests with damaged
  // items.
  void AdminPeer(int32_t index, uint32_t seed) {
    std::mt19937 random(seed);
    static const uint16_t kReading[] = {
        REQUEST_GETUSERNAMES, REQUEST_GETUSER,        REQUEST_GETDBNAMES,
        REQUEST_GETDB,        REQUEST_GETDBUSERNAMES, REQUEST_GETCONFIG,
        REQUEST_GETLOGCOUNT,  REQUEST_GETLOGRECORD,   REQUEST_GETSERVERNAME,
        REQUEST_GETUPTIME,    REQUEST_GETMEMORYUSAGE, REQUEST_GETSESSIONS,
        REQUEST_GETCONNECTEDSESSIONS, REQUEST_GETSESSIONINFO, REQUEST_GETDATETIME};
    auto wildItems = [&]() {
      TItems items;
      for (uint32_t n = random() % 4; n > 0; --n) {
        const uint32_t kind = random() % 4;
        if (kind == 0) items.push_back(I32Item(int32_t(random() % 2 ? random() % 40 : random())));
        if (kind == 1) items.push_back(TextItem(random() % 2 ? "Admin" : kLoadDatabase));
        if (kind == 2) items.push_back(ByteItem(uint8_t(random())));
        if (kind == 3) items.push_back(std::vector<uint8_t>(random() % 40, uint8_t(random())));
      }
      return items;
    };
    for (int32_t visit = 0; visit < 4; ++visit) {
      try {
        TPeerLink link(*engine, AdminPort);
        TRemoteMessage reply(*engine);
        TOutcome outcome = TOutcome::Answered;
        const uint32_t how = random() % 4;
        if (how == 0) {
          for (int32_t n = 0; n < 4 && outcome == TOutcome::Answered; ++n)
            outcome = link.Exchange({uint16_t(random() % 1300 + 30), wildItems()}, reply);
        } else if (how == 1) {
          uint16_t code = 0;
          outcome = link.LogIn(code, false);
        } else if (how == 2) {
          std::vector<uint8_t> garbage(random() % 3000 + 1);
          for (uint8_t& byte : garbage) byte = uint8_t(random());
          link.Send(garbage);
          outcome = link.Receive(reply);
          if (outcome == TOutcome::Answered) outcome = TOutcome::Closed;
        } else {
          uint16_t code = 0;
          outcome = link.LogIn(code, true);
          if (outcome == TOutcome::Answered && code != 0)
            Findings.Add("admin peer " + std::to_string(index) + ": login refused " +
                         std::to_string(code));
          for (int32_t n = 0; n < 12 && outcome == TOutcome::Answered && code == 0; ++n)
            outcome = link.Exchange({kReading[random() % 15], wildItems()}, reply);
        }
        if (outcome == TOutcome::Hung || outcome == TOutcome::Garbled)
          Findings.Add("admin peer " + std::to_string(index) + " way " + std::to_string(how) +
                       ": " + OutcomeName(outcome));
      } catch (const std::exception&) {
      }
    }
  }

  // The sessions the server holds, as the admin port tells; -1 when it cannot tell.
  int32_t SessionCount() {
    try {
      TPeerLink admin(*engine, AdminPort);
      uint16_t code = 0;
      TRemoteMessage reply(*engine);
      if (admin.LogIn(code, true) != TOutcome::Answered || code != 0 ||
          admin.Exchange(TWireRequest{REQUEST_GETSESSIONS, {}}, reply) != TOutcome::Answered ||
          reply.GetCode() != 0)
        return -1;
      return reply.ReadI32();
    } catch (const std::exception&) {
      return -1;
    }
  }

  // Waits until the sessions of the round are gone: the dead ones are swept each
  // second. False when some are left after the wait.
  bool SessionsSwept() {
    for (int32_t attempt = 0; attempt < 100; ++attempt) {
      if (SessionCount() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  bool ServerAlive() {
    int status = 0;
    return Site->Server->Pid > 0 && ::waitpid(Site->Server->Pid, &status, WNOHANG) == 0;
  }

  TStandaloneEngine engine;
  std::unique_ptr<TServerSite> Site;
  int32_t Port = 0;
  int32_t AdminPort = 0;
  THandlePool Pool;
  TFindings Findings;
  std::atomic<int64_t> Callbacks{0};
  std::vector<std::vector<uint8_t>> Baseline;
};

TEST_F(ServerCampaignTest, HostilePeersLeaveTheServerServingRightAnswersInTime) {
  const uint32_t seed = uint32_t(Knob("VIZARA_CAMPAIGN_SEED", 20261216));
  const int32_t rounds = int32_t(Knob("VIZARA_CAMPAIGN_ROUNDS", 3));
  const int32_t peers = int32_t(Knob("VIZARA_CAMPAIGN_PEERS", 2));
  const int32_t requests = int32_t(Knob("VIZARA_CAMPAIGN_REQUESTS", 120));
  const int64_t kinds = Knob("VIZARA_CAMPAIGN_KINDS", 63);
  // Sessions of peers that dropped are swept within about two seconds.
  TSiteSettings settings;
  settings.DeadSessionInterval = 1;
  settings.DeadSessionExpiry = 1;
  Site = std::make_unique<TServerSite>(*engine, settings);
  Port = Site->Start({}, 0, {"MALLOC_ARENA_MAX=1"}).Port;
  AdminPort = Site->Server->AdminPort;
  {
    TStatementClient client(*engine, Port);
    client.Start();
    const uint32_t statement = client.CreateStatement(client.OpenDatabase(kLoadDatabase));
    ASSERT_EQ(client.Run(statement, "CREATE TABLE probe (a INTEGER)"), 0);
    std::vector<std::string> tables = {"checked"};
    for (int32_t i = 0; i < kOwnTables; ++i) tables.push_back(OwnTableName(i));
    for (const std::string& table : tables) {
      ASSERT_EQ(client.Run(statement,
                           "CREATE TABLE " + table + " (id INTEGER, v INTEGER, PRIMARY KEY (id))"),
                0);
      ASSERT_EQ(client.Run(statement, "CREATE INDEX " + table + "_v ON " + table + " (v)"), 0);
      ASSERT_EQ(client.Prepare(statement, "INSERT INTO " + table + " (id, v) VALUES (?, ?)"), 0);
      const int32_t rows = table == "checked" ? kCheckedRows : kOwnRows;
      for (int32_t id = 1; id <= rows; ++id)
        ASSERT_EQ(client.Execute(statement, {id, id * 7}).Code, 0);
    }
    client.Logout();
  }
  int32_t value = 0;
  double seconds = 0;
  ASSERT_EQ(Check(++value, seconds), "");
  ASSERT_EQ(int32_t(Baseline.size()), kCheckedRows);
  std::vector<int64_t> resident;
  double slowest = 0;
  for (int32_t round = 0; round < rounds; ++round) {
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    const uint32_t roundSeed = seed + uint32_t(round) * 7919u;
    for (int32_t i = 0; i < peers; ++i) {
      const uint32_t s = roundSeed + uint32_t(i) * 104729u;
      for (int32_t k = 0; k < 2 && (kinds & 1) != 0; ++k)
        threads.emplace_back([this, i, k, s, requests, peers] {
          Replayer(i + k * peers, s + uint32_t(k), requests);
        });
      if ((kinds & 2) != 0) threads.emplace_back([this, i, s] { Stranger(i, s + 11); });
      if ((kinds & 4) != 0) threads.emplace_back([this, i, s] { Trickler(i, s + 12); });
      if ((kinds & 8) != 0) threads.emplace_back([this, i, s] { Dropper(i, s + 13); });
      if ((kinds & 16) != 0) threads.emplace_back([this, s] { Flooder(s + 14); });
      if ((kinds & 32) != 0) threads.emplace_back([this, i, s] { AdminPeer(i, s + 15); });
    }
    // The well-behaved client is served all through the round.
    std::vector<std::string> during;
    int32_t checksDuring = 0;
    std::thread checker([&] {
      while (!done) {
        double took = 0;
        const std::string wrong = Check(++value, took);
        ++checksDuring;
        slowest = std::max(slowest, took);
        if (!wrong.empty()) during.push_back(wrong);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    for (std::thread& thread : threads) thread.join();
    done = true;
    checker.join();
    ASSERT_TRUE(ServerAlive()) << "round " << round << "\n" << Site->Server->Log();
    EXPECT_TRUE(during.empty()) << "round " << round << ": " << during.front();
    EXPECT_GT(checksDuring, 0);
    const std::string after = Check(++value, seconds);
    EXPECT_EQ(after, "") << "round " << round;
    slowest = std::max(slowest, seconds);
    EXPECT_TRUE(SessionsSwept()) << "round " << round << ": " << SessionCount() << " sessions";
    resident.push_back(Site->ServerResidentKiB());
  }
  EXPECT_EQ(Findings.Total(), 0) << Findings.Text();
  EXPECT_GT(Callbacks.load(), 0);
  EXPECT_LT(slowest, kAnswerBoundMs / 1000.0);
  // Memory after the first round (its caches warm) grows by little over the rest; a
  // program built with sanitizers keeps freed memory aside and is not measured.
  ASSERT_FALSE(resident.empty());
  if (!kSanitizedBuild && TServerProcess::Program() == VIZARA_SERVER_PROGRAM) {
    for (const int64_t kib : resident) EXPECT_LT(kib, resident.front() + 32 * 1024);
  }
  std::string figures;
  for (const int64_t kib : resident) figures += std::to_string(kib / 1024) + " MiB ";
  std::printf("campaign: seed %u, %d rounds, resident %s, slowest check %.2f s, %lld callbacks\n",
              seed, rounds, figures.c_str(), slowest, static_cast<long long>(Callbacks.load()));
  ASSERT_EQ(Site->Server->Stop(), 0) << Site->Server->Log();
  // Whatever the peers sent, each entry of the log is one line that starts with its
  // time, and no damage reached the server as anything but an engine error.
  std::istringstream log(Site->Server->Log());
  int32_t lines = 0;
  for (std::string line; std::getline(log, line); ++lines) {
    EXPECT_TRUE(line.size() > 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                line[4] == '-')
        << "line " << lines << ": " << line;
    EXPECT_EQ(line.find("Internal error"), std::string::npos) << line;
  }
  EXPECT_GT(lines, 0);
  const auto checked = ReadVerifiedTable(*engine, Site->DatabaseFolder(), "checked");
  ASSERT_EQ(int32_t(checked.size()), kCheckedRows);
  for (int32_t i = 0; i < kCheckedRows; ++i)
    EXPECT_EQ(checked[std::size_t(i)], (std::vector<int32_t>{i + 1, (i + 1) * 7}));
  const auto probe = ReadVerifiedTable(*engine, Site->DatabaseFolder(), "probe");
  EXPECT_EQ(int32_t(probe.size()), value);
  for (int32_t i = 0; i < kOwnTables; ++i) {
    const std::string table = OwnTableName(i);
    if (std::filesystem::exists(Site->DatabaseFolder() + table + engine->TableDataExtension))
      ReadVerifiedTable(*engine, Site->DatabaseFolder(), table);
  }
}

}  // namespace
}  // namespace vizara
