// The full-text index between real processes: two processes posting documents with
// memos at the same time leave an index that holds exactly the words of the records,
// and a filter of one process finds the words another process posted.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "platform/locale.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/core/lock_waits.h"
#include "tests/engine/cursor/posting_support.h"
#include "tests/engine/cursor/text_support.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using test::ChildChannel;
using test::ChildProcess;

// One process's session with one open cursor on the table.
struct Process {
  // Each process opens its own session on the engine it holds. The posters contend for the same
  // table's locks, so the retry count and the wait time are set before the directory and the
  // cursor are opened.
  explicit Process(const std::string& path) : Session(*DataEngine()) {
    Session.SetLockRetryCount(200);
    Session.SetLockWaitTime(5);
    TDataDirectory* directory = Session.OpenDirectory("", path, false, false, false);
    Cursor = std::make_unique<TDataCursor>(*directory, false);
    Cursor->SetTableName("Docs");
    Cursor->OpenCursor();
  }
  ~Process() {
    // The cursor was built on a directory of this session, so it has to be gone before the
    // directories are closed.
    Cursor.reset();
    Session.CloseAllDirectories();
  }
  // Declared ahead of the cursor, so that the cursor is destroyed first even without the explicit
  // reset.
  TDataSession Session;
  std::unique_ptr<TDataCursor> Cursor;
};

class TextProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ShortenTableLockWaits(*engine, 2000);
    engine->Startup("vizara.lck");
    // Made and closed before any child: the parent holds no file open when it forks.
    TDataSession session(*engine);
    TDataDirectory* directory = session.OpenDirectory("", dir.str(), false, false, false);
    {
      // The inner block ends the creating cursor before its directory is closed below.
      TDataCursor creator(*directory, false);
      creator.SetTableName("Docs");
      // Pages of 1,024 bytes spread the word keys over more index pages, so the two posters meet
      // more page splits.
      test::CreateWith(creator, test::DocsDef(1024));
    }
    session.CloseAllDirectories();
  }
  void TearDown() override { engine->Shutdown(); }

  // Declared before the engine and so destroyed after it: the folder outlives the engine that
  // works in it.
  test::TempDir dir;
  TStandaloneEngine engine;
};

// Random appends, changes and deletes of the process's own documents.
int PostDocuments(const std::string& path, uint32_t seed, ChildChannel& channel) {
  // The body of a posting child. It opens the table, reports 'o' and waits for the parent's byte
  // before its first write, then makes 300 random steps. Its result becomes the exit code that the
  // parent checks.
  Process p(path);
  TDataCursor& c = *p.Cursor;
  const std::vector<std::string> vocabulary = {"shared", "table", "lock", "page", "word",
                                               "and",    "the",   "key",  "Leaf", "split"};
  // A fixed seed makes each child's sequence of steps repeatable, though not the way the two
  // sequences interleave.
  std::mt19937 random(seed);
  auto text = [&](std::size_t limit, int words) {
    std::string out;
    for (int i = 0; i < words; ++i) {
      const std::string& w = vocabulary[random() % vocabulary.size()];
      // The limit leaves out the suffix added at the end: with limit 30 and seed 1 a text has at
      // most 33 characters. A text of zero words is " p1", so each text carries a word that tells
      // its poster.
      if (out.size() + 1 + w.size() > limit) break;
      if (!out.empty()) out += ' ';
      out += w;
    }
    return out + " p" + std::to_string(seed);
  };
  channel.Send('o');
  channel.Receive();
  std::vector<int32_t> mine;
  for (int step = 0; step < 300; ++step) {
    // 0 and 1 append, 2 changes and 3 deletes, so about half of the steps append. With no document
    // left each value appends.
    const int what = int(random() % 4);
    if (what < 2 || mine.empty()) {
      const std::string notes = text(300, int(random() % 20));
      mine.push_back(test::AddDoc(c, text(30, int(random() % 4)), &notes));
      continue;
    }
    const std::size_t at = random() % mine.size();
    if (what == 2) {
      const std::string title = text(30, int(random() % 4));
      const std::string notes = text(300, int(random() % 20));
      // A null pointer for the notes leaves the stored memo as it is, so about half of the changes
      // must keep the memo's words.
      test::ChangeDoc(c, mine[at], &title, random() % 2 == 0 ? &notes : nullptr, step);
    } else {
      test::DeleteDoc(c, mine[at]);
      // A deleted number no longer belongs to this process and must not be picked again.
      mine.erase(mine.begin() + std::ptrdiff_t(at));
    }
  }
  return 0;
}

