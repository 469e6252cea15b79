// The central manager's fair-share table, "globalCMFairShareHashtable": one
// merged record (cmFairShareData) per user and group, the schedds that sent
// data and when, the query rows, and the save file.
//
// Locks: the table's lock, then one record's lock, never two records at once.
// Merging, decaying and get_used_shares hold the table for write; queries and
// saving hold it for read.
//
// The save file (docs/configuration.md, "Fair-share save file"): a line with
// the save time, then "name type cpu ksu" per record, every line shifted byte
// by byte by kSaveShift and ended by an unshifted newline.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/String.h"
#include "cm/records/FairShareRecord.h"
#include "model/FairShareHashtable.h"
#include "util/Hashtable.h"
#include "util/Vector.h"

class cmMachine;

class cmFairShareHashtable : public FairShareHashtable {
  public:
    // What every byte of a line of the save file is shifted by. Printable
    // bytes (32 to 126) become 83 to 177: never a newline or a zero byte.
    static constexpr int kSaveShift = 51;
    // The longest line a save file may hold, newline not counted.
    static constexpr int kMaxLine = 1023;

    explicit cmFairShareHashtable(const string& name) : FairShareHashtable(name) {}
    ~cmFairShareHashtable() override = default;

    // Merges a schedd's table: the schedd becomes a contributor (now), then
    // every record of the table is merged.
    void receiveNewData(const string& schedd, FairShareHashtable* table, const char* label);
    // Merges one record; the caller holds this table's write lock.
    void updateOneRecord(const string& schedd, FairShareData* data, const char* label);
    // Decays every record and its contributions to now.
    void update_ALL(const char* label);
    // used_shares of the record of key (0, and 0 in used_ks_shares, for none).
    int get_used_shares(const string& key, int& used_ks_shares);

    // One row per record: name, type, total shares, used shares, used
    // Kestrane shares. Answers the number of rows.
    int getQueryData(Vector<string>& names, Vector<int>& types, Vector<int>& total_shares,
                     Vector<int>& used_shares, Vector<int>& used_ks_shares);
    // One row per requested user, then one per requested group (0 shares
    // used for a name nobody reported). Answers the number of rows.
    int getQueryData(Vector<string>& user_names, Vector<string>& group_names, Vector<string>& names,
                     Vector<int>& types, Vector<int>& total_shares, Vector<int>& used_shares,
                     Vector<int>& used_ks_shares);
    // The total of shares a user (type 0) or group (type 1) is given by the
    // installed configuration (its stanza, else the "default" one); 0
    // without a configuration.
    static int configuredShares(const string& name, int type);

    // Splits the contributing schedds into the machines that are up (each
    // with a reference for the caller) and the names of those down. Answers
    // the number down.
    int checkSchedds(Vector<cmMachine*>& up, Vector<string>& down);
    // When each schedd last sent its table (seconds), or null.
    const int* contributionTime(const string& schedd) const {
        return contributing_schedds.lookup(schedd);
    }

    // Writes the save file to an open file: -1 without a file, 0 when every
    // byte reached the file, else the error the stream reported.
    int saveToFile(FILE* file);
    // Writes the save file at path safely: into a new file of its own in the
    // same directory (created exclusively), flushed to disk, then renamed
    // over path. 0, or an error number; path is untouched on failure.
    int saveToPath(const char* path);
    // A new table named name ("NewTable" when empty) holding the file's
    // records, each stamped with the save time; null for a missing or empty
    // file, a save time not after 0 or later than now, or any damaged line.
    static FairShareHashtable* restoreFromFile(FILE* file, const string& name);

    // The merged record of data filed under key, or null.
    cmFairShareData* record(const string& key) const;

  protected:
    Hashtable<string, int> contributing_schedds;
};
