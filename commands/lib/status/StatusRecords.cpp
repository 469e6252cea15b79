/*
 * Turns the machine model into flat C records whose texts are separate heap strings, ready for the
 * listings to print. Each Create function first frees what its record holds, then fills it from
 * the machine, its run policy, adapters and resources through the small text helpers; the matching
 * Free function releases the strings and resets the record. A record must therefore start out
 * zeroed or come from an earlier Create, since stray pointers would be passed to free. Building
 * resource texts also reads the shared list of scheduled resources and raises a footnote flag, so
 * the list has to be filled before the records are created.
 */
#include "commands/lib/status/StatusRecords.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <algorithm>
#include <vector>

#include "api/TextFormats.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/status/Status.h"
#include "log/Log.h"
#include "model/QwAdapterManager.h"
#include "model/QwClusterRecord.h"
#include "model/QwMachine.h"

namespace qwstatus {

// Raised while a resource text is built, not when it is printed, and not lowered between records:
// one starred resource on one machine is enough to set it.
int schedule_by_resources_flag1 = 0;
int resources_from_startd = 0;
int resource_generated = 0;
int some_startd_is_down = 0;
// While this list is empty no resource is starred; once it has entries, a resource missing from it
// gets the star.
Vector<string> schedule_by_resources_list(0, 5);

namespace {

// The InfiniBand switch kinds of the adapter type test; no adapter of the
// model answers them yet.
constexpr int kIbSwitch1 = 144;
constexpr int kIbSwitch2 = 145;
// A network adapter that does not count for connectivity.
constexpr int kNotFabric = 70;

// The result comes from strdup and belongs to the caller, who must release it with free and not
// delete.
char* copy(const std::string& text) {
    char* c = strdup(text.c_str());
    if (!c) OutOfMemory();
    return c;
}

// Keeps "no value" apart from "empty text": fields filled through here are null when the model has
// nothing, while those filled through copy point to a string even when it is empty.
char* copyOrNull(const std::string& text) {
    return text.empty() ? nullptr : copy(text);
}

// Nulls the caller's pointer after the free, so freeing the same field again does nothing.
void freeText(char*& text) {
    free(text);
    text = nullptr;
}

bool sameNoCase(const string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

bool inList(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// The resource's text with its footnote marks; sets the footnote flags.
std::string displayResource(QwResource& r) {
    std::string text = r.name().str();
    // The star depends only on the name, compared without regard to case, and never on the amount.
    if (schedule_by_resources_list.size() > 0) {
        bool listed = false;
        for (int i = 0; i < schedule_by_resources_list.size(); ++i)
            if (sameNoCase(schedule_by_resources_list[i], r.name().c_str())) listed = true;
        if (!listed) {
            text += "*";
            schedule_by_resources_flag1 = 1;
        }
    }
    // Only the total travels with a machine's resources.
    string amount;
    // These three amounts are scaled by 1024 * 1024 before being abbreviated. The cast comes ahead
    // of the multiplication so that it runs in 64 bits: 4096 gives 4294967296, which no longer
    // fits in 32.
    if (sameNoCase(r.name(), "ConsumableMemory") || sameNoCase(r.name(), "ConsumableVirtualMemory") ||
        sameNoCase(r.name(), "ConsumableLargePageMemory"))
        AbbreviatedByteFormat3(amount, static_cast<int64_t>(r.initial()) * 1024 * 1024);
    else
        amount = string(std::to_string(r.initial()));
    text += "(" + amount.str() + ")";
    return text;
}

// The consumable-resource text, each resource once, joined by blanks and cut
// to limit characters (0: no limit).
std::string resourceText(QwMachine& m, size_t limit) {
    std::vector<std::string> texts;
    // Asked once before the loop, as the answer depends on the machine's adapters and not on the
    // resource.
    const bool ib = isMachineHasIBswitchAdapters(&m) != 0;
    for (QwResource* r : m.resources().records()) {
        std::string text;
        // For the types that rsetName calls RSET_MCM_AFFINITY and RSET_CONSUMABLE_CPUS the bare
        // name is shown, with no amount and no star, so this branch cannot raise the footnote flag
        // either.
        if (sameNoCase(r->name(), "ConsumableCpus") && m.get_rset_support_type() <= 1) {
            text = r->name().str();  // the CPU manager keeps no text of its own yet
        } else if (sameNoCase(r->name(), "RDMA") && ib) {
            // On a machine with such a switch adapter the RDMA resource is left out altogether.
            continue;
        } else {
            text = displayResource(*r);
        }
        // Duplicates are judged by the finished text: two entries of the same name but different
        // amounts both stay, in the order they were found.
        if (!inList(texts, text)) texts.push_back(text);
    }
    std::string joined;
    for (const std::string& t : texts) {
        if (!joined.empty()) joined += " ";
        joined += t;
    }
    // The cut counts characters, not entries, so the last entry may end in the middle of its name
    // or amount.
    if (limit > 0 && joined.size() > limit) joined.resize(limit);
    return joined;
}

// Gives name(type,interface,address); a switch adapter adds its network id and readiness before
// the closing bracket, as in ",3,READY)". The downcast is valid only behind the SWITCH test.
std::string adapterText(QwAdapter& a) {
    std::string text = a.adapterName().str() + "(" + a.networkType().str() + "," +
                       a.interfaceName().str() + "," + a.interfaceAddress().str();
    if (a.isType(adapter_kind::SWITCH)) {
        auto& s = static_cast<QwSwitchAdapter&>(a);
        text += "," + std::to_string(a.networkId()) + "," + (s.isReady() ? "READY" : "NOT READY");
    }
    return text + ")";
}

// Picks one of four class lists by which: 0 configured, 1 available, 2 draining with tasks still
// in use, 3 draining with none left. Entries end in a blank, the last one too. The state must be
// the raw startd state, because the tests look for "Drain" and not for the "Draining" or "Drained"
// that startdStateText makes of it. A machine without a run policy gives an empty text.
std::string classTexts(QwMachine& m, int which, const std::string& state) {
    QwRunpolicy* p = m.runpolicy();
    if (!p) return "";
    const bool startd = m.get_startd_runs_here() != 0;
    // A negative starter limit means unlimited; INT_MAX lets the std::min calls below work without
    // a special case.
    const int maxStarters = p->max_starters() < 0 ? INT_MAX : p->max_starters();
    std::string out;
    std::vector<QwRunclass*> classes = p->classes().records();
    if (which == 0) {
        // Where no startd runs the limit is 0, which drops the classes that have a positive
        // maximum from the list.
        const int limit = startd ? maxStarters : 0;
        for (QwRunclass* c : classes) {
            int n = std::min(c->max(), limit);
            if (n != 0) out += c->name().str() + "(" + std::to_string(n) + ") ";
        }
        return out;
    }
    if (which == 1) {
        int freeCount = 0;
        if (startd && state != "Down" && state != "Suspend" && state != "Drain" && state != "Flush") {
            // Free starters are shared by all classes, so the use of every class, draining ones
            // included, is taken off first. With 4 starters, class A at 2 of 3 and class B at 0 of
            // 4, two remain free: A shows min(1, 2) = 1 and B shows min(4, 2) = 2. The sum is kept
            // in a long and clamped at 0, so overuse does not yield a negative count.
            long used = 0;
            for (QwRunclass* c : classes) used += c->inuse();
            freeCount = static_cast<int>(std::max(0L, static_cast<long>(maxStarters) - used));
        }
        for (QwRunclass* c : classes) {
            if (c->draining()) continue;
            // Each class is capped by the shared free count on its own, so the numbers shown are
            // not a split of it and may add up to more than is free.
            int n = std::min(std::max(0, c->max() - c->inuse()), freeCount);
            if (n != 0) out += c->name().str() + "(" + std::to_string(n) + ") ";
        }
        return out;
    }
    if (state == "Down") return "";
    for (QwRunclass* c : classes) {
        if (!c->draining()) continue;
        bool inUse = c->inuse() > 0;
        // True for which 2 with tasks in use and for which 3 without, so each draining class lands
        // in exactly one of the two lists.
        if ((which == 2) == inUse) out += c->name().str() + " ";
    }
    return out;
}

const char* rsetName(int type) {
    switch (type) {
        case 0:
            return "RSET_MCM_AFFINITY";
        case 1:
            return "RSET_CONSUMABLE_CPUS";
        case 2:
            return "RSET_USER_DEFINED_RSET";
        default:
            return "RSET_NONE";
    }
}

}  // namespace

// State 7 is the value the Create functions also test to decide whether the schedd is available;
// keep the two in step. Numbers with no case here, such as 5 and 6, read "Unknown".
const char* scheddStateName(int state) {
    switch (state) {
        case 0:
            return "Avail";
        case 1:
            return "Drained";
        case 2:
            return "Draining";
        case 3:
            return "Flushed";
        case 4:
            return "Flushing";
        case 7:
            return "Down";
        default:
            return "Unknown";
    }
}

// Only "Drain" is refined: with 2 running tasks it reads "Draining", with 0 "Drained". Other
// states pass through unchanged, and an empty one stays empty.
std::string startdStateText(const QwMachine& m, int running) {
    std::string state = m.get_startd_state().str();
    if (state == "Drain") return running != 0 ? "Draining" : "Drained";
    return state;
}

// Adds up four of the schedd's job counters; a negative counter adds nothing instead of lowering
// the sum.
int jobsDispatched(const QwMachine& m) {
    int n = 0;
    for (int at : {schedd_jobs::RUNNING, schedd_jobs::PENDING, schedd_jobs::STARTING,
                   schedd_jobs::REMOVE_PENDING})
        n += std::max(0, m.schedd_job_count(at));
    return n;
}

// Sums the tasks in use over the classes of the run policy; without a policy the result is 0.
int runningTasks(QwMachine& m) {
    int n = 0;
    if (QwRunpolicy* p = m.runpolicy())
        for (QwRunclass* c : p->classes().records()) n += std::max(0, c->inuse());
    return n;
}

// Joins the list into one heap string that the caller frees. A null list gives null, an empty list
// an empty string. With separate set, entries after the first start on a new line behind 22
// blanks; otherwise they are joined as they are and must bring their own line ends.
char* VectorStringToChar3(Vector<string>* list, int separate) {
    if (!list) return nullptr;
    constexpr size_t kLimit = 8190;
    const std::string gap = "\n" + std::string(22, ' ');
    std::string out;
    for (int i = 0; i < list->size(); ++i) {
        std::string next = (separate && i > 0 ? gap : std::string()) + (*list)[i].str();
        // The size is tested before appending, so an entry goes in whole or not at all. The first
        // that does not fit ends the loop, and later ones are dropped even if they are short
        // enough.
        if (out.size() + next.size() > kLimit) {
            if (Cmd_Debug)
                dprintfx(3, "Warning: buffer size of 8192 bytes exceeded. The following string "
                            "will be truncated.\n%s\n",
                         out.c_str());
            break;
        }
        out += next;
    }
    return copy(out);
}

}  // namespace qwstatus

using namespace qwstatus;

int MachineHasAggregateAdapter(QwMachine* machine) {
    if (!machine) return 0;
    for (QwAdapter* a : machine->adapters().records())
        if (a->isType(adapter_kind::AGGREGATE)) return 1;
    return 0;
}

int isMachineHasIBswitchAdapters(QwMachine* machine) {
    if (!machine) return 0;
    for (QwAdapter* a : machine->adapters().records())
        if (a->isType(kIbSwitch1) || a->isType(kIbSwitch2)) return 1;
    return 0;
}

// Writes network:connected pairs in the order the networks are first met. A network counts as
// connected if at least one of its adapters is ready: network 1 with one ready and one unready
// adapter, and network 2 with an unready one, give "1:1,2:0".
void MachineConnectivityInfo(QwMachine* machine, std::string& text) {
    text.clear();
    if (!machine) return;
    std::vector<QwAdapter*> considered;
    // If the machine has an aggregate adapter, only the adapters managed by aggregates are
    // considered; its other adapters are ignored here.
    if (MachineHasAggregateAdapter(machine)) {
        for (QwAdapter* a : machine->adapters().records())
            if (a->isType(adapter_kind::AGGREGATE))
                for (QwSwitchAdapter* s : static_cast<QwAdapterManager*>(a)->managed().records())
                    considered.push_back(s);
    } else {
        considered = machine->adapters().records();
    }
    std::vector<QWSTATUS_MACH_CONN> pairs;
    for (QwAdapter* a : considered) {
        if (!a->isType(adapter_kind::SWITCH) || a->isType(kNotFabric)) continue;
        // A switch adapter has one port: it is connected while it is ready.
        int connected = static_cast<QwSwitchAdapter*>(a)->isReady() == 1 ? 1 : 0;
        auto same = std::find_if(pairs.begin(), pairs.end(), [&](const QWSTATUS_MACH_CONN& p) {
            return p.network_id == a->networkId();
        });
        if (same != pairs.end())
            same->connected = same->connected || connected;
        else
            pairs.push_back({a->networkId(), connected});
    }
    for (const QWSTATUS_MACH_CONN& p : pairs) {
        if (!text.empty()) text += ",";
        text += std::to_string(p.network_id) + ":" + std::to_string(p.connected);
    }
}

void CreateMachStatusShort(QwMachine* m, MACH_STATUS_SHORT* r, const char* clusterName, int wide) {
    // Must come first: it releases the strings of an earlier use, which the assignments below
    // would otherwise leak.
    Free_MACH_STATUS_SHORT(r);
    r->name = copy(m->name().str());
    r->schedd_avail = m->get_schedd_state() != 7 ? 1 : 0;
    r->startd_avail = m->get_startd_state() != "Down" ? 1 : 0;
    r->schedd_state = copy(scheddStateName(m->get_schedd_state()));
    r->jobs_in_queue = m->schedd_job_count(schedd_jobs::TOTAL);
    // The running-task count has to be stored before the startd state is built, as it decides
    // between "Draining" and "Drained".
    r->jobs_dispatched = jobsDispatched(*m);
    r->running_tasks = runningTasks(*m);
    r->startd_state = copyOrNull(startdStateText(*m, r->running_tasks));
    r->load_avg = std::max(0.0, m->get_load_average());
    r->keyboard_idle = std::min(m->get_keyboard_idle(), 9999);
    r->arch = copyOrNull(m->get_architecture().str());
    r->opsys = copyOrNull(m->get_opsys().str());
    r->free_vmemory = m->get_swap_space();
    r->memory = m->get_real_memory();
    r->free_disk = m->get_disk();
    // A machine without a run policy shows -1 here, while the long record uses 0 for the same
    // case.
    r->max_tasks = m->runpolicy() ? m->runpolicy()->max_starters() : -1;
    r->cpus = m->get_cpus();
    r->custom_metric = m->get_custom_metric();
    // The wide form takes the full resource text; otherwise it stops at 2048 characters.
    r->resources = copy(resourceText(*m, wide ? 0 : 2048));
    r->cluster_name = copy(clusterName ? clusterName : "");
    r->mcm = nullptr;  // the model keeps no MCM texts
}

// Fills the long record in the same way as the short one. The cluster may be null, which leaves
// machprio and sysprio null; a missing run policy leaves the start expression and machine mode
// null and the starter limits 0.
void CreateMachStatusLong(QwMachine* m, MACH_STATUS_LONG* r, const char* /*clusterName*/,
                          QwClusterRecord* cluster) {
    Free_MACH_STATUS_LONG(r);
    QwRunpolicy* p = m->runpolicy();
    r->name = copy(m->name().str());
    r->running_tasks = runningTasks(*m);
    r->schedd_avail = m->get_schedd_state() != 7 ? 1 : 0;
    r->startd_avail = m->get_startd_state() != "Down" ? 1 : 0;
    // Kept raw for classTexts; the record's own startd_state gets the refined wording.
    const std::string state = m->get_startd_state().str();
    r->startd_state = copyOrNull(startdStateText(*m, r->running_tasks));
    r->opsys = copyOrNull(m->get_opsys().str());
    r->arch = copyOrNull(m->get_architecture().str());
    r->machine = copy(m->name().str());
    r->start_expr = p ? copyOrNull(p->start_text().str()) : nullptr;
    r->machine_mode = p ? copyOrNull(p->machine_mode().str()) : nullptr;
    r->machprio = cluster ? copyOrNull(cluster->machprio.str()) : nullptr;
    r->sysprio = cluster ? copyOrNull(cluster->sysprio.str()) : nullptr;
    r->virtual_memory = m->get_swap_space();
    r->entered_current_state = m->get_startd_enteredstate();
    r->disk = m->get_disk();
    r->keyboard_idle = std::min(m->get_keyboard_idle(), 9999);
    r->tmp = m->get_tmp();
    r->load_avg = std::max(0.0, m->get_load_average());
    r->free_real_memory = m->get_free_real_memory();
    r->pages_freed = m->get_pages_freed();
    r->pages_scanned = m->get_pages_scanned();
    r->pages_paged_in = m->get_pages_paged_in();
    r->pages_paged_out = m->get_pages_paged_out();
    r->large_page_size = m->get_large_page_size();
    r->large_page_count = m->get_large_page_count();
    r->free_large_page_count = m->get_large_page_free();
    r->total_memory = m->get_total_real_memory();
    r->configured_classes = copy(classTexts(*m, 0, state));
    r->available_classes = copy(classTexts(*m, 1, state));
    r->draining_classes = copy(classTexts(*m, 2, state));
    r->drained_classes = copy(classTexts(*m, 3, state));
    std::string pools;
    for (int pool : m->pools()) pools += std::to_string(pool) + " ";
    r->pool = copy(pools);
    std::string fabric;
    MachineConnectivityInfo(m, fabric);
    r->fabric_connectivity = copy(fabric);
    Vector<string> adapters(0, 5);
    // An adapter whose text equals one already taken is skipped, and the first occurrence keeps
    // its place.
    for (QwAdapter* a : m->adapters().records()) {
        string text(adapterText(*a));
        if (adapters.locate(text) < 0) adapters.insert(text);
    }
    r->adapters = VectorStringToChar3(&adapters, 1);
    std::string features;
    for (const string& f : m->features()) features += f.str() + " ";
    r->features = copy(features);
    r->resources = copy(resourceText(*m, 2048));
    r->mcm = nullptr;
    r->rset_support_type = copy(rsetName(m->get_rset_support_type()));
    r->memory = m->get_real_memory();
    r->max_starters = p ? p->max_starters() : 0;
    // A negative limit is turned into INT_MAX here, whereas max_starters just above is passed on
    // as it is.
    r->max_dstg_starters = p ? (p->max_dstg_starters() < 0 ? INT_MAX : p->max_dstg_starters()) : 0;
    r->prestarted_starters = 0;
    // Reads the startd_avail set above, so it must stay below that assignment; a machine that is
    // down gets 0.
    r->config_time_stamp = r->startd_avail ? m->get_startd_configtime() : 0;
    r->cpus = m->get_cpus();
    r->speed = m->get_machine_speed();
    r->subnet = nullptr;
    r->master_mach_priority = 0.0;
    r->custom_metric = m->get_custom_metric();
    r->schedd_state = copy(scheddStateName(m->get_schedd_state()));
    r->schedd_running = m->schedd_job_count(schedd_jobs::RUNNING);
    r->schedd_pending = m->schedd_job_count(schedd_jobs::PENDING);
    r->schedd_starting = m->schedd_job_count(schedd_jobs::STARTING);
    r->schedd_idle = m->schedd_job_count(schedd_jobs::IDLE);
    r->schedd_unexpanded = m->schedd_job_count(schedd_jobs::UNEXPANDED);
    r->schedd_held = m->schedd_job_count(schedd_jobs::HELD);
    r->schedd_removed = m->schedd_job_count(schedd_jobs::REMOVED);
    r->schedd_remove_pending = m->schedd_job_count(schedd_jobs::REMOVE_PENDING);
    r->schedd_completed = m->schedd_job_count(schedd_jobs::COMPLETED);
    r->schedd_total_jobs = m->schedd_job_count(schedd_jobs::TOTAL);
    r->time_stamp = 0;
    std::vector<std::string> steps;
    // A step may occur several times in the list; each id is shown once, in first-seen order.
    for (const string& id : m->step_list())
        if (!inList(steps, id.str())) steps.push_back(id.str());
    std::string running;
    for (const std::string& id : steps) running += (running.empty() ? "" : " ") + id;
    r->running_steps = copy(running);
    std::string reservations;
    for (const string& id : m->get_reservation_list())
        reservations += (reservations.empty() ? "" : " ") + id.str();
    r->reservations = copy(reservations);
    r->reservation_permitted = 1;
    const int smt = m->get_smt_state();
    r->smt = copy(smt == 0 ? "Disabled" : smt == 1 || smt == 3 ? "Enabled" : "Not Supported");
    const int provision = m->get_provision_node();
    r->provision_node = copy(provision == 1 ? "FULL" : provision == 2 ? "SHARE" : "NONE");
}

// Builds one text block per named adapter, with an aggregate followed by the adapters it manages,
// one per line. Blocks are compared and cut off as wholes, so an aggregate is not parted from its
// managed adapters.
void CreateAdapterStatusLong(QwMachine* m, ADAPTER_STATUS_LONG* r) {
    Free_ADAPTER_STATUS_LONG(r);
    r->name = copy(m->name().str());
    Vector<string> texts(0, 5);
    for (QwAdapter* a : m->adapters().records()) {
        if (a->adapterName().empty()) continue;
        std::string text = adapterText(*a) + "\n";
        if (a->isType(adapter_kind::AGGREGATE))
            for (QwSwitchAdapter* s : static_cast<QwAdapterManager*>(a)->managed().records())
                text += adapterText(*s) + "\n";
        string t(text);
        if (texts.locate(t) < 0) texts.insert(t);
    }
    // No separator is asked for, because each block already ends in a newline.
    r->adapters = VectorStringToChar3(&texts, 0);
}

// Safe to repeat on the same record, as the pointers are null afterwards. A new string field must
// be added to this list, or the reset below loses its memory.
void Free_MACH_STATUS_SHORT(MACH_STATUS_SHORT* r) {
    for (char** t : {&r->name, &r->schedd_state, &r->startd_state, &r->arch, &r->opsys,
                     &r->resources, &r->cluster_name, &r->mcm})
        freeText(*t);
    *r = MACH_STATUS_SHORT{};
}

// The list also names strings that CreateMachStatusLong does not fill, such as suspend_expr; they
// are null after the reset, and free accepts null.
void Free_MACH_STATUS_LONG(MACH_STATUS_LONG* r) {
    for (char** t :
         {&r->name, &r->startd_state, &r->opsys, &r->arch, &r->machine, &r->start_expr,
          &r->suspend_expr, &r->continue_expr, &r->vacate_expr, &r->kill_expr, &r->machine_mode,
          &r->machprio, &r->sysprio, &r->configured_classes, &r->available_classes,
          &r->draining_classes, &r->drained_classes, &r->pool, &r->fabric_connectivity,
          &r->adapters, &r->features, &r->resources, &r->mcm, &r->rset_support_type, &r->subnet,
          &r->schedd_state, &r->running_steps, &r->reservations, &r->smt, &r->provision_node})
        freeText(*t);
    *r = MACH_STATUS_LONG{};
}

void Free_ADAPTER_STATUS_LONG(ADAPTER_STATUS_LONG* r) {
    freeText(r->name);
    freeText(r->adapters);
    *r = ADAPTER_STATUS_LONG{};
}
