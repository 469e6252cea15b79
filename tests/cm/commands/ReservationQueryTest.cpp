// The reservation query: the count, then the selected reservations whole,
// by id list (which wins over every other flag), all, users, groups and
// reserved machines; no reservation gives a count of 0 and an empty record.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "api/CmdParms.h"
#include "cm/reservation/ReservationState.h"
#include "cm/reservation/cmReservation.h"
#include "cm/support/CollectorWorld.h"
#include "peers/RawRecord.h"
#include "stream/QwStream.h"
#include "trans/AllCommands.h"
#include "util/Element.h"

namespace {

// The defaults mark an answer that was not read: count stays -1 if no count arrived, which a true
// count of 0 cannot be mistaken for, and read turns true only once both records were read to their
// end.
struct Answer {
    bool read = false;
    int count = -1;
    std::set<std::string> ids;
};

// Record 1: the count; record 2: that many reservations.
Answer readAnswer(const std::string& bytes) {
    Answer a;
    qwpeers::MemoryReader reader(bytes);
    QwStream& s = reader.stream();
    s.decode();
    // The count is a record of its own, so the reader must step past its end before the first
    // reservation can be decoded.
    if (!s.route(a.count) || !s.skiprecord()) return a;
    for (int i = 0; i < a.count; ++i) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return a;
        // An element of another kind ends the reading with read still false; it is discarded here
        // because nobody else holds it.
        auto* r = dynamic_cast<Reservation*>(e);
        if (!r) {
            Element::discard(e);
            return a;
        }
        // The id is copied out before the reference is released, as the reservation may not
        // outlive that release.
        a.ids.insert(r->id().str());
        r->get_ref("test");
        r->rel_ref("test");
    }
    // This also runs for a count of 0, so the second record has to be there even when it carries
    // no reservation.
    a.read = s.skiprecord() != 0;
    return a;
}

// The flags choose which lists receive the values, and a value goes into each list whose flag is
// set. With ALL alone or with 0 the list is ignored.
std::string request(int flags, const std::vector<std::string>& list = {}) {
    QueryParms p(0);
    p.setFlags(flags);
    for (const std::string& x : list) {
        const string v(x.c_str());
        if (flags & QueryParms::BY_RESERVATIONS) p.reservations().insert(v);
        if (flags & QueryParms::BY_USERS) p.users().insert(v);
        if (flags & QueryParms::BY_GROUPS) p.groups().insert(v);
        if (flags & QueryParms::BY_HOSTS) p.hosts().insert(v);
    }
    return qwpeers::elementRecord(&p);
}

class ReservationQuery : public ::testing::Test {
  protected:
    ReservationQuery() : w("", "", 1) {}
    void SetUp() override { ASSERT_TRUE(w.admission().ok()) << w.admission().error(); }
    // The path belongs to the process-wide state, not to the fixture: reservations left in it
    // would be counted by the next test, and the one expecting 0 would fail.
    void TearDown() override { ReservationState::the().global_reservation_path.clear(); }

    // Puts a reservation straight into the global path, without a make request, so its machines
    // and users are bare names that need no machine records.
    void enter(const char* id, const char* owner, const char* group,
               const std::vector<std::string>& machines, const std::vector<std::string>& users = {}) {
        auto* r = new cmReservation(string(id));
        r->owner = owner;
        r->group = group;
        for (const std::string& m : machines) r->reserved_nodes.push_back(string(m.c_str()));
        for (const std::string& u : users) r->users.push_back(string(u.c_str()));
        string key = r->id();
        ASSERT_EQ(ReservationState::the().global_reservation_path.enqueue(r, &key), 1);
    }
    Answer ask(int flags, const std::vector<std::string>& list = {}) {
        colltest::HandlerRun r = w.run(nullptr, AllCommands::QueryReservations, request(flags, list));
        return readAnswer(r.reply);
    }
    colltest::CollectorWorld w;
};

TEST_F(ReservationQuery, WithoutReservationsAnswersACountOfZero) {
    Answer a = ask(QueryParms::ALL);
    EXPECT_TRUE(a.read);
    EXPECT_EQ(a.count, 0);
}

TEST_F(ReservationQuery, SendsTheSelectedReservationsWhole) {
    enter("sd.1.r", "alice", "chem", {"node01", "node02"}, {"bob"});
    enter("sd.2.r", "bob", "phys", {"node03"});
    enter("sd.3.r", "carol", "chem", {"node04"});
    // bob owns sd.2.r and is a listed user of sd.1.r, so both match. sd.9.r was never entered and
    // simply adds nothing to the count.
    struct Case {
        const char* what;
        int flags;
        std::vector<std::string> list;
        std::set<std::string> ids;
    } cases[] = {
        {"all", QueryParms::ALL, {}, {"sd.1.r", "sd.2.r", "sd.3.r"}},
        {"ids, also with all", QueryParms::ALL | QueryParms::BY_RESERVATIONS, {"sd.2.r", "sd.9.r"},
         {"sd.2.r"}},
        {"an owner or a user", QueryParms::BY_USERS, {"bob"}, {"sd.1.r", "sd.2.r"}},
        {"a group", QueryParms::BY_GROUPS, {"chem"}, {"sd.1.r", "sd.3.r"}},
        {"a reserved machine", QueryParms::BY_HOSTS, {"node02", "node04"}, {"sd.1.r", "sd.3.r"}},
        {"nothing asked", 0, {}, {}},
    };
    for (const Case& c : cases) {
        Answer a = ask(c.flags, c.list);
        EXPECT_TRUE(a.read) << c.what;
        // The set folds duplicates, so a reservation sent twice shows only here: ids would still
        // match while the count is one too high.
        EXPECT_EQ(a.count, static_cast<int>(c.ids.size())) << c.what;
        EXPECT_EQ(a.ids, c.ids) << c.what;
    }
}

}  // namespace
