// The make request (123): its sequence, the preparation of the timeline for
// the new reservation's window, the selection of its machines or Kestrane
// partition, and the making of the record, its entry, its schedd's copy and
// the binding of the steps that asked for it.
#include <algorithm>

#include "cm/commands/ReservationRequests.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/SchedulerType.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/KestraneReservations.h"
#include "cm/reservation/MachineSelection.h"
#include "cm/reservation/ReservationEntry.h"
#include "cm/reservation/ReservationOrders.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/Hard.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/ReservationHolder.h"
#include "cm/timeline/TimelineState.h"
#include "cm/timeline/VirtualTimeline.h"
#include "log/Log.h"
#include "stream/QwStream.h"
#include "thread/Clock.h"
#include "trans/Machine.h"

namespace {

constexpr uint64_t kRes = dbg::RESERVATION;
const char* const kCmd = "MakeReservationCmd";

}  // namespace

MakeReservationInboundTransaction::MakeReservationInboundTransaction(QwStream* stream,
                                                                     Machine* machine)
    : ReservationRequest(stream, machine) {}

MakeReservationInboundTransaction::~MakeReservationInboundTransaction() = default;

// The checks on backfill, received data, owner, group and schedd come first, and a failed one ends
// the command before the sequence locks are taken. A request that passes them goes to
// runRequestSteps, and its outcome is read from return_code and duplicate. makeReservation sends
// the success answer itself, so this method replies only for a failed check or a nonzero
// return_code.
void MakeReservationInboundTransaction::do_command() {
    const char* const fn = "RES: MakeReservationInboundTransaction::do_command";
    JobStartPreemptCollection::theInstance();
    dprintfx(dbg::ALWAYS, "RES: Got MakeReservationCmd from Schedd\n");
    dprintfx(dbg::TIMER, "@@@ MakeReservation\n");
    if (!backfillOrRefuse(kCmd)) return;
    // The order matters: the relayed user and groups are needed by the tests below, and the short
    // circuit means the request itself is not read once the requester could not be received. Both
    // failures give the schedd the same code.
    if (!receiveRelayedRequester() || receiveRequestfromSchedd() != 0) {
        dprintfx(dbg::ALWAYS, "RES: MakeReservationCmd: receiveRequestfromSchedd failed.\n");
        reply(reservation_rc::REQUEST_NOT_RECEIVED);
        return;
    }
    // The owner is the user the schedd relays; a record that names another
    // is refused.
    if (owner.empty()) owner = relayed_user;
    // A blank owner has just been filled from relayed_user, so this can fail only for a name the
    // request carried itself. Unlike the group test below, it makes no exception for an
    // administrator.
    if (owner != relayed_user) {
        dprintfx(dbg::ALWAYS,
                 "RES: MakeReservationCmd: %s: the request names the owner %s, but the schedd "
                 "relays a request of %s.\n",
                 reservation_rc::name(reservation_rc::NO_PERMISSION), owner.c_str(),
                 relayed_user.c_str());
        reply(reservation_rc::NO_PERMISSION);
        return;
    }
    // The owning group's limits and rights go with the reservation: the
    // user names one of the groups this machine gives the relayed user (or
    // the default group); an administrator names any.
    if (!isQWadmin && !owner_group.empty() && owner_group != "No_Group" &&
        std::find(relayed_groups.begin(), relayed_groups.end(), owner_group.str()) ==
            relayed_groups.end()) {
        // Reached when a user without administrator rights names a group missing from
        // relayed_groups. With relayed groups "staff" and "dev", the request may name "dev",
        // "No_Group" or nothing at all, while "ops" ends here.
        dprintfx(dbg::ALWAYS,
                 "RES: MakeReservationCmd: %s: the request names the group %s, but %s is no "
                 "member of it.\n",
                 reservation_rc::name(reservation_rc::NO_PERMISSION), owner_group.c_str(),
                 relayed_user.c_str());
        reply(reservation_rc::NO_PERMISSION);
        return;
    }
    // The reservation belongs to the schedd that relays it.
    if (machine_ && schedd_host != machine_->name()) {
        // A null machine_ skips this test, so the host name is compared only when the relaying
        // machine is known.
        dprintfx(dbg::ALWAYS,
                 "RES: MakeReservationCmd: %s: the request names the schedd %s, but %s relays "
                 "it.\n",
                 reservation_rc::name(reservation_rc::NO_PERMISSION), schedd_host.c_str(),
                 machine_->name().c_str());
        reply(reservation_rc::NO_PERMISSION);
        return;
    }
    {
        // The braces set the lifetime of the locks: the steps and the answer to a failure both
        // fall inside it, and the refusals above never take the locks.
        SequenceLocks locks(fn);
        runRequestSteps();
        if (return_code != 0) {
            // A repeated request for a reservation that already exists is answered as a success,
            // so the code is reset to 0 before the reply below. Without the reset the sender would
            // be told that a reservation it does have could not be made.
            if (duplicate) {
                return_code = 0;
                dprintfx(dbg::ALWAYS,
                         "RES: MakeReservationCmd: reservation %s is already created.\n",
                         reservation_id.c_str());
            } else {
                dprintfx(dbg::ALWAYS,
                         "RES: MakeReservationCmd: failed to create reservation %s: reason code = "
                         "%d(%s).\n",
                         reservation_id.c_str(), return_code,
                         reservation_rc::name(return_code));
            }
            reply(return_code);
        }
    }
}

