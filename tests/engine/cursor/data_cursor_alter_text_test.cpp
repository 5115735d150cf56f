// Altering a table with a full-text index: the word keys of slot 31 follow a change of
// the text-indexed fields, of the stop words and of the character sets, on the index
// rebuild and on the full rewrite alike; the table's own parameters survive an alter
// that does not name them; a record dropped for a duplicate leaves no words behind;
// and an abort leaves every file and the stored parameters as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/error_codes.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/engine/cursor/text_support.h"

namespace vizara {
namespace {

using test::MakeField;
using test::MakeIndex;
using test::TableDef;
using test::WordKey;

struct Structure {
  std::vector<FieldDescriptor> Fields;
  std::array<IndexDescriptor, kIndexSlotCount> Indexes{};
  int32_t IndexCount = 0;
};

// A word key without its record number, which a rewrite may change.
using Word = std::tuple<int16_t, std::string, int32_t>;

std::string Upper(std::string text) {
  for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class AlterTextTest : public test::PostingFixture {
 protected:
  // "Docs": Title string(40), Notes memo, Code integer, Tag string(10); the title is
  // text-indexed, stop words "the" and "memo".
  void SetUp() override {
    test::PostingFixture::SetUp();
    Session->SetPrivateDir(Private.str());
    TableDef def = test::DocsDef(1024);
    def.Fields.push_back(MakeField(4, "Tag", kTypeString, 10));
    IndexDescriptor& text = def.Indexes[kTextIndexSlot];
    text = IndexDescriptor{};
    text.SetFieldNumber(0, 1);
    text.SetFieldCount(1);
    TLocaleStringList stop;
    stop.Add("the");
    stop.Add("memo");
    TDataCursor& creator = NewCursor("Docs");
    creator.Exclusive = true;
    creator.ReadOnly = false;
    const TCharSet none{};
    creator.CreateTable(0, 1, 0, false, "", "test", def.PageSize, def.BlockSize, -1, &stop, none,
                        none, false, int32_t(def.Fields.size()), def.Fields.data(),
                        int32_t(def.Fields.size()) - 1, 0, def.Indexes.data(),
                        kIndexSlotCount - 1);
    TDataCursor& cursor = Open();
    // Titles and notes: tags repeat every three records, some notes absent.
    for (int i = 0; i < 12; ++i) {
      const std::string title = "the title" + std::to_string(i) + " common word" + std::to_string(i % 4);
      const std::string notes = "memo body" + std::to_string(i) + " shared";
      AppendDoc(cursor, title, i % 3 == 0 ? nullptr : &notes, i, "tag" + std::to_string(i % 3));
    }
    cursor.CloseCursor(false);
  }

  void AppendDoc(TDataCursor& cursor, const std::string& title, const std::string* notes,
                 int32_t code, const std::string& tag) {
    std::unique_ptr<TRecord> record = test::NewRecord(cursor);
    test::SetText(cursor, *record, 1, title);
    test::SetInt(cursor, *record, 3, code);
    test::SetText(cursor, *record, 4, tag);
    if (notes != nullptr) test::SetBlobText(cursor, *record, 2, *notes);
    test::Append(cursor, *record);
    cursor.FreeAllBlobs(true, true);
  }

  TDataCursor& Open() {
    TDataCursor& cursor = NewCursor("Docs");
    cursor.Exclusive = true;
    cursor.OpenCursor();
    return cursor;
  }
  Structure Current() {
    TDataCursor& cursor = Open();
    Structure s;
    for (int32_t p = 1; p <= cursor.GetTableFieldCount(); ++p) {
      s.Fields.push_back(cursor.GetFieldDef(p));
    }
    s.IndexCount = cursor.GetIndexCount();
    for (int32_t slot = 0; slot <= s.IndexCount; ++slot) s.Indexes[slot] = cursor.GetIndexDef(slot);
    s.Indexes[kTextIndexSlot] = cursor.GetIndexDef(kTextIndexSlot);
    cursor.CloseCursor(false);
    return s;
  }
  void Alter(const Structure& s, const TStringList* stopWords = nullptr,
             const TCharSet& space = TCharSet{}, int32_t pageSize = 1024,
             TDataCursor* on = nullptr) {
    TDataCursor& cursor = on != nullptr ? *on : NewCursor("Docs");
    cursor.Exclusive = true;
    const TCharSet none{};
    // The data-lost question reaches a remote caller only when asked for.
    cursor.AlterTable(0, 1, 0, false, "", "test", pageSize, 128, -1, stopWords, space, none,
                      false, false, cursor.DataLostCallback.Bound(), int32_t(s.Fields.size()),
                      s.Fields.data(), s.IndexCount, s.Indexes.data());
  }

  // The words slot 31 must hold: every non-stop word of every text-indexed field of
  // every live record, upper-cased, keyed by the field's number and the RecordID.
  std::multiset<Word> Expected(TDataCursor& cursor, const std::set<std::string>& stop) {
    std::multiset<Word> words;
    const IndexDescriptor& text = cursor.GetIndexDef(kTextIndexSlot);
    for (const test::Row& row : test::ReadRows(cursor)) {
      for (int i = 0; i < text.GetFieldCount(); ++i) {
        const int16_t field = text.GetFieldNumber(i);
        const std::string& value = row.Values[std::size_t(field - 1)];
        if (value == "<null>") continue;
        std::set<std::string> distinct;
        std::istringstream in(value);
        for (std::string w; in >> w;) {
          if (stop.count(Upper(w)) == 0) distinct.insert(Upper(w));
        }
        for (const std::string& w : distinct) words.insert({field, w, row.RecordID});
      }
    }
    return words;
  }
  std::multiset<Word> Held(TDataCursor& cursor) {
    std::multiset<Word> words;
    for (const WordKey& key : test::TextKeys(cursor)) {
      words.insert({key.Field, key.Word, key.RecordID});
    }
    return words;
  }
  // Slot 31 holds exactly the expected words, each pointing at its record, and every
  // other index matches the records.
  void ExpectWordsExact(const std::set<std::string>& stop) {
    TDataCursor& cursor = Open();
    EXPECT_EQ(Held(cursor), Expected(cursor, stop));
    test::ExpectIndexesMatchData(cursor);
    cursor.CloseCursor(false);
    ExpectStoredWords();
  }
  // Each stored record's words against the pages, read by a cursor of the folder's
  // own directory (in a remote run the local one beside the server's).
  void ExpectStoredWords() {
    TDataDirectory* local = Directory->IsRemote() ? test::LocalTwinDirectory() : Directory;
    Cursors.push_back(std::make_unique<TDataCursor>(*local, false));
    TDataCursor& reader = *Cursors.back();
    reader.SetTableName("Docs");
    reader.Exclusive = true;
    reader.OpenCursor();
    const int32_t total = reader.GetPhysicalRecordCount();
    for (int32_t n = 1; n <= total; ++n) {
      std::unique_ptr<TRecord> record = reader.MakeRecordBuffer();
      const std::vector<uint8_t> image = test::StoredImage(reader, n);
      std::copy(image.begin(), image.end(), record->Data.begin());
      record->BufferNumber = n;
      if (record->GetState() == kRecordStateDeleted) continue;
      EXPECT_TRUE(reader.VerifyRecordWords(*record)) << "record " << n;
    }
    reader.CloseCursor(false);
  }
  std::vector<std::string> StopWords() {
    TDataCursor& cursor = Open();
    const std::vector<std::string> words = test::ListWords(cursor.GetStopWords());
    cursor.CloseCursor(false);
    return words;
  }

  test::TempDir Private;
};

TEST_F(AlterTextTest, TheTableStartsWithExactWords) { ExpectWordsExact({"THE", "MEMO"}); }

// Each change that concerns the full-text index, by the path it takes: the words
// afterwards are exactly those of the records under the parameters in force.
TEST_F(AlterTextTest, WordsFollowEachChange) {
  struct Case {
    std::string Name;
    std::function<void(Structure&)> Change;
    std::vector<std::string> StopWords;  // empty: keep the table's
    std::set<std::string> InForce;
    bool Rewrite;
  };
  const std::vector<Case> cases = {
      {"memo joins the text index",
       [](Structure& s) {
         s.Indexes[kTextIndexSlot].SetFieldNumber(1, 2);
         s.Indexes[kTextIndexSlot].SetFieldCount(2);
       },
       {}, {"THE", "MEMO"}, false},
      {"title leaves, tag joins",
       [](Structure& s) { s.Indexes[kTextIndexSlot].SetFieldNumber(0, 4); }, {}, {"THE", "MEMO"},
       false},
      {"text index dropped",
       [](Structure& s) {
         s.Indexes[kTextIndexSlot].SetFieldNumber(0, 0);
         s.Indexes[kTextIndexSlot].SetFieldCount(0);
       },
       {}, {"THE", "MEMO"}, false},
      {"new stop words", [](Structure&) {}, {"common", "memo"}, {"COMMON", "MEMO"}, false},
      {"title shortened to 12: rewrite",
       [](Structure& s) { s.Fields[0].Size = 12; }, {}, {"THE", "MEMO"}, true},
      {"field moved and memo indexed: rewrite",
       [](Structure& s) {
         std::swap(s.Fields[2], s.Fields[3]);
         s.Indexes[kTextIndexSlot].SetFieldNumber(1, 2);
         s.Indexes[kTextIndexSlot].SetFieldCount(2);
       },
       {}, {"THE", "MEMO"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TearDown();
    for (const std::string& folder : {Folder.str(), Private.str()}) {
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::filesystem::remove_all(entry.path());
      }
    }
    SetUp();
    const std::vector<uint8_t> dataBefore = test::FileBytes(Folder.file("Docs.dat"));
    Structure s = Current();
    c.Change(s);
    TLocaleStringList stop;
    for (const std::string& w : c.StopWords) stop.Add(w);
    Alter(s, c.StopWords.empty() ? nullptr : &stop);
    const std::vector<uint8_t> dataAfter = test::FileBytes(Folder.file("Docs.dat"));
    // Only the 512-byte header's counter may change without a rewrite.
    const bool recordsChanged =
        dataBefore.size() != dataAfter.size() ||
        !std::equal(dataBefore.begin() + 512, dataBefore.end(), dataAfter.begin() + 512);
    EXPECT_EQ(recordsChanged, c.Rewrite);
    ExpectWordsExact(c.InForce);
    std::vector<std::string> words = StopWords();
    std::vector<std::string> wanted;
    for (const std::string& w : c.InForce) wanted.push_back(Upper(w));
    for (std::string& w : words) w = Upper(w);
    std::sort(words.begin(), words.end());
    EXPECT_EQ(words, wanted) << "the table keeps its parameters";
  }
}

// A search through slot 31 finds the words of a memo that joined the index, and a
// second alter that empties the word tree gives its pages back.
TEST_F(AlterTextTest, RepeatedRebuildsReuseTheIndexPages) {
  Structure s = Current();
  s.Indexes[kTextIndexSlot].SetFieldNumber(1, 2);
  s.Indexes[kTextIndexSlot].SetFieldCount(2);
  Alter(s);
  const auto size = std::filesystem::file_size(Folder.file("Docs.idx"));
  TLocaleStringList first;
  first.Add("shared");
  TLocaleStringList second;
  second.Add("common");
  for (int round = 0; round < 6; ++round) Alter(s, round % 2 == 0 ? &first : &second);
  EXPECT_LE(std::filesystem::file_size(Folder.file("Docs.idx")), size + 2 * 1024)
      << "the old word trees are freed";
  ExpectWordsExact({"COMMON"});
}

// New space characters cut the words differently: "title3" splits at the digit 3
// when digits become spaces.
TEST_F(AlterTextTest, NewSpaceCharactersSplitTheWordsAnew) {
  Structure s = Current();
  TDataCursor& probe = Open();
  TCharSet space{};
  probe.GetSpaceChars(space);
  probe.CloseCursor(false);
  for (int c = '0'; c <= '9'; ++c) space[std::size_t(c / 8)] |= uint8_t(1u << (c % 8));
  Alter(s, nullptr, space);
  TDataCursor& cursor = Open();
  std::set<std::string> words;
  for (const WordKey& key : test::TextKeys(cursor)) words.insert(key.Word);
  EXPECT_EQ(words, (std::set<std::string>{"COMMON", "TITLE", "WORD"}));
  cursor.CloseCursor(false);
  ExpectStoredWords();
}

// A new unique index over the repeating tags together with the memo joining the text
// index: the records dropped as duplicates leave no word behind, the kept ones have
// all of theirs.
TEST_F(AlterTextTest, DroppedDuplicatesLeaveNoWords) {
  Structure s = Current();
  s.Indexes[1] = MakeIndex("ByTag", {4}, true);
  s.IndexCount = 1;
  s.Indexes[kTextIndexSlot].SetFieldNumber(1, 2);
  s.Indexes[kTextIndexSlot].SetFieldCount(2);
  Alter(s);
  TDataCursor& cursor = Open();
  EXPECT_EQ(cursor.GetTotalRecordCount(), 3);
  cursor.CloseCursor(false);
  ExpectWordsExact({"THE", "MEMO"});
}

// A Continue of False during the rebuild of slot 31 leaves every file as it was, and
// the stored parameters too.
TEST_F(AlterTextTest, AnAbortedRebuildKeepsTheWordsAndParameters) {
  const auto before = test::FolderFiles(Folder.str());
  Structure s = Current();
  s.Indexes[1] = MakeIndex("ByTag", {4}, true);
  s.IndexCount = 1;
  s.Indexes[kTextIndexSlot].SetFieldNumber(1, 2);
  s.Indexes[kTextIndexSlot].SetFieldCount(2);
  TLocaleStringList stop;
  stop.Add("shared");
  TDataCursor& cursor = NewCursor("Docs");
  cursor.SetDataLostCallback(nullptr, [](void*, uint8_t, const std::string&, bool& go, bool&) {
    go = false;
  });
  EXPECT_EQ(test::CodeOf([&] { Alter(s, &stop, TCharSet{}, 1024, &cursor); }), VIZARA_KEYVIOL);
  EXPECT_EQ(test::FolderFiles(Folder.str()), before);
  EXPECT_EQ(StopWords(), (std::vector<std::string>{"memo", "the"}));
  ExpectWordsExact({"THE", "MEMO"});
}

}  // namespace
}  // namespace vizara
