// TPersistent: the root of the objects that can copy their state from one another.
// A copy is asked of the destination (Assign); a destination that does not know the
// source hands the request back to the source (AssignTo); when neither knows the other
// the copy is refused with EConvertError "Cannot assign a <source> to a <destination>".
#pragma once

#include <string>

namespace vizara::framework {

class TPersistent {
 public:
  virtual ~TPersistent() = default;
  TPersistent() = default;
  TPersistent(const TPersistent&) = delete;
  TPersistent& operator=(const TPersistent&) = delete;

  virtual void Assign(TPersistent* source);
  // The class name without namespace ("TStringList"); nil-safe through ClassNameOf.
  std::string ClassName() const;
  virtual std::string GetNamePath() const { return ClassName(); }

 protected:
  virtual void AssignTo(TPersistent* destination);
  virtual TPersistent* GetOwner() const { return nullptr; }
  [[noreturn]] void AssignError(TPersistent* source);
};

std::string ClassNameOf(const TPersistent* object);

}  // namespace vizara::framework
