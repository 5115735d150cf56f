// TKeptLocks: the locks a thread holds past the operation that took them, only to spare
// the lock calls of the operations that follow (a join that looks up many rows of one
// table keeps that table's read lock across a few look-ups). Such a lock must never
// stand in the way of a lock this thread itself waits for: another process may hold
// that one while it waits for the kept one. So every lock wait of the engine first
// gives the kept locks of its thread back (ReleaseBeforeWait); their holders take
// them again, with the usual check for changes, on their next read.
#pragma once

namespace vizara {

class TKeptLocks {
 public:
  using TRelease = void (*)(void* holder);

  // A holder whose lock may be kept; release gives it back (and must not wait).
  static void Register(void* holder, TRelease release);
  static void Unregister(void* holder);
  // Called before a thread waits for any lock.
  static void ReleaseBeforeWait();
};

}  // namespace vizara
