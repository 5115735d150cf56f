// The full-text index of a cursor: its parameters and their page chain, the word keys
// that follow a record through appends, changes and deletes (strings and memos), the
// maintenance rebuild and check of a record's words, and the per-record search of
// TEXTSEARCH and TEXTOCCURS.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/engine_hooks.h"
#include "engine/core/error_codes.h"
#include "engine/core/index_format.h"
#include "platform/byte_codec.h"
#include "platform/locale.h"
#include "tests/engine/cursor/cursor_fixture.h"
#include "tests/engine/cursor/posting_support.h"
#include "tests/engine/cursor/text_support.h"

namespace vizara {
namespace {

using test::CodeOf;
using test::MakeField;
using test::TableDef;
using test::AddDoc;
using test::ChangeDoc;
using test::DeleteDoc;
using test::DocsDef;
using test::ListWords;
using test::TextKeys;
using test::VerifyWords;
using test::WordKey;

// Every case runs under plain byte order and under two locales whose collations take
// words apart differently from their upper-cased keys.
class TextTest : public test::PostingFixture, public ::testing::WithParamInterface<uint32_t> {
 protected:
  // Tables of the test are made under the test's locale.
  TDataCursor& Create(const TableDef& def, const std::string& name,
                      const TStringList* stopWords = nullptr) {
    // The creating cursor is exclusive and is not the one returned: Open makes a second, shared
    // cursor on the finished table. A test that needs exclusive access therefore calls CloseAll
    // first.
    TDataCursor& creator = NewCursor(name);
    creator.Exclusive = true;
    creator.ReadOnly = false;
    const TCharSet none{};
    // The two empty character sets leave the defaults in force, as reading them back in
    // OwnStopWordsSurviveReopening shows, and a null stop word list does the same. The field and
    // index arrays go with their highest position, so four fields are passed as 4 and then 3.
    creator.CreateTable(GetParam(), 1, 0, false, "", "test", def.PageSize, def.BlockSize, -1,
                        stopWords, none, none, false, int32_t(def.Fields.size()),
                        def.Fields.data(), int32_t(def.Fields.size()) - 1, def.SecondaryCount,
                        def.Indexes.data(), kIndexSlotCount - 1);
    return Open(name);
  }
  TDataCursor& Open(const std::string& name, bool exclusive = false) {
    // The mode has to be set before OpenCursor, which takes the table in that mode.
    TDataCursor& cursor = NewCursor(name);
    cursor.Exclusive = exclusive;
    cursor.OpenCursor();
    return cursor;
  }
  // Closes every cursor of the test, so that the table goes back to its files.
  void CloseAll() {
    // The cursor objects stay in the list, so references held by a test remain valid. Cursors that
    // are closed already are skipped, which allows repeated calls.
    for (auto& cursor : Cursors) {
      if (cursor->Active) cursor->CloseCursor(false);
    }
  }

