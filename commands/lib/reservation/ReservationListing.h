// The listings of qwqres: the table of reservations (one row per
// reservation, or per requested occurrence), the long block and the raw
// line of each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Reservation;

// The short code of a state for the table ("W", "S", "A", "AS", "CA", "C",
// "U"), or with longNames the long name ("WAITING", ... "UNDEFINED").
const char* reservation_state_string(int state, bool longNames);
// The id shortened for a column of width (0: as it is): the host's domain
// goes first, then the text is cut.
std::string trunc_reservation_id(const std::string& id, int width);

class ReservationListing {
  public:
    ReservationListing(bool wide, bool shortNames, bool kestrane, int64_t begin, int64_t end)
        : wide_(wide), shortNames_(shortNames), kestrane_(kestrane), begin_(begin), end_(end) {}

    // A requested id in its full form, with its occurrence number when it
    // names one; each is listed once.
    void request(const std::string& fullId);
    // Prints the reservations as the table (mode 0), long blocks (2) or raw
    // lines (4); answers how many reservations or occurrences it printed.
    int print(const std::vector<const Reservation*>& reservations, int mode);

  private:
    struct Shown {
        std::string id;
        const Reservation* object = nullptr;
        int state = 0;
        int64_t start = 0;
        int32_t duration = 0;  // seconds
        bool explicitOccurrence = false;  // one occurrence was asked for by its number
    };
    // The occurrences of one reservation that are shown: the requested ones
    // (or its current one), in the window.
    std::vector<Shown> shown(const Reservation& r);
    bool inWindow(const Reservation& r, const Reservation& occurrence) const;
    void table(const std::vector<Shown>& rows);
    void block(const Shown& s);
    // The later occurrences of a recurring reservation in its long block.
    void futureOccurrences(const Shown& s);
    void raw(const Shown& s);
    std::string host(const std::string& name) const;

    bool wide_, shortNames_, kestrane_;
    int64_t begin_, end_;
    std::vector<std::string> pending_;  // sorted, once each
};
