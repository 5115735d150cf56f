// The replaceable services of the engine object: the block cipher, compression,
// text-index filtering, custom SQL functions, record triggers and record errors, and
// the reactions of a database server to its events. Each hook is one callable bound
// in TDataEngine; an empty callable means "unbound", and the engine then uses its
// built-in default (Blowfish in CBC mode, zlib, its own word splitter) or does nothing.
//
// This header holds the types the hooks exchange: the cipher context, the 260-byte
// custom-function descriptor, the 256-bit character sets and the default full-text
// settings. The binders and the callers are members of TDataEngine (data_engine.h).
//
// Hooks are bound while the engine is created or stopped and read without a lock
// afterwards; they may run on any engine thread and must allow that.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/blowfish.h"
#include "engine/core/engine_services.h"
#include "engine/core/field_descriptor.h"

namespace vizara {

class TEngineSession;
class TDataDirectory;
class TDataCursor;

// ---------------------------------------------------------------------------------
// Cipher contexts. A context is made by TDataEngine::CryptoInit and owned by whoever
// asked for it (a table password, a session, the server); every buffer is enciphered
// from the context's initial chain.
class TCipherContext {
 public:
  virtual ~TCipherContext() = default;
  // The size the context reports to its owner, in bytes.
  virtual int32_t Size() const = 0;
  // A private copy, for a thread that needs its own chain.
  virtual std::unique_ptr<TCipherContext> Clone() const = 0;
};

// The default context: the Blowfish key schedule and chain (4184 bytes).
class TBlowfishCipherContext : public TCipherContext {
 public:
  int32_t Size() const override { return int32_t(sizeof(TBlowfishContext)); }
  std::unique_ptr<TCipherContext> Clone() const override {
    return std::make_unique<TBlowfishCipherContext>(*this);
  }
  TBlowfishContext Context{};
};

// A context a cipher hook makes: its own bytes, opaque to the engine.
class TCipherBytesContext : public TCipherContext {
 public:
  int32_t Size() const override { return int32_t(Bytes.size()); }
  std::unique_ptr<TCipherContext> Clone() const override {
    return std::make_unique<TCipherBytesContext>(*this);
  }
  std::vector<uint8_t> Bytes;
};

inline constexpr int32_t kCipherBlockSize = 8;

using TCryptoInitHook =
    std::function<std::unique_ptr<TCipherContext>(const uint8_t* key, int32_t keyLength)>;
// One 8-byte block, enciphered or deciphered in place.
using TCryptoBlockHook = std::function<void(TCipherContext& context, uint8_t* block)>;
using TCryptoResetHook = std::function<void(TCipherContext& context)>;

// ---------------------------------------------------------------------------------
// Compression. The output is new and belongs to the caller.
using TCompressHook = std::function<void(const uint8_t* input, int32_t inputLength, int32_t level,
                                         std::vector<uint8_t>& output)>;
using TDecompressHook =
    std::function<void(const uint8_t* input, int32_t inputLength, std::vector<uint8_t>& output)>;

// ---------------------------------------------------------------------------------
// Full-text indexing.

// A 256-bit character set: bit c of byte c div 8 holds character c.
using TTextCharSet = std::array<uint8_t, 32>;

inline bool InCharSet(const TTextCharSet& set, uint8_t c) {
  return (set[c >> 3] & (1u << (c & 7))) != 0;
}
inline void IncludeInCharSet(TTextCharSet& set, uint8_t c) { set[c >> 3] |= uint8_t(1u << (c & 7)); }

// Words of a text index are cut to this many characters.
inline constexpr std::size_t kMaxTextIndexWordLength = 60;
// In counting mode a word's count stops here.
inline constexpr uint32_t kMaxTextIndexWordCount = 65535;

// The default stop words, in their order.
inline constexpr std::array<std::string_view, 22> kDefaultStopWords = {
    "A",  "AN",   "AND", "BE",   "FOR", "HOW",  "IN",   "IS",   "IT",    "OF",  "ON",
    "OR", "THAT", "THE", "THIS", "TO",  "WAS",  "WHAT", "WHEN", "WHICH", "WHY", "WILL"};

// The default space characters: 1 to 32, "*" to "/", ":" to ">", "\" and the grave
// accent.
TTextCharSet DefaultTextSpaceChars();
// The default include characters: letters, digits, "_" and 128 to 254.
TTextCharSet DefaultTextIncludeChars();

// Rewrites the text before it is indexed.
using TTextIndexFilterHook = std::function<void(const std::string& tableName,
                                                const std::string& fieldName, std::string& text)>;
// Decides whether one word is indexed.
using TTextIndexTokenFilterHook =
    std::function<void(const std::string& tableName, const std::string& fieldName,
                       const std::string& word, bool& include)>;

// ---------------------------------------------------------------------------------
// Custom functions.

// The 260-byte description of one custom function (name, result type, parameters).
inline constexpr std::size_t kCustomFunctionDescriptorSize = 260;
inline constexpr std::size_t kMaxCustomFunctionParams = 64;
inline constexpr std::size_t kMaxCustomFunctionNameLength = 128;
inline constexpr int32_t kCustomFunctionCapacity = 1023;

namespace custom_function {
inline constexpr std::size_t kName = 0;          // short string[128]
inline constexpr std::size_t kResultType = 129;  // byte
inline constexpr std::size_t kResultSubType = 130;
inline constexpr std::size_t kParamCount = 131;
inline constexpr std::size_t kParams = 132;      // 64 x (type, subtype)
}  // namespace custom_function
static_assert(custom_function::kParams + 2 * kMaxCustomFunctionParams ==
              kCustomFunctionDescriptorSize);

struct TCustomFunctionParam {
  uint8_t DataType = 0;
  uint8_t SubType = 0;
  bool operator==(const TCustomFunctionParam&) const = default;
};

struct TCustomFunctionDescriptor {
  std::string Name;  // at most 128 characters
  uint8_t ResultType = 0;
  uint8_t ResultSubType = 0;
  uint8_t ParamCount = 0;  // at most 64
  std::array<TCustomFunctionParam, kMaxCustomFunctionParams> Params{};  // beyond N: zero
  bool operator==(const TCustomFunctionDescriptor&) const = default;
};

using TCustomFunctionImage = std::array<uint8_t, kCustomFunctionDescriptorSize>;
TCustomFunctionImage EncodeCustomFunction(const TCustomFunctionDescriptor& descriptor);
TCustomFunctionDescriptor DecodeCustomFunction(const uint8_t* image);

// The provider appends one descriptor per function; the engine keeps the first
// `capacity`.
using TLoadCustomFunctionsHook =
    std::function<void(std::vector<TCustomFunctionDescriptor>& descriptors, int32_t capacity)>;
// Evaluates a custom function. Returning without setting hasResult leaves the result
// NULL.
using TCustomFunctionHook = std::function<void(
    const std::string& functionName, int32_t paramCount,
    const std::vector<FieldDescriptor>& paramDescriptors, const uint8_t* paramRecord,
    uint8_t resultType, std::vector<uint8_t>& result, bool& hasResult)>;

// ---------------------------------------------------------------------------------
// Record hooks.

// Trigger kinds.
inline constexpr int32_t kTriggerBeforeInsert = 0;
inline constexpr int32_t kTriggerAfterInsert = 1;
inline constexpr int32_t kTriggerBeforeUpdate = 2;
inline constexpr int32_t kTriggerAfterUpdate = 3;
inline constexpr int32_t kTriggerBeforeDelete = 4;
inline constexpr int32_t kTriggerAfterDelete = 5;

// Record error kinds and the actions a handler may choose.
inline constexpr int32_t kRecordErrorInsert = 0;
inline constexpr int32_t kRecordErrorUpdate = 1;
inline constexpr int32_t kRecordErrorDelete = 3;
inline constexpr int32_t kRecordActionFail = 0;   // raise the error again
inline constexpr int32_t kRecordActionAbort = 1;  // abort silently
inline constexpr int32_t kRecordActionRetry = 2;  // repeat the operation

// recordNumber is -1 for a record not yet stored.
using TTriggerHook = std::function<void(int32_t kind, TEngineSession* session,
                                        TDataDirectory* directory, TDataCursor* cursor,
                                        int32_t recordNumber, uint8_t* record,
                                        uint8_t* secondRecord)>;
using TRecordErrorHook = std::function<void(int32_t kind, TEngineSession* session,
                                            TDataDirectory* directory, TDataCursor* cursor,
                                            int32_t recordNumber, uint8_t* record,
                                            const std::exception& error, int32_t& action)>;

// ---------------------------------------------------------------------------------
// Server hooks. User data is the application's own object for one connection; the
// engine only carries it.
using TServerUserData = void*;

// Parameters of a server procedure: descriptors of the values and the values in one
// record.
struct TProcedureParams {
  uint16_t Count = 0;
  std::vector<FieldDescriptor> Descriptors;
  std::vector<uint8_t> Values;
};

using TServerEventHook = std::function<void()>;
using TServerLogEventHook = std::function<void(const TLogRecord& record)>;
using TServerLogCountHook = std::function<int32_t()>;
using TServerLogRecordHook = std::function<void(int32_t number, TLogRecord& record)>;
using TServerConnectHook =
    std::function<void(bool encrypted, const std::string& clientAddress, TServerUserData& userData)>;
using TServerReconnectHook = std::function<void(bool encrypted, const std::string& clientAddress,
                                                TServerUserData userData)>;
using TServerLoginHook = std::function<void(const std::string& userName, TServerUserData userData)>;
using TServerLogoutHook = std::function<void(TServerUserData& userData)>;
using TServerDisconnectHook =
    std::function<void(TServerUserData userData, const std::string& lastClientAddress)>;
using TServerScheduledEventHook =
    std::function<void(const std::string& eventName, bool& completed)>;
using TServerProcedureHook =
    std::function<void(TEngineSession* session, const std::string& procedureName,
                       const TProcedureParams& input, TProcedureParams& output)>;

}  // namespace vizara
