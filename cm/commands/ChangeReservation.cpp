// The change request (124): its sequence, the timeline prepared for the
// changed window (a set up or active reservation's machines handed back for
// the selection), the selection of what the reservation holds after the
// change, and the change itself, told to the reservation's schedd. A change
// that fails anywhere leaves the reservation as it was: the kept
// allocations parked for the selection go back, and the machines handed
// back are taken again.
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
#include "cm/reservation/ReservationState.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/Hard.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/ReservationHolder.h"
#include "cm/timeline/TimelineState.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "model/VirtualSpaces.h"
#include "stream/QwStream.h"
#include "thread/Clock.h"
#include "trans/Machine.h"

namespace {

constexpr uint64_t kRes = dbg::RESERVATION;
const char* const kCmd = "ChangeReservationCmd";
const char* const kSel = "RES: ChangeReservationCmd: selectMachines: ";

// Copies the host names under the read lock, so that the selection can walk them, or pass them on,
// without holding the reservation's lock.
Vector<string> hostsOf(cmReservation* r) {
    r->readLock("ChangeReservationInboundTransaction::selectMachines");
    Vector<string> out;
    for (const string& h : r->reserved_nodes) out.insert(h);
    r->unlock("ChangeReservationInboundTransaction::selectMachines");
    return out;
}

// A list of names after a change of kind 1 (a new list), 2 (added) or 3
// (taken out); the caller holds the reservation's write lock.
void changeNames(std::vector<string>& list, int kind, const Vector<string>& given) {
    const std::vector<string> v = ReservationRequest::names(given);
    // For example, a list of a, b with b, c given becomes b, c for kind 1, a, b, c for kind 2 and
    // a for kind 3. Another kind leaves the list as it is.
    if (kind == 1) {
        list = v;
    } else if (kind == 2) {
        // Each name is looked up in the list as it grows, so a name given twice is added once.
        for (const string& n : v)
            if (std::find(list.begin(), list.end(), n) == list.end()) list.push_back(n);
    } else if (kind == 3) {
        // Takes out every copy of a name; a name that is not listed changes nothing.
        for (const string& n : v) list.erase(std::remove(list.begin(), list.end(), n), list.end());
    }
}

// Changes start, lead and setup time under one write lock, so that a reader holding the lock finds
// the three in step. The setup time is derived: a start of 10000 with a lead of 600 gives 9400.
// The caller must not hold the reservation's lock, which is taken here.
void setStart(cmReservation* r, int64_t start, int64_t lead) {
    const char* const fn = "void Reservation::setReservationStartTime(time_t, int)";
    r->writeLock(fn);
    r->start_time = start;
    r->setup_lead = lead;
    r->setup_time = start - lead;
    r->unlock(fn);
}

// The mode's binding bit becomes the requested one unless it is it already.
int changedBinding(int mode, int binding) {
    // A mode without the BIND_FIRM bit counts as having bit 8, whether or not that bit is set, so
    // a request for 8 leaves such a mode unchanged.
    const int current = (mode & Reservation::BIND_FIRM) ? Reservation::BIND_FIRM : 8;
    if (binding & current) return mode;
    // The old binding bit is cleared before the new one is set, so the two do not end up side by
    // side; the mode's other bits stay.
    return (mode & ~current) | binding;
}

// The change resource list's entries back to the end of the allocation list.
void putParkedBack() {
    // The entries themselves change lists, they are not copied. Emptying the parked list
    // afterwards leaves each of them in one list, and a second call finds nothing to move, which
    // is why both the failure path and the success path may call this.
    TimelineState& timeline = TimelineState::the();
    for (int i = 0; i < timeline.change_resource_list.size(); ++i)
        timeline.resource_allocations.insert(timeline.change_resource_list[i]);
    timeline.change_resource_list.clear();
}

}  // namespace

ChangeReservationInboundTransaction::ChangeReservationInboundTransaction(QwStream* stream,
                                                                         Machine* machine)
    : ReservationRequest(stream, machine) {}

ChangeReservationInboundTransaction::~ChangeReservationInboundTransaction() {
    const char* const fn = "ChangeReservationInboundTransaction::~ChangeReservationInboundTransaction";
    // The vector of machines to add is deleted here, since addMachines leaves it with the request.
    // The target and the recurring reservation are counted, so the request just gives its
    // references back; either may still be null when the request ended early.
    delete machines_to_add;
    if (target) target->rel_ref(fn);
    if (recurring_res) recurring_res->rel_ref(fn);
}

void ChangeReservationInboundTransaction::do_command() {
    const char* const fn = "RES: ChangeReservationInboundTransaction::do_command";
    JobStartPreemptCollection::theInstance();
    dprintfx(dbg::ALWAYS, "RES: Got ChangeReservationCmd from API\n");
    dprintfx(dbg::TIMER, "@@@ ChangeReservation\n");
    if (!backfillOrRefuse(kCmd)) return;
    // A failure here or at the user check comes before anything was parked or handed back, so
    // these returns answer with their code and need no restoring.
    if (receiveRequestfromAPI() != 0) {
        dprintfx(kRes, "RES: ChangeReservationCmd: receiveRequestfromAPI failed.\n");
        reply(reservation_rc::REQUEST_NOT_RECEIVED);
        return;
    }
    // The requester is the connection's verified user.
    if (!initialize_for_usercommand(nullptr)) {
        reply(reservation_rc::NO_PERMISSION);
        return;
    }
    // This object lives until the method returns, so the steps, the restoring after a failure and
    // the reply to it all happen within its lifetime, with no gap between a failed step and its
    // undoing.
    SequenceLocks locks(fn);
    runRequestSteps();
    // Success has been answered in changeReservation by then. A failure is answered here, after
    // the restoring, so that the old state is back before the requester hears of it.
    if (return_code != 0) {
        restoreOnFailure();
        dprintfx(dbg::ALWAYS,
                 "RES: ChangeReservationCmd: Failed to change reservation %s: reason code = "
                 "%d(%s).\n",
                 reservation_id.c_str(), return_code, reservation_rc::name(return_code));
        reply(return_code);
    }
}

