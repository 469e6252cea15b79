/*
 * Holds what is known of one machine and moves it between the configuration, the wire and readers
 * who ask for fields by number or by name. init fills the record from a machine stanza; decode and
 * do_insert fill it from a received record, encode sends it in the order of kEncoded, and fetch
 * hands out single fields. Most measured values pass through setters that note a real change in
 * changed_, so specChanged can tell which fields moved. register_factories has to run before
 * machines are made through the Machine hook or the context factory. lockMachine and unlockMachine
 * are for the caller to use: no other method here calls them.
 */
#include "model/QwMachine.h"

#include <strings.h>

#include <cstring>
#include <mutex>
#include <type_traits>

#include "base/CString.h"
#include "config/ConfigStanza.h"
#include "config/ConfigTypes.h"
#include "config/Expression.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/AdapterReq.h"
#include "model/ModelFields.h"
#include "model/QwAdapterManager.h"
#include "stream/QwStream.h"
#include "thread/NamedLock.h"

namespace {

// One row of the table below, tying a field number to the text it is registered under.
struct SpecName {
    QW_Specification spec;
    const char* name;
};

// The order of these rows carries no meaning, unlike that of kEncoded below. A field added to the
// record needs a row here to have its name registered, and separately an entry in kEncoded to be
// sent.
const SpecName kSpecNames[] = {
    {machine_spec::NAME, "QW_MACHINE_NAME"},
    {machine_spec::CPUS, "QW_MACHINE_CPUS"},
    {machine_spec::REAL_MEMORY, "QW_MACHINE_REAL_MEMORY"},
    {machine_spec::SWAP_SPACE, "QW_MACHINE_SWAP_SPACE"},
    {machine_spec::ARCHITECTURE, "QW_MACHINE_ARCHITECTURE"},
    {machine_spec::TOTAL_REAL_MEMORY, "QW_MACHINE_TOTAL_REAL_MEMORY"},
    {machine_spec::MACHINE_SPEED, "QW_MACHINE_SPEED"},
    {machine_spec::FEATURES, "QW_MACHINE_FEATURES"},
    {machine_spec::POOLS, "QW_MACHINE_POOLS"},
    {machine_spec::ADAPTERS, "QW_MACHINE_ADAPTERS"},
    {machine_spec::CUSTOM_METRIC, "QW_MACHINE_CUSTOM_METRIC"},
    {machine_spec::RESOURCES, "QW_MACHINE_RESOURCES"},
    {machine_spec::DISK, "QW_MACHINE_DISK"},
    {machine_spec::RUN_POLICY, "QW_MACHINE_RUN_POLICY"},
    {machine_spec::SCHEDD_STATE, "QW_MACHINE_SCHEDD_STATE"},
    {machine_spec::HEARTBEAT_STATUS, "QW_MACHINE_HEARTBEAT_STATUS"},
    {machine_spec::SMT_STATE, "QW_MACHINE_SMT_STATE"},
    {machine_spec::LARGE_PAGE_SIZE, "QW_MACHINE_LARGE_PAGE_SIZE"},
    {machine_spec::LARGE_PAGE_COUNT, "QW_MACHINE_LARGE_PAGE_COUNT"},
    {machine_spec::RSET_SUPPORT_TYPE, "QW_MACHINE_RSET_SUPPORT_TYPE"},
    {machine_spec::LEVEL, "QW_MACHINE_LEVEL"},
    {machine_spec::PROVISION_NODE, "QW_MACHINE_PROVISION_NODE"},
    {machine_spec::CONSUMABLE_CPUS, "QW_MACHINE_CONSUMABLE_CPUS"},
    {machine_spec::ENFORCEMENT, "QW_MACHINE_ENFORCEMENT"},
    {machine_spec::STEP_LIST, "QW_MACHINE_STEP_LIST"},
    {machine_spec::ALIASES, "QW_MACHINE_ALIASES"},
    {machine_spec::KEYBOARD_IDLE, "QW_MACHINE_KEYBOARD_IDLE"},
    {machine_spec::LOAD_AVERAGE, "QW_MACHINE_LOAD_AVERAGE"},
    {machine_spec::TMP, "QW_MACHINE_TMP"},
    {machine_spec::MASTER_NODE_EXCLUSIVE, "QW_MACHINE_MASTER_NODE_EXCLUSIVE"},
    {machine_spec::OPSYS, "QW_MACHINE_OPSYS"},
    {machine_spec::SCHEDD_RUNS_HERE, "QW_MACHINE_SCHEDD_RUNS_HERE"},
    {machine_spec::STARTD_CONFIGTIME, "QW_MACHINE_STARTD_CONFIGTIME"},
    {machine_spec::STARTD_RUNNING, "QW_MACHINE_STARTD_RUNNING"},
    {machine_spec::STARTD_RUNS_HERE, "QW_MACHINE_STARTD_RUNS_HERE"},
    {machine_spec::STARTD_ENTEREDSTATE, "QW_MACHINE_STARTD_ENTEREDSTATE"},
    {machine_spec::STARTD_STATE, "QW_MACHINE_STARTD_STATE"},
    {machine_spec::PAGES_PAGED_IN, "QW_MACHINE_PAGES_PAGED_IN"},
    {machine_spec::PAGES_PAGED_OUT, "QW_MACHINE_PAGES_PAGED_OUT"},
    {machine_spec::PAGES_FREED, "QW_MACHINE_PAGES_FREED"},
    {machine_spec::PAGES_SCANNED, "QW_MACHINE_PAGES_SCANNED"},
    {machine_spec::FREE_REAL_MEMORY, "QW_MACHINE_FREE_REAL_MEMORY"},
    {machine_spec::HIERARCHICAL_LEVEL_DELAY, "QW_MACHINE_HIERARCHICAL_LEVEL_DELAY"},
    {machine_spec::LARGE_PAGE_FREE, "QW_MACHINE_LARGE_PAGE_FREE"},
    {machine_spec::STARTD_MICROSEC_TIME, "QW_MACHINE_STARTD_MICROSEC_TIME"},
    {machine_spec::RESERVATION_LIST, "QW_MACHINE_RESERVATION_LIST"},
    {machine_spec::SCHEDD_JOBS, "QW_MACHINE_SCHEDD_JOBS"},
    {machine_spec::PROCESSOR_CPUS, "QW_MACHINE_PROCESSOR_CPUS"},
    {machine_spec::PROCESSOR_CORES, "QW_MACHINE_PROCESSOR_CORES"},
    {machine_spec::PROCESSOR_MCMS, "QW_MACHINE_PROCESSOR_MCMS"},
    {machine_spec::PROCESSOR_MCM_ADAPTERS, "QW_MACHINE_PROCESSOR_MCM_ADAPTERS"},
};

// The order of the fields on the wire.
const QW_Specification kEncoded[] = {
    machine_spec::NAME,
    machine_spec::ARCHITECTURE,
    machine_spec::OPSYS,
    machine_spec::CPUS,
    machine_spec::REAL_MEMORY,
    machine_spec::TOTAL_REAL_MEMORY,
    machine_spec::SWAP_SPACE,
    machine_spec::FREE_REAL_MEMORY,
    machine_spec::LARGE_PAGE_SIZE,
    machine_spec::LARGE_PAGE_COUNT,
    machine_spec::LARGE_PAGE_FREE,
    machine_spec::DISK,
    machine_spec::TMP,
    machine_spec::LOAD_AVERAGE,
    machine_spec::KEYBOARD_IDLE,
    machine_spec::CUSTOM_METRIC,
    machine_spec::MACHINE_SPEED,
    machine_spec::PAGES_PAGED_IN,
    machine_spec::PAGES_PAGED_OUT,
    machine_spec::PAGES_FREED,
    machine_spec::PAGES_SCANNED,
    machine_spec::MASTER_NODE_EXCLUSIVE,
    machine_spec::HIERARCHICAL_LEVEL_DELAY,
    machine_spec::STARTD_CONFIGTIME,
    machine_spec::STARTD_MICROSEC_TIME,
    machine_spec::STARTD_ENTEREDSTATE,
    machine_spec::STARTD_RUNNING,
    machine_spec::STARTD_STATE,
    machine_spec::STARTD_RUNS_HERE,
    machine_spec::SCHEDD_RUNS_HERE,
    machine_spec::SCHEDD_STATE,
    machine_spec::SCHEDD_JOBS,
    machine_spec::HEARTBEAT_STATUS,
    machine_spec::SMT_STATE,
    machine_spec::RSET_SUPPORT_TYPE,
    machine_spec::LEVEL,
    machine_spec::PROVISION_NODE,
    machine_spec::CONSUMABLE_CPUS,
    machine_spec::ENFORCEMENT,
    machine_spec::PROCESSOR_CPUS,
    machine_spec::PROCESSOR_CORES,
    machine_spec::PROCESSOR_MCMS,
    machine_spec::PROCESSOR_MCM_ADAPTERS,
    machine_spec::FEATURES,
    machine_spec::POOLS,
    machine_spec::ALIASES,
    machine_spec::STEP_LIST,
    machine_spec::RESERVATION_LIST,
    machine_spec::ADAPTERS,
    machine_spec::RESOURCES,
    machine_spec::RUN_POLICY,
};

// Every QwMachine constructor calls this, so the once_flag keeps the table from being registered
// again for each record. It also makes a second thread wait until the first has finished
// registering.
void nameSpecifications() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const SpecName& n : kSpecNames) Element::add_specification_name(n.spec, n.name);
    });
}