TEST_F(TextProcessTest, ConcurrentPostersLeaveAnExactIndex) {
  const std::string path = dir.str();
  ChildProcess first([path](ChildChannel& channel) { return PostDocuments(path, 1, channel); });
  ChildProcess second([path](ChildChannel& channel) { return PostDocuments(path, 2, channel); });
  // Both children must have the table open before either gets its go, or one could finish posting
  // before the other starts.
  ASSERT_EQ(first.Receive(), 'o');
  ASSERT_EQ(second.Receive(), 'o');
  first.Send('g');
  second.Send('g');
  ASSERT_EQ(first.Wait(), 0);
  ASSERT_EQ(second.Wait(), 0);

  // Opened after both children have ended, so the comparison reads a table at rest.
  Process p(path);
  TDataCursor& c = *p.Cursor;
  std::vector<test::WordKey> expected;
  TLocaleStringList& stopWords = c.GetStopWords();
  int32_t live = 0;
  for (int32_t n = 1; n <= c.GetPhysicalRecordCount(); ++n) {
    std::unique_ptr<TRecord> record = c.MakeRecordBuffer();
    // This walk goes by physical number and meets deleted records too. StoredImage yields bare
    // bytes, hence the record number is set by hand.
    const std::vector<uint8_t> image = test::StoredImage(c, n);
    std::copy(image.begin(), image.end(), record->Data.begin());
    record->BufferNumber = n;
    if (image[0] == kRecordStateDeleted) continue;
    ++live;
    ASSERT_TRUE(c.VerifyRecordWords(*record)) << n;
    // The word check works on the text index, so the cursor is put back on its primary index
    // before the memo is read.
    c.SelectIndexSlot(kPrimaryIndexSlot);
    const int32_t id = TDataCursor::GetRecordID(*record);
    const std::string title = test::GetText(c, *record, 1);
    const std::string notes = test::ReadNotes(c, *record);
    for (int16_t field : {int16_t(1), int16_t(2)}) {
      TLocaleStringList words;
      // A word repeated in one text may be expected once, because the index keeps one key for it
      // per field and record.
      words.SetSorted(true);
      c.SplitTextWords("Docs", "", field == 1 ? title : notes, words, false);
      for (int32_t i = 0; i < words.Count(); ++i) {
        int32_t index = 0;
        // "and" and "the" are in the vocabulary to prove that stop words get no key.
        if (stopWords.Find(words.Get(i), index)) continue;
        expected.push_back(test::WordKey{field, LocaleUpperCaseCopy(0, words.Get(i)), id, n});
      }
    }
  }
  EXPECT_EQ(live, c.GetTotalRecordCount());
  // Both sides are sorted, as one was gathered by record and the other comes in index order.
  std::sort(expected.begin(), expected.end());
  std::vector<test::WordKey> actual = test::TextKeys(c);
  std::sort(actual.begin(), actual.end());
  EXPECT_EQ(actual.size(), expected.size());
  EXPECT_TRUE(actual == expected);
}

// The reader sets its filter on an empty table, the writer then posts two documents, and the
// reader refreshes and counts again. The bytes sent through the parent force this order.
TEST_F(TextProcessTest, FilterFindsWordsPostedElsewhere) {
  const std::string path = dir.str();
  ChildProcess reader([path](ChildChannel& channel) {
    Process p(path);
    TDataCursor& c = *p.Cursor;
    // Both words must occur, in whatever case: "a Quantum LEAP forward" passes and "quantum only"
    // does not, so the count goes from 0 to 1.
    TFilter* filter = c.AddFilter(nullptr, "TEXTSEARCH('quantum leap' IN Notes)", nullptr, true,
                                  nullptr, false, true, false, false);
    c.ActivateFilter(filter);
    const int32_t before = c.GetRecordCount();
    channel.Send('o');
    channel.Receive();
    c.Refresh();
    const int32_t after = c.GetRecordCount();
    // Level 2 is demanded as well, so that the count comes from the index and not from reading the
    // records one by one.
    return before == 0 && after == 1 && filter->OptimizeLevel == 2 ? 0 : 1;
  });
  ChildProcess writer([path](ChildChannel& channel) {
    Process p(path);
    channel.Receive();
    const std::string notes = "a Quantum LEAP forward";
    test::AddDoc(*p.Cursor, "first", &notes);
    const std::string other = "quantum only";
    test::AddDoc(*p.Cursor, "second", &other);
    channel.Send('a');
    return 0;
  });
  ASSERT_EQ(reader.Receive(), 'o');
  writer.Send('g');
  ASSERT_EQ(writer.Receive(), 'a');
  reader.Send('g');
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_EQ(reader.Wait(), 0);
}

}  // namespace
}  // namespace vizara
