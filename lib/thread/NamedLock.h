// Taking and releasing a read/write lock under its name, with the lock traces
// written at debug category 0x20 before and after each operation, and guards
// that release on leaving a scope.
#pragma once

#include "thread/Semaphore.h"

// The traced operations on any semaphore; caller is the calling function's
// name as it appears in the traces.
void lock_write(Semaphore& sem, const char* name, const char* caller);
void lock_read(Semaphore& sem, const char* name, const char* caller);
void lock_read_promote(Semaphore& sem, const char* name, const char* caller);
void lock_promote(Semaphore& sem, const char* name, const char* caller);
void lock_demote(Semaphore& sem, const char* name, const char* caller);
void lock_release(Semaphore& sem, const char* name, const char* caller);

// A semaphore that carries the name its traces show.
class NamedLock : public Semaphore {
  public:
    explicit NamedLock(const char* name, int initial = 1) : Semaphore(initial), name_(name) {}
    const char* name() const { return name_; }

    void write(const char* caller) { lock_write(*this, name_, caller); }
    void read(const char* caller) { lock_read(*this, name_, caller); }
    void release(const char* caller) { lock_release(*this, name_, caller); }

  private:
    const char* name_;  // a literal or other text that outlives the lock
};

// Holds a lock exclusively (WriteGuard) or shared (ReadGuard) until the end of
// the scope or an earlier release().
class LockGuardBase {
  public:
    LockGuardBase(const LockGuardBase&) = delete;
    LockGuardBase& operator=(const LockGuardBase&) = delete;
    ~LockGuardBase() { release(); }
    void release() {
        if (held_) lock_release(sem_, name_, caller_);
        held_ = false;
    }

  protected:
    LockGuardBase(Semaphore& sem, const char* name, const char* caller)
        : sem_(sem), name_(name), caller_(caller) {}
    Semaphore& sem_;
    const char* name_;
    const char* caller_;
    bool held_ = true;
};

class WriteGuard : public LockGuardBase {
  public:
    WriteGuard(Semaphore& sem, const char* name, const char* caller)
        : LockGuardBase(sem, name, caller) {
        lock_write(sem, name, caller);
    }
    WriteGuard(NamedLock& lock, const char* caller) : WriteGuard(lock, lock.name(), caller) {}
};

class ReadGuard : public LockGuardBase {
  public:
    ReadGuard(Semaphore& sem, const char* name, const char* caller)
        : LockGuardBase(sem, name, caller) {
        lock_read(sem, name, caller);
    }
    ReadGuard(NamedLock& lock, const char* caller) : ReadGuard(lock, lock.name(), caller) {}
};
