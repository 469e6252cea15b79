/*
 * Works in two phases so that the index is not locked while data goes out. First it walks the
 * index, tests each reservation under its read lock and keeps a reference on those selected; then
 * it sends their number and encodes them one by one, dropping each reference as it goes.
 * selectReservation decides only when the request asks neither for ids nor for everything, which
 * do_command settles itself.
 */
#include "cm/commands/QueryReservations.h"

#include <memory>
#include <vector>

#include "api/CmdParms.h"
#include "cm/commands/QueryAnswer.h"
#include "cm/reservation/ReservationState.h"
#include "cm/reservation/cmReservation.h"
#include "log/Log.h"
#include "stream/QwStream.h"
#include "thread/NamedLock.h"

namespace {

constexpr uint64_t kRes = dbg::RESERVATION;
constexpr unsigned kRoute = 0x3800007F;

// Exact comparison with each entry; an empty list matches nothing, so a flag that comes with an
// empty list selects no reservation.
bool listed(const Vector<string>& list, const string& name) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == name) return true;
    return false;
}

}  // namespace

QueryReservationsInboundTransaction::~QueryReservationsInboundTransaction() = default;

// Each list that is asked for can only rule the reservation out. With flags 0x18 (users and
// groups), a reservation whose owner is listed but whose groups are not passes the first block and
// is rejected by the second.
bool QueryReservationsInboundTransaction::selectReservation(Reservation& r, QueryParms& q) {
    const int f = q.flags();
    if (f & QueryParms::BY_USERS) {
        bool any = listed(q.users(), r.owner);
        for (const string& u : r.users) any = any || listed(q.users(), u);
        if (!any) return false;
    }
    if (f & QueryParms::BY_GROUPS) {
        bool any = listed(q.groups(), r.group);
        for (const string& g : r.groups) any = any || listed(q.groups(), g);
        if (!any) return false;
    }
    if (f & QueryParms::BY_HOSTS) {
        bool any = false;
        for (const string& n : r.reserved_nodes) any = any || listed(q.hosts(), n);
        if (!any) return false;
    }
    // A reservation keeps no Kestrane base partitions here: none matches.
    if (f & 0x4000) return false;
    // Getting here means that no requested list failed. The test is for a request that asked for
    // none of the three: with flags 0 nothing is selected, rather than everything.
    return (f & (QueryParms::BY_USERS | QueryParms::BY_GROUPS | QueryParms::BY_HOSTS)) != 0;
}

void QueryReservationsInboundTransaction::do_command() {
    const char* const fn = "virtual void QueryReservationsInboundTransaction::do_command()";
    dprintfx(kRes | dbg::PARAMS, "RES: Got QueryReservationsCmd\n");
    dprintfx(dbg::TIMER, "@@@ QueryReservations\n");
    std::unique_ptr<QueryParms, query_answer::Discard> parms(
        query_answer::decodeQueryParms(*stream_));
    // A request that does not read is treated as a default-constructed QueryParms, so the client
    // still gets a count and the closing record.
    QueryParms empty;
    QueryParms& q = parms ? *parms : empty;
    const int f = q.flags();
    if (f & QueryParms::ALL) {
        dprintfx(kRes, "RES: QueryReservationsCmd: QUERY_ALL\n");
    } else if (f & QueryParms::BY_RESERVATIONS) {
        dprintfx(kRes, "RES: QueryReservationsCmd: %d reservations are on the list\n",
                 q.reservations().size());
    } else {
        if (f & QueryParms::BY_HOSTS)
            dprintfx(kRes,
                     "RES: QueryReservationsCmd: QUERY_HOST: %d hosts are on the list; first one "
                     "is %s\n",
                     q.hosts().size(), q.hosts().size() > 0 ? q.hosts()[0].c_str() : "");
        if (f & QueryParms::BY_USERS)
            dprintfx(kRes, "RES: QueryReservationsCmd: QUERY_USER: %d users are on the list\n",
                     q.users().size());
        if (f & QueryParms::BY_GROUPS)
            dprintfx(kRes, "RES: QueryReservationsCmd: QUERY_GROUP: %d groups are on the list\n",
                     q.groups().size());
    }

    std::vector<cmReservation*> kept;
    {
        ReservationState& state = ReservationState::the();
        ReadGuard index(state.global_reservation_path.lock(), fn);
        auto& p = state.global_reservation_path.path();
        BT_Path::NodePath walk(0, 5);
        for (cmReservation* r = p.locate_first(walk); r; r = p.locate_next(walk)) {
            r->readLock(fn);
            bool keep;
            // The id flag is tested before ALL, so flags 0x801 keep only the listed ids.
            if (f & QueryParms::BY_RESERVATIONS)
                keep = listed(q.reservations(), r->id());
            else
                keep = (f & QueryParms::ALL) || selectReservation(*r, q);
            // The id is copied under the read lock because the message below uses it after the
            // unlock.
            const string id = r->id();
            r->unlock(fn);
            if (!keep) {
                dprintfx(dbg::ALWAYS,
                         "RES: QueryReservationsCmd: Reservation %s is not on the specified list.\n",
                         id.c_str());
                continue;
            }
            // Taken while the index lock is still held: once that lock is released, this reference
            // is what keeps the reservation alive for the sending loop.
            r->get_ref(fn);
            kept.push_back(r);
        }
    }

    stream_->encode();
    // The number goes out ahead of the records, so it must be fixed here: kept does not change any
    // more, even if the index does.
    int count = static_cast<int>(kept.size());
    int ok = stream_->route(count) && stream_->endofrecord(1);
    stream_->setRouteFlag(kRoute);
    // The loop runs to its end even when the count could not be sent, because each kept
    // reservation still has a reference to give back; only the encoding is skipped.
    for (cmReservation* r : kept) {
        if (ok) {
            dprintfx(kRes, "RES: QueryReservationsCmd: send reservation %s to API.\n",
                     r->id().c_str());
            r->readLock(fn);
            if (!stream_->route(static_cast<Element*>(r)))
                dprintfx(dbg::ALWAYS,
                         "RES: QueryReservationsCmd: Failed to send reservation %s to API.\n",
                         r->id().c_str());
            r->unlock(fn);
        }
        r->rel_ref(fn);
    }
    if (ok && !stream_->endofrecord(1)) {
        dprintfx(dbg::ALWAYS, "RES: QueryReservationsCmd: Failed to send endofrecord to API.\n");
        ok = 0;
    }
    // The route flag is cleared on success and failure alike, since there is no early return after
    // it was set.
    stream_->setRouteFlag(0);
    setStatus(ok);
}