// Has the same body as makeQwMachineRecord but another return type: a pointer to a function
// returning Machine* does not convert to a pointer to one returning Context*, so each hook gets
// its own function.
Machine* makeQwMachine() {
    return new QwMachine;
}

Context* makeQwMachineRecord() {
    return new QwMachine;
}

// One instance per record type stands in for a handwritten allocator. T must derive from Context
// and have a default constructor.
template <class T>
Context* makeRecord() {
    return new T;
}

}  // namespace

// changed_ gets kChangedSize bits, one for each field number counted from kChangedBase. The field
// names are registered here so that they exist as soon as the first machine does.
QwMachine::QwMachine() : changed_(kChangedSize) {
    nameSpecifications();
}

// The three managers belong to this machine alone and are deleted; one that was never made is
// null, which delete accepts. The run policy is counted by reference, so only this record's
// reference is given up and another holder may keep the policy alive.
QwMachine::~QwMachine() {
    delete cpu_mgr_;
    delete mcm_mgr_;
    delete pcore_mgr_;
    if (runpolicy_) runpolicy_->rel_ref("QwMachine::~QwMachine");
}

// From here on both Machine's own allocation hook and the context factory produce QwMachine
// objects. The adapter, resource, run class and run policy allocators are registered along with
// them because a machine record carries such records inside it.
void QwMachine::register_factories() {
    Machine::_allocFcn = makeQwMachine;
    ContextFactory::add_context_allocator(6, makeQwMachineRecord);
    register_adapter_factories();
    ContextFactory::add_context_allocator(QW_RESOURCE, makeRecord<QwResource>);
    ContextFactory::add_context_allocator(QW_RUNCLASS, makeRecord<QwRunclass>);
    ContextFactory::add_context_allocator(QW_RUNPOLICY, makeRecord<QwRunpolicy>);
}

// ---- the machine lock

void QwMachine::lockMachine(const char* caller) {
    // The trace is written before and after the wait, so a thread stuck on the lock shows in the
    // log as a "Requesting" line with no "Acquired" line after it.
    dprintfx(dbg::LOCKING, "%s: Requesting lock for machine %s.\n", caller, name().c_str());
    recordLock().p();
    dprintfx(dbg::LOCKING, "%s: Acquired lock for machine %s.\n", caller, name().c_str());
}

// Differs from lockMachine only in taking the lock through pr() instead of p(). Both kinds are
// given back by the same unlockMachine.
void QwMachine::lockMachineRead(const char* caller) {
    dprintfx(dbg::LOCKING, "%s: Requesting lock for machine %s.\n", caller, name().c_str());
    recordLock().pr();
    dprintfx(dbg::LOCKING, "%s: Acquired lock for machine %s.\n", caller, name().c_str());
}