  // Gives one record's keys as "field:WORD", such as "1:TITLE", in the order in which TextKeys
  // lists them. The expected lists of the tests rely on that order: field 1 before field 2, then
  // by word.
  std::vector<std::string> WordsOfRecord(TDataCursor& cursor, int32_t recordID) {
    std::vector<std::string> words;
    for (const WordKey& key : TextKeys(cursor)) {
      if (key.RecordID == recordID) words.push_back(std::to_string(key.Field) + ":" + key.Word);
    }
    return words;
  }
};

// ---------------------------------------------------------------------------------
// Parameters

TEST_P(TextTest, NoChainMeansDefaultsAndNothingIsWritten) {
  if (Directory->IsRemote()) GTEST_SKIP() << "unlinks the parameter chain through the table's header, which only a local cursor holds";
  TableDef def = DocsDef();
  TDataCursor& cursor = Create(def, "Docs");
  // A table made without a chain, as older tables have it.
  CloseAll();
  TDataCursor& exclusive = Open("Docs", true);
  // Root page 0 means that there is no parameter chain. Setting it takes the exclusive cursor, and
  // closing that cursor stores it for the next one.
  exclusive.Table->SetIndexDataRootPage(kTextIndexSlot, 0);
  exclusive.CloseCursor(false);
  TDataCursor& plain = Open("Docs");
  // Without a chain the 22 built-in stop words apply.
  EXPECT_EQ(plain.GetStopWords().Count(), 22);
  TCharSet space{};
  plain.GetSpaceChars(space);
  EXPECT_EQ(space, DefaultTextSpaceChars());
  // The last index page is noted after the defaults were used. If using them had allocated a
  // chain, the number would have grown and the root would no longer be 0 after reopening.
  const int32_t pages = plain.GetLastIndexPage();
  plain.CloseCursor(false);
  TDataCursor& again = Open("Docs");
  EXPECT_EQ(again.GetTextDataRootPage(), 0);
  EXPECT_EQ(again.GetLastIndexPage(), pages);
  (void)cursor;
}

TEST_P(TextTest, OwnStopWordsSurviveReopening) {
  TStringList words;
  // "Alpha" and "alpha" count as one stop word and the first spelling stays. The list comes back
  // sorted without regard to case, so "Alpha" precedes "beta".
  for (const char* w : {"zeta", "Alpha", "beta", "alpha"}) words.Add(w);
  Create(DocsDef(), "Docs", &words);
  CloseAll();
  TDataCursor& cursor = Open("Docs");
  EXPECT_EQ(ListWords(cursor.GetStopWords()), (std::vector<std::string>{"Alpha", "beta", "zeta"}));
  TCharSet include{};
  cursor.GetIncludeChars(include);
  EXPECT_EQ(include, DefaultTextIncludeChars());
  // The stop words leave the index; the defaults do not apply any more.
  const std::string notes = "alpha and beta gamma";
  // "zeta", "alpha" and "beta" are dropped. "the" and "and", which are default stop words, now get
  // keys: THE comes from the title, and AND and GAMMA from the notes.
  AddDoc(cursor, "zeta the", &notes);
  std::vector<std::string> found;
  for (const WordKey& key : TextKeys(cursor)) found.push_back(key.Word);
  EXPECT_EQ(found, (std::vector<std::string>{"THE", "AND", "GAMMA"}));
}

TEST_P(TextTest, EmptyParametersStoreSeventySixBytes) {
  if (Directory->IsRemote()) GTEST_SKIP() << "stores and reads the parameter pages, which only a local cursor reaches";
  Create(DocsDef(), "Docs");
  CloseAll();
  TDataCursor& cursor = Open("Docs", true);
  // A fresh chain (the created one keeps the defaults' bytes past what is stored).
  cursor.SetTextDataRootPage(0);
  TCharSet space{};
  TCharSet include{};
  IncludeInCharSet(space, ' ');
  for (char c = 'a'; c <= 'z'; ++c) IncludeInCharSet(include, uint8_t(c));
  // Here a null list stores a count of zero, unlike in Create, where it brings the default stop
  // words.
  cursor.SetTextIndexParams(nullptr, space, include);
  cursor.CloseCursor(false);
  TDataCursor& reader = Open("Docs");
  TPage* page = nullptr;
  ASSERT_TRUE(reader.GetTextIndexPage(reader.GetTextDataRootPage(), page));
  const uint8_t* p = page->Data.data();
  EXPECT_EQ(page->GetPageType(), kPageRaw);
  // The payload is a count (bytes 0 to 3), then each set as a length of 32 and its 32 bytes:
  // lengths at 4 and 40, sets at 8 and 44. That makes 4 + 36 + 36 = 76 bytes.
  EXPECT_EQ(GetI32(p), 0);
  EXPECT_EQ(GetI32(p + 4), 32);
  EXPECT_TRUE(std::equal(space.begin(), space.end(), p + 8));
  EXPECT_EQ(GetI32(p + 40), 32);
  EXPECT_TRUE(std::equal(include.begin(), include.end(), p + 44));
  EXPECT_TRUE(std::all_of(p + 76, p + reader.GetIndexPayloadSize(), [](uint8_t b) { return b == 0; }));
  // The page goes back first and the table's read lock after it, before the cursor is used for
  // anything else.
  reader.ReleaseIndexPage(page);
  reader.ReadUnlockTable();
  // A stored count of zero is a real setting and does not bring the 22 defaults back.
  EXPECT_EQ(reader.GetStopWords().Count(), 0);
  TCharSet back{};
  reader.GetIncludeChars(back);
  EXPECT_EQ(back, include);
}

// With page size 1,024 the payload is 1,011 bytes: a length field that starts at 1,007
// still fits; one that would start at 1,008 begins the next page, and so do the
// characters of a word that would end beyond the payload.
TEST_P(TextTest, ChainItemsNeverSpanPages) {
  if (Directory->IsRemote()) GTEST_SKIP() << "reads the stored parameter pages, which only a local cursor reaches";
  struct Case {
    int32_t FourthLength;   // the words before take 3 x 259 bytes after the count
    int32_t LengthAt;       // where the fifth word's length field lands
    bool LengthOnNextPage;
  };
  // The count takes 4 bytes and three words of 255 take 3 x 259 = 777, so the fourth length field
  // is at 781. With 222 characters the fifth is at 781 + 4 + 222 = 1,007 and ends exactly at
  // 1,011. With 223 it would be at 1,008 and end at 1,012, one byte too far.
  for (const Case& c : {Case{222, 1007, false}, Case{223, 1008, true}}) {
    SCOPED_TRACE(c.FourthLength);
    const std::string name = "Chain" + std::to_string(c.FourthLength);
    Create(DocsDef(1024), name);
    CloseAll();
    TDataCursor& writer = Open(name, true);
    TStringList words;
    words.Add(std::string(255, 'A'));
    words.Add(std::string(255, 'B'));
    words.Add(std::string(255, 'C'));
    words.Add(std::string(size_t(c.FourthLength), 'D'));
    words.Add(std::string(10, 'E'));
    words.Add(std::string(300, 'F'));
    writer.SetTextIndexParams(&words, DefaultTextSpaceChars(), DefaultTextIncludeChars());
    writer.CloseCursor(false);

    TDataCursor& reader = Open(name);
    // The offsets in the cases hold for this payload size alone, so the test stops here if it
    // differs.
    ASSERT_EQ(reader.GetIndexPayloadSize(), 1011);
    TPage* first = nullptr;
    ASSERT_TRUE(reader.GetTextIndexPage(reader.GetTextDataRootPage(), first));
    TPage* second = nullptr;
    ASSERT_GT(first->GetNextPage(), 0);
    ASSERT_TRUE(reader.GetTextIndexPage(first->GetNextPage(), second));
    EXPECT_EQ(second->GetPageType(), kPageRaw);
    // When the length field moves on, the word's characters follow it at offset 4 of the second
    // page. When it still fits, the characters alone open the second page at offset 0.
    if (c.LengthOnNextPage) {
      EXPECT_EQ(GetI32(second->Data.data()), 10);
      EXPECT_EQ(second->Data[4], 'E');
    } else {
      EXPECT_EQ(GetI32(first->Data.data() + c.LengthAt), 10);
      EXPECT_EQ(second->Data[0], 'E') << "the characters move on alone";
    }
    // Both pages are held at once for the comparison and are released before the table's read
    // lock.
    reader.ReleaseIndexPage(second);
    reader.ReleaseIndexPage(first);
    reader.ReadUnlockTable();
    const std::vector<std::string> back = ListWords(reader.GetStopWords());
    // Reading must rejoin the words across the page break. The list is in alphabetical order, so
    // positions 3 and 5 are the D and the F word.
    ASSERT_EQ(back.size(), 6u);
    EXPECT_EQ(back[3].size(), size_t(c.FourthLength));
    EXPECT_EQ(back[5], std::string(255, 'F')) << "a longer word is cut to 255";
    CloseAll();
  }
}

TEST_P(TextTest, ShorterStoreKeepsTheLaterPages) {
  if (Directory->IsRemote()) GTEST_SKIP() << "stores the parameters again, which only a local cursor does";
  Create(DocsDef(1024), "Docs");
  CloseAll();
  TDataCursor& writer = Open("Docs", true);
  TStringList many;
  // Each word takes 204 bytes. After four of them the first page is filled to 820; the fifth
  // length still fits, but its 200 characters do not. Twelve words thus need at least three pages.
  for (int i = 0; i < 12; ++i) many.Add(std::string(200, char('a' + i)));
  writer.SetTextIndexParams(&many, DefaultTextSpaceChars(), DefaultTextIncludeChars());
  writer.CloseCursor(false);
  TDataCursor& shorter = Open("Docs", true);
  // The long list must have been stored in full, or the shorter store below would prove nothing.
  ASSERT_EQ(shorter.GetStopWords().Count(), 12);
  TStringList few;
  few.Add("only");
  shorter.SetTextIndexParams(&few, DefaultTextSpaceChars(), DefaultTextIncludeChars());
  shorter.CloseCursor(false);
  TDataCursor& reader = Open("Docs");
  TPage* first = nullptr;
  ASSERT_TRUE(reader.GetTextIndexPage(reader.GetTextDataRootPage(), first));
  // The new content takes 4 + 8 + 36 + 36 = 84 bytes and fits on the first page, yet the link to
  // the next page stays. A reader must go by the stored count and lengths and not by the end of
  // the chain.
  EXPECT_GT(first->GetNextPage(), 0);
  reader.ReleaseIndexPage(first);
  reader.ReadUnlockTable();
  EXPECT_EQ(ListWords(reader.GetStopWords()), (std::vector<std::string>{"only"}));
}

TEST_P(TextTest, DamagedChainsRaise8965) {
  if (Directory->IsRemote()) GTEST_SKIP() << "damages the parameter pages through a local cursor's pages";
  struct Case {
    const char* Name;
    void (*Damage)(uint8_t* payload, TPage& page);
  };
  // Each entry breaks one rule of the layout. A count of 0 in the first four bytes makes offset 4
  // the length of the first character set, where 33 is one too many; with stop words present it is
  // the first word's length, where 256 is one too many. In the fifth entry the second set would
  // start at 44 and run to 1,044, beyond the 1,011 payload bytes.
  const Case cases[] = {
      {"negative count", [](uint8_t* p, TPage&) { PutI32(p, -1); }},
      {"negative length", [](uint8_t* p, TPage&) { PutI32(p + 4, -5); }},
      {"stop word above 255", [](uint8_t* p, TPage&) { PutI32(p + 4, 256); }},
      {"set above 32", [](uint8_t* p, TPage&) { PutI32(p, 0); PutI32(p + 4, 33); }},
      {"item past the page without a next page",
       [](uint8_t* p, TPage&) { PutI32(p, 0); PutI32(p + 4, 32); PutI32(p + 40, 1000); }},
      {"not a raw page", [](uint8_t*, TPage& page) { page.SetPageType(kPageLeaf); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Create(DocsDef(1024), "Bad");
    CloseAll();
    TDataCursor& cursor = Open("Bad", true);
    TPage* page = nullptr;
    ASSERT_TRUE(cursor.GetTextIndexPage(cursor.GetTextDataRootPage(), page));
    c.Damage(page->Data.data(), *page);
    // The page was altered in place, so it is marked as changed before it is released, or the
    // damage could be lost with the buffer.
    page->Changed = true;
    cursor.ReleaseIndexPage(page);
    // The parameters are read on first use, not on opening, so the error shows up here. The loaded
    // flag stays false, and half-read parameters are not taken for valid ones.
    EXPECT_EQ(CodeOf([&] { cursor.GetStopWords(); }), 8965);
    EXPECT_FALSE(cursor.TextParamsLoaded);
    CloseAll();
    // The cursor objects are destroyed before the table is deleted, because the next case creates
    // "Bad" anew.
    Cursors.clear();
    ASSERT_EQ(CodeOf([&] { Directory->DeleteTable("Bad"); }), 0);
  }
}

TEST_P(TextTest, EmptyingKeepsTheParameters) {
  TStringList words;
  words.Add("keep");
  Create(DocsDef(), "Docs", &words);
  CloseAll();
  TDataCursor& cursor = Open("Docs", true);
  // Emptying discards the records and their word keys, while the stop words have to come through
  // although they are kept in the index pages too.
  cursor.EmptyTable();
  cursor.CloseCursor(false);
  TDataCursor& reader = Open("Docs");
  EXPECT_EQ(ListWords(reader.GetStopWords()), (std::vector<std::string>{"keep"}));
}

// ---------------------------------------------------------------------------------
// Words of records

TEST_P(TextTest, RepeatedWordsGiveOneKeyAndStopWordsNone) {
  TDataCursor& cursor = Create(DocsDef(), "Docs");
  // Four spellings of one word in one field give a single upper-cased key, and "and" is a default
  // stop word.
  const int32_t n = AddDoc(cursor, "data Data DATA, and data", nullptr);
  // After the append the cursor stands on the new record. A key carries both this RecordID and the
  // physical number n, and the two are not interchangeable.
  const int32_t id = TDataCursor::GetRecordID(cursor.GetCurrentRecordImage());
  const std::vector<WordKey> keys = TextKeys(cursor);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], (WordKey{1, "DATA", id, n}));
}

TEST_P(TextTest, ChangesTouchOnlyTheWordsThatDiffer) {
  TDataCursor& cursor = Create(DocsDef(), "Docs");
  const std::string notes = "memo words here";
  const int32_t n = AddDoc(cursor, "alpha beta gamma", &notes);
  const std::vector<WordKey> before = TextKeys(cursor);
  // Three words of the title and three of the memo, none of them a stop word.
  ASSERT_EQ(before.size(), 6u);
  const std::string title = "alpha delta gamma";
  ChangeDoc(cursor, n, &title, nullptr, 1);
  const std::vector<WordKey> after = TextKeys(cursor);
  std::vector<WordKey> gone;
  std::vector<WordKey> added;
  // set_difference needs both ranges in the order of WordKey's comparison. TextKeys' result is
  // passed unsorted, so this also relies on the order of the index.
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                      std::back_inserter(gone));
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  ASSERT_EQ(gone.size(), 1u);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(gone[0].Word, "BETA");
  EXPECT_EQ(added[0].Word, "DELTA");

