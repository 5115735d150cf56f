// The hook callers of TDataEngine and their built-in defaults.
#include "engine/core/engine_hooks.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engine/core/compression.h"
#include "engine/core/data_engine.h"
#include "platform/locale.h"
#include "platform/short_string.h"

namespace vizara {
namespace {

// Fails when only some of the cipher hooks are bound, for example when OnCryptoInit returns a
// TCipherBytesContext while OnEncryptBlock is empty: the cast then gives null.
TBlowfishContext& DefaultContext(TCipherContext& context) {
  auto* blowfish = dynamic_cast<TBlowfishCipherContext*>(&context);
  // A context made by a cipher hook cannot be driven by the built-in block cipher.
  if (blowfish == nullptr) throw std::invalid_argument("cipher context of another cipher");
  return blowfish->Context;
}

// Keeps an engine session in in-process mode while a hook runs and puts the mode back
// afterwards, also when the hook fails. With `alwaysOff` the mode ends off whatever it
// was before.
class InProcessBracket {
 public:
  InProcessBracket(TEngineSession* session, bool alwaysOff)
      : session_(session),
        wasOn_(session != nullptr && session->GetInProcessMode()),
        alwaysOff_(alwaysOff) {
    // The initializers have already read the previous mode; read after this call, it would be the
    // new mode and not the caller's.
    if (session_ != nullptr) session_->SetInProcessMode(true);
  }
  ~InProcessBracket() {
    // If the mode was on before and alwaysOff is false, nothing is switched, so a trigger fired
    // from within another trigger leaves the outer one in in-process mode.
    if (session_ != nullptr && (alwaysOff_ || !wasOn_)) session_->SetInProcessMode(false);
  }
  InProcessBracket(const InProcessBracket&) = delete;
  InProcessBracket& operator=(const InProcessBracket&) = delete;

 private:
  TEngineSession* session_;
  bool wasOn_;
  bool alwaysOff_;
};

// Resets the cipher chain when the buffer routine ends, however it ends.
class ChainReset {
 public:
  ChainReset(TDataEngine& engine, TCipherContext& context) : engine_(engine), context_(context) {}
  // Resetting can throw, through a hook or through DefaultContext, and a destructor is noexcept by
  // default, which would end the program; hence noexcept(false). If the buffer routine is itself
  // being left by an exception, a second one must not escape, so the reset's failure is swallowed
  // and the first error goes on.
  ~ChainReset() noexcept(false) {
    if (std::uncaught_exceptions() > pending_) {
      try {
        engine_.CryptoReset(context_);
      } catch (...) {
      }
    } else {
      engine_.CryptoReset(context_);
    }
  }

