/*
 * Raises engine errors and checks the number, text and context they carry. The format cases go
 * through one helper that raises, catches and hands back the message for comparison with literal
 * text. Later tests cover what lives beyond a single raise: a pending operating system error,
 * fields left over from an earlier context, and the context of threads raising at the same time.
 */
#include "engine/core/engine_error.h"

#include <gtest/gtest.h>

#include "platform/os_error.h"

#include <string>
#include <thread>
#include <vector>
#include "tests/support/numbered.h"

namespace vizara {
namespace {

// Gives the full text of the error that was raised and checks its code on the way.
std::string MessageOf(uint16_t code, const ErrorContext& context) {
  try {
    RaiseError(code, context);
  } catch (const EVIZARAEngineError& e) {
    EXPECT_EQ(e.ErrorCode, code);
    return e.what();
  }
  // Reached when nothing was thrown; the empty text then fails the caller's comparison.
  return {};
}

TEST(EngineError, MessageNamesTheTable) {
  EXPECT_EQ(MessageOf(VIZARA_KEYORRECDELETED, {.Table = "Orders"}),
            "VIZARA Engine Error # 8708 Record has been changed or deleted by another user, "
            "session, or table cursor in the table 'Orders'");
}

// The text excludes the prefix with the number, which the test adds from the code.
struct FormatCase {
  uint16_t code;
  ErrorContext context;
  const char* text;
};

class EngineErrorFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(EngineErrorFormat, FillsEachPlaceholderFromItsSlot) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(MessageOf(c.code, c.context),
            "VIZARA Engine Error # " + std::to_string(c.code) + " " + c.text);
}

// The last four cases fix the edges: an unknown code and 11284 fall back to the general text,
// 11290 ignores the table it is given, and percent signs in a name come out as they went in.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineErrorFormat,
    ::testing::Values(
        FormatCase{9729, {.Table = "T", .Index = "ByName"},
                   "Duplicate key found in the index 'ByName' of the table 'T'"},
        FormatCase{10051, {.Table = "T", .Message = "bad", .Line = 2, .Column = 7},
                   "Filter error for the table 'T' - bad at line 2, column 7"},
        FormatCase{11279, {.Server = "srv", .Message = "x"},
                   "An unknown error ('x') occurred with the connection to the database "
                   "server at 'srv', please check the server log"},
        FormatCase{11303, {.Server = "s", .User = "u", .Procedure = "p"},
                   "The procedure user 'u' does not exist for the database 'p' on the "
                   "database server at 's'"},
        FormatCase{10023, {.Table = "T", .Field = "3", .Index = "I"},
                   "Invalid field number '3' specified in the index 'I' for the table 'T'"},
        FormatCase{12345, {.Table = "T"}, "An unknown error occurred"},
        FormatCase{11284, {}, "An unknown error occurred"},
        FormatCase{11290, {.Table = "%s%n"}, "The user name is either invalid or blank"},
        FormatCase{13060, {.Table = "%s%u%n"}, "The table '%s%u%n' already exists"}));

TEST(EngineError, OsErrorNumberAppearsIn11047) {
  SetLastOSError(112);
  // Fetch before raising: the context below names just the file, so 112 reaches the text through
  // the thread's error state.
  EXPECT_EQ(FetchOSError(), VIZARA_OSUNKNOWN);
  EXPECT_EQ(MessageOf(VIZARA_OSUNKNOWN, {.Table = "a.dat"}),
            "VIZARA Engine Error # 11047 An unknown operating system error 112 occurred "
            "with the table or backup file 'a.dat'");
  // The pending error is consumed by the raise.
  EXPECT_EQ(ThreadErrorState().PendingOSError, 0);
}

TEST(EngineError, ContextsNotPassedAreEmpty) {
  // Leaves an index name behind, which must not show up in the next error.
  MessageOf(9729, {.Table = "T", .Index = "I"});
  try {
    RaiseError(13060, {.Table = "U"});
  } catch (const EVIZARAEngineError& e) {
    EXPECT_EQ(e.Context.Index, "");
    EXPECT_EQ(e.Context.Table, "U");
  }
}

TEST(EngineError, NamesAndForeignExceptions) {
  EXPECT_EQ(GetErrorName(11284), "VIZARA_REMOTECALLBACK");
  EXPECT_EQ(GetErrorName(0), "VIZARA_NONE");
  EXPECT_EQ(GetErrorName(11300), "");
  EXPECT_EQ(GetErrorName(4242), "");
  EXPECT_EQ(GetErrorCode(std::runtime_error("x")), VIZARA_OSUNKNOWN);
}

TEST(EngineError, LongMessageIsCutTo254) {
  // The limit leaves out the prefix: 28 characters of prefix and 254 of text make 282.
  std::string msg = MessageOf(13060, {.Table = std::string(400, 'x')});
  EXPECT_EQ(msg.size(), std::string("VIZARA Engine Error # 13060 ").size() + 254);
}

TEST(EngineError, EachThreadSeesItsOwnContext) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and none moves.
  std::vector<std::string> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &seen] {
      for (int n = 0; n < 200; ++n) {
        try {
          RaiseError(13060, {.Table = test::Numbered("T", i)});
        } catch (const EVIZARAEngineError& e) {
          // Leaving early keeps the slot empty, which the comparison after the joins reports.
          if (e.Context.Table != test::Numbered("T", i)) return;
        }
      }
      seen[i] = test::Numbered("T", i);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(seen[i], test::Numbered("T", i));
}

}  // namespace
}  // namespace vizara