  // The same words in another spelling, and a change of a field without words: the
  // index file is not written at all.
  const std::vector<uint8_t> file = test::FileBytes(Folder.file("Docs.idx"));
  // The words upper-case to the keys already stored (GAMMA, ALPHA, DELTA), so neither their order
  // nor the comma gives a reason to touch the index.
  const std::string same = "GAMMA, Alpha delta";
  ChangeDoc(cursor, n, &same, nullptr, 2);
  ChangeDoc(cursor, n, nullptr, nullptr, 3);
  // Comparing the bytes of the whole file also catches a key that was removed and put back, which
  // the key lists alone would not show.
  EXPECT_EQ(test::FileBytes(Folder.file("Docs.idx")), file);
  EXPECT_EQ(TextKeys(cursor), after);
}

TEST_P(TextTest, NullStringsHaveNoWords) {
  TDataCursor& cursor = Create(DocsDef(), "Docs");
  // An empty title must yield no key at all, not a key for an empty word.
  const int32_t n = AddDoc(cursor, "", nullptr);
  const int32_t id = TDataCursor::GetRecordID(cursor.GetCurrentRecordImage());
  EXPECT_TRUE(TextKeys(cursor).empty());
  const std::string title = "one two";
  ChangeDoc(cursor, n, &title, nullptr, 0);
  EXPECT_EQ(WordsOfRecord(cursor, id), (std::vector<std::string>{"1:ONE", "1:TWO"}));
  const std::string none;
  // Going back to an empty title has to remove both keys, though the new text has no words to
  // compare them with.
  ChangeDoc(cursor, n, &none, nullptr, 0);
  EXPECT_TRUE(TextKeys(cursor).empty());
}

TEST_P(TextTest, MemoWordsFollowTheWrittenMemo) {
  TDataCursor& cursor = Create(DocsDef(), "Docs");
  const int32_t plain = AddDoc(cursor, "", nullptr);
  EXPECT_TRUE(TextKeys(cursor).empty()) << "an unwritten memo adds nothing";
  const std::string notes = "first memo text";
  const int32_t n = AddDoc(cursor, "title", &notes);
  // The RecordID is taken right after the append, while the cursor still stands on this record.
  const int32_t id = TDataCursor::GetRecordID(cursor.GetCurrentRecordImage());
  EXPECT_EQ(WordsOfRecord(cursor, id),
            (std::vector<std::string>{"1:TITLE", "2:FIRST", "2:MEMO", "2:TEXT"}));
  const std::string changed = "second memo text";
  // "memo" and "text" occur in both versions, so FIRST alone gives way to SECOND.
  ChangeDoc(cursor, n, nullptr, &changed, 5);
  EXPECT_EQ(WordsOfRecord(cursor, id),
            (std::vector<std::string>{"1:TITLE", "2:MEMO", "2:SECOND", "2:TEXT"}));
  // A change that leaves the memo alone keeps its words.
  const std::string title = "heading";
  ChangeDoc(cursor, n, &title, nullptr, 6);
  EXPECT_EQ(WordsOfRecord(cursor, id),
            (std::vector<std::string>{"1:HEADING", "2:MEMO", "2:SECOND", "2:TEXT"}));
  EXPECT_TRUE(VerifyWords(cursor, n));
  DeleteDoc(cursor, n);
  // The record that never had words must be deletable just like the one with four keys.
  DeleteDoc(cursor, plain);
  EXPECT_TRUE(TextKeys(cursor).empty());
}

TEST_P(TextTest, NewRecordIDMovesEveryWord) {
  TDataCursor& cursor = Create(DocsDef(), "Docs");
  const std::string notes = "kept memo";
  const int32_t n = AddDoc(cursor, "some title", &notes);
  const int32_t oldID = TDataCursor::GetRecordID(cursor.GetCurrentRecordImage());
  // With this setting a local cursor stores the RecordID found in the buffer, here 500.
  cursor.KeepRecordIDs = true;
  test::StandOnDoc(cursor, n);
  std::unique_ptr<TRecord> edit = test::EditCopy(cursor);
  TDataCursor::SetRecordID(*edit, 500);
  if (cursor.IsRemote()) {
    // No request carries the setting: the change is refused rather than stored under
    // a RecordID the server's cursor picks, and the words stay where they were.
    EXPECT_EQ(CodeOf([&] { cursor.ModifyRecord(*edit, true, false, false); }), 11308);
    // The refused change leaves the edit pending, so it is cancelled before the words are looked
    // at.
    cursor.CancelRecord();
    EXPECT_EQ(WordsOfRecord(cursor, oldID),
              (std::vector<std::string>{"1:SOME", "1:TITLE", "2:KEPT", "2:MEMO"}));
    EXPECT_TRUE(VerifyWords(cursor, n));
    return;
  }
  // The keys contain the RecordID, so all four move, those of the memo included, although neither
  // text changed. An upkeep that compared just the texts would leave keys under the old RecordID.
  cursor.ModifyRecord(*edit, true, false, false);
  EXPECT_TRUE(WordsOfRecord(cursor, oldID).empty());
  EXPECT_EQ(WordsOfRecord(cursor, 500),
            (std::vector<std::string>{"1:SOME", "1:TITLE", "2:KEPT", "2:MEMO"}));
  EXPECT_TRUE(VerifyWords(cursor, n));
}

// The word check walks slot 31's pages: a local cursor runs it, a remote one refuses
// it (no request carries it) and its position stays that of the server's cursor, so
// that the delete after it goes through either way.
TEST_P(TextTest, WordCheckLeavesTheCursorUsable) {
  TDataCursor& cursor = Create(DocsDef(), "Docs");
  const std::string notes = "checked memo";
  const int32_t n = AddDoc(cursor, "checked title", &notes);
  std::unique_ptr<TRecord> stored = test::StoredRecord(cursor, n);
  // Both page-level calls are refused by a remote cursor with 11308. The helper VerifyWords used
  // further down serves either kind of cursor.
  if (cursor.IsRemote()) {
    EXPECT_EQ(CodeOf([&] { cursor.VerifyRecordWords(*stored); }), 11308);
    EXPECT_EQ(CodeOf([&] { cursor.RebuildTextIndex(); }), 11308);
  } else {
    EXPECT_TRUE(cursor.VerifyRecordWords(*stored));
  }
  EXPECT_TRUE(VerifyWords(cursor, n));
  EXPECT_EQ(CodeOf([&] { DeleteDoc(cursor, n); }), 0);
  EXPECT_TRUE(TextKeys(cursor).empty());
}

TEST_P(TextTest, DeletingAPartlyIndexedRecordSucceeds) {
  if (Directory->IsRemote()) GTEST_SKIP() << "removes a word key through the index internals of a local cursor";
  TDataCursor& cursor = Create(DocsDef(), "Docs");
  const int32_t n = AddDoc(cursor, "lost found", nullptr);
  const int32_t id = TDataCursor::GetRecordID(cursor.GetCurrentRecordImage());
  std::unique_ptr<TRecord> stored = test::StoredRecord(cursor, n);
  ASSERT_TRUE(cursor.VerifyRecordWords(*stored));
  // One word key goes missing.
  cursor.WriteLockTable();
  // The cursor's current slot is remembered, because the removal works on the text index and the
  // later calls expect the cursor's own index.
  const uint8_t slot = cursor.IndexSlot;
  cursor.SelectIndexSlot(kTextIndexSlot);
  cursor.RemoveWords(1, "Title", "lost", id);
  cursor.SelectIndexSlot(slot);
  // The altered pages are flushed while the write lock is still held, so that whoever locks the
  // table next finds them.
  cursor.FlushBuffers(false, false, false, true, false);
  cursor.WriteUnlockTable();
  // The check must notice the lost key; otherwise the delete below would not be tested on a
  // damaged index.
  EXPECT_FALSE(cursor.VerifyRecordWords(*stored));
  // Deleting looks for LOST, which is gone, and for FOUND. The missing key must not stop the
  // delete or leave the other one behind.
  EXPECT_EQ(CodeOf([&] { DeleteDoc(cursor, n); }), 0);
  EXPECT_TRUE(TextKeys(cursor).empty());
}

TEST_P(TextTest, RebuildIndexesTheRecordsAlreadyThere) {
  if (Directory->IsRemote()) GTEST_SKIP() << "defines and rebuilds the text index, which only a local cursor does";
  TableDef def = DocsDef();
  // An empty descriptor in the text slot makes a table without a full-text index, so the two
  // appends add no keys.
  def.Indexes[kTextIndexSlot] = IndexDescriptor{};
  TDataCursor& cursor = Create(def, "Docs");
  const std::string notes = "memo body";
  AddDoc(cursor, "first title", &notes);
  AddDoc(cursor, "second", nullptr);
  EXPECT_TRUE(TextKeys(cursor).empty());
  CloseAll();
  TDataCursor& owner = Open("Docs", true);
  IndexDescriptor text = owner.GetIndexDef(kTextIndexSlot);
  // The memo is listed before the title, so the order of the definition differs from the field
  // order. The keys are the same, since each carries its field number.
  text.SetFieldNumber(0, 2);
  text.SetFieldNumber(1, 1);
  text.SetFieldCount(2);
  owner.DefineIndex(kTextIndexSlot, text);
  // DefineIndex sets the definition; it is the rebuild that reads the stored records and adds
  // their keys.
  owner.RebuildTextIndex();
  EXPECT_EQ(owner.IndexSlot, kPrimaryIndexSlot) << "the cursor's own index comes back";
  std::vector<std::string> words;
  for (const WordKey& key : TextKeys(owner)) words.push_back(key.Word);
  // Keys are ordered by field first, so the bare words need sorting before the comparison.
  std::sort(words.begin(), words.end());
  EXPECT_EQ(words, (std::vector<std::string>{"BODY", "FIRST", "MEMO", "SECOND", "TITLE"}));
  // The two appends to the new table took the physical numbers 1 and 2.
  for (int32_t n = 1; n <= 2; ++n) {
    EXPECT_TRUE(owner.VerifyRecordWords(*test::StoredRecord(owner, n)));
  }
  // Again from scratch: the old tree goes first.
  owner.RebuildTextIndex();
  // Five keys, not ten: a rebuild that added to the old tree would double them.
  EXPECT_EQ(TextKeys(owner).size(), 5u);
}

// Random appends, changes and deletes with memos, against a model of every record's
// texts: afterwards each record's words verify, and slot 31 holds exactly the keys of
// the live records' words.
TEST_P(TextTest, RandomUpkeepKeepsTheIndexExact) {
  // Small pages and 10,000 steps make the tree split and shrink many times.
  TDataCursor& cursor = Create(DocsDef(1024), "Random");
  const std::vector<std::string> vocabulary = {
      "data", "Data", "base", "index", "word", "key", "page", "the", "and", "leaf", "Root",
      "tree", "memo", "TEXT", "alpha", "beta", "gamma", "delta", "omega", "node", "split"};
  // The fixed seed makes a failure repeatable.
  std::mt19937 random(11);
  auto text = [&](std::size_t limit, int words) {
    std::string out;
    for (int i = 0; i < words; ++i) {
      const std::string& w = vocabulary[random() % vocabulary.size()];
      const std::string sep = (random() % 4 == 0) ? ", " : " ";
      // The separator is counted for the first word too, so a text can end slightly short of its
      // limit but not beyond it.
      if (out.size() + sep.size() + w.size() > limit) break;
      if (!out.empty()) out += sep;
      out += w;
    }
    return out;
  };
  struct Doc {
    std::string Title;
    std::string Notes;
  };
  std::map<int32_t, Doc> model;
  for (int step = 0; step < 10000; ++step) {
    // 0 to 3 append, 4 to 7 change and 8 or 9 delete. Appends outnumber deletes two to one, so the
    // table grows while it is churned.
    const int what = int(random() % 10);
    if (what < 4 || model.empty()) {
      // Braces evaluate the title before the notes. In a plain function call the order of the two
      // random texts would be left to the compiler, and the sequence would differ between builds.
      Doc doc{text(40, int(random() % 5)), text(400, int(random() % 40))};
      const bool writeMemo = random() % 3 != 0;
      // An unwritten memo has no words, so the model must forget the text that was drawn for it.
      if (!writeMemo) doc.Notes.clear();
      const int32_t n = AddDoc(cursor, doc.Title, writeMemo ? &doc.Notes : nullptr);
      model[n] = doc;
    } else {
      auto it = model.begin();
      std::advance(it, random() % model.size());
      if (what < 8) {
        Doc& doc = it->second;
        const std::string title = text(40, int(random() % 5));
        const std::string notes = text(400, int(random() % 40));
        // 0 changes the title alone, 1 the notes alone, 2 and 3 both. The model takes over just
        // what was passed on, as a null pointer keeps the stored text.
        const int change = int(random() % 4);
        const bool newTitle = change != 1;
        const bool newNotes = change != 0;
        ChangeDoc(cursor, it->first, newTitle ? &title : nullptr, newNotes ? &notes : nullptr,
                  step);
        if (newTitle) doc.Title = title;
        if (newNotes) doc.Notes = notes;
      } else {
        DeleteDoc(cursor, it->first);
        model.erase(it);
      }
    }
  }
  std::vector<WordKey> expected;
  TLocaleStringList& stopWords = cursor.GetStopWords();
  // The checks below read index pages, which a remote cursor refuses, so they go through the
  // cursor this helper supplies.
  test::PageReader reader(cursor);
  TDataCursor& pages = reader.Get();
  for (const auto& [n, doc] : model) {
    std::unique_ptr<TRecord> stored = test::StoredRecord(pages, n);
    ASSERT_TRUE(pages.VerifyRecordWords(*stored)) << n;
    const int32_t id = TDataCursor::GetRecordID(*stored);
    for (int16_t field : {int16_t(1), int16_t(2)}) {
      // The list comes from the cursor, so that it tells words apart as the table's own index
      // does. Under a locale a list with other rules could merge words that have separate keys.
      std::unique_ptr<TLocaleStringList> words = cursor.NewTextWordList();
      cursor.SplitTextWords("Random", "", field == 1 ? doc.Title : doc.Notes, *words, false);
      for (int32_t i = 0; i < words->Count(); ++i) {
        int32_t at = 0;
        if (stopWords.Find(words->Get(i), at)) continue;
        // The expected key is upper-cased under the table's locale, since the index stores such
        // keys.
        expected.push_back(WordKey{field, LocaleUpperCaseCopy(GetParam(), words->Get(i)), id, n});
      }
    }
  }
  // The model is walked by record number and the index by key, so both sides are sorted before
  // they are compared.
  std::sort(expected.begin(), expected.end());
  std::vector<WordKey> actual = TextKeys(pages);
  std::sort(actual.begin(), actual.end());
  EXPECT_EQ(actual.size(), expected.size());
  EXPECT_TRUE(actual == expected) << "slot 31 holds exactly the live records' words";
}

// ---------------------------------------------------------------------------------
// Search of one record

TEST_P(TextTest, SearchAndCountOneText) {
  TDataCursor& cursor = Create(DocsDef(), "Docs");
  struct Case {
    const char* Search;
    const char* Text;
    bool Found;
    int32_t Count;
  };
  // The count adds up occurrences in the text for each different search word: "data data" gives 2
  // and not 4, and "data missing" counts 1 though it is not found. Plain stop words drop out of
  // the search, and a search left without words is found in every text with count 0. A prefix is
  // not dropped and matches stop words in the text as well, so "an*" counts 2 in "and an". A lone
  // "*" finds nothing.
  const Case cases[] = {
      {"data*", "database databases data data", true, 4},
      {"data data", "database databases data data", true, 2},
      {"DATA base", "Data, BASE and more", true, 2},
      {"data missing", "data here", false, 1},
      {"", "anything", true, 0},
      {"and", "nothing of it", true, 0},
      {"and the", "", true, 0},
      {"dat*", "A DATUM", true, 1},
      {"dat* zzz", "A DATUM", false, 1},
      {"an*", "and an", true, 2},
      {"*", "star here", false, 0},
      {"xyz*", "abc", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Search) + " in " + c.Text);
    EXPECT_EQ(cursor.TextSearch(1, "Title", c.Search, c.Text), c.Found);
    EXPECT_EQ(cursor.TextOccurs(1, "Title", c.Search, c.Text), c.Count);
  }
}

