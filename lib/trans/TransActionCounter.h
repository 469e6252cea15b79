// Per-machine counts of conversations and transactions, for the periodic
// transaction-count report. Counts change from many threads without a lock.
#pragma once

#include <atomic>

class TransActionCounter {
  public:
    enum Kind {
        CONNECTIONS = 0,         // connections opened to the machine
        FAILED_CONNECTIONS = 1,  // connections that could not be opened
        INBOUND = 2,             // requests received from the machine
        FAILED_INBOUND = 3,      // received requests whose handler failed
        OUTBOUND = 4,            // transactions sent to the machine
        FAILED_OUTBOUND = 5,     // sent transactions that failed
        KINDS = 6
    };

    TransActionCounter() = default;
    TransActionCounter(const TransActionCounter& other);
    TransActionCounter& operator=(const TransActionCounter& other);

    // Adds 1 to the count of one kind; a kind outside 0-5 is ignored.
    void incrData(int kind);
    // The count of one kind (0 outside 0-5).
    int getData(int kind) const;
    // Adds every count of other to this one.
    void accumData(const TransActionCounter& other);
    void clear();

  private:
    std::atomic<int> data_[KINDS] = {};
};