// The lock is released first and logged afterwards, so the "Acquired" line of a waiting thread can
// appear in the log ahead of this "Released" line.
void QwMachine::unlockMachine(const char* caller) {
    recordLock().v();
    dprintfx(dbg::LOCKING, "%s: Released lock for machine %s.\n", caller, name().c_str());
}

// ---- configuration

int QwMachine::default_is_initialized() {
    // current() hands out a reference, which is dropped at once because only its presence matters.
    // The answer holds for the moment of the call; it does not keep the configuration in place.
    QwConfig* config = QwConfig::current();
    if (!config) return 0;
    config->rel_ref("int QwMachine::default_is_initialized()");
    return 1;
}

// Returns 0, with the record untouched, when no stanza is found. Otherwise the stanza is read over
// the present values, so the method can be run again on a filled record, as reInit does. The
// stanza reference taken here is given back at the end, so an added early return must release it
// too.
int QwMachine::init(const string& name) {
    const char* const caller = "virtual int QwMachine::init(const string&)";
    ConfigStanza* stanza = QwConfig::get_stanza(name.c_str(), config_type::MACHINE);
    if (!stanza) return 0;
    // A machine without a stanza of its own takes the "default" one, whose
    // name is no address.
    bool own = !stanza->isDefault();
    // This goes through the marking setter, so a changed setting shows in specChanged. The two
    // settings after it are plain assignments and leave no mark.
    set_master_node_exclusive(stanza->getBool("master_node_exclusive") ? 1 : 0);
    // -1 stands for a limit the stanza does not give, which keeps it apart from a configured 0.
    max_jobs_scheduled_ = stanza->getInt("max_jobs_scheduled", -1);
    reservation_permitted_ = stanza->getBool("reservation_permitted", true);
    // The lists are emptied before being filled; otherwise each further init would append the same
    // features and pools again.
    features_ = {};
    for (const std::string& f : stanza->getList("feature")) features_.push_back(string(f));
    pools_ = {};
    for (int64_t p : stanza->getIntList("pool_list")) pools_.push_back(static_cast<int>(p));

    // The policy already held is changed in place, and one is made only when there is none. Anyone
    // else holding a reference to that policy sees the new mode and start expression as well.
    QwRunpolicy& policy = ensureRunpolicy();
    policy.set_machine_mode(string(stanza->getString("machine_mode", "general")));
    // The start expression is kept as formatted text, not as a tree. A stanza without one gives
    // the empty text.
    Expression* start = stanza->getExpr("start");
    policy.set_start(start ? string(FormatExpression2(start)) : string());

    for (const std::string& adapterName : stanza->getList("adapter_stanzas")) {
        ConfigStanza* a = QwConfig::find_stanza(adapterName.c_str(), config_type::ADAPTER);
        // A name in adapter_stanzas that has no adapter stanza is passed over, and no adapter is
        // created for it.
        if (!a) continue;
        // Looking the adapter up first keeps one record per name: a second init, or a name listed
        // twice, updates the same QwAdapter instead of appending another.
        QwAdapter* adapter = find_adapter(adapterName.c_str());
        if (!adapter) {
            adapter = new QwAdapter(string(adapterName));
            adapters_.append(adapter);
        }
        adapter->setNetworkType(string(a->getString("network_type", "ethernet")));
        adapter->setInterfaceName(string(a->getString("interface_name")));
        adapter->setInterfaceAddress(string(a->getString("interface_address")));
        adapter->setNetworkId(static_cast<uint64_t>(a->getInt64("network_id")));
        // The mark ties in with scrubAdapterList, which keeps only adapters whose isCurrent()
        // holds. An adapter the configuration still names has to be marked here before that
        // cleanup runs.
        adapter->markCurrent();
        a->rel_ref(caller);
    }

    // Address and ports identify one particular machine, so they are never taken from the shared
    // default stanza. Even in a machine's own stanza, a port read as 0 sets nothing and the
    // present port stays.
    if (own) {
        if (stanza->isSpecified("address")) setAddress(stanza->getString("address"));
        if (int p = stanza->getInt("schedd_port")) setPort(QueueKind::Schedd, p);
        if (int p = stanza->getInt("startd_port")) setPort(QueueKind::Startd, p);
        if (int p = stanza->getInt("master_port")) setPort(QueueKind::Master, p);
    }
    stanza->rel_ref(caller);
    return 1;
}

// No machine class of this library counts as hybrid, so every record is
// read again from the configuration.
int QwMachine::reInit() {
    // With no configuration loaded there is nothing to read from, so the record keeps its values
    // and the caller gets 0.
    if (!default_is_initialized()) return 0;
    init(name());
    return 1;
}

// True only when the configuration has a stanza for this very name; falling back to the default
// stanza does not count. A missing configuration also gives false. Both references are released
// before returning, so the result is a plain snapshot.
bool QwMachine::isCurrent() const {
    const char* const caller = "virtual bool QwMachine::isCurrent() const";
    QwConfig* config = QwConfig::current();
    if (!config) return false;
    ConfigStanza* stanza = config->stanza(name().c_str(), config_type::MACHINE);
    bool current = stanza && !stanza->isDefault();
    if (stanza) stanza->rel_ref(caller);
    config->rel_ref(caller);
    return current;
}

// ---- the changed-field set

bool QwMachine::specChanged(QW_Specification spec) const {
    // The bit index is the distance from kChangedBase, the same reckoning as in markChanged: the
    // field numbered kChangedBase + 5 has bit 5.
    return changed_.test(spec - kChangedBase);
}

// A field number outside the tracked range is ignored rather than written outside the bit set. Its
// setter still stores the value; there is just no mark for it.
void QwMachine::markChanged(QW_Specification spec) {
    int bit = spec - kChangedBase;
    if (bit >= 0 && bit < kChangedSize) changed_.set(bit);
}

// Stores and marks only when the value differs, so reporting the same number again leaves no trace
// in the changed set. T is deduced from both the field and the value, which therefore must have
// exactly the same type: an int passed for an int64_t field does not compile.
template <class T>
void QwMachine::setMarked(T& field, const T& value, QW_Specification spec) {
    if (field == value) return;
    field = value;
    markChanged(spec);
}