TEST_P(TextTest, RecordTextsPassTheTextFilter) {
  TDataCursor& cursor = Create(DocsDef(), "Docs");
  // The hook extends the title's text alone, so finding "extra" shows that the text went through
  // it with the right field name.
  DataEngine()->SetOnTextIndexFilter(
      [](const std::string&, const std::string& field, std::string& text) {
        if (field == "Title") text += " extra";
      });
  EXPECT_TRUE(cursor.TextSearch(1, "Title", "extra", "plain"));
  EXPECT_FALSE(cursor.TextSearch(1, "Other", "extra", "plain"));
  AddDoc(cursor, "plain", nullptr);
  // The hook belongs to the engine, not to the cursor, so it is taken away before another test can
  // run with it. The key EXTRA was stored during the append and stays.
  DataEngine()->SetOnTextIndexFilter(nullptr);
  std::vector<std::string> words;
  for (const WordKey& key : TextKeys(cursor)) words.push_back(key.Word);
  EXPECT_EQ(words, (std::vector<std::string>{"EXTRA", "PLAIN"}));
}

// ---------------------------------------------------------------------------------
// TEXTSEARCH in filters

void ClearLevels(TExpToken* t) {
  // Sets the level of a whole expression tree to 0, the children and the arguments of calls
  // included, so that no part of it is answered from an index.
  if (t == nullptr) return;
  t->OptimizeLevel = 0;
  ClearLevels(t->Left.get());
  ClearLevels(t->Right.get());
  for (auto& a : t->Arguments) ClearLevels(a.get());
}

