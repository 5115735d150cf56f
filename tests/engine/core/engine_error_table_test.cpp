// Every row of the engine's error table, formatted with a distinct text in each context
// slot, so a placeholder filled from the wrong slot shows at once. The expected
// messages were generated from the code table and are kept here as plain data.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/engine_error.h"
#include "platform/os_error.h"

namespace vizara {
namespace {

// One expected row of the error table. The pointers refer to string literals, so rows can be
// copied freely as test parameters.
struct ErrorRow {
  uint16_t Code;
  // Empty for codes 11299 to 11307, for which GetErrorName must return an empty text although they
  // have a message of their own.
  const char* Name;
  // Leaves out the "VIZARA Engine Error # 8705 " style prefix, which the row test builds from
  // Code.
  const char* Message;  // formatted with kContext and OS error 112
};

// Each text starts with its own letter and the two numbers differ, so even a message with several
// slots is unambiguous: code 11288 must show U-usr, D-db and S-srv in that order. Designated
// initializers have to follow the order in which ErrorContext declares its members, so a new slot
// must be inserted at its declared place.
const ErrorContext kContext{.Server = "S-srv",
                            .User = "U-usr",
                            .Database = "D-db",
                            .Table = "T-tbl",
                            .Field = "F-fld",
                            .Index = "I-idx",
                            .Message = "M-msg",
                            .Procedure = "P-proc",
                            .Event = "E-evt",
                            .Line = 12,
                            .Column = 34};

// A code added to the engine's table needs a row here too, since a later test compares both sets
// of codes and their sizes. Code 0 is an ordinary row: raising it throws as well. Code 11284 has a
// name of its own but shares the generic text of code 0, and some rows, such as 15001, use no
// context at all.
const ErrorRow kRows[] = {
    {0, "VIZARA_NONE", "An unknown error occurred"},
    {8705, "VIZARA_BOF", "Beginning of table 'T-tbl' unexpectedly encountered"},
    {8706, "VIZARA_EOF", "End of table 'T-tbl' unexpectedly encountered"},
    {8708, "VIZARA_KEYORRECDELETED", "Record has been changed or deleted by another user, session, or table cursor in the table 'T-tbl'"},
    {8709, "VIZARA_NOCURRREC", "No current record in the table 'T-tbl'"},
    {8710, "VIZARA_RECNOTFOUND", "Record not found in the table 'T-tbl'"},
    {8711, "VIZARA_ENDOFBLOB", "End of BLOB field in the table 'T-tbl' reached prematurely"},
    {8961, "VIZARA_HEADERCORRUPT", "Header information corrupt in the table 'T-tbl'"},
    {8962, "VIZARA_FILECORRUPT", "Data record buffers corrupt in the table 'T-tbl'"},
    {8963, "VIZARA_MEMOCORRUPT", "BLOB block buffers corrupt in the table 'T-tbl'"},
    {8965, "VIZARA_INDEXCORRUPT", "Index page buffers corrupt in the table 'T-tbl'"},
    {9217, "VIZARA_READERR", "Error reading from the table or backup file 'T-tbl'"},
    {9218, "VIZARA_WRITEERR", "Error writing to the table or backup file 'T-tbl'"},
    {9477, "VIZARA_RECTOOBIG", "Maximum record size exceeded in the table 'T-tbl'"},
    {9479, "VIZARA_TABLEFULL", "The table 'T-tbl' is full and cannot contain any more data"},
    {9480, "VIZARA_DATABASEFULL", "The database 'D-db' is full and cannot contain any more tables"},
    {9482, "VIZARA_INTERNALLIMIT", "Too many filters defined for the table 'T-tbl'"},
    {9487, "VIZARA_INDEXLIMIT", "Maximum or minimum limits on the index page size, the number of indexes, or the number of fields in an index exceeded in the table 'T-tbl'"},
    {9492, "VIZARA_FLDLIMIT", "Maximum or minimum limits on number of fields exceeded in the table 'T-tbl'"},
    {9494, "VIZARA_OPENBLOBLIMIT", "Too many BLOBs opened in the table 'T-tbl'"},
    {9498, "VIZARA_BLOBLIMIT", "Too many BLOB fields or invalid BLOB block size specified for the table 'T-tbl'"},
    {9729, "VIZARA_KEYVIOL", "Duplicate key found in the index 'I-idx' of the table 'T-tbl'"},
    {9730, "VIZARA_MINVALERR", "The value for the field 'F-fld' in the table 'T-tbl' is below the minimum allowable value"},
    {9731, "VIZARA_MAXVALERR", "The value for the field 'F-fld' in the table 'T-tbl' is above the maximum allowable value"},
    {9732, "VIZARA_REQDERR", "A value must be provided for the field 'F-fld' in the table 'T-tbl'"},
    {9985, "VIZARA_OUTOFRANGE", "Invalid field number or name 'F-fld' specified for the table 'T-tbl'"},
    {9993, "VIZARA_PRIMARYKEYREDEFINE", "A primary index is already defined for the table 'T-tbl' and cannot be added again"},
    {9998, "VIZARA_INVALIDBLOBOFFSET", "Invalid BLOB offset into the table 'T-tbl' specified"},
    {10000, "VIZARA_INVALIDFLDTYPE", "Invalid field definition specified for the field 'F-fld' in the table 'T-tbl'"},
    {10006, "VIZARA_INVALIDVCHKSTRUCT", "Invalid default expression or min/max constraint specified for the field 'F-fld' in the table 'T-tbl'"},
    {10010, "VIZARA_INDEXNAMEREQUIRED", "The secondary index name is missing or not specified for the table 'T-tbl'"},
    {10015, "VIZARA_INVALIDPASSWORD", "Password provided for the table 'T-tbl' is invalid"},
    {10022, "VIZARA_INVALIDINDEXNAME", "Invalid secondary index name 'I-idx' specified for the table 'T-tbl'"},
    {10023, "VIZARA_INVALIDIDXDESC", "Invalid field number 'F-fld' specified in the index 'I-idx' for the table 'T-tbl'"},
    {10026, "VIZARA_INVALIDKEY", "Invalid key size specified in the index 'I-idx' for the table 'T-tbl'"},
    {10027, "VIZARA_INDEXEXISTS", "The secondary index 'I-idx' already exists for the table 'T-tbl'"},
    {10029, "VIZARA_INVALIDBLOBLEN", "Invalid BLOB length in the table 'T-tbl'"},
    {10030, "VIZARA_INVALIDBLOBHANDLE", "Invalid BLOB handle for the table 'T-tbl' specified"},
    {10031, "VIZARA_TABLEOPEN", "The table 'T-tbl' is already in use"},
    {10038, "VIZARA_INVALIDFIELDNAME", "Invalid or duplicate field name 'F-fld' specified for the table 'T-tbl'"},
    {10050, "VIZARA_NOSUCHFILTER", "Invalid filter handle specified for the table 'T-tbl'"},
    {10051, "VIZARA_INVALIDFILTER", "Filter error for the table 'T-tbl' - M-msg at line 12, column 34"},
    {10221, "VIZARA_LOCKREADLOCK", "Cannot read lock the lock file for the database 'D-db'"},
    {10222, "VIZARA_LOCKREADUNLOCK", "Cannot read unlock the lock file for the database 'D-db'"},
    {10223, "VIZARA_LOCKWRITELOCK", "Cannot write lock the lock file for the database 'D-db'"},
    {10224, "VIZARA_LOCKWRITEUNLOCK", "Cannot write unlock the lock file for the database 'D-db'"},
    {10225, "VIZARA_READLOCK", "Cannot read lock the table 'T-tbl'"},
    {10226, "VIZARA_READUNLOCK", "Cannot read unlock the table 'T-tbl'"},
    {10227, "VIZARA_WRITELOCK", "Cannot write lock the table 'T-tbl'"},
    {10228, "VIZARA_WRITEUNLOCK", "Cannot write unlock the table 'T-tbl'"},
    {10229, "VIZARA_TRANSLOCK", "Transaction cannot lock the database 'D-db'"},
    {10230, "VIZARA_TRANSUNLOCK", "Transaction cannot unlock the database 'D-db'"},
    {10241, "VIZARA_LOCKED", "Cannot lock the table 'T-tbl'"},
    {10242, "VIZARA_UNLOCKFAILED", "Cannot unlock the table or record in the table 'T-tbl'"},
    {10253, "VIZARA_NEEDEXCLACCESS", "The table 'T-tbl' must be opened exclusively"},
    {10258, "VIZARA_RECLOCKFAILED", "Cannot lock record in the table 'T-tbl'"},
    {10498, "VIZARA_NOTSUFFTABLERIGHTS", "Insufficient rights to the table 'T-tbl', a password is required"},
    {10753, "VIZARA_NOTABLOB", "Invalid BLOB field 'F-fld' specified for the table 'T-tbl'"},
    {11010, "VIZARA_OSENOENT", "Table or backup file 'T-tbl' does not exist"},
    {11012, "VIZARA_OSEMFILE", "Too many operating system files open while attempting to open the table 'T-tbl'"},
    {11013, "VIZARA_OSEACCES", "Access denied to table or backup file 'T-tbl'"},
    {11014, "VIZARA_OSEBADF", "Invalid operating system file handle for the table 'T-tbl'"},
    {11016, "VIZARA_OSENOMEM", "There is insufficient operating system memory available for the current operation"},
    {11023, "VIZARA_OSENODEV", "Access denied to logical operating system device for the table 'T-tbl'"},
    {11025, "VIZARA_OSENOTSAM", "The table or backup file 'T-tbl' has been moved"},
    {11047, "VIZARA_OSUNKNOWN", "An unknown operating system error 112 occurred with the table or backup file 'T-tbl'"},
    {11276, "VIZARA_REMOTECOMMLOST", "The connection to the database server at 'S-srv' has been lost"},
    {11277, "VIZARA_REMOTEENCRYPTREQ", "The database server at 'S-srv' requires an encrypted connection"},
    {11279, "VIZARA_REMOTEUNKNOWN", "An unknown error ('M-msg') occurred with the connection to the database server at 'S-srv', please check the server log"},
    {11280, "VIZARA_REMOTECONNECT", "A connection to the database server at 'S-srv' cannot be established"},
    {11281, "VIZARA_REMOTENOLOGIN", "A connection to the database server at 'S-srv' cannot be established, the server is not accepting new logins"},
    {11282, "VIZARA_REMOTEMAXCONNECT", "A connection to the database server at 'S-srv' cannot be established, the maximum number of server or user connections has been reached"},
    {11283, "VIZARA_REMOTEADDRESSBLOCK", "A connection to the database server at 'S-srv' cannot be established, the client address is blocked"},
    {11284, "VIZARA_REMOTECALLBACK", "An unknown error occurred"},
    {11285, "VIZARA_REMOTECALLBACKERR", "A server callback error occurred for the database server at 'S-srv'"},
    {11286, "VIZARA_REMOTEVERSION", "A call to the database server at 'S-srv' failed, the client engine version does not match the server"},
    {11287, "VIZARA_REMOTEINVLOGIN", "A connection to the database server at 'S-srv' cannot be established, the login information provided is invalid"},
    {11288, "VIZARA_REMOTENOTAUTH", "The user 'U-usr' is not authorized to perform this operation with the database 'D-db' on the database server at 'S-srv'"},
    {11289, "VIZARA_REMOTENOTADMIN", "The user 'U-usr' is not authorized to perform administration functions on the database server at 'S-srv'"},
    {11290, "VIZARA_REMOTEINVUSER", "The user name is either invalid or blank"},
    {11291, "VIZARA_REMOTENOUSER", "The user 'U-usr' does not exist on the database server at 'S-srv'"},
    {11292, "VIZARA_REMOTEDUPUSER", "The user 'U-usr' already exists on the database server at 'S-srv'"},
    {11293, "VIZARA_REMOTEINVDB", "The database name or directory is either invalid or blank"},
    {11294, "VIZARA_REMOTENODB", "The database 'D-db' does not exist on the database server at 'S-srv'"},
    {11295, "VIZARA_REMOTEDUPDB", "The database 'D-db' already exists on the database server at 'S-srv'"},
    {11296, "VIZARA_REMOTEINVDBUSER", "The database user name is either invalid or blank"},
    {11297, "VIZARA_REMOTENODBUSER", "The database user 'U-usr' does not exist for the database 'D-db' on the database server at 'S-srv'"},
    {11298, "VIZARA_REMOTEDUPDBUSER", "The database user 'U-usr' already exists for the database 'D-db' on the database server at 'S-srv'"},
    {11299, "", "The procedure name is either invalid or blank"},
    {11300, "", "The procedure 'P-proc' does not exist on the database server at 'S-srv'"},
    {11301, "", "The procedure 'P-proc' already exists on the database server at 'S-srv'"},
    {11302, "", "The procedure user name is either invalid or blank"},
    {11303, "", "The procedure user 'U-usr' does not exist for the database 'P-proc' on the database server at 'S-srv'"},
    {11304, "", "The procedure user 'U-usr' already exists for the database 'P-proc' on the database server at 'S-srv'"},
    {11305, "", "The event name is either invalid or blank"},
    {11306, "", "The event 'E-evt' does not exist on the database server at 'S-srv'"},
    {11307, "", "The event 'E-evt' already exists on the database server at 'S-srv'"},
    {11308, "VIZARA_REMOTEINVREQUEST", "An invalid or unknown request was made to the database server at 'S-srv'"},
    {11309, "VIZARA_IMPORTERROR", "An error occurred during the import into the table 'T-tbl' - M-msg"},
    {11310, "VIZARA_EXPORTERROR", "An error occurred during the export from the table 'T-tbl' - M-msg"},
    {11312, "VIZARA_LOADSTREAMERROR", "An error occurred during the loading of a stream into the table 'T-tbl' - M-msg"},
    {11313, "VIZARA_SAVESTREAMERROR", "An error occurred during the saving of the table 'T-tbl' to a stream - M-msg"},
    {11314, "VIZARA_TRIGGERERROR", "An error occurred during a trigger on the table 'T-tbl' - M-msg"},
    {11949, "VIZARA_SQLPARSE", "SQL parsing error - M-msg at line 12, column 34"},
    {11950, "VIZARA_SQLEXEC", "SQL execution error - M-msg"},
    {12035, "VIZARA_OLDVERSION", "The table 'T-tbl' is not the correct version"},
    {12036, "VIZARA_BADSIGNATURE", "The table or backup file 'T-tbl' is not valid"},
    {12292, "VIZARA_SEARCHCOLREQD", "Invalid field 'F-fld' specified for the index 'I-idx' in the table 'T-tbl'"},
    {13060, "VIZARA_TABLEEXISTS", "The table 'T-tbl' already exists"},
    {15001, "VIZARA_COMPRESS", "Error compressing data"},
    {15002, "VIZARA_UNCOMPRESS", "Error uncompressing data"},
    {15878, "VIZARA_CANNOTLOADLDDRV", "The locale support for the table 'T-tbl' is not available or installed"},
};

// The fixture keeps no state; it exists to run the test body once per row, so that one wrong
// message fails under its own name and the other rows still run.
class ErrorTableRow : public ::testing::TestWithParam<ErrorRow> {};

TEST_P(ErrorTableRow, FormatsItsMessageFromTheContext) {
  const ErrorRow& row = GetParam();
  // The order matters: the OS error is set first, FetchOSError then makes it the thread's pending
  // error, and the raise puts it into the exception. In the thread test below, threads that skip
  // these two calls get 0 instead.
  SetLastOSError(112);
  FetchOSError();
  try {
    RaiseError(row.Code, kContext);
    // Reached when RaiseError comes back to its caller, which would otherwise let the row pass
    // without a single message check.
    FAIL() << "RaiseError returned";
  } catch (const EVIZARAEngineError& e) {
    EXPECT_EQ(e.ErrorCode, row.Code);
    // The full text is prefix, code and message. Code 13060, for example, must read "VIZARA Engine
    // Error # 13060 The table 'T-tbl' already exists".
    EXPECT_EQ(std::string(e.what()),
              "VIZARA Engine Error # " + std::to_string(row.Code) + " " + row.Message);
    // The OS error is carried for each row, though the text of 11047 is the one message that
    // prints it.
    EXPECT_EQ(e.OSErrorCode, 112);
    // The exception has to keep the context as data, not just the formatted text. Event, line and
    // column are good probes because few messages show them: the event appears in 11306 and 11307,
    // the position in 10051 and 11949.
    EXPECT_EQ(e.Context.Event, "E-evt");
    EXPECT_EQ(e.Context.Line, 12);
    EXPECT_EQ(e.Context.Column, 34);
  }
  // The name is looked up by code alone and does not depend on the raise above.
  EXPECT_EQ(GetErrorName(row.Code), row.Name);
}

INSTANTIATE_TEST_SUITE_P(AllCodes, ErrorTableRow, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<ErrorRow>& info) {
                           // Test names must be unique and made of letters, digits or underscores,
                           // so the code serves and the message could not. A failing row then
                           // shows as Code8705 rather than by its position, and a code listed
                           // twice in kRows is rejected by GoogleTest as a duplicate name.
                           return "Code" + std::to_string(info.param.Code);
                         });

TEST(ErrorTable, HoldsExactlyTheTableRows) {
  // Sets make the comparison independent of row order and let a failure print the codes found on
  // each side.
  std::set<uint16_t> expected;
  for (const ErrorRow& row : kRows) expected.insert(row.Code);
  std::set<uint16_t> actual;
  for (const EngineErrorInfo& info : kEngineErrors) actual.insert(info.Code);
  EXPECT_EQ(actual, expected);
  // A set hides repeats: a code entered twice in kEngineErrors would leave the sets equal, but the
  // array would be one longer than kRows.
  EXPECT_EQ(std::size(kEngineErrors), std::size(kRows));
}

TEST(ErrorTable, UnknownCodeHasNoNameAndTheUnknownMessage) {
  try {
    // 4242 has no row in the table. The raise still throws and keeps the number in the text, so an
    // unlisted code can be traced even though its wording equals that of code 0.
    RaiseError(4242);
  } catch (const EVIZARAEngineError& e) {
    EXPECT_STREQ(e.what(), "VIZARA Engine Error # 4242 An unknown error occurred");
  }
  // The lookup answers an unknown code with an empty text, the same answer as for the listed codes
  // that have no name.
  EXPECT_EQ(GetErrorName(4242), "");
}

TEST(ErrorTable, ContextTextsAreNeverFormats) {
  try {
    // The texts hold printf directives on purpose. Passed on as a format, "%s" would read
    // arguments that do not exist, "%n" would write to memory and "%%" would shrink to a single
    // sign. Each must come out character for character, so context values have to be inserted as
    // data. Column is left unset and therefore prints as 0.
    RaiseError(VIZARA_INVALIDFILTER, {.Table = "%s%s%n", .Message = "%u %x %%", .Line = 1});
  } catch (const EVIZARAEngineError& e) {
    EXPECT_STREQ(e.what(),
                 "VIZARA Engine Error # 10051 Filter error for the table '%s%s%n' - %u %x %% at "
                 "line 1, column 0");
  }
}

TEST(ErrorTable, ContextTextsAreCutToShortStrings) {
  try {
    // The limit is 255 characters for each text. 300 is well past it and 256 is the first length
    // that must be cut. The message of this code does not print the Message slot, so the test also
    // shows that cutting happens when the context is stored and not while the text is formatted.
    RaiseError(VIZARA_TABLEEXISTS, {.Table = std::string(300, 't'), .Message = std::string(256, 'm')});
  } catch (const EVIZARAEngineError& e) {
    EXPECT_EQ(e.Context.Table.size(), 255u);
    EXPECT_EQ(e.Context.Message.size(), 255u);
  }
}

TEST(ErrorTable, ForeignExceptionsReadAs11047) {
  // An exception from outside the engine carries no engine code, so callers that switch on codes
  // get 11047 for it.
  EXPECT_EQ(GetErrorCode(std::runtime_error("x")), VIZARA_OSUNKNOWN);
  try {
    // An int does not derive from std::exception, so it can be caught here just by the catch-all
    // and has no object to hand to GetErrorCode.
    throw 5;
  } catch (...) {
    // This variant takes no argument and reads the exception being handled, which is why both
    // calls to it sit inside a handler.
    EXPECT_EQ(GetCurrentErrorCode(), VIZARA_OSUNKNOWN);
  }
  try {
    RaiseError(VIZARA_EOF);
  } catch (...) {
    // An engine exception keeps its own code even when the handler does not know its type.
    EXPECT_EQ(GetCurrentErrorCode(), VIZARA_EOF);
  }
}

// Eight threads raise at once; each must see its own code, context and OS error, and
// its pending errors must never leak into another thread's raise.
TEST(ErrorTable, EightThreadsRaisingAtOnceSeeTheirOwnState) {
  // With eight threads and 2000 rounds there are 16,000 raises, enough overlap for state shared by
  // mistake to show up.
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  // Each thread writes its own element and the vector is never resized while they run, so no lock
  // is needed. The elements of a vector of bool could share a byte and would not allow this.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The number t is captured by value because the loop changes it while earlier threads are
    // running; failures is captured by reference and outlives the threads because they are joined
    // below.
    threads.emplace_back([t, &failures] {
      // Even threads raise the code that prints an OS error, odd ones a code that prints an index.
      // Neighbouring threads thus use different messages and different slots.
      const uint16_t code = uint16_t(t % 2 == 0 ? VIZARA_OSUNKNOWN : VIZARA_KEYVIOL);
      const std::string table = "table" + std::to_string(t);
      const std::string index = "index" + std::to_string(t);
      for (int n = 0; n < kRounds; ++n) {
        // Even threads must do this in each round, because a raise uses up the pending error. Odd
        // threads never set one, so any OS error they see has come from elsewhere.
        if (t % 2 == 0) {
          SetLastOSError(1000 + t);
          FetchOSError();
        }
        try {
          // Line carries the thread and Column the round, so a context left over from another
          // thread or from an earlier round is recognised even when the table name would fit.
          RaiseError(code, {.Table = table, .Index = index, .Line = t, .Column = n});
        } catch (const EVIZARAEngineError& e) {
          // Thread 4 expects 1004, while thread 5 expects 0.
          const int32_t os = t % 2 == 0 ? 1000 + t : 0;
          std::string expected =
              t % 2 == 0 ? "VIZARA Engine Error # 11047 An unknown operating system error " +
                               std::to_string(os) + " occurred with the table or backup file '" +
                               table + "'"
                         : "VIZARA Engine Error # 9729 Duplicate key found in the index '" +
                               index + "' of the table '" + table + "'";
          // Mismatches are counted instead of asserted here, which gives one report per thread at
          // the end in place of thousands of lines from inside the loop. The last comparison is by
          // characters, since one side is a std::string.
          if (e.ErrorCode != code || e.Context.Table != table || e.Context.Line != t ||
              e.Context.Column != n || e.OSErrorCode != os || expected != e.what())
            ++failures[t];
        }
        // Checked after the handler has finished: the raise must have cleared this thread's
        // pending error, or the next raise would report an OS error that does not belong to it.
        if (ThreadErrorState().PendingOSError != 0) ++failures[t];
      }
    });
  }
  // All threads have to be joined before the counters are read. Destroying a std::thread that is
  // still joinable would also end the whole process.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace vizara