// Undoes what the steps before the change did to shared state. It may run after a failure at any
// step: an empty parked list and a null released_reservation leave it nothing to do.
void ChangeReservationInboundTransaction::restoreOnFailure() {
    putParkedBack();
    if (released_reservation) {
        // The counterpart of the release in prepareResourceSpaceForSelectResources: status 1
        // answers its 0 and true answers its false. The pointer is cleared afterwards, so the
        // machines are not taken back twice.
        hard()->change_reserved_machine_status(released_reservation, 1);
        setIncludeFirstOccurrence(cut_occurrence_id(released_reservation->id()).first, true);
        released_reservation = nullptr;
    }
}

int ChangeReservationInboundTransaction::prepareResourceSpaceForSelectResources() {
    const char* const fn =
        "int ChangeReservationInboundTransaction::prepareResourceSpaceForSelectResources()";
    return_code = 0;
    // A change of users, modes or the like needs no selection, so the timeline is not rebuilt and
    // no machine is handed back.
    if (!change_machine_resources) return 0;
    target->readLock(fn);
    const bool recurringWhole = target->reservation_type == Reservation::RECURRING &&
                                !first_occurrence;
    // The reservation that may be holding machines right now: for a whole recurring reservation
    // its first occurrence, otherwise the target itself. The reference is taken while the target
    // is still locked, so that the occurrence cannot go away between the unlock and its use.
    auto* current = recurringWhole ? dynamic_cast<cmReservation*>(target->firstOccurrence())
                                   : target;
    if (current) current->get_ref(fn);
    target->unlock(fn);
    if (current) {
        current->readLock(fn);
        const int s = current->state;
        current->unlock(fn);
        if (s == Reservation::SETUP || s == Reservation::ACTIVE) {
            // Its machines may be selected again; a failure takes them back.
            released_reservation = current;
            // The status of 0 has to be matched by a 1 later, in restoreOnFailure or near the end
            // of changeReservation; released_reservation is what tells those two that it is due.
            hard()->change_reserved_machine_status(current, 0);
            setIncludeFirstOccurrence(cut_occurrence_id(current->id()).first, false);
        }
        current->rel_ref(fn);
    }
    // The reservation leaves the rebuilt timeline, a recurring one with all
    // its occurrences.
    const string id = cut_occurrence_id(target->id()).first;
    rebuildResources(&id, fn);
    if (!recurringWhole) {
        // A window that has already begun is cut at the first instant of the timeline: a begin of
        // 900 with a first instant of 1000 becomes 1000. The member itself is changed, so the
        // selection that follows uses the later begin too.
        const int64_t t0 = virtual_spaces().instant(0);
        if (begin_time < t0) begin_time = t0;
        openOneTimeSpace(begin_time, end_time, &id);
        return return_code;
    }
    openRecurringSpace(recurring_schedule, new_start_time, setup_lead, duration, expiration,
                       begin_time, &id, false);
    return return_code;
}

// Chooses resources for one window, without storing them: a partition for a Kestrane request,
// machines for the others. The caller puts the choice into the request's own members. With first
// set, the window must be met more strictly, see the two tests below.
ReservationRequest::Choice ChangeReservationInboundTransaction::selectForWindow(int64_t begin,
                                                                               int64_t end,
                                                                               bool first) {
    Choice c;
    const int who = who_can_reserve();
    if (ks_request) {
        c.partition =
            kestraneChoice(resource_change_type, number_of_ks_cnodes, begin, end, target, who);
        return c;
    }
    Vector<string> reserved = hostsOf(target);
    // A negative type asks for no other resources, so in the first window the hosts the
    // reservation already has must serve. The code in rc is not passed on; the choice alone
    // carries the result.
    if (first && resource_change_type < 0) {
        int rc = 0;
        c.machines = MachineSelection::selectMachinesForReservation(
            reserved, rc, begin, end, target, who, 0, machine_path, string());
        return c;
    }
    // Must come before the selections below: they are given a count or a step but no window, and
    // draw on what was gathered here for begin to end.
    const int n = MachineSelection::gatherMachinesAvailableForReservation(begin, end, target, who,
                                                                          machine_path, string());
    switch (resource_change_type) {
        case QwMakeReservationParms::BY_NODES:
        case QwChangeReservationParms::ADD_NUM_NODES:
            // In the first window too few machines end the case without a selection: 3 gathered
            // for a node_count of 4 leave the choice as it was made. In the other windows the
            // selection itself decides.
            if (first && n < node_count) break;
            c.machines = MachineSelection::selectMachinesForReservation(node_count);
            break;
        case QwMakeReservationParms::BY_JOBSTEP:
            c.machines = selectMachinesForStep(step);
            break;
        case QwChangeReservationParms::DELETE_HOSTS:
            // The two host cases ask for the count adjusted by the change: with a node_count of 5,
            // deleting 2 asks for 3, and adding 2 hosts asks for 7.
            c.machines = MachineSelection::selectMachinesForReservation(node_count - nodes_to_delete,
                                                                        host_list, 0);
            break;
        case QwChangeReservationParms::ADD_HOSTS:
            c.machines = MachineSelection::selectMachinesForReservation(
                hosts_input_count + node_count, host_list, 1);
            break;
        default:
            // Outside the first window an unchanged reservation may move to other machines, as
            // long as the number stays: one with 4 hosts asks for 4 of those gathered.
            if (resource_change_type < 0)
                c.machines = MachineSelection::selectMachinesForReservation(reserved.size());
            break;
    }
    return c;
}

