// Components (ownership, notifications, reading), copies between persistent objects,
// collection change notices, string lists and memory streams.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/classes/collection.h"
#include "platform/classes/component.h"
#include "platform/classes/stream.h"
#include "platform/classes/string_list.h"

namespace vizara::framework {
namespace {

// Records the notifications a component receives and its Loaded call.
class Probe : public TComponent {
 public:
  // The log is borrowed and must outlive the probe, because the destructor and every notice write
  // through it. The tests therefore declare the log before any probe.
  Probe(TComponent* owner, std::vector<std::string>* log, std::string tag)
      : TComponent(owner), Log(log), TagText(std::move(tag)) {}
  // Frees its components itself, so that it still hears of them going.
  ~Probe() override {
    Log->push_back(TagText + " freed");
    // During this destructor body a virtual call still reaches Probe::Notification. Once the body
    // ends, the base destructor would only reach the TComponent version and the log would miss
    // these removals.
    DestroyComponents();
  }
  bool LoadedSeen = false;
  // Addresses of components reported as removed. They may already be freed, so compare them but do
  // not dereference them.
  std::vector<TComponent*> Removed;

 protected:
  void Notification(TComponent* component, TOperation operation) override {
    TComponent::Notification(component, operation);
    if (operation == TOperation::opRemove) Removed.push_back(component);
    // The cast finds a Probe only while the component's Probe part exists. A notice sent from the
    // base destructor gives null here, and the tag is logged as "?".
    const auto* other = dynamic_cast<Probe*>(component);
    Log->push_back(TagText + (operation == TOperation::opInsert ? " +" : " -") +
                   (other != nullptr ? other->TagText : "?"));
  }
  void Loaded() override {
    TComponent::Loaded();
    LoadedSeen = true;
  }

 private:
  std::vector<std::string>* Log;

 public:
  std::string TagText;
};

// Components go in reverse order of insertion, and each removal is announced before the
// component's own destructor runs. For b, both the owner and the sibling a are told ("form -b", "a
// -b") and then "b freed" follows; by the time a goes, only form is left to hear it.
TEST(Component, OwnerFreesWhatItOwnsLastFirst) {
  std::vector<std::string> log;
  auto* form = new Probe(nullptr, &log, "form");
  new Probe(form, &log, "a");
  auto* b = new Probe(form, &log, "b");
  EXPECT_EQ(form->ComponentCount(), 2);
  EXPECT_EQ(b->ComponentIndex(), 1);
  // Drops the insert notices so that the comparison covers the teardown alone.
  log.clear();
  delete form;
  EXPECT_EQ(log, (std::vector<std::string>{"form freed", "form -b", "a -b", "b freed", "form -a",
                                           "a freed"}));
}

TEST(Component, FreeNotificationReachesAnyComponent) {
  std::vector<std::string> log;
  Probe watcher(nullptr, &log, "watcher");
  auto* watched = new Probe(nullptr, &log, "watched");
  // Neither probe owns the other, so this registration is what makes the watcher hear of the
  // deletion.
  watched->FreeNotification(&watcher);
  // The notice comes from the base destructor: only the address is still meaningful, so
  // it is kept as a number before the object goes.
  const auto watchedAddress = reinterpret_cast<std::uintptr_t>(static_cast<TComponent*>(watched));
  delete watched;
  ASSERT_EQ(watcher.Removed.size(), 1u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(watcher.Removed[0]), watchedAddress);
}

// Names are compared without regard to case, both when a duplicate is refused and when a component
// is looked up. The refused SetName leaves "dbMain" with a.
TEST(Component, NamesAreUniquePerOwner) {
  std::vector<std::string> log;
  Probe form(nullptr, &log, "form");
  auto* a = new Probe(&form, &log, "a");
  auto* b = new Probe(&form, &log, "b");
  a->SetName("dbMain");
  EXPECT_THROW(b->SetName("DBMAIN"), EComponentError);
  EXPECT_EQ(form.FindComponent("dbmain"), a);
}

TEST(Component, ReadingEndsWithLoaded) {
  std::vector<std::string> log;
  Probe form(nullptr, &log, "form");
  auto* child = new Probe(&form, &log, "child");
  // Reading is started on the owner only, yet the child reports it too. EndReading likewise ends
  // loading for both and calls Loaded on each.
  form.BeginReading();
  EXPECT_TRUE(child->IsReading());
  EXPECT_TRUE(child->IsLoading());
  form.EndReading();
  EXPECT_FALSE(child->IsLoading());
  EXPECT_TRUE(child->LoadedSeen);
  EXPECT_TRUE(form.LoadedSeen);
}

TEST(Persistent, RefusedCopyNamesBothClasses) {
  TStringList list;
  std::vector<std::string> log;
  Probe probe(nullptr, &log, "p");
  try {
    list.Assign(&probe);
    // Reached only if Assign accepted the probe; without it a missing exception would pass
    // unnoticed.
    FAIL();
  } catch (const EConvertError& error) {
    EXPECT_STREQ(error.what(), "Cannot assign a Probe to a TStringList");
  }
}

// A collection that records its change notices.
class NamedItem : public TCollectionItem {
 public:
  explicit NamedItem(TCollection* collection) : TCollectionItem(collection) {}
  void SetText(const std::string& text) {
    // The text is stored before Changed, because Update reads it back from the item to build its
    // notice.
    Text = text;
    Changed(false);
  }
  void Assign(TPersistent* source) override {
    // A source of another class, or null, fails the cast and is left to the base. Copying through
    // SetText makes an assignment raise the same change notice as a direct edit.
    if (auto* other = dynamic_cast<NamedItem*>(source)) {
      SetText(other->Text);
    } else {
      TCollectionItem::Assign(source);
    }
  }
  std::string Text;
};

class NoticeCollection : public TCollection {
 public:
  // The factory makes every item a NamedItem, which is what the static_casts in Update and in the
  // tests rely on.
  NoticeCollection() : TCollection([](TCollection* c) { return new NamedItem(c); }) {}
  std::vector<std::string> Notices;

