// A named table of fair-share records by key (FairShare::formKey), with a
// read/write lock of its own. The table holds one reference on every record
// filed in it. Callers take the lock around the do_ operations and around
// walks; a table no other thread can see yet needs none.
#pragma once

#include <cstdint>

#include "base/String.h"
#include "model/FairShareData.h"
#include "thread/Semaphore.h"
#include "util/Hashtable.h"

class QwStream;

class FairShareHashtable {
  public:
    using Table = Hashtable<string, FairShareData*>;

    // A name without text becomes "NewTable". The creation is logged.
    explicit FairShareHashtable(const string& name);
    FairShareHashtable(const FairShareHashtable&) = delete;
    FairShareHashtable& operator=(const FairShareHashtable&) = delete;
    // Empties the table under its lock (label: the name + " Destructor").
    virtual ~FairShareHashtable();

    const string& name() const { return name_; }
    uint64_t count() const { return table_.count(); }
    // The entries, for walks under the table's lock.
    Table& table() { return table_; }
    const Table& table() const { return table_; }

    // The record of key, or null; no reference, no lock.
    FairShareData* do_find(const string& key) const;
    // Files data under key with a reference of the table's; the record an
    // equal key held before is released.
    void do_insert(const string& key, FairShareData* data, const char* label);
    // Removes every entry, releasing the table's references.
    void do_clear(const char* label);
    // Decays every record to t (now when 0 or less).
    void update_all(const char* label, int64_t t);
    // do_clear under the write lock.
    void clear(const char* label);

    // The table lock, traced at the lock category with label (the calling
    // function's name when null).
    void writeLock(const char* label);
    void readLock(const char* label);
    void unlock(const char* label);

    // Tables travel only by routeFastPath: encode writes nothing.
    int encode(QwStream&) { return 0; }
    // The number of records (XDR int), then each record's fast form. The
    // caller holds the table's lock. Decoding adds the records read to the
    // table; a count over the stream's limit or a bad record fails the read
    // (records read before it stay filed).
    int routeFastPath(QwStream& s, const char* label);

  protected:
    string name_;
    Table table_;
    Semaphore lock_;
};