int ChangeReservationInboundTransaction::selectAltResourceForRecurringReservation(int) {
    // Clears a code left by the selection before, such as NO_RESOURCES from hostList, so that the
    // answer speaks for this search alone.
    return_code = 0;
    target->readLock("ChangeReservationInboundTransaction::selectAltResourceForRecurringReservation");
    const bool recurringOne = target->reservation_type == Reservation::RECURRING;
    target->unlock("ChangeReservationInboundTransaction::selectAltResourceForRecurringReservation");
    // One occurrence or a one-time reservation has a single window, so there are no later ones to
    // find alternates for.
    if (!recurringOne || first_occurrence) return 0;
    // The caller must store its selection before calling: a partition or a list of machines
    // already there ends the search with 0, and a null one lets it go on.
    if (ks_request ? ks_partition != nullptr : selected_machines != nullptr) return 0;
    const string id = target->id();
    return searchAlternates(recurring_schedule, begin_time, end_time, setup_lead, duration,
                            expiration, &id, "ChangeReservationInboundTransaction");
}

// ---------------------------------------------------------------- selection

// The machines a reservation's hosts give for its window: refused hosts
// leave the reason (or no resources) in the return code.
SimpleVector<cmMachine*>* ChangeReservationInboundTransaction::hostList(Vector<string>& hosts,
                                                                        cmReservation* existing,
                                                                        int who,
                                                                        const string& mt) {
    int rc = 0;
    SimpleVector<cmMachine*>* out = MachineSelection::selectMachinesForReservation(
        hosts, rc, begin_time, end_time, existing, who, 0, machine_path, mt);
    // A code set earlier is kept. Otherwise the selection's own reason is used, and NO_RESOURCES
    // when it gave none: a null list with rc 0 still counts as a failure.
    if (!out && return_code == 0) return_code = rc ? rc : reservation_rc::NO_RESOURCES;
    return out;
}

// A change of a whole recurring reservation: its machines for every
// occurrence, with alternates where the reserved ones are taken.
int ChangeReservationInboundTransaction::selectForRecurring(int who, Vector<string>& reserved,
                                                            const string& id) {
    const char* const fn = "int ChangeReservationInboundTransaction::selectMachines()";
    const int type = resource_change_type;
    auto code = [&] { return reservation_rc::name(return_code); };
    switch (type) {
        case QwMakeReservationParms::BY_HOSTLIST:
            selected_machines = hostList(resulting_hosts, target, who, string());
            // Whatever reason hostList gave is replaced by NO_RESOURCES, unlike for a one-time
            // reservation, where selectMachines lets it stand. Hosts named by the requester are
            // not exchanged for alternates, so this case returns without that search.
            if (!selected_machines) return_code = reservation_rc::NO_RESOURCES;
            dprintfx(kRes,
                     "%sSelect %d specified hosts as reserved nodes for reservation %s: return "
                     "code = %d(%s).\n",
                     kSel, hosts_input_count, id.c_str(), return_code, code());
            return return_code;
        case QwMakeReservationParms::BY_JOBSTEP:
            // Held from the idle test until the search for alternates is over, so that the step
            // tested is still in that state when machines are chosen for it.
            cmStep::writeLock(step, fn, __LINE__);
            if (step->isIdleLike()) {
                const int n = MachineSelection::gatherMachinesAvailableForReservation(
                    begin_time, end_time, target, who, machine_path, string());
                dprintfx(kRes,
                         "RES: ChangeReservationInboundTransaction::selectMachines: "
                         "gatherMachinesAvailableForReservation returned %d\n",
                         n);
                selected_machines = selectMachinesForStep(step);
                return_code = selectAltResourceForRecurringReservation(who);
            } else {
                return_code = reservation_rc::STEP_NOT_IDLE;
            }
            cmStep::unlock(step, fn, __LINE__);
            break;
        default:
            // A type of 0 or more outside these four has nothing to select here. It must leave
            // before the check after the switch, which would turn its null selection into
            // NO_RESOURCES.
            if (type >= 0 && type != QwMakeReservationParms::BY_NODES &&
                type != QwChangeReservationParms::ADD_NUM_NODES &&
                type != QwChangeReservationParms::ADD_HOSTS &&
                type != QwChangeReservationParms::DELETE_HOSTS)
                return 0;
            if (type < 0) {
                dprintfx(kRes,
                         "%sCheck existing reserved nodes of reservation %s with time period "
                         "change.\n",
                         kSel, id.c_str());
                selected_machines = hostList(reserved, target, who, string());
            } else {
                // Asked with first unset, so a gathered count below node_count does not end the
                // choice early; the selection is tried all the same, and a null result leads on to
                // the alternates.
                Choice c = selectForWindow(begin_time, end_time, false);
                selected_machines = c.machines;
            }
            return_code = selectAltResourceForRecurringReservation(who);
            break;
    }
    if (!selected_machines) return_code = reservation_rc::NO_RESOURCES;
    dprintfx(return_code ? dbg::ALWAYS : kRes,
             return_code ? "%sUnable to change time period of reservation %s: return code = "
                           "%d(%s).\n"
                         : "%sOkay to change time period of reservation %s: return code = "
                           "%d(%s).\n",
             kSel, id.c_str(), return_code, code());
    return return_code;
}

