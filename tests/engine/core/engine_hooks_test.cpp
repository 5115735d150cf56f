/*
 * Checks the points where a program can replace or extend the engine's work: cipher, compression,
 * word splitting, custom functions, triggers and server events. Each test gets its own engine,
 * runs the default, binds a hook or both, and looks at the result and at what happens when the
 * hook throws. The outcome of a throw differs by hook: some errors pass through, some are turned
 * into one engine code, and the text filters fall back to a default. Session state around a hook
 * is watched through a fake session.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/engine_hooks.h"
#include "platform/locale.h"
#include "tests/support/numbered.h"

namespace vizara {
namespace {

std::vector<std::string> TextsOf(const TStringList& list) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < list.Count(); ++i) out.push_back(list[i]);
  return out;
}

class EngineHooks : public ::testing::Test {
 protected:
  // The two flags at the end of the call are counting, off here, and wildcards. The list is
  // unsorted, so words keep their text order and duplicates stay.
  std::vector<std::string> Split(std::string_view text, bool wildcard = false) {
    TLocaleStringList list;
    engine.BuildTextIndexWords("T", "F", text, list, DefaultTextSpaceChars(),
                               DefaultTextIncludeChars(), false, wildcard);
    return TextsOf(list);
  }
  // Each call makes a new context from the same fixed key.
  std::unique_ptr<TCipherContext> Key() {
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    return engine.CryptoInit(key, 16);
  }
  // Asks for the code inside the handler, while the exception is still the current one. Gives 0
  // when nothing is thrown.
  uint16_t CodeOf(const std::function<void()>& action) {
    try {
      action();
    } catch (...) {
      return GetCurrentErrorCode();
    }
    return 0;
  }

  TDataEngine engine;
};

// ---- Cipher ----

TEST_F(EngineHooks, DefaultContextIsTheBlowfishContext) {
  int32_t size = 0;
  const uint8_t key[16] = {};
  auto context = engine.CryptoInit(key, 16, &size);
  EXPECT_EQ(size, 4184);
  EXPECT_NE(dynamic_cast<TBlowfishCipherContext*>(context.get()), nullptr);
}

TEST_F(EngineHooks, EncryptingSevenBytesLeavesThemUnchanged) {
  auto context = Key();
  // One byte short of the eight-byte block, so there is nothing to encipher.
  std::array<uint8_t, 7> buffer = {1, 2, 3, 4, 5, 6, 7};
  const auto original = buffer;
  engine.EncryptBuffer(*context, buffer.data(), 7);
  EXPECT_EQ(buffer, original);
}

TEST_F(EngineHooks, TwentyBytesEncipherSixteenAndLeaveFour) {
  auto context = Key();
  std::array<uint8_t, 20> buffer{};
  for (int i = 0; i < 20; ++i) buffer[i] = uint8_t(i * 7 + 1);
  const auto original = buffer;
  // Two whole blocks change and the four bytes left over stay readable; callers must not expect
  // the tail to be hidden.
  engine.EncryptBuffer(*context, buffer.data(), 20);
  EXPECT_NE(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 8),
            std::vector<uint8_t>(original.begin(), original.begin() + 8));
  EXPECT_NE(std::vector<uint8_t>(buffer.begin() + 8, buffer.begin() + 16),
            std::vector<uint8_t>(original.begin() + 8, original.begin() + 16));
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 16, buffer.end()),
            std::vector<uint8_t>(original.begin() + 16, original.end()));

  // The chain is back at its start: the same buffer enciphers the same way again, and
  // deciphers to the original.
  auto again = original;
  engine.EncryptBuffer(*context, again.data(), 20);
  EXPECT_EQ(again, buffer);
  engine.DecryptBuffer(*context, again.data(), 20);
  EXPECT_EQ(again, original);
}

TEST_F(EngineHooks, BlockHooksReplaceTheCipherAndTheChainIsAlwaysReset) {
  int blocks = 0, resets = 0;
  // The context made here just keeps the key bytes, so the size reported for a three-byte key is
  // 3.
  engine.SetOnCryptoInit([](const uint8_t* key, int32_t length) {
    auto context = std::make_unique<TCipherBytesContext>();
    context->Bytes.assign(key, key + length);
    return context;
  });
  engine.SetOnEncryptBlock([&](TCipherContext&, uint8_t* block) {
    ++blocks;
    for (int i = 0; i < 8; ++i) block[i] ^= 0xFF;
  });
  engine.SetOnCryptoReset([&](TCipherContext&) { ++resets; });
  const uint8_t key[3] = {9, 9, 9};
  int32_t size = 0;
  auto context = engine.CryptoInit(key, 3, &size);
  EXPECT_EQ(size, 3);
  std::array<uint8_t, 20> buffer{};
  // Twenty bytes mean two block calls, then one reset for the whole buffer. The tail from byte 16
  // stays zero.
  engine.EncryptBuffer(*context, buffer.data(), 20);
  EXPECT_EQ(blocks, 2);
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(buffer[0], 0xFF);
  EXPECT_EQ(buffer[16], 0);

  // Too short for a block, yet the chain is still reset, so the count of resets rises alone.
  engine.EncryptBuffer(*context, buffer.data(), 5);
  EXPECT_EQ(blocks, 2);
  EXPECT_EQ(resets, 2);

  // The hook's exception reaches the caller unchanged, but the reset must run first, or the next
  // buffer would start in the middle of a chain.
  engine.SetOnEncryptBlock([](TCipherContext&, uint8_t*) { throw std::runtime_error("x"); });
  EXPECT_THROW(engine.EncryptBuffer(*context, buffer.data(), 16), std::runtime_error);
  EXPECT_EQ(resets, 3);
}

// ---- Compression ----

TEST_F(EngineHooks, DefaultCompressionRoundTrips) {
  std::string text(5000, 'a');
  auto packed = engine.Compress(reinterpret_cast<const uint8_t*>(text.data()),
                                int32_t(text.size()), 6);
  EXPECT_LT(packed.size(), text.size());
  auto unpacked = engine.Decompress(packed.data(), int32_t(packed.size()));
  EXPECT_EQ(std::string(unpacked.begin(), unpacked.end()), text);
}

TEST_F(EngineHooks, CompressionHookThatThrowsGives15001) {
  // Three kinds of failure follow: a standard exception, a plain integer and an engine error with
  // a different code. All three must arrive as the compression error.
  engine.SetOnCompress([](const uint8_t*, int32_t, int32_t, std::vector<uint8_t>&) {
    throw std::runtime_error("hook failed");
  });
  const uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(CodeOf([&] { engine.Compress(data, 4, 1); }), VIZARA_COMPRESS);
  engine.SetOnCompress([](const uint8_t*, int32_t, int32_t, std::vector<uint8_t>&) { throw 42; });
  EXPECT_EQ(CodeOf([&] { engine.Compress(data, 4, 1); }), VIZARA_COMPRESS);
  engine.SetOnCompress([](const uint8_t*, int32_t, int32_t, std::vector<uint8_t>&) {
    // The hook's own engine code is replaced, not passed on.
    RaiseError(VIZARA_EOF);
  });
  EXPECT_EQ(CodeOf([&] { engine.Compress(data, 4, 1); }), VIZARA_COMPRESS);
}

TEST_F(EngineHooks, DamagedInputGives15002AndHooksReplaceTheDefault) {
  const uint8_t garbage[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(CodeOf([&] { engine.Decompress(garbage, 6); }), VIZARA_UNCOMPRESS);
  engine.SetOnDecompress([](const uint8_t* in, int32_t n, std::vector<uint8_t>& out) {
    out.assign(in, in + n);
    std::reverse(out.begin(), out.end());
  });
  EXPECT_EQ(engine.Decompress(garbage, 6), (std::vector<uint8_t>{6, 5, 4, 3, 2, 1}));
  // Binding null brings back the default, which rejects the same six bytes again.
  engine.SetOnDecompress(nullptr);
  EXPECT_EQ(CodeOf([&] { engine.Decompress(garbage, 6); }), VIZARA_UNCOMPRESS);
}

// A caller that knows the largest sensible size gets 15002 for anything longer, from
// the default and from a bound hook alike, before the output grows past it.
TEST_F(EngineHooks, InflatedOutputBeyondTheCallersLimitGives15002) {
  const std::vector<uint8_t> zeros(1 << 20, 0);
  // A megabyte of zeros packs into less than 8192 bytes, so the input length says little about the
  // output size.
  const auto bomb = engine.Compress(zeros.data(), int32_t(zeros.size()), 9);
  ASSERT_LT(bomb.size(), 8192u);
  EXPECT_EQ(engine.Decompress(bomb.data(), int32_t(bomb.size())).size(), zeros.size());
  // The limit is inclusive: an output of exactly that size is accepted.
  EXPECT_EQ(engine.Decompress(bomb.data(), int32_t(bomb.size()), zeros.size()).size(),
            zeros.size());
  EXPECT_EQ(CodeOf([&] { engine.Decompress(bomb.data(), int32_t(bomb.size()), 65528); }),
            VIZARA_UNCOMPRESS);
  // The hook ignores its input and returns 70000 bytes, above the limit of 65528. Without a limit
  // the same result is accepted below.
  engine.SetOnDecompress([](const uint8_t*, int32_t, std::vector<uint8_t>& out) {
    out.assign(70000, 1);
  });
  EXPECT_EQ(CodeOf([&] { engine.Decompress(bomb.data(), int32_t(bomb.size()), 65528); }),
            VIZARA_UNCOMPRESS);
  EXPECT_EQ(engine.Decompress(bomb.data(), int32_t(bomb.size())).size(), 70000u);
}

// ---- Word splitting ----

TEST_F(EngineHooks, HyphensAndBlanksSeparateWords) {
  EXPECT_EQ(Split("The-quick-brown fox"),
            (std::vector<std::string>{"The", "quick", "brown", "fox"}));
  EXPECT_EQ(Split("e-mail"), (std::vector<std::string>{"e", "mail"}));
}

TEST_F(EngineHooks, LongWordsAreCutToSixtyCharacters) {
  // The ten characters beyond the limit are dropped and do not begin a second word.
  EXPECT_EQ(Split(std::string(70, 'x')), (std::vector<std::string>{std::string(60, 'x')}));
}

TEST_F(EngineHooks, StarStaysInTheWordOnlyWithTheWildcardFlag) {
  // The star belongs to the default separators, so the flag has to override that set while a
  // search pattern is split.
  EXPECT_EQ(Split("data* more", true), (std::vector<std::string>{"data*", "more"}));
  EXPECT_EQ(Split("data*more", false), (std::vector<std::string>{"data", "more"}));
}

TEST_F(EngineHooks, BytesOutsideBothSetsAreDroppedWithoutEndingTheWord) {
  // "!" (33) and "#" (35) are in neither default set.
  EXPECT_EQ(Split("ab!c d#e"), (std::vector<std::string>{"abc", "de"}));
}

TEST_F(EngineHooks, WordsCarryThePositionOfTheirFirstCharacter) {
  TLocaleStringList list;  // unsorted: duplicates stay, in text order
  engine.BuildTextIndexWords("T", "F", "  one two one", list, DefaultTextSpaceChars(),
                             DefaultTextIncludeChars(), false, false);
  EXPECT_EQ(TextsOf(list), (std::vector<std::string>{"one", "two", "one"}));
  // Positions count from 0, so the two leading blanks put the first word at 2.
  EXPECT_EQ(list.GetObject(0), 2);
  EXPECT_EQ(list.GetObject(1), 6);
  EXPECT_EQ(list.GetObject(2), 10);
}

TEST_F(EngineHooks, CountingStopsAt65535) {
  std::string text;
  // With the WORD added at the end, the word occurs 70001 times, more than the largest 16-bit
  // value, where the count must stay.
  for (int i = 0; i < 70000; ++i) text += "Word ";
  text += "other WORD";
  TLocaleStringList list;
  // Sorting and ignoring duplicates make equal words share one entry, whose object value then
  // holds the count instead of a position.
  list.SetSorted(true);
  list.SetDuplicates(TDuplicates::dupIgnore);
  engine.BuildTextIndexWords("T", "F", text, list, DefaultTextSpaceChars(),
                             DefaultTextIncludeChars(), true, false);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list[1], "Word");  // the spelling first met
  EXPECT_EQ(list.GetObject(1), 65535);
  // Comes first because the order ignores case; by byte value the capital W would precede the
  // small o.
  EXPECT_EQ(list[0], "other");
  EXPECT_EQ(list.GetObject(0), 1);
}

TEST_F(EngineHooks, WordFilterDecidesAndItsFailureIncludesTheWord) {
  engine.SetOnTextIndexTokenFilter(
      [](const std::string& table, const std::string& field, const std::string& word,
         bool& include) {
        EXPECT_EQ(table, "T");
        EXPECT_EQ(field, "F");
        // A failing filter must not lose words from the index, so the word is kept as if it had
        // been accepted.
        if (word == "boom") throw std::runtime_error("filter failed");
        include = word != "skip";
      });
  EXPECT_EQ(Split("keep skip boom"), (std::vector<std::string>{"keep", "boom"}));
}

TEST_F(EngineHooks, TextFilterRewritesAndItsFailureKeepsTheText) {
  EXPECT_EQ(engine.DoTextIndexFilter("T", "F", "abc"), "abc");
  engine.SetOnTextIndexFilter(
      [](const std::string&, const std::string&, std::string& text) { text += "!"; });
  EXPECT_EQ(engine.DoTextIndexFilter("T", "F", "abc"), "abc!");
  engine.SetOnTextIndexFilter([](const std::string&, const std::string&, std::string& text) {
    // Changes the text before throwing, so the test shows that a half-finished rewrite is thrown
    // away.
    text = "changed";
    throw std::runtime_error("x");
  });
  EXPECT_EQ(engine.DoTextIndexFilter("T", "F", "abc"), "abc");
}

TEST_F(EngineHooks, TextIndexDefaults) {
  TLocaleStringList stopWords;
  // The defaults are added behind what the list already holds: this entry keeps place 0 and 22
  // words follow it.
  stopWords.Add("EXISTING");
  TTextCharSet space{}, include{};
  engine.GetTextIndexDefaults(stopWords, space, include);
  ASSERT_EQ(stopWords.Count(), 23);
  EXPECT_EQ(stopWords[1], "A");
  EXPECT_EQ(stopWords[22], "WILL");
  for (int c = 0; c < 256; ++c) {
    // The separators are 1 to 32 and a few punctuation ranges. Codes such as 0, 33 and 255 belong
    // to neither set.
    bool inSpace = (c >= 1 && c <= 32) || (c >= 42 && c <= 47) || (c >= 58 && c <= 62) ||
                   c == 92 || c == 96;
    bool inInclude = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                     (c >= '0' && c <= '9') || c == '_' || (c >= 128 && c <= 254);
    EXPECT_EQ(InCharSet(space, uint8_t(c)), inSpace) << c;
    EXPECT_EQ(InCharSet(include, uint8_t(c)), inInclude) << c;
  }
}

// ---- Custom functions ----

TEST_F(EngineHooks, CustomFunctionsLoadFindAndClear) {
  engine.SetOnLoadCustomFunctions(
      [](std::vector<TCustomFunctionDescriptor>& out, int32_t capacity) {
        EXPECT_EQ(capacity, 1023);
        TCustomFunctionDescriptor d;
        d.Name = "MyFunc";
        d.ResultType = 6;
        d.ParamCount = 1;
        d.Params[0] = {1, 0};
        out.push_back(d);
      });
  // Binding the hook loads nothing; the functions appear with Startup and are gone again after
  // Shutdown.
  EXPECT_EQ(engine.FindCustomFunction("MYFUNC"), nullptr);
  engine.Startup("vizara.lck");
  const TCustomFunctionDescriptor* found = engine.FindCustomFunction("myfunc");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->ResultType, 6);
  EXPECT_EQ(engine.GetCustomFunctionCount(), 1);
  engine.Shutdown();
  EXPECT_EQ(engine.FindCustomFunction("MyFunc"), nullptr);
}

TEST_F(EngineHooks, NoMoreThan1023CustomFunctionsAreKept) {
  engine.SetOnLoadCustomFunctions([](std::vector<TCustomFunctionDescriptor>& out, int32_t) {
    // The hook may return more than the capacity it was told. The engine keeps the first 1023, F0
    // to F1022, and drops the rest.
    out.resize(1100);
    for (std::size_t i = 0; i < out.size(); ++i) out[i].Name = test::Numbered("F", i);
  });
  engine.LoadCustomFunctions();
  EXPECT_EQ(engine.GetCustomFunctionCount(), 1023);
  EXPECT_NE(engine.FindCustomFunction("F1022"), nullptr);
  EXPECT_EQ(engine.FindCustomFunction("F1023"), nullptr);
}

TEST_F(EngineHooks, CustomFunctionWithoutHookIsNull) {
  // Starts with old bytes, to show that a call without a hook clears the result as well as
  // returning false.
  std::vector<uint8_t> result{1, 2};
  EXPECT_FALSE(engine.DoCustomFunction("F", 0, {}, nullptr, 6, result));
  EXPECT_TRUE(result.empty());
  engine.SetOnCustomFunction([](const std::string& name, int32_t, const std::vector<FieldDescriptor>&,
                                const uint8_t*, uint8_t, std::vector<uint8_t>& out, bool& has) {
    out = {uint8_t(name.size())};
    // This flag becomes the return value and separates a real result from null.
    has = true;
  });
  EXPECT_TRUE(engine.DoCustomFunction("ABC", 0, {}, nullptr, 6, result));
  EXPECT_EQ(result, std::vector<uint8_t>{3});
}

TEST(CustomFunctionDescriptor, ImageIs260BytesAndRoundTrips) {
  TCustomFunctionDescriptor d;
  // Fills the name and the parameter list, so each offset checked below is reached at its upper
  // end.
  d.Name = std::string(128, 'n');
  d.ResultType = 7;
  d.ResultSubType = 21;
  d.ParamCount = 64;
  for (int i = 0; i < 64; ++i) d.Params[i] = {uint8_t(i + 1), uint8_t(i)};
  TCustomFunctionImage image = EncodeCustomFunction(d);
  static_assert(std::tuple_size_v<TCustomFunctionImage> == 260);
  EXPECT_EQ(image[0], 128);
  EXPECT_EQ(image[129], 7);
  EXPECT_EQ(image[131], 64);
  // Parameters start at 132 and take two bytes each, so the last one lies at 132 + 63 * 2 = 258
  // and ends the 260-byte image.
  EXPECT_EQ(image[258], 64);
  EXPECT_EQ(DecodeCustomFunction(image.data()), d);
}

// ---- Record hooks ----

class FakeSession : public TEngineSession {
 public:
  bool GetInProcessMode() const override { return InProcess; }
  void SetInProcessMode(bool value) override { InProcess = value; }
  // Public, so a test can set the mode beforehand and read it afterwards without going through the
  // engine.
  bool InProcess = false;
};

TEST_F(EngineHooks, TriggerRunsInProcessAndRestoresTheMode) {
  FakeSession session;
  bool seen = false;
  // Without a hook the call must simply return.
  engine.DoTrigger(kTriggerBeforeInsert, &session, nullptr, nullptr, -1, nullptr, nullptr);
  engine.SetOnTrigger([&](int32_t kind, TEngineSession* s, TDataDirectory*, TDataCursor*,
                          int32_t recordNumber, uint8_t*, uint8_t*) {
    EXPECT_EQ(kind, kTriggerAfterDelete);
    EXPECT_EQ(recordNumber, 5);
    EXPECT_EQ(s, &session);
    // Records the mode during the hook; by the time the call returns it has been put back.
    seen = s->GetInProcessMode();
  });
  engine.DoTrigger(kTriggerAfterDelete, &session, nullptr, nullptr, 5, nullptr, nullptr);
  EXPECT_TRUE(seen);
  EXPECT_FALSE(session.InProcess);

  session.InProcess = true;  // already in process: stays so
  engine.DoTrigger(kTriggerAfterDelete, &session, nullptr, nullptr, 5, nullptr, nullptr);
  EXPECT_TRUE(session.InProcess);

  session.InProcess = false;
  // The mode must be restored on this path too, and the trigger's own error code must reach the
  // caller.
  engine.SetOnTrigger([](int32_t, TEngineSession*, TDataDirectory*, TDataCursor*, int32_t,
                         uint8_t*, uint8_t*) { RaiseError(VIZARA_TRIGGERERROR); });
  EXPECT_EQ(CodeOf([&] {
              engine.DoTrigger(0, &session, nullptr, nullptr, -1, nullptr, nullptr);
            }),
            VIZARA_TRIGGERERROR);
  EXPECT_FALSE(session.InProcess);
}

TEST_F(EngineHooks, RecordErrorHookChoosesTheAction) {
  FakeSession session;
  // The value passed in is the default, and it stays when no hook is bound.
  int32_t action = kRecordActionFail;
  std::runtime_error error("x");
  engine.DoRecordError(kRecordErrorInsert, &session, nullptr, nullptr, 1, nullptr, error, action);
  EXPECT_EQ(action, kRecordActionFail);
  engine.SetOnRecordError([](int32_t, TEngineSession* s, TDataDirectory*, TDataCursor*, int32_t,
                             uint8_t*, const std::exception&, int32_t& a) {
    // Choosing retry is possible only if the session is in process while the hook runs, so the
    // result proves the mode as well.
    a = s->GetInProcessMode() ? kRecordActionRetry : kRecordActionAbort;
  });
  engine.DoRecordError(kRecordErrorUpdate, &session, nullptr, nullptr, 1, nullptr, error, action);
  EXPECT_EQ(action, kRecordActionRetry);
  EXPECT_FALSE(session.InProcess);
}

// ---- Server hooks ----

TEST_F(EngineHooks, ServerHooksActOnlyOnAServerEngine) {
  int starts = 0;
  engine.SetOnServerStart([&] { ++starts; });
  engine.SetOnServerLogCount([] { return 5; });
  engine.SetOnServerLogRecord([](int32_t number, TLogRecord& record) {
    // The caller fills the record with 0xAA, so a zero here shows that the engine clears it before
    // calling the hook.
    EXPECT_EQ(record.Bytes[100], 0);
    record.Bytes[0] = uint8_t(number);
  });
  engine.SetOnServerConnect([](bool, const std::string&, TServerUserData& data) {
    // Static, so the address handed out stays valid after the hook returns.
    static int marker;
    data = &marker;
  });
  bool completed = false;
  engine.SetOnServerScheduledEvent([](const std::string& name, bool& done) { done = name == "E"; });

  engine.DoServerStart();
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(engine.DoServerLogCount(), 0);
  EXPECT_EQ(engine.DoServerConnect(false, "1.2.3.4"), nullptr);
  engine.DoServerScheduledEvent("E", completed);
  EXPECT_FALSE(completed);
  TLogRecord record;
  // Old contents must disappear even when the engine is not a server and no hook runs.
  record.Bytes.fill(0xAA);
  engine.DoServerLogRecord(3, record);
  EXPECT_EQ(record.Bytes[0], 0);  // zero-filled, no hook ran

  // The same hooks stay bound; this flag alone switches them on.
  engine.IsServer = true;
  engine.DoServerStart();
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(engine.DoServerLogCount(), 5);
  EXPECT_NE(engine.DoServerConnect(false, "1.2.3.4"), nullptr);
  engine.DoServerScheduledEvent("E", completed);
  EXPECT_TRUE(completed);
  record.Bytes.fill(0xAA);
  engine.DoServerLogRecord(3, record);
  EXPECT_EQ(record.Bytes[0], 3);
  EXPECT_EQ(record.Bytes[415], 0);
}

TEST_F(EngineHooks, ServerProcedureClearsItsOutputAndEndsOutOfProcess) {
  FakeSession session;
  // Starts in process on purpose. Unlike a trigger, which puts the old mode back, a procedure
  // leaves the session out of process at the end.
  session.InProcess = true;
  TProcedureParams input, output;
  // Left over from an earlier call; the hook must find the output empty.
  output.Count = 9;
  output.Values = {1, 2, 3};
  engine.SetOnServerProcedure([](TEngineSession* s, const std::string& name,
                                 const TProcedureParams&, TProcedureParams& out) {
    EXPECT_TRUE(s->GetInProcessMode());
    EXPECT_EQ(out.Count, 0);
    out.Count = uint16_t(name.size());
  });
  engine.DoServerProcedure(&session, "Proc", input, output);
  EXPECT_EQ(output.Count, 0);  // not a server: cleared and nothing ran
  EXPECT_TRUE(output.Values.empty());
  engine.IsServer = true;
  engine.DoServerProcedure(&session, "Proc", input, output);
  // The hook stores the length of the name, four for "Proc", so this shows that it ran and that
  // its output came back.
  EXPECT_EQ(output.Count, 4);
  EXPECT_FALSE(session.InProcess);
}

}  // namespace
}  // namespace vizara