// The text counterpart of setMarked, comparing through strcmpx. An equal text leaves both the
// field and its mark alone.
void QwMachine::setMarkedText(string& field, const string& value, QW_Specification spec) {
    if (strcmpx(field.c_str(), value.c_str()) == 0) return;
    field = value;
    markChanged(spec);
}

// The setters from here to set_schedd_runs_here each bind one field to its number, and init,
// update_status_from_startd and do_insert rely on them for the marks. Writing such a field
// directly would hide the change from specChanged. A new field of this kind also needs a row in
// the matching setter table further down, a case in fetch and an entry in kEncoded.
void QwMachine::set_architecture(const string& v) {
    setMarkedText(architecture_, v, machine_spec::ARCHITECTURE);
}
void QwMachine::set_opsys(const string& v) {
    setMarkedText(opsys_, v, machine_spec::OPSYS);
}
void QwMachine::set_cpus(int v) {
    setMarked(cpus_, v, machine_spec::CPUS);
}
void QwMachine::set_real_memory(int64_t v) {
    setMarked(real_memory_, v, machine_spec::REAL_MEMORY);
}
void QwMachine::set_total_real_memory(int64_t v) {
    setMarked(total_real_memory_, v, machine_spec::TOTAL_REAL_MEMORY);
}
void QwMachine::set_swap_space(int64_t v) {
    setMarked(swap_space_, v, machine_spec::SWAP_SPACE);
}
void QwMachine::set_custom_metric(int v) {
    setMarked(custom_metric_, v, machine_spec::CUSTOM_METRIC);
}
void QwMachine::set_disk(int64_t v) {
    setMarked(disk_, v, machine_spec::DISK);
}
void QwMachine::set_free_real_memory(int64_t v) {
    setMarked(free_real_memory_, v, machine_spec::FREE_REAL_MEMORY);
}
void QwMachine::set_large_page_free(int64_t v) {
    setMarked(large_page_free_, v, machine_spec::LARGE_PAGE_FREE);
}
void QwMachine::set_large_page_size(int64_t v) {
    setMarked(large_page_size_, v, machine_spec::LARGE_PAGE_SIZE);
}
void QwMachine::set_large_page_count(int64_t v) {
    setMarked(large_page_count_, v, machine_spec::LARGE_PAGE_COUNT);
}
void QwMachine::set_load_average(double v) {
    setMarked(load_average_, v, machine_spec::LOAD_AVERAGE);
}
void QwMachine::set_master_node_exclusive(int v) {
    setMarked(master_node_exclusive_, v, machine_spec::MASTER_NODE_EXCLUSIVE);
}
void QwMachine::set_pages_freed(int64_t v) {
    setMarked(pages_freed_, v, machine_spec::PAGES_FREED);
}
void QwMachine::set_pages_paged_in(int64_t v) {
    setMarked(pages_paged_in_, v, machine_spec::PAGES_PAGED_IN);
}
void QwMachine::set_pages_paged_out(int64_t v) {
    setMarked(pages_paged_out_, v, machine_spec::PAGES_PAGED_OUT);
}
void QwMachine::set_pages_scanned(int64_t v) {
    setMarked(pages_scanned_, v, machine_spec::PAGES_SCANNED);
}
void QwMachine::set_startd_configtime(int v) {
    setMarked(startd_configtime_, v, machine_spec::STARTD_CONFIGTIME);
}
void QwMachine::set_startd_microsec_time(int v) {
    setMarked(startd_microsec_time_, v, machine_spec::STARTD_MICROSEC_TIME);
}
void QwMachine::set_startd_enteredstate(int v) {
    setMarked(startd_enteredstate_, v, machine_spec::STARTD_ENTEREDSTATE);
}
void QwMachine::set_startd_running(int v) {
    setMarked(startd_running_, v, machine_spec::STARTD_RUNNING);
}
void QwMachine::set_startd_state(const string& v) {
    setMarkedText(startd_state_, v, machine_spec::STARTD_STATE);
}
void QwMachine::set_keyboard_idle(int v) {
    setMarked(keyboard_idle_, v, machine_spec::KEYBOARD_IDLE);
}
void QwMachine::set_tmp(int64_t v) {
    setMarked(tmp_, v, machine_spec::TMP);
}
void QwMachine::set_hierarchical_level_delay(double v) {
    // Anything not above zero is stored as 0, and the comparison uses the stored value. Setting
    // -1.5 on a record that holds 0 therefore changes and marks nothing.
    double stored = v > 0 ? v : 0;
    setMarked(hierarchical_level_delay_, stored, machine_spec::HIERARCHICAL_LEVEL_DELAY);
}
void QwMachine::set_startd_runs_here(int v) {
    setMarked(startd_runs_here_, v, machine_spec::STARTD_RUNS_HERE);
}
void QwMachine::set_schedd_runs_here(int v) {
    setMarked(schedd_runs_here_, v, machine_spec::SCHEDD_RUNS_HERE);
}

// Follows strcmp only in that 0 means a match, by the name or by one of the aliases. Every
// mismatch gives 1 whatever the alphabetical order, so the result cannot be used for sorting.
int QwMachine::nameCompare(const char* n) const {
    if (strcmpx(name().c_str(), n) == 0) return 0;
    for (const string& a : aliases_) {
        if (strcmpx(a.c_str(), n) == 0) return 0;
    }
    return 1;
}

HeartbeatStatus_t QwMachine::machineHeartbeatStatusValue() {
    return heartbeat_;
}

// The heartbeat status is stored without a mark, so a change of it does not show in specChanged.
void QwMachine::setMachineHeartbeatStatusValue(HeartbeatStatus_t status) {
    heartbeat_ = status;
}

void QwMachine::set_step_list(const std::vector<string>* list) {
    // A null list is a valid argument and means no steps: the record's list ends up empty.
    step_list_.clear();
    if (list) step_list_ = *list;
}

// Adds behind the steps already there and does not look for duplicates; a step given twice is
// listed twice.
void QwMachine::append_step_list(const std::vector<string>& list) {
    step_list_.insert(step_list_.end(), list.begin(), list.end());
}

void QwMachine::append_step(const string& id) {
    step_list_.push_back(id);
}

// Returns a copy, so a caller can walk it while the record's own list changes.
std::vector<string> QwMachine::get_reservation_list() {
    return reservation_list_;
}