int ChangeReservationInboundTransaction::selectMachines() {
    const char* const fn = "int ChangeReservationInboundTransaction::selectMachines()";
    return_code = 0;
    const string id = target->id();
    if (!change_machine_resources) {
        dprintfx(kRes,
                 "%sMachine resources are not requested to be changed for reservation %s: return "
                 "code = %d(%s).\n",
                 kSel, id.c_str(), 0, reservation_rc::name(0));
        return 0;
    }
    // Kestrane requests are served by selectKestraneResources, which in turn does nothing for the
    // others, so both steps can be run for a request and at most one of them selects.
    if (ks_request) return 0;
    const int who = who_can_reserve();
    // What the selection needs is read in one go, and the lock is let go before hostsOf, which
    // takes it itself. The machine type goes into a member for the calls further down.
    target->readLock(fn);
    machine_type = target->machine_type;
    const bool provisioning = target->provisioning;
    const bool recurringWhole =
        target->reservation_type == Reservation::RECURRING && !first_occurrence;
    target->unlock(fn);
    MachineIndex& index = MachineIndex::the();
    // A provisioning reservation is served from the cloud server path, any other from the ordinary
    // one. The choice is kept in a member because hostList, selectForWindow and deleteNodes search
    // the same path.
    machine_path = provisioning ? &index.cloudserverpath : &index.serverpath;
    Vector<string> reserved = hostsOf(target);
    const int type = resource_change_type;
    auto code = [&] { return reservation_rc::name(return_code); };
    if (recurringWhole) return selectForRecurring(who, reserved, id);
    // A one-time reservation, or one occurrence.
    if (type < 0 || (change_time_period && (type == QwChangeReservationParms::ADD_HOSTS ||
                                            (type == QwChangeReservationParms::ADD_NUM_NODES &&
                                             number_of_nodes > 0)))) {
        // The machines already reserved must hold in the new window first. For a negative type
        // that is the whole answer; when nodes or hosts are added as well, the switch below looks
        // for the additions, but only once the existing ones have passed.
        dprintfx(kRes, "%sCheck existing reserved nodes of reservation %s with time period change.\n",
                 kSel, id.c_str());
        selected_machines = hostList(reserved, target, who, machine_type);
        if (!selected_machines || type < 0) {
            dprintfx(selected_machines ? kRes : dbg::ALWAYS,
                     selected_machines
                         ? "%sOkay to change time period of reservation %s: return code = %d(%s).\n"
                         : "%sUnable to change time period of reservation %s: return code = "
                           "%d(%s).\n",
                     kSel, id.c_str(), return_code, code());
            return return_code;
        }
        dprintfx(kRes,
                 "%sChange time period of reservation %s and adding new nodes: Existing nodes are "
                 "still good.\n",
                 kSel, id.c_str());
    }
    switch (type) {
        case QwChangeReservationParms::ADD_NUM_NODES:
            // One type serves both directions. With number_of_nodes at 2, two more machines are
            // selected; at 0 or below, deleteNodes takes nodes_to_delete of the present ones away.
            if (number_of_nodes > 0) {
                const int n = MachineSelection::gatherMachinesAvailableForReservation(
                    begin_time, end_time, target, who, machine_path, machine_type);
                dprintfx(kRes,
                         "RES: ChangeReservationInboundTransaction::selectMachines: "
                         "RESERVATION_ADD_NUM_NODE: gatherMachinesAvailableForReservation "
                         "returned %d nodes, %d requested.\n",
                         n, number_of_nodes);
                // Kept apart from selected_machines, which after a change of the time period holds
                // the existing machines found good above; applyResources adds both. The present
                // hosts are handed over with the count because the machines wanted are new ones.
                machines_to_add =
                    MachineSelection::selectMachinesForReservation(number_of_nodes, reserved, 0);
                if (!machines_to_add) {
                    return_code = reservation_rc::NO_RESOURCES;
                    dprintfx(dbg::ALWAYS,
                             "%sFailed to select %d new reserved nodes to add to reservation %s: "
                             "return code = %d(%s).\n",
                             kSel, number_of_nodes, id.c_str(), return_code, code());
                }
                return return_code;
            }
            return deleteNodes(reserved);
        case QwMakeReservationParms::BY_JOBSTEP: {
            lockPromotable(step, fn);
            if (step->isIdleLike()) {
                const int n = MachineSelection::gatherMachinesAvailableForReservation(
                    begin_time, end_time, target, who, machine_path, machine_type);
                dprintfx(kRes,
                         "RES: ChangeReservationInboundTransaction::selectMachines: "
                         "gatherMachinesAvailableForReservation returned %d\n",
                         n);
                selected_machines = selectMachinesForStep(step);
                if (!selected_machines) return_code = reservation_rc::NO_RESOURCES;
            } else {
                return_code = reservation_rc::STEP_NOT_IDLE;
            }
            cmStep::unlock(step, fn, __LINE__);
            dprintfx(kRes,
                     "%sUse step %s to select new reserved nodes for reservation %s: return code = "
                     "%d(%s).\n",
                     kSel, job_step.c_str(), id.c_str(), return_code, code());
            return return_code;
        }
        case QwMakeReservationParms::BY_NODES: {
            const int n = MachineSelection::gatherMachinesAvailableForReservation(
                begin_time, end_time, target, who, machine_path, machine_type);
            dprintfx(kRes,
                     "RES: ChangeReservationInboundTransaction::selectMachines: RESERVATION_BY_NODE: "
                     "gatherMachinesAvailableForReservation returned %d nodes, %d requested.\n",
                     n, node_count);
            // The gathered number is just logged. Whether it was enough shows in the selection,
            // where null becomes NO_RESOURCES.
            selected_machines = MachineSelection::selectMachinesForReservation(node_count);
            if (!selected_machines) return_code = reservation_rc::NO_RESOURCES;
            dprintfx(kRes,
                     "%sSelect %d new reserved nodes for reservation %s: return code = %d(%s).\n",
                     kSel, node_count, id.c_str(), return_code, code());
            return return_code;
        }
        case QwMakeReservationParms::BY_HOSTLIST:
            selected_machines = hostList(resulting_hosts, target, who, machine_type);
            dprintfx(kRes,
                     "%sSelect %d specified hosts as reserved nodes for reservation %s: return code "
                     "= %d(%s).\n",
                     kSel, hosts_input_count, id.c_str(), return_code, code());
            return return_code;
        case QwChangeReservationParms::ADD_HOSTS:
            // Checked with null in place of an existing reservation, where the other selections
            // give the target, because these hosts are not part of it yet. A refused host leaves
            // its reason in return_code.
            machines_to_add = hostList(host_list, nullptr, who, machine_type);
            dprintfx(kRes,
                     "%sAdd %d specified hosts as reserved nodes for reservation %s: return code = "
                     "%d(%s).\n",
                     kSel, hosts_input_count, id.c_str(), return_code, code());
            return return_code;
        case QwChangeReservationParms::DELETE_HOSTS:
            // The remaining hosts must pass the new window before the bound steps are looked at.
            // When both tests pass, applyResources goes by selected_machines for such a change and
            // does not walk the list that deleteHosts fills.
            if (change_time_period) {
                selected_machines = hostList(resulting_hosts, target, who, machine_type);
                dprintfx(kRes,
                         "%sDelete %d specified hosts from reserved nodes for reservation %s: Check "
                         "remaining nodes with new time period: return code = %d(%s).\n",
                         kSel, hosts_input_count, id.c_str(), return_code, code());
                if (return_code != 0) return return_code;
            }
            return deleteHosts();
        default:
            return return_code;
    }
}

