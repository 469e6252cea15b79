// The orders a job-control command makes the central manager send to the
// step's schedd, as the simulated schedd received them, for the tables of
// the command tests.
#pragma once

#include <ostream>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "peers/SimMaster.h"

namespace qwpeers {
class SimSchedd;
}

namespace e2e {

// An order as the schedd received it: its number, the step it is about,
// and its value (JobFlags: the hold bits and the favored mark; JobPrio: the
// priority; JobTerminate and PreemptJob: the type or method).
struct Order {
    int number = 0;
    std::string step;
    int value = 0;
    bool operator==(const Order& o) const {
        return number == o.number && step == o.step && value == o.value;
    }
    bool operator<(const Order& o) const {
        return std::tie(number, step, value) < std::tie(o.number, o.step, o.value);
    }
};

std::ostream& operator<<(std::ostream& os, const Order& o);

Order parseOrder(const qwpeers::ReceivedConversation& c);

// The orders of the job-control commands (reset and start orders aside).
bool isCommandOrder(AllCommands number);

// The command orders the schedd received after the first mark of its
// orders (sorted), once at least n of them came or waitMs passed, and a
// moment more for any that should not come.
std::vector<Order> commandOrdersSince(qwpeers::SimSchedd& schedd, size_t mark, size_t n,
                                      int64_t waitMs);

class RoadCluster;

// A row of a command table: the command line, its exit status, its output
// exactly (results on the output, what went wrong on the error stream, as
// qwpeers::splitShown parts them) and the orders it makes reach the schedd.
struct CommandRow {
    const char* what;
    const char* program;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::vector<Order> orders;
};

// Runs the rows in order on the cluster, each checked; a row's orders are
// those the schedd received after it ran, each waited for up to waitMs.
void expectCommandRows(RoadCluster& r, const std::vector<CommandRow>& rows, int64_t waitMs);

}  // namespace e2e