std::set<int32_t> Bits(const TRecordsBitmap& bitmap) {
  std::set<int32_t> bits;
  // FindNextSetBit takes n as its starting point and returns the bit it found in it, so the loop
  // hands each result back as the next start.
  int32_t n = 0;
  while (bitmap.FindNextSetBit(n)) bits.insert(n);
  return bits;
}

// The records a filter passes: its bitmap, or for a remote cursor (whose filters the
// server evaluates) the records the cursor walks while the filter is the active one.
std::set<int32_t> Passing(TDataCursor& c, const TFilter& filter) {
  // A local filter has its result in its bitmap and need not be active for this. The walk below
  // depends on the filter being the single active one.
  if (!c.IsRemote()) return Bits(filter.Bitmap);
  std::set<int32_t> passing;
  std::unique_ptr<TRecord> record = c.MakeRecordBuffer();
  c.SetToBegin();
  while (c.GetNextRecord(record.get()) == 0) passing.insert(c.GetPhysicalRecordNumber());
  return passing;
}

// "Docs" with an extra string "Plain" that is not text-indexed.
TableDef FilterDocsDef() {
  // The index definitions stay as they were, so field 4 is not part of the text slot and a search
  // in it has to read the records.
  TableDef def = DocsDef(1024);
  def.Fields.push_back(MakeField(4, "Plain", kTypeString, 40));
  return def;
}