// Finds nodes_to_delete reserved nodes that run no steps bound to the reservation. With a changed
// time period the result is what is left in selected_machines; without one it is the two lists of
// what to delete, which applyResources carries out.
int ChangeReservationInboundTransaction::deleteNodes(Vector<string>& reserved) {
    const string id = target->id();
    auto code = [&] { return reservation_rc::name(return_code); };
    dprintfx(kRes,
             "%sRESERVATION_ADD_NUM_NODE: Delete %d nodes from reserved nodes of reservation %s\n",
             kSel, nodes_to_delete, id.c_str());
    int remaining = 0;
    if (change_time_period) {
        int rc = 0;
        selected_machines = MachineSelection::selectMachinesForReservation(
            reserved, rc, begin_time, end_time, target, who_can_reserve(), nodes_to_delete,
            machine_path, string());
        if (!selected_machines) {
            if (return_code == 0) return_code = reservation_rc::NO_RESOURCES;
            dprintfx(dbg::ALWAYS,
                     "%sRESERVATION_ADD_NUM_NODE: Not enough existing nodes of reservation %s are "
                     "available during the requested time period: return code = %d(%s).\n",
                     kSel, id.c_str(), return_code, code());
            return return_code;
        }
        // Hosts that the new window already ruled out count towards the deletion. With 8 reserved
        // hosts, 3 to delete and thus a node_count of 5, a selection of 6 leaves 1 to find; a
        // selection of 5 leaves none, and the loop does not run.
        remaining = selected_machines->size() - node_count;
        dprintfx(kRes,
                 "%sRESERVATION_ADD_NUM_NODE: %d reserved nodes of reservation %s are still "
                 "available, %d remain to be deleted.\n",
                 kSel, selected_machines->size(), id.c_str(), remaining);
        for (int i = selected_machines->size() - 1; i >= 0 && remaining > 0; --i) {
            cmMachine* m = (*selected_machines)[i];
            // A machine with running bound steps is passed over and stays in the selection;
            // another one further towards the front has to go in its place.
            if (m->runningBoundSteps(id)) continue;
            --remaining;
            dprintfx(kRes,
                     "%sRESERVATION_ADD_NUM_NODE: No bound steps running: %s can be deleted, %d "
                     "remain to be deleted.\n",
                     kSel, m->name().c_str(), remaining);
            // Closes the gap one place at a time, which keeps the order, then drops the last
            // entry. The machines that move have been looked at already, so walking downwards
            // skips none.
            for (int k = i; k + 1 < selected_machines->size(); ++k)
                (*selected_machines)[k] = (*selected_machines)[k + 1];
            selected_machines->remove(selected_machines->size() - 1);
        }
    } else {
        remaining = nodes_to_delete;
        dprintfx(kRes,
                 "%sRESERVATION_ADD_NUM_NODE: There are %d reserved nodes in reservation %s, %d "
                 "need to be deleted.\n",
                 kSel, reserved.size(), id.c_str(), nodes_to_delete);
        // Nothing is taken from the reservation here, the nodes are just noted. A refusal further
        // down therefore leaves its list of hosts untouched.
        for (int i = reserved.size() - 1; i >= 0 && remaining > 0; --i) {
            Machine* found = Machine::find_machine(reserved[i].c_str(), 1);
            auto* m = dynamic_cast<cmMachine*>(found);
            // The lookup's reference is given back on both ways through the loop body, here before
            // passing over the machine and at the end for the rest.
            if (m && m->runningBoundSteps(id)) {
                found->rel_ref("ChangeReservationInboundTransaction::selectMachines");
                continue;
            }
            --remaining;
            if (m) {
                machines_to_delete.push_back(m);
                dprintfx(kRes,
                         "%sRESERVATION_ADD_NUM_NODE: No bound steps running: %s can be deleted, "
                         "%d remain to be deleted.\n",
                         kSel, m->name().c_str(), remaining);
            } else {
                // Without a cmMachine there is no record to ask about bound steps, so the host
                // counts as deletable. It is kept by name, since there is no machine to hand to
                // removeMachine.
                unmatched_hosts_to_delete.push_back(reserved[i]);
                dprintfx(kRes,
                         "%sRESERVATION_ADD_NUM_NODE: No cmMachine object: \"%s\" can be deleted, "
                         "%d remain to be deleted.\n",
                         kSel, reserved[i].c_str(), remaining);
            }
            if (found) found->rel_ref("ChangeReservationInboundTransaction::selectMachines");
        }
    }
    if (remaining <= 0) {
        dprintfx(kRes,
                 "%sRESERVATION_ADD_NUM_NODE: Ok to delete %d reserved nodes from reservation %s: "
                 "return code = %d(%s).\n",
                 kSel, nodes_to_delete, id.c_str(), return_code, code());
    } else {
        // Finding some of the nodes is not enough: with 3 to delete and 2 without bound steps, the
        // request is refused as a whole.
        return_code = reservation_rc::NO_PERMISSION;
        dprintfx(kRes,
                 "%sRESERVATION_ADD_NUM_NODE: Delete %d nodes from reserved nodes for reservation "
                 "%s: Can't find enough nodes with no bound steps running: return code = %d(%s).\n",
                 kSel, nodes_to_delete, id.c_str(), return_code, code());
    }
    return return_code;
}