// Finds the adapter that serves a request, trying the request's name first as the name of an
// adapter and then as a kind of network. Within a kind the first match in list order wins. A null
// request, or one that nothing fits, gives null.
QwAdapter* QwMachine::get_adapter(const AdapterReq* req) const {
    if (!req) return nullptr;
    const char* n = req->name().c_str();
    // An exact adapter name takes precedence, so an adapter that happens to be called "ml0" is
    // found as itself before that name is read as a request for multilink.
    if (QwAdapter* a = find_adapter(n)) return a;
    const size_t len = strlen(n);
    // Names beginning with "ib" count as a switch request only when longer than three characters.
    // "ib0" has three, so it is compared with the network types below, while "ib_a" has four and
    // takes the first switch adapter.
    const bool switchNet = stricmp(n, "sn_all") == 0 || stricmp(n, "sn_single") == 0 ||
                           (len > 3 && strncasecmp(n, "ib", 2) == 0);
    const bool multilink = stricmp(n, "multilink") == 0 || stricmp(n, "ml0") == 0;
    for (QwAdapter* a : adapters_.records()) {
        if (switchNet) {
            if (a->isType(adapter_kind::SWITCH)) return a;
        } else if (multilink) {
            // The request may say "ml0", but the adapter's network type is always compared with
            // "multilink"; both spellings lead to the same adapter.
            if (stricmp(a->networkType().c_str(), "multilink") == 0) return a;
        } else if (stricmp(a->networkType().c_str(), n) == 0) {
            return a;
        }
    }
    return nullptr;
}

// Gives null when no adapter has the name. init depends on that to decide between updating a
// record and adding one.
QwAdapter* QwMachine::find_adapter(const char* n) const {
    for (QwAdapter* a : adapters_.records()) {
        if (strcmpx(a->adapterName().c_str(), n) == 0) return a;
    }
    return nullptr;
}

// Drops the adapters that are no longer current. Run it after init, which marks those the
// configuration names; run before, it judges them by their earlier state.
int QwMachine::scrubAdapterList() {
    return adapters_.retain([](QwAdapter* a) { return a->isCurrent(); });
}

// Makes the policy on first use, handing it to setRunpolicy, which takes the record's reference.
// The result is good until the policy is replaced, so it should not be kept across a call to
// setRunpolicy or the decoding of a run policy.
QwRunpolicy& QwMachine::ensureRunpolicy() {
    if (!runpolicy_) setRunpolicy(new QwRunpolicy);
    return *runpolicy_;
}

// The record takes its own reference and the caller keeps whatever it held. Null is allowed and
// leaves the machine without a policy. Passing the policy already held returns at once, so its
// count does not change.
void QwMachine::setRunpolicy(QwRunpolicy* policy) {
    if (policy == runpolicy_) return;
    if (policy) policy->get_ref("void QwMachine::setRunpolicy(QwRunpolicy*)");
    if (runpolicy_) runpolicy_->rel_ref("void QwMachine::setRunpolicy(QwRunpolicy*)");
    runpolicy_ = policy;
}

// The manager is made on first request and told which machine it serves, a link that is good only
// while this machine lives. The destructor deletes it, so callers must not.
CpuManager* QwMachine::cpuManager() {
    if (!cpu_mgr_) {
        cpu_mgr_ = CpuManager::allocate();
        cpu_mgr_->setMachine(this);
    }
    return cpu_mgr_;
}

// Asking for the manager creates it. Code that only wants to look, such as processorTopology,
// tests mcm_mgr_ itself and takes null as no MCMs.
McmManager* QwMachine::mcmManager() {
    if (!mcm_mgr_) {
        mcm_mgr_ = McmManager::allocate();
        mcm_mgr_->setMachine(this);
    }
    return mcm_mgr_;
}

PCoreManager* QwMachine::pcoreManager() {
    if (!pcore_mgr_) {
        pcore_mgr_ = PCoreManager::allocate();
        pcore_mgr_->setMachine(this);
    }
    return pcore_mgr_;
}

void QwMachine::setProcessorTopology(const ProcessorTopology& t) {
    // The CPUs are assigned on every call, whereas the MCMs and cores are rebuilt only when they
    // differ. A repeated identical report thus leaves the QwMcm and QwPCore objects in place for
    // whoever points at them.
    cpuManager()->setAvailCpus(t.cpus);
    const ProcessorTopology now = processorTopology();
    if (!(now.mcms == t.mcms)) {
        McmManager* mgr = mcmManager();
        // The whole set is replaced, never merged: without the clearing, MCMs from the earlier
        // topology would remain beside the new ones. Pointers to the old ones must not be used
        // after this.
        mgr->clearMcms();
        for (const ProcessorTopology::Mcm& m : t.mcms) {
            QwMcm* mcm = QwMcm::allocate();
            mcm->setMcmId(m.id);
            mcm->setCpus(m.cpus);
            mcm->setAdapterNames(m.adapters);
            mgr->addMcm(mcm);
        }
    }
    if (!(now.cores == t.cores)) {
        PCoreManager* mgr = pcoreManager();
        mgr->clearCores();
        for (const BitArray& cpus : t.cores) {
            QwPCore* core = QwPCore::allocate();
            core->setCpus(cpus);
            mgr->addCore(core);
        }
    }
}

// Builds a separate copy from whichever managers exist and creates none, which is why it can be
// const. A part whose manager was never made stays empty. Changing the copy has no effect until it
// is given to setProcessorTopology.
ProcessorTopology QwMachine::processorTopology() const {
    ProcessorTopology t;
    if (cpu_mgr_) t.cpus = cpu_mgr_->availCpusBArray();
    if (mcm_mgr_) {
        for (const QwMcm* m : mcm_mgr_->mcms()) t.mcms.push_back({m->mcmId(), m->cpus(), m->adapterNames()});
    }
    if (pcore_mgr_) {
        for (const QwPCore* c : pcore_mgr_->cores()) t.cores.push_back(c->cpus());
    }
    return t;
}

