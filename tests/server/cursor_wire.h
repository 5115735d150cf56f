// The cursor requests as a test client sends them over the raw wire: a database and
// its statements, a server cursor on a table, the cursor state block and the
// records of a read-ahead reply.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/request_codes.h"
#include "tests/server/raw_client.h"

namespace vizara::test {

// The cursor state block of a reply.
struct TWireState {
  int32_t RecordNumber = 0;
  int32_t PhysicalRecordNumber = 0;
  int32_t RecordCount = 0;
  int32_t TotalRecordCount = 0;
  std::vector<uint8_t> Key;
  bool BOF = false;
  // The trailing underscore keeps the name clear of the EOF macro of the C library.
  bool EOF_ = false;
};

// Takes the fields by position, so the order of the reads is the wire format: one read left out or
// swapped shifts every field after it.
inline TWireState ReadState(TRemoteMessage& reply) {
  TWireState state;
  state.RecordNumber = reply.ReadI32();
  state.PhysicalRecordNumber = reply.ReadI32();
  state.RecordCount = reply.ReadI32();
  // This value and the next two are not kept, but reading them moves the position on to the total
  // record count.
  reply.ReadI32();   // physical record count
  reply.ReadI32();   // last auto-increment value
  reply.ReadItem();  // last updated
  state.TotalRecordCount = reply.ReadI32();
  state.Key = reply.ReadItem();
  state.BOF = reply.ReadByte() != 0;
  state.EOF_ = reply.ReadByte() != 0;
  return state;
}

// Sends back the key and the two flags of a state received earlier; its record numbers and counts
// are not part of the request. A default TWireState goes out as an empty key with both flags 0.
inline void AddPosition(TRemoteMessage& m, uint32_t cursor, const TWireState& at) {
  m.AddU32(cursor);
  m.AddItem(at.Key.data(), int32_t(at.Key.size()));
  m.AddByte(at.BOF ? 1 : 0);
  m.AddByte(at.EOF_ ? 1 : 0);
}

// One entry of a GETNEXTRECORD or GETPRIORRECORD reply.
struct TWireRecord {
  uint16_t Result = 0;
  TWireState State;
  std::vector<uint8_t> Image;
};

// No record count is read: entries are taken until the position reaches the end of the payload.
// Whatever stands ahead of the first record must be read by the caller beforehand, or its bytes
// are taken for a Result.
inline std::vector<TWireRecord> ReadRecords(TRemoteMessage& reply) {
  std::vector<TWireRecord> records;
  while (reply.GetPosition() < 27 + reply.GetPayloadLength()) {
    TWireRecord record;
    record.Result = reply.ReadU16();
    record.State = ReadState(reply);
    record.Image = reply.ReadItem();
    records.push_back(std::move(record));
  }
  return records;
}

class TWireSession {
 public:
  // Keeps a reference, so the client must outlive the session.
  explicit TWireSession(TRawClient& client) : Client(client) {}

  uint32_t OpenDatabase(const std::string& name) {
    TRemoteMessage reply = Client.Exchange(REQUEST_OPENDATADIR, [&](TRemoteMessage& m) {
      m.AddText(name);
      m.AddByte(0);
    });
    EXPECT_EQ(reply.GetCode(), 0);
    // EXPECT_EQ does not stop the test, so the code is checked again before a handle is read; the
    // caller gets 0 after an error reply.
    return reply.GetCode() == 0 ? reply.ReadU32() : 0;
  }

  uint32_t CreateStatement(uint32_t database) {
    TRemoteMessage reply =
        Client.Exchange(REQUEST_CREATESTMT, [&](TRemoteMessage& m) { m.AddU32(database); });
    EXPECT_EQ(reply.GetCode(), 0);
    return reply.GetCode() == 0 ? reply.ReadU32() : 0;
  }

  TRemoteMessage Prepare(uint32_t statement, const std::string& text) {
    return Client.Exchange(REQUEST_PREPARESTMT, [&](TRemoteMessage& m) {
      m.AddU32(statement);
      // The length goes ahead of the text and counts bytes, not characters.
      m.AddI32(int32_t(text.size()));
      m.AddText(text);
      m.AddByte(0);
      m.AddI32(-1);
      m.AddI32(1);
      m.AddI32(1);
    });
  }

  TRemoteMessage Execute(uint32_t statement) {
    return Client.Exchange(REQUEST_EXECUTESTMT, [&](TRemoteMessage& m) {
      m.AddU32(statement);
      m.AddU16(0);
      m.AddByte(0);
      m.AddByte(0);
      m.AddByte(0);
      m.AddByte(0);
    });
  }

  // Prepares and runs a statement that makes no result; its rows affected.
  int32_t Run(uint32_t database, const std::string& text) {
    const uint32_t statement = CreateStatement(database);
    EXPECT_EQ(Prepare(statement, text).GetCode(), 0) << text;
    TRemoteMessage executed = Execute(statement);
    EXPECT_EQ(executed.GetCode(), 0) << text;
    // With -1 a failed run cannot be confused with a statement that ran and affected 0 rows.
    if (executed.GetCode() != 0) return -1;
    // One item stands ahead of the row count and has to be read past.
    executed.ReadItem();
    const int32_t rows = executed.ReadI32();
    Client.Exchange(REQUEST_FREESTMT, [&](TRemoteMessage& m) { m.AddU32(statement); });
    return rows;
  }

  uint32_t CreateCursor(uint32_t database) {
    TRemoteMessage reply =
        Client.Exchange(REQUEST_CREATECURSOR, [&](TRemoteMessage& m) { m.AddU32(database); });
    EXPECT_EQ(reply.GetCode(), 0);
    return reply.GetCode() == 0 ? reply.ReadU32() : 0;
  }

  TRemoteMessage OpenCursor(uint32_t cursor, const std::string& table) {
    return Client.Exchange(REQUEST_OPENCURSOR, [&](TRemoteMessage& m) {
      m.AddU32(cursor);
      m.AddText(table);
      m.AddByte(0);
      m.AddByte(0);
    });
  }

  // A request whose reply is the cursor state block alone.
  TWireState StateOf(uint16_t code, uint32_t cursor, int32_t argument = -1) {
    TRemoteMessage reply = Client.Exchange(code, [&](TRemoteMessage& m) {
      m.AddU32(cursor);
      // The default of -1 leaves the argument out of the request, while 0 is sent; a negative
      // argument therefore cannot be passed on.
      if (argument >= 0) m.AddI32(argument);
    });
    EXPECT_EQ(reply.GetCode(), 0) << code;
    return reply.GetCode() == 0 ? ReadState(reply) : TWireState{};
  }

  // The session keeps no position of its own: the request carries the one in `at`, so a caller
  // that wants to move on passes a state taken from a later reply.
  TRemoteMessage Next(uint32_t cursor, const TWireState& at, int32_t count) {
    return Client.Exchange(REQUEST_GETNEXTRECORD, [&](TRemoteMessage& m) {
      AddPosition(m, cursor, at);
      m.AddI32(count);
    });
  }

  TRawClient& Client;
};

}  // namespace vizara::test