// Checks the named hosts one by one and notes them for deletion. Unlike deleteNodes it cannot pass
// over a busy machine for another, since the requester named the hosts: the first one with running
// bound steps refuses the request.
int ChangeReservationInboundTransaction::deleteHosts() {
    const char* const fn = "int ChangeReservationInboundTransaction::selectMachines()";
    const string id = target->id();
    auto code = [&] { return reservation_rc::name(return_code); };
    for (int i = 0; i < host_list.size(); ++i) {
        Machine* found = Machine::find_machine(host_list[i].c_str(), 1);
        auto* m = dynamic_cast<cmMachine*>(found);
        if (m && m->runningBoundSteps(id)) {
            found->rel_ref(fn);
            return_code = reservation_rc::NO_PERMISSION;
            dprintfx(kRes,
                     "%sDelete %d specified hosts from reserved nodes for reservation %s: %s is "
                     "running bound steps: return code = %d(%s).\n",
                     kSel, hosts_input_count, id.c_str(), host_list[i].c_str(), return_code,
                     code());
            return return_code;
        }
        if (m) {
            machines_to_delete.push_back(m);
        } else {
            // A host without a cmMachine does not fail the request; its name is struck from the
            // reservation's list later.
            unmatched_hosts_to_delete.push_back(host_list[i]);
            dprintfx(kRes,
                     "%sDelete %d specified hosts from reserved nodes for reservation %s: %s has no "
                     "cmMachine object in the CM.\n",
                     kSel, hosts_input_count, id.c_str(), host_list[i].c_str());
        }
        if (found) found->rel_ref(fn);
    }
    dprintfx(kRes,
             "%sDelete %d specified hosts from reserved nodes for reservation %s: return code = "
             "%d(%s).\n",
             kSel, hosts_input_count, id.c_str(), return_code, code());
    return return_code;
}

int ChangeReservationInboundTransaction::selectKestraneResources() {
    if (!ks_request) return 0;
    return_code = 0;
    const string id = target->id();
    if (!change_machine_resources) {
        dprintfx(kRes,
                 "RES: ChangeReservationCmd: selectKestraneResources: KS resources are not "
                 "requested to be changed for reservation %s: return code = %d(%s).\n",
                 id.c_str(), 0, reservation_rc::name(0));
        return 0;
    }
    const int who = who_can_reserve();
    if (change_time_period && resource_change_type < 0) {
        // The reservation's own partition sized again for the new window.
        resource_change_type = QwMakeReservationParms::BY_KS_CNODES;
        // The rewritten type stays with the request: it passes the test below, and
        // changeReservation, finding it no longer negative, does not add selected_machines when
        // the start moves.
        number_of_ks_cnodes = 0;
    }
    if (resource_change_type == QwMakeReservationParms::BY_JOBSTEP ||
        resource_change_type == QwMakeReservationParms::BY_KS_CNODES) {
        Choice c = selectForWindow(begin_time, end_time, true);
        // Stored before the search for alternates, which for a Kestrane request starts only while
        // ks_partition is null.
        ks_partition = c.partition;
        dropAlternatesFailure(selectAltResourceForRecurringReservation(who), kCmd);
    }
    return kestraneSelectionAnswer(kCmd);
}

// ---------------------------------------------------------------- the change

void ChangeReservationInboundTransaction::dropAlternateOfOccurrence() {
    const char* const fn = "ChangeReservationInboundTransaction::changeReservation";
    target->readLock(fn);
    const int64_t start = target->start_time;
    target->unlock(fn);
    ReservationAllocation* q = hard()->reservation_in_change_resource_list(target, start);
    // Without a parked allocation marked keep, this occurrence has no alternate to give up, and
    // the recurring reservation's records stay as they are.
    if (!q || !q->keep) return;
    SimpleVector<ResourceAllocation*>& parked = TimelineState::the().change_resource_list;
    for (int i = 0; i < parked.size(); ++i) {
        if (parked[i] != q) continue;
        // The last entry takes the freed place, so the order is not kept: a, q, c, d becomes a, d,
        // c.
        parked[i] = parked[parked.size() - 1];
        parked.remove(parked.size() - 1);
        break;
    }
    // Deleted only after it has left the parked list: the caller puts the rest of that list back
    // into the timeline next, and must not find a freed allocation there.
    delete q;
    // It is no longer an alternate occurrence; its new resources are
    // recorded once they are changed.
    if (recurring_res) recurring_res->removeAlternate(start);
}

