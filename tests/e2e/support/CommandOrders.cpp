/*
 * Runs tables of job-control commands against the cluster and compares the orders that reach the
 * simulated schedd with those each row expects. expectCommandRows notes how many orders the schedd
 * already holds, runs the program, then has commandOrdersSince collect what came after that mark.
 * Conversations that isCommandOrder accepts go through parseOrder into an Order. Both sides are
 * sorted before the comparison, so the order of arrival does not count.
 */
#include "e2e/support/CommandOrders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "api/JobControlParms.h"
#include "e2e/support/Commands.h"
#include "e2e/support/RoadCluster.h"
#include "peers/RawRecord.h"
#include "peers/ShownText.h"
#include "peers/SimSchedd.h"
#include "util/Element.h"

namespace e2e {

namespace {
constexpr uint32_t kShownFlags = 0x801e;  // the hold bits and the favored mark
}  // namespace

std::ostream& operator<<(std::ostream& os, const Order& o) {
    return os << "{" << o.number << " " << o.step << " " << o.value << "}";
}

// Decodes the first record only. Whatever cannot be read keeps its default, so a conversation
// without records still yields its number, with an empty step and value 0.
Order parseOrder(const qwpeers::ReceivedConversation& c) {
    Order o;
    o.number = number_of(c.number());
    if (c.records.empty()) return o;
    qwpeers::MemoryReader r(qwpeers::frame(c.records[0]));
    QwStream& s = r.stream();
    s.decode();
    if (o.number == number_of(AllCommands::MoveJob)) {
        Element* e = nullptr;
        if (Element::route_decode(s, e) && e) {
            // The step is copied out as text before the element is discarded; an element of
            // another type leaves it empty.
            if (auto* p = dynamic_cast<QwMoveJobParms*>(e)) o.step = p->jobId().str();
            Element::discard(e);
        }
        return o;
    }
    string id;
    if (!s.route(id)) return o;
    o.step = id.str();
    int v = 0;
    string text;
    switch (static_cast<AllCommands>(o.number)) {
        case AllCommands::JobFlags:
            // Bits outside the mask are dropped, so they cannot make a row fail: 0x8003 becomes
            // 0x8002.
            if (s.route(v)) o.value = static_cast<int>(static_cast<uint32_t>(v) & kShownFlags);
            break;
        case AllCommands::JobPrio:
            if (s.route(v)) o.value = v;
            break;
        case AllCommands::JobTerminate:
            // The text comes before the number in the record, so it has to be read, though unused,
            // to reach the value.
            if (s.route(text) && s.route(v)) o.value = v;
            break;
        case AllCommands::PreemptJob:
            if (s.route(text) && s.route(v)) o.value = v;
            break;
        default:
            break;
    }
    return o;
}

bool isCommandOrder(AllCommands number) {
    switch (number) {
        case AllCommands::JobFlags:
        case AllCommands::JobPrio:
        case AllCommands::JobTerminate:
        case AllCommands::JobNotRun:
        case AllCommands::PreemptJob:
        case AllCommands::ResumeJob:
        case AllCommands::MoveJob:
            return true;
        default:
            return false;
    }
}

std::vector<Order> commandOrdersSince(qwpeers::SimSchedd& schedd, size_t mark, size_t n,
                                      int64_t waitMs) {
    auto collect = [&] {
        std::vector<Order> out;
        std::vector<qwpeers::ReceivedConversation> all = schedd.orders();
        for (size_t i = mark; i < all.size(); ++i)
            if (isCommandOrder(all[i].number())) out.push_back(parseOrder(all[i]));
        std::sort(out.begin(), out.end());
        return out;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // With n 0 this loop ends at once, and the pause below is all the time an unwanted order has
    // to show up.
    while (collect().size() < n && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return collect();
}

void expectCommandRows(RoadCluster& r, const std::vector<CommandRow>& rows, int64_t waitMs) {
    for (const CommandRow& row : rows) {
        SCOPED_TRACE(std::string(row.program) + ": " + row.what);
        const size_t mark = r.schedd().orders().size();
        qwpeers::ProgramResult p = runCommand(r.n().configPath(), row.program, row.args);
        // ASSERT leaves the function, so a program that did not end also stops the rows after it,
        // while a failed EXPECT lets them go on.
        ASSERT_TRUE(p.ended);
        EXPECT_EQ(p.status, row.status) << p.out << p.err;
        const auto [out, err] = qwpeers::splitShown(row.out);
        EXPECT_EQ(p.out, out) << p.err;
        EXPECT_EQ(p.err, err);
        std::vector<Order> want = row.orders;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(commandOrdersSince(r.schedd(), mark, want.size(), waitMs), want);
    }
}

}  // namespace e2e
