// TStrings and TStringList: a list of texts, each with an optional object reference.
// OnChanging and OnChange fire around every change, once per BeginUpdate/EndUpdate
// bracket when one is open. Text joins the lines with "\n" and, when set, splits at
// CR LF, CR or LF. Look-ups ignore case unless CaseSensitive is set. TStringList keeps
// its items in the platform's string list (platform/string_list.h), the one the
// engine uses.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/classes/persistent.h"
#include "platform/string_list.h"

namespace vizara::framework {

class TStrings : public TPersistent {
 public:
  using TNotifyEvent = std::function<void(TPersistent* sender)>;

  virtual int Count() const = 0;
  virtual const std::string& Get(int index) const = 0;
  virtual void Put(int index, const std::string& text) = 0;
  virtual void* GetObject(int index) const = 0;
  virtual void PutObject(int index, void* object) = 0;
  virtual void Insert(int index, const std::string& text) = 0;
  virtual void Delete(int index) = 0;
  virtual void Clear() = 0;

  const std::string& operator[](int index) const { return Get(index); }
  virtual int Add(const std::string& text);
  int AddObject(const std::string& text, void* object);
  void AddStrings(const TStrings& other);
  virtual int IndexOf(const std::string& text) const;
  std::string GetText() const;
  virtual void SetText(const std::string& text);
  std::vector<std::string> ToVector() const;

  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }

  void Assign(TPersistent* source) override;

  bool CaseSensitive = false;

 protected:
  virtual void SetUpdateState(bool /*updating*/) {}
  bool SameString(const std::string& a, const std::string& b) const;

 private:
  int FUpdateCount = 0;
};

class TStringList : public TStrings {
 public:
  TStringList() = default;

  int Count() const override { return FItems.Count(); }
  const std::string& Get(int index) const override;
  void Put(int index, const std::string& text) override;
  void* GetObject(int index) const override;
  void PutObject(int index, void* object) override;
  void Insert(int index, const std::string& text) override;
  void Delete(int index) override;
  void Clear() override;
  void SetText(const std::string& text) override;

  TNotifyEvent OnChange;
  TNotifyEvent OnChanging;

 protected:
  void Changing();
  void Changed();
  void SetUpdateState(bool updating) override;

 private:
  vizara::TStringList FItems;
  bool FUpdating = false;
};

}  // namespace vizara::framework
