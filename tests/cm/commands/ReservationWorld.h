// A central manager in the test process for the reservation requests: the
// backfill scheduler, a schedd and machines on the server path, users and
// groups that may own reservations, the clock held still, the orders to the
// schedd captured. Requests run through the daemon's command table as a
// listener runs them: the make request as the schedd relays it, the others
// as the verified user that sends them.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/ReservationParms.h"
#include "cm/daemon/cm.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/ReservationState.h"
#include "cm/reservation/cmReservation.h"
#include "cm/support/AdmissionWorld.h"
#include "peers/SimCommandClient.h"
#include "peers/SimReservationRequests.h"
#include "peers/RawRecord.h"
#include "security/UserDirectory.h"
#include "thread/Clock.h"
#include "trans/QueueCapture.h"

namespace restest {

// 2023-11-14, a fixed now.
constexpr int64_t kNow = 1700000000;
constexpr int64_t kHour = 3600;

inline std::string reservationStanzas() {
    return "default: type = user\nmax_reservations = 20\n"
           "default: type = group\nmax_reservations = 20\n"
           "default: type = class\npriority = 4\n";
}

// The identity a listener gives a verified user of this machine.
inline ConnectionIdentity identityOf(const std::string& user) {
    ConnectionIdentity id;
    id.source = ConnectionIdentity::Source::LocalPeer;
    uid_t uid = 0;
    user_directory::uidOf(user, uid);
    id.uid = uid;
    id.userName = user;
    id.administrator = user == "root";
    return id;
}

class ReservationWorld {
  public:
    explicit ReservationWorld(const std::string& globals = "", int scheduler = 1)
        : clock(kNow * 1000),
          w(scheduler,
            "QUERN_ADMIN = root\nRESERVATION_SETUP_TIME = 0\nRESERVATION_MIN_ADVANCE_TIME = 0\n" +
                globals,
            reservationStanzas()) {
        w.schedd();
    }
    ~ReservationWorld() {
        for (cmMachine* m : machines_) {
            w.daemon().serverpath.dequeue(m);
            m->clearFlag(cmMachine::ON_SERVERPATH);
        }
    }

    // A machine on the server path, as the daemon files a startd's machine.
    cmMachine* machine(const std::string& n) {
        cmMachine* m = w.machine(n);
        m->ensureRunpolicy();
        m->max_starters = 4;
        m->max_dstg_starters = 4;
        m->set_swap_space(1 << 20);
        w.daemon().serverpath.enqueue(m, m);
        m->setFlag(cmMachine::ON_SERVERPATH);
        machines_.push_back(m);
        return m;
    }

    // Every machine runs steps of the step's class.
    void runClassOf(cmStep* s) {
        for (cmMachine* m : machines_)
            if (s && s->classRec) m->get_runclass(s->classRec)->max = 4;
    }

    // A request of bin for an hour from two hours on, numbered number.
    QwMakeReservationParms* request(int number = 17) {
        auto* p = new QwMakeReservationParms;
        p->start_time = kNow + 2 * kHour;
        p->duration = static_cast<int32_t>(kHour);
        p->request_type = QwMakeReservationParms::BY_NODES;
        p->number_of_nodes = 1;
        p->owner = "bin";
        p->group = "No_Group";
        p->schedd_host = w.name("schedd");
        p->submit_host = "submit1";
        p->reservation_number = number;
        return p;
    }
    QwMakeReservationParms* hostRequest(const std::vector<std::string>& hosts, int number = 17) {
        QwMakeReservationParms* p = request(number);
        p->request_type = QwMakeReservationParms::BY_HOSTLIST;
        for (const std::string& h : hosts) p->host_list.insert(string(w.name(h).c_str()));
        return p;
    }
    std::string id(int number = 17) { return w.name("schedd") + "." + std::to_string(number) + ".r"; }

    // The make request relayed for the user; the answer (-99 none).
    int make(QwMakeReservationParms* p, const std::string& user = "bin") {
        qwpeers::SimRequester as;
        qwpeers::SimRequester::lookup(user, as);
        auto a = w.run(AllCommands::MakeReservation,
                       qwpeers::relayedMakeRequest(as.uid, as.gid, user, p));
        return a && !a->empty() ? (*a)[0] : -99;
    }
    // A user's request of another kind (freed); the answer (-99 none).
    int send(AllCommands number, Element* record, const std::string& user) {
        const std::string bytes = qwpeers::elementRecord(record);
        Element::discard(record);
        auto a = w.runAs(identityOf(user), number, bytes);
        return a && !a->empty() ? (*a)[0] : -99;
    }

    // The reservation of that id, with no reference (the index keeps it).
    cmReservation* find(const std::string& id) {
        string key(id.c_str());
        cmReservation* r = ReservationState::the().global_reservation_path.find_r(&key);
        if (r) r->rel_ref("restest");
        return r;
    }
    std::vector<std::string> hostsOf(const std::string& id) {
        std::vector<std::string> out;
        if (cmReservation* r = find(id))
            for (const string& h : r->reserved_nodes) out.push_back(h.str());
        return out;
    }
    // The orders of that number the daemon queued so far.
    size_t orders(AllCommands number) {
        size_t n = 0;
        for (const CapturedTransaction& t : w.capture().records())
            if (t.number == number) ++n;
        return n;
    }

    // Waits (by the system's clock, at most 10 s) until n orders of that
    // number were delivered; answers how many there are.
    size_t waitOrders(AllCommands number, size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (orders(number) < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return orders(number);
    }

    // Time stands still for the whole world, its end included: no timed
    // queue takes a reservation on while the daemon goes.
    Clock::ManualScope clock;
    admtest::AdmissionWorld w;

  private:
    std::vector<cmMachine*> machines_;
};

}  // namespace restest