 private:
  TDataEngine& engine_;
  TCipherContext& context_;
  // Counts the exceptions in flight at construction. If a buffer is processed during an unwinding,
  // the count is 1 both here and at a normal end, so a failing reset is still reported; a plain
  // test for any exception would hide it.
  int pending_ = std::uncaught_exceptions();
};

}  // namespace

// ---------------------------------------------------------------------------------
// Character sets and custom-function descriptors.

TTextCharSet DefaultTextSpaceChars() {
  TTextCharSet set{};
  // Each character sets one bit: 42 goes to byte 5, bit 2, since 42 = 5 * 8 + 2.
  for (int c = 1; c <= 32; ++c) IncludeInCharSet(set, uint8_t(c));
  for (int c = 42; c <= 47; ++c) IncludeInCharSet(set, uint8_t(c));
  for (int c = 58; c <= 62; ++c) IncludeInCharSet(set, uint8_t(c));
  IncludeInCharSet(set, 92);
  IncludeInCharSet(set, 96);
  return set;
}

// A character in neither default set, such as the apostrophe (39), is dropped by
// BuildTextIndexWords without ending the word, so "DON'T" is indexed as "DONT".
TTextCharSet DefaultTextIncludeChars() {
  TTextCharSet set{};
  for (int c = 'A'; c <= 'Z'; ++c) IncludeInCharSet(set, uint8_t(c));
  for (int c = 'a'; c <= 'z'; ++c) IncludeInCharSet(set, uint8_t(c));
  for (int c = '0'; c <= '9'; ++c) IncludeInCharSet(set, uint8_t(c));
  IncludeInCharSet(set, '_');
  for (int c = 128; c <= 254; ++c) IncludeInCharSet(set, uint8_t(c));
  return set;
}

// Writes the fixed layout: a length byte, up to 128 name characters, the result types, the count,
// then two bytes per parameter. The image starts zeroed, so the space behind a short name and the
// unused parameters hold zeros.
TCustomFunctionImage EncodeCustomFunction(const TCustomFunctionDescriptor& d) {
  TCustomFunctionImage image{};
  // The limit keeps the length within its one byte and the name clear of the result type at offset
  // 129.
  std::string name = CutShort(d.Name, kMaxCustomFunctionNameLength);
  image[custom_function::kName] = uint8_t(name.size());
  std::memcpy(&image[custom_function::kName + 1], name.data(), name.size());
  image[custom_function::kResultType] = d.ResultType;
  image[custom_function::kResultSubType] = d.ResultSubType;
  // Without this limit a count above 64 would read past Params and write past the image. With 64
  // parameters the last pair fills offsets 258 and 259, the end of the 260 bytes.
  uint8_t count = uint8_t(std::min<std::size_t>(d.ParamCount, kMaxCustomFunctionParams));
  image[custom_function::kParamCount] = count;
  for (std::size_t i = 0; i < count; ++i) {
    image[custom_function::kParams + 2 * i] = d.Params[i].DataType;
    image[custom_function::kParams + 2 * i + 1] = d.Params[i].SubType;
  }
  return image;
}

// The image must hold all 260 bytes, as no size is passed. The length and count bytes are limited
// before use: a length byte of 200 reads 128 characters. Parameters beyond the count keep their
// zero defaults, which the comparison of descriptors relies on.
TCustomFunctionDescriptor DecodeCustomFunction(const uint8_t* image) {
  TCustomFunctionDescriptor d;
  std::size_t length =
      std::min<std::size_t>(image[custom_function::kName], kMaxCustomFunctionNameLength);
  d.Name.assign(reinterpret_cast<const char*>(image + custom_function::kName + 1), length);
  d.ResultType = image[custom_function::kResultType];
  d.ResultSubType = image[custom_function::kResultSubType];
  d.ParamCount = uint8_t(
      std::min<std::size_t>(image[custom_function::kParamCount], kMaxCustomFunctionParams));
  for (std::size_t i = 0; i < d.ParamCount; ++i) {
    d.Params[i].DataType = image[custom_function::kParams + 2 * i];
    d.Params[i].SubType = image[custom_function::kParams + 2 * i + 1];
  }
  return d;
}

// ---------------------------------------------------------------------------------
// Cipher and compression.

std::unique_ptr<TCipherContext> TDataEngine::CryptoInit(const uint8_t* key, int32_t keyLength,
                                                        int32_t* contextSize) {
  std::unique_ptr<TCipherContext> context;
  if (OnCryptoInit) {
    context = OnCryptoInit(key, keyLength);
  } else {
    auto blowfish = std::make_unique<TBlowfishCipherContext>();
    // A negative length is raised to 0 first, since converting it straight to size_t would give a
    // huge key length.
    BlowfishInit(blowfish->Context, key, std::size_t(std::max(keyLength, 0)), nullptr);
    context = std::move(blowfish);
  }
  // A hook may return a null context; the size is then reported as 0 and the null goes on to the
  // caller, who has to check for it.
  if (contextSize != nullptr) *contextSize = context ? context->Size() : 0;
  return context;
}

// Enciphers one block of 8 bytes in place and advances the chain held in the context, so the order
// of calls matters. Until CryptoReset is called, the next block depends on this one.
void TDataEngine::EncryptBlock(TCipherContext& context, uint8_t* block) {
  if (OnEncryptBlock) {
    OnEncryptBlock(context, block);
  } else {
    BlowfishEncryptCBC(DefaultContext(context), block, block);
  }
}

void TDataEngine::DecryptBlock(TCipherContext& context, uint8_t* block) {
  if (OnDecryptBlock) {
    OnDecryptBlock(context, block);
  } else {
    BlowfishDecryptCBC(DefaultContext(context), block, block);
  }
}

void TDataEngine::CryptoReset(TCipherContext& context) {
  if (OnCryptoReset) {
    OnCryptoReset(context);
  } else {
    BlowfishResetChain(DefaultContext(context));
  }
}

void TDataEngine::EncryptBuffer(TCipherContext& context, uint8_t* buffer, int32_t length) {
  // Declared before the loop so that it runs on every way out. Without the reset the next buffer
  // would continue from this one's last block and could not be deciphered on its own. As the chain
  // lives in the context, two threads must not use one context at the same time.
  ChainReset reset(*this, context);
  // Only whole blocks are processed: with length 20, i takes the values 0 and 8, and bytes 16 to
  // 19 stay as they are.
  for (int32_t i = 0; i + kCipherBlockSize <= length; i += kCipherBlockSize)
    EncryptBlock(context, buffer + i);
}

// Starts from the initial chain just as EncryptBuffer does, so a buffer has to be deciphered from
// the same starting byte at which it was enciphered.
void TDataEngine::DecryptBuffer(TCipherContext& context, uint8_t* buffer, int32_t length) {
  ChainReset reset(*this, context);
  for (int32_t i = 0; i + kCipherBlockSize <= length; i += kCipherBlockSize)
    DecryptBlock(context, buffer + i);
}

// Whatever goes wrong inside, be it a negative length, a failing hook or a lack of memory, reaches
// the caller as the one error VIZARA_COMPRESS.
std::vector<uint8_t> TDataEngine::Compress(const uint8_t* input, int32_t inputLength,
                                           int32_t level) {
  std::vector<uint8_t> output;
  try {
    if (inputLength < 0) throw std::invalid_argument("negative length");
    if (OnCompress) {
      OnCompress(input, inputLength, level, output);
    } else {
      CompressBuf(input, std::size_t(inputLength), level, output);
    }
  } catch (...) {
    RaiseError(VIZARA_COMPRESS);
  }
  return output;
}

std::vector<uint8_t> TDataEngine::Decompress(const uint8_t* input, int32_t inputLength,
                                             std::size_t limit) {
  std::vector<uint8_t> output;
  // The caller can lower the engine's limit but not raise it.
  limit = std::min(limit, kDecompressLimit);
  try {
    if (inputLength < 0) throw std::invalid_argument("negative length");
    if (OnDecompress) {
      OnDecompress(input, inputLength, output);
      // The hook is not told the limit, so its output can only be measured afterwards, whereas the
      // built-in routine receives the limit. The exception is caught just below and becomes
      // VIZARA_UNCOMPRESS.
      if (output.size() > limit) throw std::length_error("inflated beyond the limit");
    } else {
      DecompressBuf(input, std::size_t(inputLength), output, limit);
    }
  } catch (...) {
    RaiseError(VIZARA_UNCOMPRESS);
  }
  return output;
}

// ---------------------------------------------------------------------------------
// Full-text indexing.

std::string TDataEngine::DoTextIndexFilter(const std::string& tableName,
                                           const std::string& fieldName, std::string_view text) {
  if (!OnTextIndexFilter) return std::string(text);
  // The hook edits a copy, so the untouched text is still there to fall back on if it fails
  // halfway through.
  std::string rewritten(text);
  try {
    OnTextIndexFilter(tableName, fieldName, rewritten);
  } catch (...) {
    // A failing filter must not stop the indexing: the text is indexed as it is.
    return std::string(text);
  }
  return rewritten;
}

bool TDataEngine::DoTextIndexTokenFilter(const std::string& tableName,
                                         const std::string& fieldName, const std::string& word) {
  if (!OnTextIndexTokenFilter) return true;
  bool include = true;
  try {
    OnTextIndexTokenFilter(tableName, fieldName, word, include);
  } catch (...) {
    // The word is kept even if the hook had already set include to false before it failed.
    return true;
  }
  return include;
}

// Splits the text into words and lets the token filter drop some. When counting, a word is stored
// once with its number of occurrences; otherwise each occurrence is added with the byte offset of
// its start. "TO BE TO" gives TO 2 and BE 1 when counting, else the offsets 0, 3 and 6. Stop words
// are not looked at here.
void TDataEngine::BuildTextIndexWords(const std::string& tableName, const std::string& fieldName,
                                      std::string_view text, TLocaleStringList& words,
                                      const TTextCharSet& spaceChars,
                                      const TTextCharSet& includeChars, bool counting,
                                      bool wildcard) {
  words.Clear();
  std::string word;
  uint32_t wordStart = 0;
  auto endWord = [&]() {
    // Runs of space characters, and a space at the very start or end, would otherwise produce
    // empty words.
    if (word.empty()) return;
    if (DoTextIndexTokenFilter(tableName, fieldName, word)) {
      if (counting) {
        int32_t index = 0;
        if (words.Find(word, index)) {
          const intptr_t count = words.GetObject(index) + 1;
          // The sum is formed in the wider intptr_t and then capped, so a count of 65535 stays
          // there and does not wrap to 0.
          words.PutObject(index, std::min<intptr_t>(kMaxTextIndexWordCount, count));
        } else {
          words.AddObject(word, 1);
        }
      } else {
        words.AddObject(word, intptr_t(wordStart));
      }
    }
    // Cleared for a rejected word as well, or its letters would run into the next word.
    word.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const uint8_t c = uint8_t(text[i]);
    // The star is among the default space characters and would end a word. In wildcard mode it is
    // kept as a letter, so "AB*" stays whole; otherwise it yields "AB".
    const bool star = wildcard && c == '*';
    // Space is tested first, so a character in both sets ends the word. Once a word holds 60
    // characters, further ones are ignored until a space: a run of 70 letters gives one word of
    // 60, not a second word of 10.
    if (InCharSet(spaceChars, c) && !star) {
      endWord();
    } else if ((InCharSet(includeChars, c) || star) && word.size() < kMaxTextIndexWordLength) {
      // Taken at the first character kept, so ignored characters ahead of the word are not counted
      // in: for "'AB" the start is 1.
      if (word.empty()) wordStart = uint32_t(i);
      word.push_back(char(c));
    }
  }
  // Text need not end with a space character, so the last word is closed here.
  endWord();
}

// The stop words are appended to whatever the list already holds, while the two character sets are
// replaced.
void TDataEngine::GetTextIndexDefaults(TStringList& stopWords, TTextCharSet& spaceChars,
                                       TTextCharSet& includeChars) const {
  for (std::string_view w : kDefaultStopWords) stopWords.Add(w);
  spaceChars = DefaultTextSpaceChars();
  includeChars = DefaultTextIncludeChars();
}

// ---------------------------------------------------------------------------------
// Custom functions.

void TDataEngine::LoadCustomFunctions() {
  // Cleared before the hook runs, and filled only at the end from a local list. If the hook
  // throws, the engine has no custom functions, rather than outdated or partly checked ones.
  CustomFunctions.clear();
  if (!OnLoadCustomFunctions) return;
  std::vector<TCustomFunctionDescriptor> loaded;
  OnLoadCustomFunctions(loaded, kCustomFunctionCapacity);
  // The capacity is handed to the hook only as information, so it is enforced here; later
  // descriptors are dropped.
  if (loaded.size() > std::size_t(kCustomFunctionCapacity)) loaded.resize(kCustomFunctionCapacity);
  for (auto& d : loaded) {
    // Brings each descriptor within the limits of the 260-byte image and zeroes the parameters
    // beyond its count, so that encoding and decoding it gives an equal descriptor.
    d.Name = CutShort(d.Name, kMaxCustomFunctionNameLength);
    if (d.ParamCount > kMaxCustomFunctionParams) d.ParamCount = kMaxCustomFunctionParams;
    for (std::size_t i = d.ParamCount; i < kMaxCustomFunctionParams; ++i) d.Params[i] = {};
  }
  CustomFunctions = std::move(loaded);
}

void TDataEngine::ClearCustomFunctions() { CustomFunctions.clear(); }

// Searches in load order, so the first of several equal names wins. The pointer refers into
// CustomFunctions and is no longer valid after LoadCustomFunctions or ClearCustomFunctions.
const TCustomFunctionDescriptor* TDataEngine::FindCustomFunction(std::string_view name) const {
  for (const auto& d : CustomFunctions)
    if (CompareShortText(d.Name, name) == 0) return &d;
  return nullptr;
}

bool TDataEngine::DoCustomFunction(const std::string& functionName, int32_t paramCount,
                                   const std::vector<FieldDescriptor>& paramDescriptors,
                                   const uint8_t* paramRecord, uint8_t resultType,
                                   std::vector<uint8_t>& result) {
  result.clear();
  if (!OnCustomFunction) return false;
  bool hasResult = false;
  OnCustomFunction(functionName, paramCount, paramDescriptors, paramRecord, resultType, result,
                   hasResult);
  // Bytes the hook wrote without setting hasResult are discarded, so false always comes with an
  // empty result. An unbound hook gives the same answer as one that leaves the result NULL.
  if (!hasResult) result.clear();
  return hasResult;
}

// ---------------------------------------------------------------------------------
// Record hooks.

void TDataEngine::DoTrigger(int32_t kind, TEngineSession* session, TDataDirectory* directory,
                            TDataCursor* cursor, int32_t recordNumber, uint8_t* record,
                            uint8_t* secondRecord) {
  // Tested before the bracket is made, so without a hook the session's mode is not touched. An
  // exception from the hook passes on to the caller after the bracket has restored the mode.
  if (!OnTrigger) return;
  InProcessBracket bracket(session, false);
  OnTrigger(kind, session, directory, cursor, recordNumber, record, secondRecord);
}

// Without a handler, action keeps the value the caller gave it, so the caller must set a default
// beforehand.
void TDataEngine::DoRecordError(int32_t kind, TEngineSession* session, TDataDirectory* directory,
                                TDataCursor* cursor, int32_t recordNumber, uint8_t* record,
                                const std::exception& error, int32_t& action) {
  if (!OnRecordError) return;
  InProcessBracket bracket(session, false);
  OnRecordError(kind, session, directory, cursor, recordNumber, record, error, action);
}

// ---------------------------------------------------------------------------------
// Server hooks.

void TDataEngine::DoServerStart() {
  // The hook is tested as well as IsServer because calling an empty std::function throws
  // std::bad_function_call. The other server callers follow the same pattern.
  if (IsServer && OnServerStart) OnServerStart();
}

void TDataEngine::DoServerStop() {
  if (IsServer && OnServerStop) OnServerStop();
}

void TDataEngine::DoServerLogEvent(const TLogRecord& record) {
  if (!IsServer || !OnServerLogEvent) return;
  const TLogRecord copy = record;  // the hook never sees the server's own record
  OnServerLogEvent(copy);
}

int32_t TDataEngine::DoServerLogCount() {
  if (!IsServer || !OnServerLogCount) return 0;
  return OnServerLogCount();
}

void TDataEngine::DoServerLogRecord(int32_t number, TLogRecord& record) {
  // Zeroed first, so that without a hook, or with one that fills in nothing, the caller gets a
  // blank record and not earlier content.
  record.Bytes.fill(0);
  if (IsServer && OnServerLogRecord) OnServerLogRecord(number, record);
}

TServerUserData TDataEngine::DoServerConnect(bool encrypted, const std::string& clientAddress) {
  // Stays null when no hook is bound or the hook sets nothing, so the hooks that later receive it
  // must accept null.
  TServerUserData userData = nullptr;
  if (IsServer && OnServerConnect) OnServerConnect(encrypted, clientAddress, userData);
  return userData;
}

void TDataEngine::DoServerReconnect(bool encrypted, const std::string& clientAddress,
                                    TServerUserData userData) {
  if (IsServer && OnServerReconnect) OnServerReconnect(encrypted, clientAddress, userData);
}

void TDataEngine::DoServerLogin(const std::string& userName, TServerUserData userData) {
  if (IsServer && OnServerLogin) OnServerLogin(userName, userData);
}

// Takes the pointer by reference, unlike login and disconnect, so the hook can release its object
// and set the caller's pointer to null.
void TDataEngine::DoServerLogout(TServerUserData& userData) {
  if (IsServer && OnServerLogout) OnServerLogout(userData);
}

void TDataEngine::DoServerDisconnect(TServerUserData userData,
                                     const std::string& lastClientAddress) {
  if (IsServer && OnServerDisconnect) OnServerDisconnect(userData, lastClientAddress);
}

// When no hook runs, completed is left as the caller set it.
void TDataEngine::DoServerScheduledEvent(const std::string& eventName, bool& completed) {
  if (IsServer && OnServerScheduledEvent) OnServerScheduledEvent(eventName, completed);
}

void TDataEngine::DoServerProcedure(TEngineSession* session, const std::string& procedureName,
                                    const TProcedureParams& input, TProcedureParams& output) {
  // Emptied before the check, so a caller that reuses the object sees no values of an earlier
  // procedure when no hook is bound.
  output.Count = 0;
  output.Descriptors.clear();
  output.Values.clear();
  if (!IsServer || !OnServerProcedure) return;
  // Unlike for the record hooks, the mode is off after the procedure even if it was on before.
  InProcessBracket bracket(session, true);
  OnServerProcedure(session, procedureName, input, output);
}

}  // namespace vizara
