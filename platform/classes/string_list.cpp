/*
 * Implements the list operations once in terms of a few virtual ones (Count, Get, Insert,
 * PutObject, Clear), then supplies those over the platform's list with change events added. Bulk
 * operations open an update bracket and close it on the exception path too, so listeners see one
 * pair of events however many items move. The nesting count lives in TStrings, while TStringList
 * keeps only a flag telling whether a bracket is open.
 */
#include "platform/classes/string_list.h"

#include "platform/rtl/text.h"

namespace vizara::framework {

int TStrings::Add(const std::string& text) {
  const int index = Count();
  Insert(index, text);
  return index;
}

int TStrings::AddObject(const std::string& text, void* object) {
  const int index = Add(text);
  // Outside a bracket a TStringList fires two pairs of events here, one for the text and one for
  // the object.
  PutObject(index, object);
  return index;
}

void TStrings::AddStrings(const TStrings& other) {
  BeginUpdate();
  try {
    for (int i = 0; i < other.Count(); ++i) AddObject(other.Get(i), other.GetObject(i));
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

bool TStrings::SameString(const std::string& a, const std::string& b) const {
  return CaseSensitive ? a == b : SameText(a, b);
}

int TStrings::IndexOf(const std::string& text) const {
  for (int i = 0; i < Count(); ++i) {
    // The first match wins when texts repeat.
    if (SameString(Get(i), text)) return i;
  }
  return -1;
}

std::string TStrings::GetText() const {
  std::string text;
  for (int i = 0; i < Count(); ++i) {
    text += Get(i);
    // The last line gets a terminator too; SetText adds no empty item for it, so lists whose texts
    // hold no line breaks survive the round trip.
    text += '\n';
  }
  return text;
}

void TStrings::SetText(const std::string& text) {
  BeginUpdate();
  try {
    Clear();
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
      if (text[i] == '\r' || text[i] == '\n') {
        Add(text.substr(start, i - start));
        // Steps over the LF of a CR LF pair, which would otherwise add an empty line.
        // "a\r\nb\n\nc" gives "a", "b", "" and "c".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
      }
      ++i;
    }
    if (start < text.size()) Add(text.substr(start));
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

std::vector<std::string> TStrings::ToVector() const {
  std::vector<std::string> result;
  for (int i = 0; i < Count(); ++i) result.push_back(Get(i));
  return result;
}

void TStrings::BeginUpdate() {
  if (FUpdateCount++ == 0) SetUpdateState(true);
}

void TStrings::EndUpdate() {
  // Only the close of the outermost bracket reaches SetUpdateState; a surplus call does nothing.
  if (FUpdateCount > 0 && --FUpdateCount == 0) SetUpdateState(false);
}

void TStrings::Assign(TPersistent* source) {
  auto* other = dynamic_cast<TStrings*>(source);
  if (other == nullptr) {
    TPersistent::Assign(source);
    return;
  }
  BeginUpdate();
  try {
    Clear();
    AddStrings(*other);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

// Indexes are checked before Changing, so that the events fire only around changes
// that happen.
const std::string& TStringList::Get(int index) const { return FItems.Get(index); }

void TStringList::Put(int index, const std::string& text) {
  FItems.CheckIndex(index);
  Changing();
  FItems.Put(index, text);
  Changed();
}

void* TStringList::GetObject(int index) const {
  return reinterpret_cast<void*>(FItems.GetObject(index));
}

void TStringList::PutObject(int index, void* object) {
  FItems.CheckIndex(index);
  Changing();
  FItems.PutObject(index, reinterpret_cast<intptr_t>(object));
  Changed();
}

void TStringList::Insert(int index, const std::string& text) {
  // An index equal to Count is the append position that Add uses, so it bypasses the check meant
  // for existing items.
  if (index != Count()) FItems.CheckIndex(index);
  Changing();
  FItems.Insert(index, text);
  Changed();
}

void TStringList::Delete(int index) {
  FItems.CheckIndex(index);
  Changing();
  FItems.Delete(index);
  Changed();
}

void TStringList::Clear() {
  // Clearing an empty list is no change and fires no events.
  if (FItems.Count() == 0) return;
  Changing();
  FItems.Clear();
  Changed();
}

void TStringList::SetText(const std::string& text) { TStrings::SetText(text); }

void TStringList::Changing() {
  if (!FUpdating && OnChanging) OnChanging(this);
}

void TStringList::Changed() {
  if (!FUpdating && OnChange) OnChange(this);
}

void TStringList::SetUpdateState(bool updating) {
  // Changing must run before the flag is set and Changed after it is cleared, since both stay
  // silent while FUpdating is true. The pair belongs to the bracket and fires even if nothing
  // inside it changed.
  if (updating) Changing();
  FUpdating = updating;
  if (!updating) Changed();
}

}  // namespace vizara::framework
