#include "platform/classes/string_list.h"

#include "platform/exceptions.h"
#include "platform/rtl/text.h"

namespace vizara::framework {

int TStrings::Add(const std::string& text) {
  const int index = Count();
  Insert(index, text);
  return index;
}

int TStrings::AddObject(const std::string& text, void* object) {
  const int index = Add(text);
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
    if (SameString(Get(i), text)) return i;
  }
  return -1;
}

std::string TStrings::GetText() const {
  std::string text;
  for (int i = 0; i < Count(); ++i) {
    text += Get(i);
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

void TStringList::CheckIndex(int index, int limit) const {
  if (index < 0 || index > limit) {
    throw Exception(FormatMessage("List index out of bounds (%d)", {IntToStr(index)}));
  }
}

const std::string& TStringList::Get(int index) const {
  CheckIndex(index, Count() - 1);
  return FItems[std::size_t(index)].Text;
}

void TStringList::Put(int index, const std::string& text) {
  CheckIndex(index, Count() - 1);
  Changing();
  FItems[std::size_t(index)].Text = text;
  Changed();
}

void* TStringList::GetObject(int index) const {
  CheckIndex(index, Count() - 1);
  return FItems[std::size_t(index)].Object;
}

void TStringList::PutObject(int index, void* object) {
  CheckIndex(index, Count() - 1);
  Changing();
  FItems[std::size_t(index)].Object = object;
  Changed();
}

void TStringList::Insert(int index, const std::string& text) {
  CheckIndex(index, Count());
  Changing();
  FItems.insert(FItems.begin() + index, Item{text, nullptr});
  Changed();
}

void TStringList::Delete(int index) {
  CheckIndex(index, Count() - 1);
  Changing();
  FItems.erase(FItems.begin() + index);
  Changed();
}

void TStringList::Clear() {
  if (FItems.empty()) return;
  Changing();
  FItems.clear();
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
  if (updating) Changing();
  FUpdating = updating;
  if (!updating) Changed();
}

}  // namespace vizara::framework