// Carries the selection over to a one-time reservation or one occurrence. The branches are tried
// in order, and a change of the time period comes before the deletions, because its selection
// already leaves out what was to be deleted.
void ChangeReservationInboundTransaction::applyResources(int64_t now) {
    const char* const fn = "ChangeReservationInboundTransaction::changeReservation";
    cmReservation* t = target;
    const int type = resource_change_type;
    if (type == QwChangeReservationParms::ADD_HOSTS ||
        (type == QwChangeReservationParms::ADD_NUM_NODES && number_of_nodes > 0)) {
        // When the start moved, changeReservation has taken the machines off, so those found good
        // for the new window are added back before the new ones.
        if (selected_machines) t->addMachines(selected_machines);
        if (machines_to_add) t->addMachines(machines_to_add);
    } else if (change_time_period) {
        // A negative type replaces nothing: after a change of the start the same machines were
        // added again in changeReservation, and otherwise they were not taken off.
        if (type > 0) t->replaceMachines(selected_machines);
    } else if (type == QwChangeReservationParms::DELETE_HOSTS ||
               type == QwChangeReservationParms::ADD_NUM_NODES) {
        for (cmMachine* m : machines_to_delete) t->removeMachine(m, 0);
        if (!unmatched_hosts_to_delete.empty()) {
            // These hosts have no machine record that could be removed, so their names are erased
            // from the list itself, under the write lock.
            t->writeLock("void Reservation::removeReservedNodes(Vector<string>&)");
            for (const string& h : unmatched_hosts_to_delete)
                t->reserved_nodes.erase(
                    std::remove(t->reserved_nodes.begin(), t->reserved_nodes.end(), h),
                    t->reserved_nodes.end());
            t->unlock("void Reservation::removeReservedNodes(Vector<string>&)");
        }
    } else if (type > 0) {
        t->replaceMachines(selected_machines);
    }
    if (ks_partition) t->setReservationKsPartition(ks_partition);
    // One occurrence changed before its setup: an alternate occurrence of
    // its recurring reservation from now on.
    t->readLock(fn);
    // Read after the changes above, so that the alternate recorded below names the new resources.
    // The values are copied because they are used after the unlock, and the partition gets a
    // reference for the same reason.
    const int64_t start = t->start_time;
    const int64_t setup = t->setup_time;
    const std::vector<string> hosts = t->reserved_nodes;
    Context* partition = t->ksPartition();
    if (partition) partition->get_ref(fn);
    t->unlock(fn);
    if (change_machine_resources && first_occurrence && recurring_res && setup > now) {
        // An alternate names either a partition or hosts: when there is a partition, the hosts are
        // left out, both here and in the record of the recurring reservation.
        TimelineState::the().resource_allocations.insert(
            t->keptAllocation(start, partition ? nullptr : &hosts, partition));
        // Taken out before it is added, so that the recurring reservation does not list two
        // alternates for one start.
        recurring_res->removeAlternate(start);
        recurring_res->addAlternate(start, partition ? std::vector<string>{} : hosts, partition);
    }
    if (partition) partition->rel_ref(fn);
}

// Applies a change to a whole recurring reservation and decides how far its first occurrence
// follows. A waiting occurrence takes the new settings and, with new resources, is made again; one
// that is further along keeps what it has.
void ChangeReservationInboundTransaction::applyRecurring() {
    const char* const fn = "ChangeReservationInboundTransaction::changeReservation";
    cmReservation* p = target;
    p->readLock(fn);
    auto* o = dynamic_cast<cmReservation*>(p->firstOccurrence());
    if (o) o->get_ref(fn);
    p->unlock(fn);
    if (!o) QW_FATAL("Reservation %s no first occurrence.", p->id().c_str());
    o->readLock(fn);
    // State and start are copied under one read lock, so they belong together; the decisions below
    // rest on these copies.
    const bool waiting = o->state == Reservation::WAITING;
    const int64_t oStart = o->start_time;
    o->unlock(fn);
    if (waiting) {
        // A waiting occurrence takes the settings of the reservation now.
        if (owner_mark > 0 || group_mark > 0)
            o->changeReservationOwnerGroup(owner_mark > 0 ? owner : string(), user_record,
                                           group_mark > 0 ? qw_group : string(), group_record);
        o->writeLock(fn);
        // A negative mark means that the request did not ask: 1 sets the mode bit, 0 clears it and
        // -1 leaves it. The reservation itself got the same changes in changeReservation before
        // this call.
        if (shared_change >= 0)
            o->mode = shared_change ? (o->mode | Reservation::SHARED)
                                    : (o->mode & ~Reservation::SHARED);
        if (remove_on_idle_change >= 0)
            o->mode = remove_on_idle_change ? (o->mode | Reservation::REMOVE_ON_IDLE)
                                            : (o->mode & ~Reservation::REMOVE_ON_IDLE);
        if (users_change > 0) changeNames(o->users, users_change, users);
        if (groups_change > 0) changeNames(o->groups, groups_change, groups);
        if (binding_change > 0) o->mode = changedBinding(o->mode, binding_change);
        o->unlock(fn);
    }
    p->writeLock(fn);
    if (new_schedule_accepted) p->schedule = recurring_schedule;
    if (expiration_given) p->expiration = expiration;
    p->unlock(fn);
    // With a new schedule but no start in the request, the start follows the occurrence: a waiting
    // one moves to the schedule's next time from now, while one further along keeps the start it
    // has. This comes after the unlock because setStart takes the write lock itself.
    if (new_schedule_accepted && start_change == -1)
        setStart(p, waiting ? recurring_schedule.nextOccurrence(Clock::now()) : oStart, setup_lead);
    if (selected_machines) p->replaceMachines(selected_machines);
    if (ks_partition) p->setReservationKsPartition(ks_partition);
    if (selected_machines || ks_partition) {
        // The alternates are those of the new selection.
        TimelineState& timeline = TimelineState::the();
        // The parked allocations belong to the old selection, so they are deleted and not put
        // back. The list is emptied as well, or changeReservation would later insert freed entries
        // into the timeline.
        for (int i = 0; i < timeline.change_resource_list.size(); ++i)
            delete timeline.change_resource_list[i];
        timeline.change_resource_list.clear();
        p->clearAlternates();
        for (size_t i = 0; i < alternate_times.size(); ++i) {
            // The three vectors run side by side by index. A time with a host list uses that;
            // otherwise it takes its partition, and a time with neither is skipped.
            const bool hosts = i < alternate_host_lists.size();
            Context* part =
                !hosts && i < alternate_partitions.size() ? alternate_partitions[i] : nullptr;
            if (!hosts && !part) continue;
            timeline.resource_allocations.insert(p->keptAllocation(
                alternate_times[i], hosts ? &alternate_host_lists[i] : nullptr, part));
            p->addAlternate(alternate_times[i],
                            hosts ? alternate_host_lists[i] : std::vector<string>{}, part);
        }
        // A running occurrence keeps its machines (the caller takes them
        // again); the new ones hold from the next occurrence on. A waiting
        // one is made anew from the changed reservation.
        if (waiting) {
            // Leaves the setup queue before its successor is made, so that the old occurrence does
            // not wait there beside the new one. The reference taken at the top keeps it alive for
            // the call below.
            ReservationState::the().reservation_setup_queue.dequeue(o);
            processRecurringReservation(o->id(), true);
        }
    }
    o->rel_ref(fn);
}