// Rebuilds the resources first and then opens the virtual space in which the machines or the
// partition are looked for. return_code is cleared at the start, so the result is 0 unless one of
// the calls made here sets the member.
int MakeReservationInboundTransaction::prepareResourceSpaceForSelectResources() {
    const char* const fn =
        "int MakeReservationInboundTransaction::prepareResourceSpaceForSelectResources()";
    return_code = 0;
    rebuildResources(nullptr, fn);
    const int64_t lead = setupLead();
    if (!recurring()) {
        // The window starts the setup lead before the reservation itself. With a start of 10000, a
        // lead of 600 and a duration of 3600 it runs from 9400 to 13600. selectMachines and
        // selectKestraneResources work out the same bounds, and the three must stay in step, or
        // the selection would look at a window that was not prepared.
        openOneTimeSpace(first_start - lead, first_start + duration, nullptr);
        dprintfx(kRes,
                 "RES: MakeReservationCmd: prepareResourceSpaceForSelectResources: Try to make "
                 "ONE_TIME reservation, newVS:%d  liVS:%d\n",
                 newVS, virtual_spaces().last());
        return return_code;
    }
    openRecurringSpace(recurring_schedule, first_start, lead, duration, expiration,
                       first_start - lead, nullptr, true);
    return return_code;
}

// Makes the choice for one window and hands it back in a Choice, without assigning
// selected_machines or ks_partition. A choice left empty means that nothing was found. A request
// by host list also comes back empty, since no branch here handles it.
ReservationRequest::Choice MakeReservationInboundTransaction::selectForWindow(int64_t begin,
                                                                             int64_t end,
                                                                             bool first) {
    Choice c;
    const int who = who_can_reserve();
    if (ks_request) {
        c.partition = kestraneChoice(data_type, number_of_ks_cnodes, begin, end, nullptr, who);
        return c;
    }
    // The selection by node count below is given no window, so it depends on this gathering having
    // been done for the same window just before.
    const int n = MachineSelection::gatherMachinesAvailableForReservation(
        begin, end, nullptr, who, machine_path, machine_type);
    if (data_type == QwMakeReservationParms::BY_NODES) {
        // The count is tested only for the first window. If 4 nodes are wanted and 3 machines are
        // found, the first window ends here with an empty choice, while a later window still goes
        // through the selection.
        if (first && n < number_of_nodes) return c;
        c.machines = MachineSelection::selectMachinesForReservation(number_of_nodes);
    } else if (data_type == QwMakeReservationParms::BY_JOBSTEP) {
        c.machines = selectMachinesForStep(step);
    }
    return c;
}

