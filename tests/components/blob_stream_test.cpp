// BLOB streams of a table data set: the three modes, seeks, reads past the end, sizes,
// streams one after another on a changed field, the refusals, and the open BLOBs an
// edit gives back however it ends.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "components/blob_stream.h"
#include "components/engine_component.h"
#include "components/record_data_set.h"
#include "platform/classes/stream.h"
#include "tests/components/data_set_fixture.h"

namespace vizara::components {
namespace {

class BlobStreamTest : public DataSetTest {
 protected:
  void SetUp() override {
    DataSetTest::SetUp();
    table = Table();
    table->Open();
    table->Append();
    table->FieldByName("Name")->SetAsString("Ann");
    table->FieldByName("Notes")->SetAsString("0123456789");
    table->Post();
    notes = table->FieldByName("Notes");
  }
  void TearDown() override {
    table.reset();
    DataSetTest::TearDown();
  }
  std::string ReadAll(fw::TStream& stream) {
    stream.SetPosition(0);
    return stream.ReadRest();
  }

  std::unique_ptr<TTestTable> table;
  fw::TField* notes = nullptr;
};

TEST_F(BlobStreamTest, ReadModeSeeksAndReadsPastTheEnd) {
  auto stream = table->CreateBlobStream(notes, fw::bmRead);
  EXPECT_EQ(stream->Size(), 10);
  EXPECT_EQ(stream->Seek(0, fw::soEnd), 10);
  EXPECT_EQ(stream->Seek(-3, fw::soEnd), 7);
  char bytes[100] = {};
  EXPECT_EQ(stream->Read(bytes, 100), 3);
  EXPECT_EQ(std::string(bytes, 3), "789");
  EXPECT_EQ(stream->Position(), 10);
  EXPECT_EQ(stream->Read(bytes, 100), 0);
  EXPECT_EQ(stream->Position(), 10);
  EXPECT_EQ(stream->Seek(-4, fw::soCurrent), 6);
  EXPECT_EQ(stream->Seek(2, 7), 6);  // an unknown origin leaves the position
}

TEST_F(BlobStreamTest, ANegativePositionIsRefused) {
  auto stream = table->CreateBlobStream(notes, fw::bmRead);
  stream->Seek(4, fw::soBeginning);
  EXPECT_THROW(stream->Seek(-1, fw::soBeginning), fw::EStreamError);
  EXPECT_THROW(stream->Seek(-5, fw::soCurrent), fw::EStreamError);
  EXPECT_THROW(stream->Seek(-11, fw::soEnd), fw::EStreamError);
  EXPECT_THROW(stream->Seek(int64_t(1) << 32, fw::soBeginning), fw::EStreamError);
  EXPECT_EQ(stream->Position(), 4);
  char bytes[2] = {};
  EXPECT_EQ(stream->Read(bytes, 2), 2);
  EXPECT_EQ(std::string(bytes, 2), "45");
}

TEST_F(BlobStreamTest, WritingNeedsEditOrInsert) {
  EXPECT_EQ(MessageOf([&] { table->CreateBlobStream(notes, fw::bmWrite); }),
            "Table is not in edit or insert mode");
  EXPECT_EQ(MessageOf([&] { table->CreateBlobStream(notes, fw::bmReadWrite); }),
            "Table is not in edit or insert mode");
  table->Edit();
  notes->ReadOnly = true;
  EXPECT_EQ(MessageOf([&] { table->CreateBlobStream(notes, fw::bmWrite); }),
            "Field 'Notes' cannot be modified");
  notes->ReadOnly = false;
  EXPECT_EQ(MessageOf([&] { table->CreateBlobStream(table->FieldByName("Name"), fw::bmRead); }),
            "Invalid class typecast");
  table->Cancel();
  EXPECT_TRUE(table->Handle()->OpenBlobs.empty());
}

TEST_F(BlobStreamTest, WriteModeEmptiesAndLaterStreamsSeeTheChange) {
  table->Edit();
  {
    auto stream = table->CreateBlobStream(notes, fw::bmWrite);
    EXPECT_EQ(stream->Size(), 0);
    stream->WriteBuffer("abc", 3);
  }
  EXPECT_TRUE(notes->Modified);
  EXPECT_TRUE(table->Modified());
  {
    auto stream = table->CreateBlobStream(notes, fw::bmReadWrite);
    EXPECT_EQ(ReadAll(*stream), "abc");
    stream->Seek(0, fw::soEnd);
    stream->WriteBuffer("def", 3);
  }
  {
    auto stream = table->CreateBlobStream(notes, fw::bmRead);
    EXPECT_EQ(ReadAll(*stream), "abcdef");
  }
  // Another data set still reads the stored value until the post.
  auto other = Table();
  other->Open();
  EXPECT_EQ(other->FieldByName("Notes")->AsString(), "0123456789");
  table->Post();
  EXPECT_FALSE(notes->Modified);
  EXPECT_EQ(notes->AsString(), "abcdef");
  other->Refresh();
  EXPECT_EQ(other->FieldByName("Notes")->AsString(), "abcdef");
  EXPECT_TRUE(table->Handle()->OpenBlobs.empty());
}

// A write while a read stream of the same field is open lands in the value the post
// stores, and the read stream sees it: the open value turns to writing, it is not kept
// read-only behind a stream that reports every byte written.
TEST_F(BlobStreamTest, AWriteWhileAReadStreamIsOpenIsKept) {
  table->Edit();
  auto reader = table->CreateBlobStream(notes, fw::bmRead);
  EXPECT_EQ(ReadAll(*reader), "0123456789");
  {
    auto writer = table->CreateBlobStream(notes, fw::bmWrite);
    EXPECT_EQ(writer->Size(), 0);
    writer->WriteBuffer("abc", 3);
    EXPECT_EQ(writer->Size(), 3);
  }
  EXPECT_EQ(ReadAll(*reader), "abc");
  reader.reset();
  table->Post();
  EXPECT_EQ(notes->AsString(), "abc");
  EXPECT_TRUE(table->Handle()->OpenBlobs.empty());
}

TEST_F(BlobStreamTest, SizesGrowAndShrink) {
  table->Edit();
  {
    auto stream = table->CreateBlobStream(notes, fw::bmReadWrite);
    stream->SetSize(4);
    EXPECT_EQ(stream->Size(), 4);
    stream->SetSize(6);
    EXPECT_EQ(stream->Size(), 6);
    stream->Seek(2, fw::soBeginning);
    static_cast<TVIZARABlobStream&>(*stream).Truncate();
    EXPECT_EQ(stream->Size(), 2);
  }
  table->Post();
  EXPECT_EQ(notes->AsString(), "01");
}

TEST_F(BlobStreamTest, CancelGivesTheStoredValueBack) {
  table->Edit();
  notes->SetAsString("temporary");
  EXPECT_EQ(notes->AsString(), "temporary");
  table->Cancel();
  EXPECT_EQ(notes->AsString(), "0123456789");
  EXPECT_FALSE(notes->Modified);
  EXPECT_TRUE(table->Handle()->OpenBlobs.empty());

  // An emptied memo reads as empty; the data read of an empty value leaves the bytes.
  table->Edit();
  notes->Clear();
  table->Post();
  EXPECT_TRUE(notes->IsNull() || notes->AsString().empty());
  fw::TBlobByteData bytes = {7, 7};
  EXPECT_EQ(table->GetBlobFieldData(notes->FieldNo(), bytes), 0);
  EXPECT_EQ(bytes, (fw::TBlobByteData{7, 7}));
}

// However an edit of the record ends, the BLOBs opened for it go back: none stays open,
// so no number of rounds reaches the cursor's limit of open BLOBs.
TEST_F(BlobStreamTest, AnEditGivesItsOpenBlobsBack) {
  struct Case {
    const char* name;
    std::function<void()> round;
  };
  auto editName = [&] {
    table->Edit();
    table->FieldByName("Name")->SetAsString("Bea");
  };
  const Case cases[] = {
      {"a read stream outlives the edit, which is cancelled",
       [&] {
         auto stream = table->CreateBlobStream(notes, fw::bmRead);
         editName();
         stream.reset();
         table->Cancel();
       }},
      {"a read stream outlives the edit, which is posted",
       [&] {
         auto stream = table->CreateBlobStream(notes, fw::bmRead);
         editName();
         stream.reset();
         EXPECT_TRUE(table->Handle()->OpenBlobs.empty());
         table->Post();
       }},
      {"the before-update trigger refuses the post",
       [&] {
         Engine()->BeforeUpdateTrigger = [](fw::TComponent*, TVIZARASession*, TVIZARADatabase*,
                                            const std::string&, TVIZARARecord&) {
           throw std::runtime_error("not today");
         };
         editName();
         EXPECT_THROW(table->Post(), std::exception);
         table->Cancel();
         Engine()->BeforeUpdateTrigger = nullptr;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // More rounds than a cursor may hold open BLOBs.
    for (int round = 0; round < 130; ++round) {
      c.round();
      ASSERT_TRUE(table->Handle()->OpenBlobs.empty()) << "round " << round;
    }
    EXPECT_EQ(notes->AsString(), "0123456789");
  }
}

}  // namespace
}  // namespace vizara::components