int ChangeReservationInboundTransaction::changeReservation() {
    const char* const fn = "int ChangeReservationInboundTransaction::changeReservation()";
    const int64_t now = Clock::now();
    ReservationState& state = ReservationState::the();
    cmReservation* t = target;
    if (owner_mark > 0 || group_mark > 0)
        t->changeReservationOwnerGroup(owner_mark > 0 ? owner : string(), user_record,
                                       group_mark > 0 ? qw_group : string(), group_record);
    if (change_machine_resources && first_occurrence) {
        dropAlternateOfOccurrence();
        // For one occurrence the allocations still parked remain valid and go back at once. For a
        // whole recurring reservation they stay parked until applyRecurring has decided whether a
        // new selection replaces them.
        putParkedBack();
    }
    if (start_change >= 0) {
        // The setup queue is ordered by start time, so the reservation leaves it before its start
        // changes and is filed again afterwards; changing the key while it is queued would upset
        // the order.
        state.reservation_setup_queue.dequeue(t);
        t->removeAllMachines();
        t->writeLock(fn);
        // Emptied whole, to be filled from the new selection: just below for a negative type,
        // otherwise in applyResources or applyRecurring.
        t->reserved_nodes.clear();
        t->unlock(fn);
        setStart(t, new_start_time, setup_lead);
        // The machines selected for the new window.
        if (resource_change_type < 0) t->addMachines(selected_machines);
        state.reservation_setup_queue.enqueue(t);
    }
    if (duration_mark > 0) {
        // The duration moves the end time, by which the end queue is ordered, hence the removal
        // around the change. A reservation that was not queued, such as one yet to begin, is not
        // put in here.
        const bool queued = state.reservation_end_queue.dequeue(t);
        t->writeLock("void Reservation::setReservationDuration(int)");
        t->duration = duration;
        t->unlock("void Reservation::setReservationDuration(int)");
        if (queued) state.reservation_end_queue.enqueue(t);
    }
    t->writeLock(fn);
    if (users_change > 0) changeNames(t->users, users_change, users);
    if (groups_change > 0) changeNames(t->groups, groups_change, groups);
    t->unlock(fn);
    if (shared_change >= 0) {
        dprintfx(kRes,
                 shared_change ? "RES:ChangeReservationInboundTransaction::checkRequest: Turn on "
                                 "shared mode of reservation %s.\n"
                               : "RES:ChangeReservationInboundTransaction::checkRequest: Turn off "
                                 "shared mode of reservation %s.\n",
                 reservation_id.c_str());
        t->setModeShared(shared_change != 0);
    }
    if (remove_on_idle_change >= 0) {
        dprintfx(kRes,
                 remove_on_idle_change
                     ? "RES:ChangeReservationInboundTransaction::checkRequest: Turn on remove on "
                       "idle mode of reservation %s.\n"
                     : "RES:ChangeReservationInboundTransaction::checkRequest: Turn off remove on "
                       "idle mode of reservation %s.\n",
                 reservation_id.c_str());
        t->setModeRemoveOnIdle(remove_on_idle_change != 0);
    }
    // A binding asked for together with one occurrence is not applied to it; the occurrence keeps
    // its own.
    if (binding_change > 0 && !first_occurrence) {
        t->writeLock(fn);
        t->mode = changedBinding(t->mode, binding_change);
        t->unlock(fn);
    }
    t->readLock(fn);
    const bool recurringWhole = t->reservation_type == Reservation::RECURRING && !first_occurrence;
    t->unlock(fn);
    if (recurringWhole)
        applyRecurring();
    else
        applyResources(now);
    // Machines handed back for the selection are held again, and nothing
    // stays parked, once the change is made.
    if (released_reservation) {
        hard()->change_reserved_machine_status(released_reservation, 1);
        setIncludeFirstOccurrence(cut_occurrence_id(released_reservation->id()).first, true);
        released_reservation = nullptr;
    }
    // Matters after a whole recurring change without new resources, whose alternates are still
    // parked. In the other cases the list was put back or emptied earlier, and this finds nothing.
    putParkedBack();
    // A change of one occurrence is recorded on its recurring reservation, and that whole
    // reservation is what is sent and logged below.
    cmReservation* whole = first_occurrence && recurring_res ? recurring_res : t;
    dprintfx(kRes, "RES: reservation %s last modified by %s.\n", whole->id().c_str(),
             requester.c_str());
    whole->writeLock(fn);
    whole->modified_by = requester;
    ++whole->update_count;
    whole->modification_time = now;
    whole->unlock(fn);
    // The requester is answered once the change is complete, before the data goes out. With
    // return_code at 0, do_command sends no further reply.
    reply(0);
    sendReservationData(whole);
    setPendingWork();
    if (resource_change_type == QwMakeReservationParms::BY_JOBSTEP && step)
        bindRequestingSteps(whole, reservation_id, kCmd);
    string text;
    // The text is built under the read lock, so that it shows one consistent state, and logged
    // after the lock is released.
    whole->readLock(fn);
    whole->to_string(text);
    whole->unlock(fn);
    dprintfx(kRes, "%s\n", text.c_str());
    return 0;
}