// Takes over only the fields listed here, each through its marking setter, so just those that
// really differ are marked. Others, such as the architecture, keep this record's value.
void QwMachine::update_status_from_startd(QwMachine& other) {
    set_cpus(other.get_cpus());
    set_disk(other.get_disk());
    set_load_average(other.get_load_average());
    set_real_memory(other.get_real_memory());
    set_swap_space(other.get_swap_space());
    set_keyboard_idle(other.get_keyboard_idle());
    set_tmp(other.get_tmp());
    set_startd_configtime(other.get_startd_configtime());
    set_startd_enteredstate(other.get_startd_enteredstate());
    set_startd_running(other.get_startd_running());
}

// ---- the record codec

int QwMachine::encode(QwStream& s) {
    // Worked out once before the loop, since each call to processorTopology copies the whole
    // topology. The skip below treats the field numbers from PROCESSOR_CPUS to
    // PROCESSOR_MCM_ADAPTERS as one run, so a number in that range must belong to a processor
    // field.
    const bool processors = !processorTopology().empty();
    for (QW_Specification spec : kEncoded) {
        // A machine without a run policy sends none; the receiver keeps its own.
        if (spec == machine_spec::RUN_POLICY && !runpolicy_) continue;
        // Nor one that reports no processors: a receiver keeps what it has.
        if (spec >= machine_spec::PROCESSOR_CPUS && spec <= machine_spec::PROCESSOR_MCM_ADAPTERS &&
            !processors)
            continue;
        // encodes() decides for the given stream whether the field is sent; a field it declines is
        // left out without counting as a failure.
        if (!encodes(spec, s)) continue;
        // The first failure ends the record with 0. Fields routed before it have already gone to
        // the stream and are not taken back.
        if (!route_variable(s, spec)) return 0;
    }
    return 1;
}

// The record fields are read into the records the machine holds, so that a
// report updates them in place; a run policy arrives whole.
int QwMachine::decode(QW_Specification spec, QwStream& s) {
    // Pointing target at the member itself is what makes the adapters and resources update in
    // place instead of being replaced.
    Element* target = nullptr;
    switch (spec) {
        case machine_spec::ADAPTERS:
            target = &adapters_;
            return Element::route_decode(s, target);
        case machine_spec::RESOURCES:
            target = &resources_;
            return Element::route_decode(s, target);
        case machine_spec::RUN_POLICY: {
            auto* fresh = new QwRunpolicy;
            // This reference keeps the new policy alive while it is read. On success setRunpolicy
            // takes a second one and the release below leaves one, the record's. On failure the
            // release drops the only one, and the machine keeps the policy it had.
            fresh->get_ref("int QwMachine::decode(QW_Specification, QwStream&)");
            target = fresh;
            int ok = Element::route_decode(s, target);
            if (ok) setRunpolicy(fresh);
            fresh->rel_ref("int QwMachine::decode(QW_Specification, QwStream&)");
            return ok;
        }
        default:
            return Context::decode(spec, s);
    }
}

// Plain fields come back as newly allocated elements holding the present value. The adapters,
// resources and run policy come back as the record's own objects, so changes made through them
// change this machine. Numbers not handled here go on to Machine.
Element* QwMachine::fetch(QW_Specification spec) {
    using namespace machine_spec;
    switch (spec) {
        case NAME:
            return Element::allocate_string(name());
        case CPUS:
            return Element::allocate_int(cpus_);
        case REAL_MEMORY:
            return Element::allocate_int64(real_memory_);
        case SWAP_SPACE:
            return Element::allocate_int64(swap_space_);
        case ARCHITECTURE:
            return Element::allocate_string(architecture_);
        case TOTAL_REAL_MEMORY:
            return Element::allocate_int64(total_real_memory_);
        case MACHINE_SPEED:
            return Element::allocate_float(machine_speed_);
        case FEATURES:
            return model_fields::element(features_);
        case POOLS:
            return model_fields::element(pools_);
        case ADAPTERS:
            return &adapters_;  // records: routing gives nothing back
        case CUSTOM_METRIC:
            return Element::allocate_int(custom_metric_);
        case RESOURCES:
            return &resources_;
        case DISK:
            return Element::allocate_int64(disk_);
        case RUN_POLICY:
            return runpolicy_;  // a record (or none): routing gives nothing back
        case SCHEDD_STATE:
            return Element::allocate_int(schedd_state_);
        case SCHEDD_JOBS:
            return model_fields::element(schedd_jobs_);
        case PROCESSOR_CPUS:
            // Each of the four processor fields is flattened from a fresh snapshot into the list
            // form that do_insert reads back.
            return model_fields::element(processor_wire::cpuList(processorTopology().cpus));
        case PROCESSOR_CORES:
            return model_fields::element(processor_wire::coreList(processorTopology().cores));
        case PROCESSOR_MCMS:
            return model_fields::element(processor_wire::mcmList(processorTopology().mcms));
        case PROCESSOR_MCM_ADAPTERS:
            return model_fields::element(processor_wire::mcmAdapterList(processorTopology().mcms));
        case HEARTBEAT_STATUS:
            return Element::allocate_int(heartbeat_);
        case SMT_STATE:
            return Element::allocate_int(smt_state_);
        case LARGE_PAGE_SIZE:
            return Element::allocate_int64(large_page_size_);
        case LARGE_PAGE_COUNT:
            return Element::allocate_int64(large_page_count_);
        case RSET_SUPPORT_TYPE:
            return Element::allocate_int(rset_support_type_);
        case LEVEL:
            return Element::allocate_string(level_);
        case PROVISION_NODE:
            return Element::allocate_int(provision_node_);
        case CONSUMABLE_CPUS:
            return Element::allocate_int(consumable_cpus_);
        case ENFORCEMENT:
            return Element::allocate_int(enforcement_);
        case STEP_LIST:
            return model_fields::element(step_list_);
        case ALIASES:
            return model_fields::element(aliases_);
        case KEYBOARD_IDLE:
            return Element::allocate_int(keyboard_idle_);
        case LOAD_AVERAGE:
            return Element::allocate_float(load_average_);
        case TMP:
            return Element::allocate_int64(tmp_);
        case MASTER_NODE_EXCLUSIVE:
            return Element::allocate_int(master_node_exclusive_);
        case OPSYS:
            return Element::allocate_string(opsys_);
        case SCHEDD_RUNS_HERE:
            return Element::allocate_int(schedd_runs_here_);
        case STARTD_CONFIGTIME:
            return Element::allocate_int(startd_configtime_);
        case STARTD_RUNNING:
            return Element::allocate_int(startd_running_);
        case STARTD_RUNS_HERE:
            return Element::allocate_int(startd_runs_here_);
        case STARTD_ENTEREDSTATE:
            return Element::allocate_int(startd_enteredstate_);
        case STARTD_STATE:
            return Element::allocate_string(startd_state_);
        case PAGES_PAGED_IN:
            return Element::allocate_int64(pages_paged_in_);
        case PAGES_PAGED_OUT:
            return Element::allocate_int64(pages_paged_out_);
        case PAGES_FREED:
            return Element::allocate_int64(pages_freed_);
        case PAGES_SCANNED:
            return Element::allocate_int64(pages_scanned_);
        case FREE_REAL_MEMORY:
            return Element::allocate_int64(free_real_memory_);
        case HIERARCHICAL_LEVEL_DELAY:
            return Element::allocate_float(hierarchical_level_delay_);
        case LARGE_PAGE_FREE:
            return Element::allocate_int64(large_page_free_);
        case STARTD_MICROSEC_TIME:
            return Element::allocate_int(startd_microsec_time_);
        case RESERVATION_LIST:
            return model_fields::element(get_reservation_list(), 1);
        default:
            return Machine::fetch(spec);
    }
}

