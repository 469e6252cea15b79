// The pool of job keys: small numbers that name a dispatched step to the peer
// daemons while it runs. A key is taken when a step is dispatched, recorded
// when a step arrives already holding one, and given back when the step stops.
// Two steps may arrive with the same key (after a restart of the central
// manager); the second is remembered as a duplicate, so that the key stays in
// use until both have given it back.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>

#include "base/BitVector.h"

class cmStep;

class JobKeys {
  public:
    static constexpr int KEYS = 65536;
    static constexpr uint32_t NO_KEY = 0xffffffff;

    JobKeys();
    ~JobKeys();
    JobKeys(const JobKeys&) = delete;
    JobKeys& operator=(const JobKeys&) = delete;

    // A key not in use, now marked in use; NO_KEY when every key is taken.
    uint32_t createJobKey();
    // Marks key as used by step; a key that is in use already is remembered
    // as the step's duplicate. Keys outside the pool are ignored.
    void recordJobKey(cmStep* step, uint32_t key);
    // Gives back the step's use of key: its duplicate when it has one, else
    // the key itself, which stays in use while another step's duplicate of it
    // remains. Keys outside the pool are ignored.
    void returnJobKey(cmStep* step, uint32_t key);

    bool inUse(uint32_t key) const;
    int keysInUse() const;
    int duplicates() const;

    struct DuplicateKey {
        cmStep* step;
        uint32_t key;
    };

  private:
    mutable std::mutex m_;
    std::list<DuplicateKey> duplicates_;
    BitVector used_;
    uint32_t next_ = 0;  // where the search for a free key starts
};