TEST_P(TextTest, FilterLevelsOfTextSearch) {
  TDataCursor& c = Create(FilterDocsDef(), "Docs");
  struct Case {
    const char* Text;
    uint8_t Level;
  };
  // Under a collation the words with one prefix are no one range of the index.
  const uint8_t prefixLevel = GetParam() == 0 ? 2 : 0;
  // Level 2 means that the index answers the whole filter, 1 a part of it and 0 nothing. Stop
  // words alone, or an empty search, need no lookup and stay at 2. 'an*' drops to 0 because it
  // also matches stop words such as "and", which have no keys. Comparing the call's result with
  // TRUE or FALSE loses the index, while NOT keeps level 1. Code has no text index, so the AND is
  // answered in part.
  const Case cases[] = {
      {"TEXTSEARCH('data base' IN Title)", 2},
      {"TEXTSEARCH('dat*' IN Notes)", prefixLevel},
      {"TEXTSEARCH('and the' IN Title)", 2},
      {"TEXTSEARCH('' IN Title)", 2},
      {"NOT TEXTSEARCH('data' IN Title)", 1},
      {"TEXTSEARCH('data' IN Title) = FALSE", 0},
      {"TEXTSEARCH('data' IN Title) <> TRUE", 0},
      {"TEXTSEARCH('an*' IN Title)", 0},
      {"TEXTSEARCH('*' IN Title)", 0},
      {"TEXTSEARCH('data' IN Plain)", 0},
      {"TEXTSEARCH('data' IN Title) AND Code > 3", 1},
  };
  for (const Case& lc : cases) {
    SCOPED_TRACE(lc.Text);
    TFilter* f = c.AddFilter(nullptr, lc.Text, nullptr, true, nullptr, false, true, false, false);
    EXPECT_EQ(f->OptimizeLevel, lc.Level);
    c.DropFilter(f);
  }
}