Element* QwMachine::fetch(const char* n) {
    struct ByName {
        const char* name;
        QW_Specification spec;
    };
    // Some of these names differ from the field they stand for: "Memory" is the real memory and
    // "VirtualMemory" the swap space. Upper and lower case are treated alike, so "loadavg" finds
    // LOAD_AVERAGE.
    static const ByName kVariables[] = {
        {"Machine", machine_spec::NAME},
        {"Arch", machine_spec::ARCHITECTURE},
        {"OpSys", machine_spec::OPSYS},
        {"Cpus", machine_spec::CPUS},
        {"Memory", machine_spec::REAL_MEMORY},
        {"TotalMemory", machine_spec::TOTAL_REAL_MEMORY},
        {"VirtualMemory", machine_spec::SWAP_SPACE},
        {"FreeRealMemory", machine_spec::FREE_REAL_MEMORY},
        {"Disk", machine_spec::DISK},
        {"Tmp", machine_spec::TMP},
        {"LoadAvg", machine_spec::LOAD_AVERAGE},
        {"KeyboardIdle", machine_spec::KEYBOARD_IDLE},
        {"CustomMetric", machine_spec::CUSTOM_METRIC},
        {"Speed", machine_spec::MACHINE_SPEED},
        {"Feature", machine_spec::FEATURES},
        {"Pool", machine_spec::POOLS},
        {"State", machine_spec::STARTD_STATE},
        {"MasterNodeExclusive", machine_spec::MASTER_NODE_EXCLUSIVE},
    };
    // A null name is answered before any comparison is made with it.
    if (!n) return nullptr;
    for (const ByName& v : kVariables) {
        if (stricmp(n, v.name) == 0) return fetch(v.spec);
    }
    // The mode lives in the run policy and not in a field of the machine, so it cannot be a row of
    // the table. A machine without a policy answers with an empty text, not with null.
    if (stricmp(n, "Machine_Mode") == 0)
        return Element::allocate_string(runpolicy_ ? runpolicy_->machine_mode() : string());
    return Machine::fetch(n);
}

void QwMachine::adoptName(const string& n) {
    if (n == name()) return;
    // When the new name is refused, the record keeps its old one and the mismatch is logged.
    // do_insert reports success all the same, so the remaining fields of the received record are
    // still taken.
    if (!setUnindexedName(n)) {
        dprintfx(dbg::ERROR, "QwMachine: a record for machine %s names machine %s; kept as %s.\n",
                 name().c_str(), n.c_str(), name().c_str());
    }
}

namespace {

// The reported fields a record takes through its own marking setter.
template <class P>
struct Setter {
    QW_Specification spec;
    // P is the setter's exact parameter type, so rows are grouped into one table per type and a
    // setter placed in the wrong table does not compile.
    void (QwMachine::*set)(P);
};

// do_insert searches these four tables before its switch, so a field listed in one of them never
// reaches a case there.
const Setter<const string&> kTextSetters[] = {
    {machine_spec::ARCHITECTURE, &QwMachine::set_architecture},
    {machine_spec::OPSYS, &QwMachine::set_opsys},
    {machine_spec::STARTD_STATE, &QwMachine::set_startd_state},
};

const Setter<int> kIntSetters[] = {
    {machine_spec::CPUS, &QwMachine::set_cpus},
    {machine_spec::CUSTOM_METRIC, &QwMachine::set_custom_metric},
    {machine_spec::KEYBOARD_IDLE, &QwMachine::set_keyboard_idle},
    {machine_spec::MASTER_NODE_EXCLUSIVE, &QwMachine::set_master_node_exclusive},
    {machine_spec::STARTD_CONFIGTIME, &QwMachine::set_startd_configtime},
    {machine_spec::STARTD_MICROSEC_TIME, &QwMachine::set_startd_microsec_time},
    {machine_spec::STARTD_ENTEREDSTATE, &QwMachine::set_startd_enteredstate},
    {machine_spec::STARTD_RUNNING, &QwMachine::set_startd_running},
    {machine_spec::STARTD_RUNS_HERE, &QwMachine::set_startd_runs_here},
    {machine_spec::SCHEDD_RUNS_HERE, &QwMachine::set_schedd_runs_here},
};

const Setter<int64_t> kLongSetters[] = {
    {machine_spec::REAL_MEMORY, &QwMachine::set_real_memory},
    {machine_spec::TOTAL_REAL_MEMORY, &QwMachine::set_total_real_memory},
    {machine_spec::SWAP_SPACE, &QwMachine::set_swap_space},
    {machine_spec::FREE_REAL_MEMORY, &QwMachine::set_free_real_memory},
    {machine_spec::LARGE_PAGE_SIZE, &QwMachine::set_large_page_size},
    {machine_spec::LARGE_PAGE_COUNT, &QwMachine::set_large_page_count},
    {machine_spec::LARGE_PAGE_FREE, &QwMachine::set_large_page_free},
    {machine_spec::DISK, &QwMachine::set_disk},
    {machine_spec::TMP, &QwMachine::set_tmp},
    {machine_spec::PAGES_PAGED_IN, &QwMachine::set_pages_paged_in},
    {machine_spec::PAGES_PAGED_OUT, &QwMachine::set_pages_paged_out},
    {machine_spec::PAGES_FREED, &QwMachine::set_pages_freed},
    {machine_spec::PAGES_SCANNED, &QwMachine::set_pages_scanned},
};

// Because received values pass through the setters, their rules apply as well: a delay of -2 off
// the wire is stored as 0.
const Setter<double> kRealSetters[] = {
    {machine_spec::LOAD_AVERAGE, &QwMachine::set_load_average},
    {machine_spec::HIERARCHICAL_LEVEL_DELAY, &QwMachine::set_hierarchical_level_delay},
};

// -1 when the table has no setter for spec; else 1 when the value was read
// and set, 0 when it was not read.
template <class P, size_t N>
int insertBySetter(QwMachine& m, const Setter<P> (&table)[N], QW_Specification spec, Element* e) {
    for (const Setter<P>& s : table) {
        if (s.spec != spec) continue;
        // Stripping the reference and const turns const string& into a plain string that can be
        // read into; int, int64_t and double stay as they are.
        std::decay_t<P> v{};
        // The value is read into a local first, so an element that cannot be read leaves the field
        // and its mark as they were.
        if (!model_fields::read(e, v)) return 0;
        (m.*s.set)(v);
        return 1;
    }
    // -1 is kept apart from 0 so that the caller goes on to the next table only when the field is
    // not in this one, not when its value was bad.
    return -1;
}

}  // namespace

