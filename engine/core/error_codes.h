// The engine error codes with their names and messages.
// Generated once from the code table; edit by hand.
#pragma once

#include <cstdint>

namespace vizara {

// Gives the engine's error numbers as 16-bit constants and pairs them, in a constant table, with a
// printable name and a message template. Code that raises or tests an error uses the constant, and
// the number is also the key that leads to the row holding its text. The rows repeat the numbers
// as literals instead of using the constants, so a code that is added or renumbered has to be
// changed in both places, with its row kept in ascending order. The templates hold %s and %u
// places whose count, order and type differ from code to code, so the values supplied must match
// the row. All of it is constant data without shared mutable state.
inline constexpr uint16_t VIZARA_NONE = 0;
// The messages from here to VIZARA_ENDOFBLOB take one value, the table name. The numbers are not
// contiguous: 8707 has neither a constant nor a row, so a code can't be turned into a table
// position by subtracting 8705.
inline constexpr uint16_t VIZARA_BOF = 8705;
inline constexpr uint16_t VIZARA_EOF = 8706;
// One code covers both a changed and a deleted record, as its message says, so a handler can't
// tell from the code alone which of the two happened.
inline constexpr uint16_t VIZARA_KEYORRECDELETED = 8708;
inline constexpr uint16_t VIZARA_NOCURRREC = 8709;
inline constexpr uint16_t VIZARA_RECNOTFOUND = 8710;
inline constexpr uint16_t VIZARA_ENDOFBLOB = 8711;
// The four corruption codes separate the damaged part: header, record buffers, BLOB blocks and
// index pages. 8964 is unused between them, so a test for this group should name the codes and not
// assume an unbroken run.
inline constexpr uint16_t VIZARA_HEADERCORRUPT = 8961;
inline constexpr uint16_t VIZARA_FILECORRUPT = 8962;
inline constexpr uint16_t VIZARA_MEMOCORRUPT = 8963;
inline constexpr uint16_t VIZARA_INDEXCORRUPT = 8965;
// The name filled into the read and write messages may be that of a table or of a backup file. The
// same holds for VIZARA_OSENOENT, VIZARA_OSEACCES, VIZARA_OSENOTSAM, VIZARA_OSUNKNOWN and
// VIZARA_BADSIGNATURE.
inline constexpr uint16_t VIZARA_READERR = 9217;
inline constexpr uint16_t VIZARA_WRITEERR = 9218;
inline constexpr uint16_t VIZARA_RECTOOBIG = 9477;
inline constexpr uint16_t VIZARA_TABLEFULL = 9479;
// The value here is a database name, unlike the table name that the neighbouring limit codes take.
inline constexpr uint16_t VIZARA_DATABASEFULL = 9480;
// Despite the general name, the message reports too many filters on a table, so using this code
// for another limit would show the user a misleading text.
inline constexpr uint16_t VIZARA_INTERNALLIMIT = 9482;
// Covers limits in both directions and of three kinds: index page size, number of indexes and
// number of fields in an index. The message does not say which one was exceeded.
inline constexpr uint16_t VIZARA_INDEXLIMIT = 9487;
inline constexpr uint16_t VIZARA_FLDLIMIT = 9492;
inline constexpr uint16_t VIZARA_OPENBLOBLIMIT = 9494;
inline constexpr uint16_t VIZARA_BLOBLIMIT = 9498;
// Two values are needed, the index name first and the table name second. For an index ByName on a
// table orders, the text reads: Duplicate key found in the index 'ByName' of the table 'orders'.
inline constexpr uint16_t VIZARA_KEYVIOL = 9729;
// This code and the next two take the field name first and the table name second. Both places are
// %s, so swapped values would still format and merely give a wrong sentence.
inline constexpr uint16_t VIZARA_MINVALERR = 9730;
inline constexpr uint16_t VIZARA_MAXVALERR = 9731;
inline constexpr uint16_t VIZARA_REQDERR = 9732;
// The first value may be a field number or a field name, but its place is %s, so a number has to
// be turned into text before it is filled in.
inline constexpr uint16_t VIZARA_OUTOFRANGE = 9985;
inline constexpr uint16_t VIZARA_PRIMARYKEYREDEFINE = 9993;
inline constexpr uint16_t VIZARA_INVALIDBLOBOFFSET = 9998;
inline constexpr uint16_t VIZARA_INVALIDFLDTYPE = 10000;
inline constexpr uint16_t VIZARA_INVALIDVCHKSTRUCT = 10006;
inline constexpr uint16_t VIZARA_INDEXNAMEREQUIRED = 10010;
inline constexpr uint16_t VIZARA_INVALIDPASSWORD = 10015;
inline constexpr uint16_t VIZARA_INVALIDINDEXNAME = 10022;
// Takes three texts in the order field number, index name, table name. The field number is a %s
// place as well, so it is passed as text and not as an integer.
inline constexpr uint16_t VIZARA_INVALIDIDXDESC = 10023;
inline constexpr uint16_t VIZARA_INVALIDKEY = 10026;
inline constexpr uint16_t VIZARA_INDEXEXISTS = 10027;
inline constexpr uint16_t VIZARA_INVALIDBLOBLEN = 10029;
inline constexpr uint16_t VIZARA_INVALIDBLOBHANDLE = 10030;
inline constexpr uint16_t VIZARA_TABLEOPEN = 10031;
inline constexpr uint16_t VIZARA_INVALIDFIELDNAME = 10038;
inline constexpr uint16_t VIZARA_NOSUCHFILTER = 10050;
// The only template with four values: table name, reason, line and column. The first two are %s
// and the last two %u, so the position has to be given as unsigned numbers.
inline constexpr uint16_t VIZARA_INVALIDFILTER = 10051;
// The four LOCK-prefixed codes concern the lock file of a database and take the database name. The
// four that follow, 10225 to 10228, concern a table and take the table name, so the two sets are
// not interchangeable even though their names look alike.
inline constexpr uint16_t VIZARA_LOCKREADLOCK = 10221;
inline constexpr uint16_t VIZARA_LOCKREADUNLOCK = 10222;
inline constexpr uint16_t VIZARA_LOCKWRITELOCK = 10223;
inline constexpr uint16_t VIZARA_LOCKWRITEUNLOCK = 10224;
inline constexpr uint16_t VIZARA_READLOCK = 10225;
inline constexpr uint16_t VIZARA_READUNLOCK = 10226;
inline constexpr uint16_t VIZARA_WRITELOCK = 10227;
inline constexpr uint16_t VIZARA_WRITEUNLOCK = 10228;
// The transaction pair goes back to a database name, because the message speaks of locking the
// whole database and not one table.
inline constexpr uint16_t VIZARA_TRANSLOCK = 10229;
inline constexpr uint16_t VIZARA_TRANSUNLOCK = 10230;
inline constexpr uint16_t VIZARA_LOCKED = 10241;
// Shared by table and record unlocks, while failed locks have separate codes: VIZARA_LOCKED for a
// table and VIZARA_RECLOCKFAILED for a record.
inline constexpr uint16_t VIZARA_UNLOCKFAILED = 10242;
inline constexpr uint16_t VIZARA_NEEDEXCLACCESS = 10253;
inline constexpr uint16_t VIZARA_RECLOCKFAILED = 10258;
inline constexpr uint16_t VIZARA_NOTSUFFTABLERIGHTS = 10498;
inline constexpr uint16_t VIZARA_NOTABLOB = 10753;
inline constexpr uint16_t VIZARA_OSENOENT = 11010;
inline constexpr uint16_t VIZARA_OSEMFILE = 11012;
inline constexpr uint16_t VIZARA_OSEACCES = 11013;
inline constexpr uint16_t VIZARA_OSEBADF = 11014;
// The message has no places to fill, so it needs no table or file name, unlike the other operating
// system codes around it.
inline constexpr uint16_t VIZARA_OSENOMEM = 11016;
inline constexpr uint16_t VIZARA_OSENODEV = 11023;
inline constexpr uint16_t VIZARA_OSENOTSAM = 11025;
// The only template that begins with a number: the operating system's error as %u, then the table
// or file name as %s. Giving the name first would put a text where an unsigned number is expected.
inline constexpr uint16_t VIZARA_OSUNKNOWN = 11047;
inline constexpr uint16_t VIZARA_REMOTECOMMLOST = 11276;
inline constexpr uint16_t VIZARA_REMOTEENCRYPTREQ = 11277;
// Takes the error text first and the server address second, whereas most connection messages near
// it take the address alone.
inline constexpr uint16_t VIZARA_REMOTEUNKNOWN = 11279;
inline constexpr uint16_t VIZARA_REMOTECONNECT = 11280;
inline constexpr uint16_t VIZARA_REMOTENOLOGIN = 11281;
inline constexpr uint16_t VIZARA_REMOTEMAXCONNECT = 11282;
inline constexpr uint16_t VIZARA_REMOTEADDRESSBLOCK = 11283;
// Its row has a null message, as has that of VIZARA_NONE, so code that shows the text must test
// the pointer before formatting it.
inline constexpr uint16_t VIZARA_REMOTECALLBACK = 11284;
inline constexpr uint16_t VIZARA_REMOTECALLBACKERR = 11285;
inline constexpr uint16_t VIZARA_REMOTEVERSION = 11286;
inline constexpr uint16_t VIZARA_REMOTEINVLOGIN = 11287;
// Takes user, database and server, in that order. VIZARA_REMOTENOTADMIN drops the database and
// takes only user and server, so the argument list can't be carried over from one to the other.
inline constexpr uint16_t VIZARA_REMOTENOTAUTH = 11288;
inline constexpr uint16_t VIZARA_REMOTENOTADMIN = 11289;
// This message, like those of VIZARA_REMOTEINVDB and VIZARA_REMOTEINVDBUSER, has no places to
// fill. The matching codes for missing and duplicate entries do name the entry and the server.
inline constexpr uint16_t VIZARA_REMOTEINVUSER = 11290;
inline constexpr uint16_t VIZARA_REMOTENOUSER = 11291;
inline constexpr uint16_t VIZARA_REMOTEDUPUSER = 11292;
inline constexpr uint16_t VIZARA_REMOTEINVDB = 11293;
inline constexpr uint16_t VIZARA_REMOTENODB = 11294;
inline constexpr uint16_t VIZARA_REMOTEDUPDB = 11295;
inline constexpr uint16_t VIZARA_REMOTEINVDBUSER = 11296;
inline constexpr uint16_t VIZARA_REMOTENODBUSER = 11297;
inline constexpr uint16_t VIZARA_REMOTEDUPDBUSER = 11298;
// The numbers 11299 to 11307, between the previous constant and this one, are in use: the table
// has rows for them with procedure and event messages but empty names. A new constant must not
// take one of them for another meaning.
inline constexpr uint16_t VIZARA_REMOTEINVREQUEST = 11308;
// From here to VIZARA_TRIGGERERROR the messages take the table name and then a free text with the
// reason. 11311 has neither a constant nor a row.
inline constexpr uint16_t VIZARA_IMPORTERROR = 11309;
inline constexpr uint16_t VIZARA_EXPORTERROR = 11310;
inline constexpr uint16_t VIZARA_LOADSTREAMERROR = 11312;
inline constexpr uint16_t VIZARA_SAVESTREAMERROR = 11313;
inline constexpr uint16_t VIZARA_TRIGGERERROR = 11314;
// Takes the reason as text, then line and column as unsigned numbers. VIZARA_SQLEXEC takes the
// reason alone and has no position to report.
inline constexpr uint16_t VIZARA_SQLPARSE = 11949;
inline constexpr uint16_t VIZARA_SQLEXEC = 11950;
inline constexpr uint16_t VIZARA_OLDVERSION = 12035;
inline constexpr uint16_t VIZARA_BADSIGNATURE = 12036;
// Takes field, index and table name, the same order as VIZARA_INVALIDIDXDESC.
inline constexpr uint16_t VIZARA_SEARCHCOLREQD = 12292;
inline constexpr uint16_t VIZARA_TABLEEXISTS = 13060;
// The two compression messages are fixed texts without places, so they can't tell which table or
// stream the data belonged to.
inline constexpr uint16_t VIZARA_COMPRESS = 15001;
inline constexpr uint16_t VIZARA_UNCOMPRESS = 15002;
inline constexpr uint16_t VIZARA_CANNOTLOADLDDRV = 15878;

// One row of the error table, filled by position as code, name and message. The pointers refer to
// string literals, which live as long as the program and must not be freed or written to. An
// unnamed code has an empty name and not a null one, as in the row for 11299, while a missing
// message is null, as in the row for 11284. The two therefore need different tests.
struct EngineErrorInfo {
  uint16_t Code;
  const char* Name;     // empty when the code has no name
  const char* Message;  // nullptr when the code has no message of its own
};

// Sorted by code.
inline constexpr EngineErrorInfo kEngineErrors[] = {
    {0, "VIZARA_NONE", nullptr},
    {8705, "VIZARA_BOF", "Beginning of table '%s' unexpectedly encountered"},
    {8706, "VIZARA_EOF", "End of table '%s' unexpectedly encountered"},
    {8708, "VIZARA_KEYORRECDELETED", "Record has been changed or deleted by another user, session, or table cursor in the table '%s'"},
    {8709, "VIZARA_NOCURRREC", "No current record in the table '%s'"},
    {8710, "VIZARA_RECNOTFOUND", "Record not found in the table '%s'"},
    {8711, "VIZARA_ENDOFBLOB", "End of BLOB field in the table '%s' reached prematurely"},
    {8961, "VIZARA_HEADERCORRUPT", "Header information corrupt in the table '%s'"},
    {8962, "VIZARA_FILECORRUPT", "Data record buffers corrupt in the table '%s'"},
    {8963, "VIZARA_MEMOCORRUPT", "BLOB block buffers corrupt in the table '%s'"},
    {8965, "VIZARA_INDEXCORRUPT", "Index page buffers corrupt in the table '%s'"},
    {9217, "VIZARA_READERR", "Error reading from the table or backup file '%s'"},
    {9218, "VIZARA_WRITEERR", "Error writing to the table or backup file '%s'"},
    {9477, "VIZARA_RECTOOBIG", "Maximum record size exceeded in the table '%s'"},
    {9479, "VIZARA_TABLEFULL", "The table '%s' is full and cannot contain any more data"},
    {9480, "VIZARA_DATABASEFULL", "The database '%s' is full and cannot contain any more tables"},
    {9482, "VIZARA_INTERNALLIMIT", "Too many filters defined for the table '%s'"},
    {9487, "VIZARA_INDEXLIMIT", "Maximum or minimum limits on the index page size, the number of indexes, or the number of fields in an index exceeded in the table '%s'"},
    {9492, "VIZARA_FLDLIMIT", "Maximum or minimum limits on number of fields exceeded in the table '%s'"},
    {9494, "VIZARA_OPENBLOBLIMIT", "Too many BLOBs opened in the table '%s'"},
    {9498, "VIZARA_BLOBLIMIT", "Too many BLOB fields or invalid BLOB block size specified for the table '%s'"},
    {9729, "VIZARA_KEYVIOL", "Duplicate key found in the index '%s' of the table '%s'"},
    {9730, "VIZARA_MINVALERR", "The value for the field '%s' in the table '%s' is below the minimum allowable value"},
    {9731, "VIZARA_MAXVALERR", "The value for the field '%s' in the table '%s' is above the maximum allowable value"},
    {9732, "VIZARA_REQDERR", "A value must be provided for the field '%s' in the table '%s'"},
    {9985, "VIZARA_OUTOFRANGE", "Invalid field number or name '%s' specified for the table '%s'"},
    {9993, "VIZARA_PRIMARYKEYREDEFINE", "A primary index is already defined for the table '%s' and cannot be added again"},
    {9998, "VIZARA_INVALIDBLOBOFFSET", "Invalid BLOB offset into the table '%s' specified"},
    {10000, "VIZARA_INVALIDFLDTYPE", "Invalid field definition specified for the field '%s' in the table '%s'"},
    {10006, "VIZARA_INVALIDVCHKSTRUCT", "Invalid default expression or min/max constraint specified for the field '%s' in the table '%s'"},
    {10010, "VIZARA_INDEXNAMEREQUIRED", "The secondary index name is missing or not specified for the table '%s'"},
    {10015, "VIZARA_INVALIDPASSWORD", "Password provided for the table '%s' is invalid"},
    {10022, "VIZARA_INVALIDINDEXNAME", "Invalid secondary index name '%s' specified for the table '%s'"},
    {10023, "VIZARA_INVALIDIDXDESC", "Invalid field number '%s' specified in the index '%s' for the table '%s'"},
    {10026, "VIZARA_INVALIDKEY", "Invalid key size specified in the index '%s' for the table '%s'"},
    {10027, "VIZARA_INDEXEXISTS", "The secondary index '%s' already exists for the table '%s'"},
    {10029, "VIZARA_INVALIDBLOBLEN", "Invalid BLOB length in the table '%s'"},
    {10030, "VIZARA_INVALIDBLOBHANDLE", "Invalid BLOB handle for the table '%s' specified"},
    {10031, "VIZARA_TABLEOPEN", "The table '%s' is already in use"},
    {10038, "VIZARA_INVALIDFIELDNAME", "Invalid or duplicate field name '%s' specified for the table '%s'"},
    {10050, "VIZARA_NOSUCHFILTER", "Invalid filter handle specified for the table '%s'"},
    {10051, "VIZARA_INVALIDFILTER", "Filter error for the table '%s' - %s at line %u, column %u"},
    {10221, "VIZARA_LOCKREADLOCK", "Cannot read lock the lock file for the database '%s'"},
    {10222, "VIZARA_LOCKREADUNLOCK", "Cannot read unlock the lock file for the database '%s'"},
    {10223, "VIZARA_LOCKWRITELOCK", "Cannot write lock the lock file for the database '%s'"},
    {10224, "VIZARA_LOCKWRITEUNLOCK", "Cannot write unlock the lock file for the database '%s'"},
    {10225, "VIZARA_READLOCK", "Cannot read lock the table '%s'"},
    {10226, "VIZARA_READUNLOCK", "Cannot read unlock the table '%s'"},
    {10227, "VIZARA_WRITELOCK", "Cannot write lock the table '%s'"},
    {10228, "VIZARA_WRITEUNLOCK", "Cannot write unlock the table '%s'"},
    {10229, "VIZARA_TRANSLOCK", "Transaction cannot lock the database '%s'"},
    {10230, "VIZARA_TRANSUNLOCK", "Transaction cannot unlock the database '%s'"},
    {10241, "VIZARA_LOCKED", "Cannot lock the table '%s'"},
    {10242, "VIZARA_UNLOCKFAILED", "Cannot unlock the table or record in the table '%s'"},
    {10253, "VIZARA_NEEDEXCLACCESS", "The table '%s' must be opened exclusively"},
    {10258, "VIZARA_RECLOCKFAILED", "Cannot lock record in the table '%s'"},
    {10498, "VIZARA_NOTSUFFTABLERIGHTS", "Insufficient rights to the table '%s', a password is required"},
    {10753, "VIZARA_NOTABLOB", "Invalid BLOB field '%s' specified for the table '%s'"},
    {11010, "VIZARA_OSENOENT", "Table or backup file '%s' does not exist"},
    {11012, "VIZARA_OSEMFILE", "Too many operating system files open while attempting to open the table '%s'"},
    {11013, "VIZARA_OSEACCES", "Access denied to table or backup file '%s'"},
    {11014, "VIZARA_OSEBADF", "Invalid operating system file handle for the table '%s'"},
    {11016, "VIZARA_OSENOMEM", "There is insufficient operating system memory available for the current operation"},
    {11023, "VIZARA_OSENODEV", "Access denied to logical operating system device for the table '%s'"},
    {11025, "VIZARA_OSENOTSAM", "The table or backup file '%s' has been moved"},
    {11047, "VIZARA_OSUNKNOWN", "An unknown operating system error %u occurred with the table or backup file '%s'"},
    {11276, "VIZARA_REMOTECOMMLOST", "The connection to the database server at '%s' has been lost"},
    {11277, "VIZARA_REMOTEENCRYPTREQ", "The database server at '%s' requires an encrypted connection"},
    {11279, "VIZARA_REMOTEUNKNOWN", "An unknown error ('%s') occurred with the connection to the database server at '%s', please check the server log"},
    {11280, "VIZARA_REMOTECONNECT", "A connection to the database server at '%s' cannot be established"},
    {11281, "VIZARA_REMOTENOLOGIN", "A connection to the database server at '%s' cannot be established, the server is not accepting new logins"},
    {11282, "VIZARA_REMOTEMAXCONNECT", "A connection to the database server at '%s' cannot be established, the maximum number of server or user connections has been reached"},
    {11283, "VIZARA_REMOTEADDRESSBLOCK", "A connection to the database server at '%s' cannot be established, the client address is blocked"},
    {11284, "VIZARA_REMOTECALLBACK", nullptr},
    {11285, "VIZARA_REMOTECALLBACKERR", "A server callback error occurred for the database server at '%s'"},
    {11286, "VIZARA_REMOTEVERSION", "A call to the database server at '%s' failed, the client engine version does not match the server"},
    {11287, "VIZARA_REMOTEINVLOGIN", "A connection to the database server at '%s' cannot be established, the login information provided is invalid"},
    {11288, "VIZARA_REMOTENOTAUTH", "The user '%s' is not authorized to perform this operation with the database '%s' on the database server at '%s'"},
    {11289, "VIZARA_REMOTENOTADMIN", "The user '%s' is not authorized to perform administration functions on the database server at '%s'"},
    {11290, "VIZARA_REMOTEINVUSER", "The user name is either invalid or blank"},
    {11291, "VIZARA_REMOTENOUSER", "The user '%s' does not exist on the database server at '%s'"},
    {11292, "VIZARA_REMOTEDUPUSER", "The user '%s' already exists on the database server at '%s'"},
    {11293, "VIZARA_REMOTEINVDB", "The database name or directory is either invalid or blank"},
    {11294, "VIZARA_REMOTENODB", "The database '%s' does not exist on the database server at '%s'"},
    {11295, "VIZARA_REMOTEDUPDB", "The database '%s' already exists on the database server at '%s'"},
    {11296, "VIZARA_REMOTEINVDBUSER", "The database user name is either invalid or blank"},
    {11297, "VIZARA_REMOTENODBUSER", "The database user '%s' does not exist for the database '%s' on the database server at '%s'"},
    {11298, "VIZARA_REMOTEDUPDBUSER", "The database user '%s' already exists for the database '%s' on the database server at '%s'"},
    {11299, "", "The procedure name is either invalid or blank"},
    {11300, "", "The procedure '%s' does not exist on the database server at '%s'"},
    {11301, "", "The procedure '%s' already exists on the database server at '%s'"},
    {11302, "", "The procedure user name is either invalid or blank"},
    {11303, "", "The procedure user '%s' does not exist for the database '%s' on the database server at '%s'"},
    {11304, "", "The procedure user '%s' already exists for the database '%s' on the database server at '%s'"},
    {11305, "", "The event name is either invalid or blank"},
    {11306, "", "The event '%s' does not exist on the database server at '%s'"},
    {11307, "", "The event '%s' already exists on the database server at '%s'"},
    {11308, "VIZARA_REMOTEINVREQUEST", "An invalid or unknown request was made to the database server at '%s'"},
    {11309, "VIZARA_IMPORTERROR", "An error occurred during the import into the table '%s' - %s"},
    {11310, "VIZARA_EXPORTERROR", "An error occurred during the export from the table '%s' - %s"},
    {11312, "VIZARA_LOADSTREAMERROR", "An error occurred during the loading of a stream into the table '%s' - %s"},
    {11313, "VIZARA_SAVESTREAMERROR", "An error occurred during the saving of the table '%s' to a stream - %s"},
    {11314, "VIZARA_TRIGGERERROR", "An error occurred during a trigger on the table '%s' - %s"},
    {11949, "VIZARA_SQLPARSE", "SQL parsing error - %s at line %u, column %u"},
    {11950, "VIZARA_SQLEXEC", "SQL execution error - %s"},
    {12035, "VIZARA_OLDVERSION", "The table '%s' is not the correct version"},
    {12036, "VIZARA_BADSIGNATURE", "The table or backup file '%s' is not valid"},
    {12292, "VIZARA_SEARCHCOLREQD", "Invalid field '%s' specified for the index '%s' in the table '%s'"},
    {13060, "VIZARA_TABLEEXISTS", "The table '%s' already exists"},
    {15001, "VIZARA_COMPRESS", "Error compressing data"},
    {15002, "VIZARA_UNCOMPRESS", "Error uncompressing data"},
    {15878, "VIZARA_CANNOTLOADLDDRV", "The locale support for the table '%s' is not available or installed"},
};

}  // namespace vizara