// Random documents, some deleted, and TEXTSEARCH filters of random words: the index
// path, the record-by-record path and the per-record search of the model's texts give
// the same records.
TEST_P(TextTest, FilterPathsAgreeOnRandomTexts) {
  TDataCursor& c = Create(FilterDocsDef(), "Docs");
  const std::vector<std::string> vocabulary = {"data", "Base", "index", "key", "the", "and",
                                               "leaf", "root", "alpha", "beta", "Databases",
                                               "dat", "keys", "an", "tree"};
  // Fixed seed, so that a failing search can be repeated with the same documents.
  std::mt19937 random(5);
  auto text = [&](std::size_t limit, int words) {
    std::string out;
    for (int i = 0; i < words; ++i) {
      const std::string& w = vocabulary[random() % vocabulary.size()];
      if (out.size() + 1 + w.size() > limit) break;
      if (!out.empty()) out += random() % 3 == 0 ? ". " : " ";
      out += w;
    }
    return out;
  };
  std::map<int32_t, std::pair<std::string, std::string>> model;
  // 300 documents less 40 deleted ones leave 260 in the model. The deleted records are there to
  // show up in a result that fails to exclude them.
  for (int i = 0; i < 300; ++i) {
    const std::string title = text(40, int(random() % 5));
    const std::string notes = text(300, int(random() % 25));
    model[AddDoc(c, title, &notes, i)] = {title, notes};
  }
  for (int i = 0; i < 40; ++i) {
    auto it = model.begin();
    std::advance(it, random() % model.size());
    DeleteDoc(c, it->first);
    model.erase(it);
  }
  // The searches cover the separate paths: words joined by AND, stop words alone and the empty
  // search (every record), prefixes alone and next to a word, a prefix that includes stop words, a
  // word that does not occur, and a different case.
  const std::vector<std::string> searches = {"data", "data base", "the", "and the", "",
                                             "dat*", "Data* key", "ke* root", "beta alpha leaf",
                                             "missing", "an*", "INDEX"};
  for (const std::string& search : searches) {
    for (const char* field : {"Title", "Notes"}) {
      const std::string filter = "TEXTSEARCH('" + search + "' IN " + field + ")";
      SCOPED_TRACE(filter);
      std::set<int32_t> expected;
      for (const auto& [n, doc] : model) {
        const std::string& value = std::string(field) == "Title" ? doc.first : doc.second;
        // The expectation comes from the model's texts and not from the index, so an error in the
        // index cannot hide on both sides.
        if (c.TextSearch(1, field, search, value)) expected.insert(n);
      }
      // The two filters have the same text and differ in the argument that asks for optimization.
      // The second also has its levels cleared, which forces the path that reads each record.
      TFilter* fast = c.AddFilter(nullptr, filter.c_str(), nullptr, true, nullptr, false, true,
                                  false, false);
      TFilter* slow = c.AddFilter(nullptr, filter.c_str(), nullptr, true, nullptr, false, false,
                                  false, false);
      ClearLevels(slow->Expression);
      slow->OptimizeLevel = 0;
      c.ActivateFilter(slow);
      EXPECT_EQ(Passing(c, *slow), expected);
      EXPECT_EQ(c.GetRecordCount(), int32_t(expected.size()));
      // One filter is switched off before the next is switched on, since active filters together
      // would narrow the result and blur which path gave it.
      c.DeactivateFilter(slow);
      c.ActivateFilter(fast);
      EXPECT_EQ(Passing(c, *fast), expected);
      EXPECT_EQ(c.GetRecordCount(), int32_t(expected.size()));
      // The negation passes exactly the other live records.
      const std::string negated = "NOT " + filter;
      TFilter* other = c.AddFilter(nullptr, negated.c_str(), nullptr, true, nullptr, false, true,
                                   false, false);
      c.DeactivateFilter(fast);
      c.ActivateFilter(other);
      // With 260 live records and 25 passing, the negation must count 235. A larger number would
      // mean that deleted records got in.
      EXPECT_EQ(c.GetRecordCount(), int32_t(model.size() - expected.size()));
      c.DropFilter(other);
      c.DropFilter(fast);
      c.DropFilter(slow);
      // The first failing search ends the test, as the later ones would mostly repeat the message.
      if (HasFailure()) return;
    }
  }
}