int QwMachine::do_insert(QW_Specification spec, Element* e) {
    using namespace machine_spec;
    // The tables are tried in turn until one knows the field. For STARTD_RUNNING the text table
    // gives -1, the int table gives 1 or 0, and the other two are skipped.
    int done = insertBySetter(*this, kTextSetters, spec, e);
    if (done < 0) done = insertBySetter(*this, kIntSetters, spec, e);
    if (done < 0) done = insertBySetter(*this, kLongSetters, spec, e);
    if (done < 0) done = insertBySetter(*this, kRealSetters, spec, e);
    if (done >= 0) return done;
    int i = 0;
    string text;
    switch (spec) {
        case NAME:
            if (!model_fields::read(e, text)) return 0;
            adoptName(text);
            return 1;
        case LEVEL:
            // This and the other cases that read straight into a member bypass the setters, so the
            // value received is stored without a mark in the changed set.
            return model_fields::read(e, level_);
        case SCHEDD_STATE:
            return model_fields::read(e, schedd_state_);
        case SCHEDD_JOBS:
            if (!model_fields::read(e, schedd_jobs_)) return 0;
            // A longer list is cut to the COUNT entries known here. A shorter one is kept as it
            // came, so a reader has to check the size before using an index.
            if (schedd_jobs_.size() > static_cast<size_t>(schedd_jobs::COUNT))
                schedd_jobs_.resize(static_cast<size_t>(schedd_jobs::COUNT));
            return 1;
        case HEARTBEAT_STATUS:
            // Read as a plain integer first, so that an unknown number never becomes a
            // HeartbeatStatus_t.
            if (!model_fields::read(e, i)) return 0;
            // A status the library does not know counts as none reported.
            heartbeat_ =
                (i == HB_UP || i == HB_DOWN) ? static_cast<HeartbeatStatus_t>(i) : HB_UNKNOWN;
            return 1;
        case SMT_STATE:
            return model_fields::read(e, smt_state_);
        case RSET_SUPPORT_TYPE:
            return model_fields::read(e, rset_support_type_);
        case PROVISION_NODE:
            return model_fields::read(e, provision_node_);
        case CONSUMABLE_CPUS:
            return model_fields::read(e, consumable_cpus_);
        case ENFORCEMENT:
            return model_fields::read(e, enforcement_);
        case MACHINE_SPEED:
            return model_fields::read(e, machine_speed_);
        case FEATURES:
            return model_fields::read(e, features_);
        case POOLS:
            return model_fields::read(e, pools_);
        case ALIASES:
            return model_fields::read(e, aliases_);
        case STEP_LIST:
            return model_fields::read(e, step_list_);
        case RESERVATION_LIST:
            return model_fields::read(e, reservation_list_);
        case PROCESSOR_CPUS:
        case PROCESSOR_CORES:
        case PROCESSOR_MCMS: {
            std::vector<int> list;
            if (!model_fields::read(e, list)) return 0;
            // The three lists arrive as separate fields. Starting from the present topology lets
            // each one replace its own part while the others stay: a new CPU list does not lose
            // the cores read before it.
            ProcessorTopology t = processorTopology();
            const bool ok = spec == PROCESSOR_CPUS    ? processor_wire::readCpuList(list, t.cpus)
                            : spec == PROCESSOR_CORES ? processor_wire::readCoreList(list, t.cores)
                                                      : processor_wire::readMcmList(list, t.mcms);
            // Only the copy has been touched so far, so a malformed list is refused with the
            // machine's topology unchanged.
            if (!ok) return 0;
            setProcessorTopology(t);
            return 1;
        }
        case PROCESSOR_MCM_ADAPTERS: {
            std::vector<string> list;
            if (!model_fields::read(e, list)) return 0;
            ProcessorTopology t = processorTopology();
            // The names are read into the MCMs the machine already holds. That is why kEncoded
            // puts PROCESSOR_MCMS ahead of this field, and changing that order would leave the
            // names with no new MCMs to go to.
            if (!processor_wire::readMcmAdapterList(list, t.mcms)) return 0;
            setProcessorTopology(t);
            return 1;
        }
        default:
            return Machine::do_insert(spec, e);
    }
}

// Only the machine's name is offered for the comparison. An alias, which nameCompare accepts, is
// not considered here.
int QwMachine::matches(Element* k) {
    return model_fields::keyIs(k, name()) ? 1 : 0;
}