int MakeReservationInboundTransaction::selectAltResourceForRecurringReservation(int) {
    return_code = 0;
    if (!recurring()) return 0;
    // The kind of request decides which pointer counts as a result. Alternates are searched only
    // when the ordinary selection found nothing, so the callers must have stored their selection
    // before they call this method.
    if (ks_request ? ks_partition != nullptr : selected_machines != nullptr) return 0;
    const int64_t lead = setupLead();
    return searchAlternates(recurring_schedule, first_start - lead, first_start + duration, lead,
                            duration, expiration, nullptr, kCmd);
}

// Does nothing for a Kestrane request, just as selectKestraneResources does nothing for any other,
// so one of the two does the work for a given request.
int MakeReservationInboundTransaction::selectMachines() {
    const char* const fn = "int MakeReservationInboundTransaction::selectMachines()";
    if (ks_request) return 0;
    const int who = who_can_reserve();
    const int64_t lead = setupLead();
    const int64_t begin = first_start - lead;
    const int64_t end = first_start + duration;
    MachineIndex& index = MachineIndex::the();
    // Must be set before any gathering, because selectForWindow reads the same member when it
    // picks machines for another window.
    machine_path = provision_flag ? &index.cloudserverpath : &index.serverpath;
    return_code = 0;
    // The candidates for a selection by job step or by node count, logged.
    auto gatherCandidates = [this](int64_t from, int64_t to, int level) {
        const int n = MachineSelection::gatherMachinesAvailableForReservation(
            from, to, nullptr, level, machine_path, machine_type);
        dprintfx(kRes,
                 "RES: MakeReservationInboundTransaction::selectMachines: "
                 "gatherMachinesAvailableForReservation returned %d\n",
                 n);
    };
    switch (data_type) {
        case QwMakeReservationParms::BY_HOSTLIST:
            // The listed hosts serve every occurrence.
            selected_machines = MachineSelection::selectMachinesForReservation(
                node_list, return_code, begin, end, nullptr, who, 0, machine_path, machine_type);
            break;
        case QwMakeReservationParms::BY_JOBSTEP:
            // The step stays locked from the test of its state through the selection to the
            // message written on failure, so all of these concern the same state. Both branches
            // run on to the unlock at the end of the case; an early return or break in between
            // would leave the step locked.
            lockPromotable(step, fn);
            if (step->isIdleLike()) {
                gatherCandidates(begin, end, who);
                selected_machines = selectMachinesForStep(step);
                return_code = selectAltResourceForRecurringReservation(who);
                // A missing selection counts as a failure even with a code of 0, which is what a
                // one-time request gives, as no alternates are searched for it. The step then gets
                // its message here, and the code becomes NO_RESOURCES further down.
                if (return_code != 0 || !selected_machines) {
                    const string text("Not enough resources to make a reservation to run this "
                                      "step.\n");
                    step->setMessages(text);
                    step->consideredAt(Clock::now());
                    dprintfx(0x100000, "MakeReservationInboundTransaction::selectMachines: %s",
                             text.c_str());
                }
            } else {
                return_code = reservation_rc::STEP_NOT_IDLE;
            }
            cmStep::unlock(step, fn, __LINE__);
            break;
        case QwMakeReservationParms::BY_NODES: {
            gatherCandidates(begin, end, who);
            selected_machines = MachineSelection::selectMachinesForReservation(number_of_nodes);
            return_code = selectAltResourceForRecurringReservation(who);
            break;
        }
        default:
            break;
    }
    // The virtual space served only the selection and is removed whether or not that succeeded.
    // Setting newVS back to -1 records that none is left, so the same number is not removed twice.
    if (newVS != -1) {
        VirtualTimeline::removeVirtualSpace(newVS);
        newVS = -1;
    }
    // A code set earlier, such as STEP_NOT_IDLE, is more exact and is kept; NO_RESOURCES only
    // fills in when nothing else explains the missing selection.
    if (!selected_machines && return_code == 0) return_code = reservation_rc::NO_RESOURCES;
    dprintfx(dbg::ALWAYS, "RES: MakeReservationCmd: selectMachines: return code = %d(%s).\n",
             return_code, reservation_rc::name(return_code));
    return return_code;
}