 protected:
  // A null item means the collection as a whole changed; otherwise just that item did.
  void Update(TCollectionItem* item) override {
    Notices.push_back(item == nullptr ? "all" : static_cast<NamedItem*>(item)->Text);
  }
  void Notify(TCollectionItem* /*item*/, TCollectionNotification action) override {
    // Indexed by the numeric value of the action, so the names must stay in the order of the enum.
    static const char* const kNames[] = {"added", "extracting", "deleting"};
    Notices.push_back(kNames[int(action)]);
  }
};

// The cases share one collection and depend on their order. It starts with one item, "add" and
// "bracketed" bring it to three, "delete" leaves two, and the extra Add before "move" makes three
// again, which is why "clear" expects three deleting/extracting pairs.
TEST(Collection, UpdateNotices) {
  struct Case {
    const char* name;
    std::function<void(NoticeCollection&)> action;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"add", [](NoticeCollection& c) { c.Add(); }, {"added", "all"}},
      {"item change",
       [](NoticeCollection& c) { static_cast<NamedItem*>(c.Items(0))->SetText("x"); },
       {"x"}},
      {"bracketed",
       [](NoticeCollection& c) {
         c.BeginUpdate();
         // Notify is not held back by the bracket, so "added" arrives at once. The Update calls
         // for the Add and for the text "y" merge into a single "all", sent by the outer
         // EndUpdate; the nested pair sends nothing of its own.
         c.Add();
         static_cast<NamedItem*>(c.Items(0))->SetText("y");
         c.BeginUpdate();
         c.EndUpdate();
         c.EndUpdate();
       },
       {"added", "all"}},
      {"delete", [](NoticeCollection& c) { c.Delete(0); }, {"deleting", "extracting", "all"}},
      {"move", [](NoticeCollection& c) { c.Items(0)->SetIndex(1); }, {"all"}},
      {"clear", [](NoticeCollection& c) { c.Clear(); },
       {"deleting", "extracting", "deleting", "extracting", "deleting", "extracting", "all"}},
  };
  NoticeCollection collection;
  collection.Add();
  for (const Case& c : cases) {
    if (std::string(c.name) == "move") collection.Add();
    // Also discards the notices of the Add made just above for "move".
    collection.Notices.clear();
    c.action(collection);
    EXPECT_EQ(collection.Notices, c.expected) << c.name;
  }
}

TEST(Collection, AssignCopiesItemsAndInsertPlacesThem) {
  NoticeCollection source;
  static_cast<NamedItem*>(source.Add())->SetText("a");
  static_cast<NamedItem*>(source.Add())->SetText("b");
  // Inserting at 0 pushes the others back, giving first, a, b.
  static_cast<NamedItem*>(source.Insert(0))->SetText("first");
  NoticeCollection copy;
  copy.Assign(&source);
  ASSERT_EQ(copy.Count(), 3);
  EXPECT_EQ(static_cast<NamedItem*>(copy.Items(0))->Text, "first");
  EXPECT_EQ(static_cast<NamedItem*>(copy.Items(2))->Text, "b");
  EXPECT_EQ(copy.Notices.back(), "all");
  // Copied items get distinct IDs within the new collection.
  EXPECT_NE(copy.Items(0)->ID(), copy.Items(1)->ID());
  EXPECT_THROW(copy.Items(3), Exception);
}

TEST(StringList, ChangeEventsAndText) {
  TStringList list;
  int changes = 0;
  list.OnChange = [&](TPersistent*) { ++changes; };
  list.Add("one");
  list.Add("Two");
  EXPECT_EQ(changes, 2);
  list.BeginUpdate();
  list.Add("three");
  // Two changes inside the bracket count as one event, taking the total from 2 to 3. The list is
  // now "Two", "three", so "TWO" is found at 0 until case matters.
  list.Delete(0);
  list.EndUpdate();
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(list.IndexOf("TWO"), 0);
  list.CaseSensitive = true;
  EXPECT_EQ(list.IndexOf("TWO"), -1);
  EXPECT_EQ(list.GetText(), "Two\nthree\n");
  // All three line-break styles split the text, and "\r\n" counts as one break, or an empty string
  // would follow "a". The whole replacement raises one event.
  list.SetText("a\r\nb\rc\nd");
  EXPECT_EQ(list.ToVector(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(changes, 4);
  TStringList copy;
  copy.Assign(&list);
  EXPECT_EQ(copy.Count(), 4);
}

TEST(StringList, RefusesIndexesOutsideWithoutEvents) {
  TStringList list;
  list.Add("one");
  list.Add("two");
  int events = 0;
  list.OnChanging = [&](TPersistent*) { ++events; };
  list.OnChange = [&](TPersistent*) { ++events; };
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* message;
  };
  // With two strings, reading, replacing and deleting accept 0 to 1, while Insert also accepts 2,
  // the position just after the end.
  const Case cases[] = {
      {"get -1", [&] { list.Get(-1); }, "List index out of bounds (-1)"},
      {"get past the end", [&] { list.Get(2); }, "List index out of bounds (2)"},
      {"put past the end", [&] { list.Put(2, "x"); }, "List index out of bounds (2)"},
      {"object past the end", [&] { list.PutObject(2, &events); }, "List index out of bounds (2)"},
      {"insert beyond the end", [&] { list.Insert(3, "x"); }, "List index out of bounds (3)"},
      {"insert before the start", [&] { list.Insert(-1, "x"); }, "List index out of bounds (-1)"},
      {"delete -1", [&] { list.Delete(-1); }, "List index out of bounds (-1)"},
  };
  for (const Case& c : cases) {
    try {
      c.change();
      ADD_FAILURE() << c.what;
    } catch (const Exception& error) {
      EXPECT_STREQ(error.what(), c.message) << c.what;
    }
  }
  // The index is checked before either event fires, so a refused call leaves both the listeners
  // and the contents untouched.
  EXPECT_EQ(events, 0);
  EXPECT_EQ(list.ToVector(), (std::vector<std::string>{"one", "two"}));
  list.Insert(2, "three");
  list.PutObject(2, &events);
  EXPECT_EQ(list.GetObject(2), &events);
  // Insert and PutObject each raise OnChanging and OnChange once, 2 + 2 = 4.
  EXPECT_EQ(events, 4);
}

TEST(MemoryStream, ReadsWritesAndSeeks) {
  TMemoryStream stream;
  stream.WriteBuffer("hello", 5);
  EXPECT_EQ(stream.Size(), 5);
  EXPECT_EQ(stream.Seek(0, soEnd), 5);
  stream.SetPosition(1);
  char buffer[8] = {};
  // Read returns what is left, 5 - 1 = 4 bytes. The zeroed buffer supplies the terminator that the
  // string comparison needs.
  EXPECT_EQ(stream.Read(buffer, 8), 4);
  EXPECT_STREQ(buffer, "ello");
  stream.SetPosition(3);
  // Only two bytes remain after position 3. Unlike Read, ReadBuffer treats a short read as an
  // error.
  EXPECT_THROW(stream.ReadBuffer(buffer, 3), EStreamError);
  stream.SetSize(2);
  // Shrinking the stream pulls a position beyond the new end back to it.
  EXPECT_EQ(stream.Position(), 2);
  TMemoryStream copy;
  // A count of 0 copies the whole source from its start: the source stands at its end here, yet
  // "he" arrives.
  copy.CopyFrom(stream, 0);
  copy.SetPosition(0);
  EXPECT_EQ(copy.ReadRest(), "he");
}

}  // namespace
}  // namespace vizara::framework