// Words that a case-blind collation takes for one although their keys differ (sharp s
// and ss), or that differ in case or accents only: after an append and a change slot
// 31 holds one key for each word of the text as the index tells keys apart, each of
// them verifies, the index and the per-record search agree on every probe word, and
// a delete leaves no key behind.
TEST_P(TextTest, WordsAreOneExactlyWhenTheirKeysAreOne) {
  // The literal is split in two because a hex escape takes in each hex digit that follows: written
  // in one piece, the final e would become part of the escape.
  const std::string strasse = "stra\xDF" "e";  // Windows-1252
  const std::string cafe = "caf\xE9";
  const std::string masse = "Ma\xDF" "e";
  struct Case {
    std::string First;
    std::string Then;
  };
  // The pairs go from one spelling to the other in both directions and also put both into one
  // text. Where their keys differ, the change must remove one key and leave the other alone.
  const Case cases[] = {
      {strasse, "Strasse"},
      {"Strasse", strasse},
      {strasse + " Strasse", "Strasse"},
      {"STRASSE", "strasse " + strasse},
      {cafe, "cafe Caf\xC9"},
      {masse + " masse", "MASSE"},
  };
  const std::vector<std::string> probes = {strasse, "Strasse", "STRA\xDF" "E", "cafe", cafe,
                                           "masse", masse};
  int table = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.First + " -> " + c.Then);
    // Each case gets a table of its own, so counting all the keys in the index counts those of one
    // record.
    TDataCursor& cursor = Create(DocsDef(), "Words" + std::to_string(table++));
    auto check = [&](int32_t n, const std::string& text) {
      SCOPED_TRACE(text);
      std::unique_ptr<TLocaleStringList> words = cursor.NewTextWordList();
      cursor.SplitTextWords(cursor.TableName, "Title", text, *words, false);
      // The number is taken from the word list and not written down, because the locale decides
      // whether two spellings give one key or two. No text here contains a stop word, so the two
      // counts must match.
      EXPECT_EQ(TextKeys(cursor).size(), std::size_t(words->Count()));
      EXPECT_TRUE(VerifyWords(cursor, n));
      for (const std::string& probe : probes) {
        const std::string filter = "TEXTSEARCH('" + probe + "' IN Title)";
        TFilter* f = cursor.AddFilter(nullptr, filter.c_str(), nullptr, true, nullptr, false,
                                      true, false, false);
        // Level 2 makes sure that the index is asked; otherwise the next comparison would set the
        // per-record search against itself.
        EXPECT_EQ(f->OptimizeLevel, 2) << filter;
        cursor.ActivateFilter(f);
        EXPECT_EQ(Passing(cursor, *f).count(n) == 1, cursor.TextSearch(1, "Title", probe, text))
            << filter;
        cursor.DropFilter(f);
      }
    };
    const int32_t n = AddDoc(cursor, c.First, nullptr);
    check(n, c.First);
    ChangeDoc(cursor, n, &c.Then, nullptr, 1);
    // Run again after the change, to catch a key left over from the first text or one missing for
    // the second.
    check(n, c.Then);
    DeleteDoc(cursor, n);
    // The delete works from the stored text and must reach each key that the append and the change
    // left, under spellings that the collation treats as equal.
    EXPECT_TRUE(TextKeys(cursor).empty());
    if (HasFailure()) return;
  }
}

// The parameter is the locale that Create gives the table. Each test runs once per value, and the
// value is part of its name, as in Locale1031.
INSTANTIATE_TEST_SUITE_P(Locales, TextTest, ::testing::Values(0u, 1031u, 1033u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return "Locale" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace vizara