int MakeReservationInboundTransaction::selectKestraneResources() {
    if (!ks_request) return 0;
    const int who = who_can_reserve();
    const int64_t lead = setupLead();
    const int64_t begin = first_start - lead;
    const int64_t end = first_start + duration;
    return_code = 0;
    if (data_type == QwMakeReservationParms::BY_JOBSTEP ||
        data_type == QwMakeReservationParms::BY_KS_CNODES) {
        ks_partition = kestraneChoice(data_type, number_of_ks_cnodes, begin, end, nullptr, who);
        // The partition is stored first, because the search for alternates returns at once when
        // ks_partition is already set.
        dropAlternatesFailure(selectAltResourceForRecurringReservation(who), kCmd);
    }
    return kestraneSelectionAnswer(kCmd);
}

// Fills a new record, files it, answers the schedd, binds the requesting steps and sends the
// record out, in that order. The reference taken at the top keeps the record usable to the last
// line, although others can reach it once it is filed.
int MakeReservationInboundTransaction::makeReservation() {
    const char* const fn = "int MakeReservationInboundTransaction::makeReservation()";
    auto* r = new cmReservation(reservation_id);
    r->get_ref(fn);
    if ((mode & (Reservation::BIND_FIRM | 8)) == 0) mode |= Reservation::BIND_FIRM;
    const int64_t lead = setupLead();
    const int64_t now = Clock::now();
    // Nobody else sees the record yet: its fields are filled as they stand.
    r->schedd_host = schedd_host;
    r->submit_host = submit_host;
    r->owner = owner;
    r->group = owner_group;
    r->users = names(users);
    r->groups = names(groups);
    r->start_time = first_start;
    r->setup_lead = lead;
    r->setup_time = first_start - lead;
    r->duration = duration;
    r->mode = mode;
    r->state = Reservation::WAITING;
    // A one-time reservation is stored with -1, whatever expiration the request carried.
    r->expiration = recurring() ? expiration : -1;
    if (recurring()) {
        r->schedule = recurring_schedule;
        r->reservation_type = Reservation::RECURRING;
    }
    r->provisioning = provision_flag != 0;
    r->machine_type = machine_type;
    r->creation_time = now;
    r->writeLock("void Reservation::setLastModifiedBy(string)");
    r->modified_by = owner;
    r->modification_time = now;
    r->unlock("void Reservation::setLastModifiedBy(string)");
    r->addMachines(selected_machines);
    SimpleVector<ResourceAllocation*>& allocations = TimelineState::the().resource_allocations;
    for (size_t i = 0; recurring() && i < alternate_times.size(); ++i) {
        // The lists are matched to the times by index, and a host list wins over a partition. With
        // three times, two host lists and no partitions, the first two times get their hosts, and
        // the third gets a null partition and an empty list.
        const bool hosts = i < alternate_host_lists.size();
        Context* partition =
            !hosts && i < alternate_partitions.size() ? alternate_partitions[i] : nullptr;
        allocations.insert(r->keptAllocation(
            alternate_times[i], hosts ? &alternate_host_lists[i] : nullptr, partition));
        r->addAlternate(alternate_times[i], hosts ? alternate_host_lists[i] : std::vector<string>{},
                        partition);
    }
    r->setReservationKsPartition(ks_partition);
    r->initializeCM(user_record, group_record);
    // Filed before the answer: a query or a bind that the answer sets off
    // finds the reservation.
    enqueue_reservation(r, false);
    // Everything after this line runs with the success already reported, so a problem while
    // binding steps can no longer change the answer.
    reply(0);
    setPendingWork();
    if (data_type == QwMakeReservationParms::BY_JOBSTEP) bindRequestingSteps(r, reservation_id, kCmd);
    string text;
    // The record has been filed by now, so reading it takes the lock that filling it did without.
    r->readLock(fn);
    r->to_string(text);
    r->unlock(fn);
    dprintfx(kRes, "%s\n", text.c_str());
    sendReservationData(r);
    r->rel_ref(fn);
    return 0;
}
