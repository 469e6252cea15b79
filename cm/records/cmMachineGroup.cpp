/*
 * Keeps machines with matching attributes together, so that one stored set of values describes
 * them all when they join. init copies the attributes of a founding machine and takes over its
 * summaries; canGroup compares a further machine with these, and addMachine, which compares
 * nothing itself, makes it a member. isIn later tells whether a member still matches. Membership
 * is held in a table, a list built from it, bit sets indexed by machine_number and atomic counts,
 * which addMachine and delMachine change together. Groups are reference counted and delete
 * themselves when the count reaches zero. init must run before a comparison, because the summary
 * getters raise a fatal error while a summary is null.
 */
#include "cm/records/cmMachineGroup.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cm/records/MachineIndex.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Fatal.h"
#include "log/Log.h"

namespace {

constexpr uint64_t kGroupLog = dbg::PARAMS;

// Group numbers are never handed out twice in one run.
std::atomic<int> g_last_number{0};

// The label given to get_ref when a machine joins; kDelLabel marks the matching rel_ref, so the
// two can be paired in a reference trace.
const char* const kAddLabel = "void cmMachineGroup::addMachine(cmMachine*)";
const char* const kDelLabel = "void cmMachineGroup::delMachine(cmMachine*)";

string text(int v) {
    return string(v);
}
// The cast names one exact integer type, because int64_t is long on some platforms and long long
// on others.
string text(int64_t v) {
    return string(static_cast<long long>(v));
}
string text(double v) {
    return string(v);
}
// Lets sameAttr call text() on strings too, without a copy. The other overloads return
// temporaries, which live until the logging call that uses their c_str() has finished.
const string& text(const string& v) {
    return v;
}

// One attribute of the machine against the group's: a mismatch is logged
// and ends the comparison.
template <class T>
bool sameAttr(const T& machine, const T& group, const char* item) {
    if (machine == group) return true;
    // The flag is tested first so that no strings are built for a mismatch nobody logs. The logged
    // rc of 1 means "different", the reverse of the bool returned.
    if (dprintf_flag_is_set(kGroupLog)) {
        dprintfx(kGroupLog, "CMP_MACH_ATTR(\"%s\"),\t[%s] vs. [%s],\trc = %d.\n", item,
                 text(machine).c_str(), text(group).c_str(), 1);
    }
    return false;
}

// Exact, so a NaN never matches.
bool sameAttr(double machine, double group, const char* item) {
    // As a non-template, this overload is preferred when both arguments are double. It also takes
    // calls whose two arguments have different arithmetic types, since the template needs one
    // common T.
    if (machine == group) return true;
    if (dprintf_flag_is_set(kGroupLog)) {
        dprintfx(kGroupLog, "CMP_MACH_ATTR(\"%s\"),\t[%s] vs. [%s],\trc = %d.\n", item,
                 text(machine).c_str(), text(group).c_str(), 1);
    }
    return false;
}

bool sameMcm(const McmMgrSummary_t& a, const McmMgrSummary_t& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!a[i] || !b[i]) return a[i] == b[i];
        // Compares the summaries themselves, not the pointers: machine and group hold separate
        // objects, whose addresses differ even when the contents agree.
        if (!(*a[i] == *b[i])) return false;
    }
    return true;
}

bool sameAdapters(const AdapterSummary_t& a, const AdapterSummary_t& b) {
    return a.names == b.names && a.networks == b.networks;
}

}  // namespace

cmMachineGroup::cmMachineGroup()
    : name_("UNKNOWN"),
      group_lock_(1, 0, 0),
      members_(32),
      pending_(32),
      exclusive_members_(32),
      ref_lock_(1, 0, 0),
      architecture_("UNKNOWN"),
      opsys_("UNKNOWN"),
      level_("UNKNOWN"),
      machine_mode_("UNKNOWN") {
    // The name logged here would still be the placeholder, so the address identifies the group
    // until init gives it a number.
    dprintfx(kGroupLog, "new cmMachineGroup %p\n", static_cast<void*>(this));
}

cmMachineGroup::~cmMachineGroup() {
    std::vector<cmMachine*> members;
    for (auto it = member_table_.begin(); it != member_table_.end(); ++it)
        members.push_back(it.value());
    // Uses dropMember, not delMachine, because the group's own count must not be touched while it
    // is being destroyed. The members are copied out first, so no table iterator is live while
    // machines are released.
    for (cmMachine* m : members) dropMember(m);
    member_table_.clear();
    member_list_.clear();
    cleanAllSummary();
    dprintfx(kGroupLog, "destroy cmMachineGroup %s\n", name_.c_str());
}

void cmMachineGroup::dissolve(Hashtable<int, cmMachineGroup*>& table) {
    std::vector<cmMachineGroup*> groups;
    for (auto it = table.begin(); it != table.end(); ++it) groups.push_back(it.value());
    // Emptied before the first release, so the table never holds a pointer to a group that has
    // been deleted.
    table.clear();
    for (cmMachineGroup* g : groups) {
        // Keeps the group alive through the loop below, where members let go of it. With 3 members
        // holding one count each and one for the table, the count goes from 4 to 5 here, to 2
        // after the loop, then to 1 and 0 with the two releases, and the last one deletes the
        // group. A group that is referenced elsewhere survives, but empty.
        g->get_ref("cmMachineGroup::dissolve");
        std::vector<cmMachine*> members;
        for (auto it = g->member_table_.begin(); it != g->member_table_.end(); ++it)
            members.push_back(it.value());
        // delMachine erases from member_table_, which is why the loop walks a copy.
        for (cmMachine* m : members) g->delMachine(m);
        g->rel_ref("cmMachineGroup::dissolve, the table's");
        g->rel_ref("cmMachineGroup::dissolve");
    }
}

const LockTexts cmMachineGroup::kLockTexts = {"%s: Requesting lock for machine group %p.\n",
                                              "%s: Acquired lock for machine group %p.\n",
                                              "%s: Released lock for machine group %p.\n"};

// Runs while index and its machine_groups table must still be usable, so the owner has to be
// destroyed before the table is.
MachineIndex::MachineGroupsOwner::~MachineGroupsOwner() {
    cmMachineGroup::dissolve(index->machine_groups);
}

// Gives the number of the group founded last, or 0 when init has not run yet. The group with that
// number may already be gone.
int cmMachineGroup::lastNumber() {
    return g_last_number.load(std::memory_order_acquire);
}

int cmMachineGroup::get_ref(const char* label) {
    ref_lock_.p();
    int count = ref_count_.fetch_add(1, std::memory_order_acq_rel) + 1;
    ref_lock_.v();
    dprintfx(dbg::REFCOUNT, "+REF(cmMachineGroup): %s: count incremented to %d, label %s.\n",
             name_.c_str(), count, label ? label : "NULL");
    return count;
}

int cmMachineGroup::rel_ref(const char* label) {
    // Copied while the caller's reference still protects the group: after the decrement another
    // thread's release may delete it, and the log line below needs the name.
    string name = name_;
    ref_lock_.p();
    int count = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    ref_lock_.v();
    dprintfx(dbg::REFCOUNT, "-REF(cmMachineGroup): %s: count decremented to %d, label %s.\n",
             name.c_str(), count, label ? label : "NULL");
    // A negative count means more releases than references, so the process stops instead of going
    // on with a group that may already be deleted.
    if (count < 0) abort();
    // Comes after the unlock, since ref_lock_ is a member and dies with the group. When this
    // function returns 0 the caller's pointer is no longer valid.
    if (count == 0) delete this;
    return count;
}

char cmMachineGroup::modeOf(cmMachine* m) {
    // Feeds the log lines with the machine's current mode, which can differ from the one it was
    // counted under when it joined. A null machine gives 'S'.
    return m && m->isExclusive() ? 'E' : 'S';
}

// ---------------------------------------------------------------- founding

void cmMachineGroup::init(cmMachine& m) {
    // Members were matched against the old values, so refounding is allowed only while the group
    // is empty. The founder itself is not made a member here; that takes a call to addMachine.
    if (countAll() != 0) QW_FATAL("countAll == 0");
    // fetch_add returns the value before the addition, hence the + 1: the first group gets 1 and
    // leaves g_last_number at 1, the next gets 2. Concurrent calls still get different numbers.
    number_ = g_last_number.fetch_add(1, std::memory_order_acq_rel) + 1;
    char address[40];
    snprintf(address, sizeof address, "[%p]", static_cast<void*>(this));
    name_ = "machGroup_";
    name_ += string(number_);
    name_ += address;
    dprintfx(kGroupLog, "name cmMachineGroup %s\n", name_.c_str());

    // Frees summaries left from an earlier init, whose pointers are overwritten further down.
    cleanAllSummary();
    // Has to precede the handover below, which takes whatever summary pointers the machine holds
    // at that moment.
    m.doAllSummary();
    enforce_resources_ = m.enforceResources();
    enforce_cpu_ = m.enforceCpu();
    enforce_memory_ = m.enforceMemory();
    enforce_vmemory_ = m.enforceVMemory();
    enforce_large_page_memory_ = m.enforceLargePageMemory();
    rset_support_type_ = m.get_rset_support_type();
    architecture_ = m.get_architecture();
    cpus_ = m.get_cpus();
    machine_speed_ = m.get_machine_speed();
    master_node_exclusive_ = m.get_master_node_exclusive();
    opsys_ = m.get_opsys();
    real_memory_ = m.get_real_memory();
    state_avail_ = m.check_state_avail();
    large_page_size_ = m.get_large_page_size();
    large_page_count_ = m.get_large_page_count();
    total_real_memory_ = m.get_total_real_memory();
    smt_state_ = m.get_smt_state();
    level_ = m.level();
    provision_node_ = m.get_provision_node();
    // Without a run policy the mode and both task limits keep the values they had. Such a founder
    // would not pass canGroup for its own group, as the comparisons reject a machine that has no
    // policy.
    if (QwRunpolicy* policy = m.runpolicy()) {
        machine_mode_ = policy->machine_mode();
        max_tasks_per_machine_ = policy->max_tasks_per_machine();
        dstg_max_tasks_per_machine_ = policy->dstg_max_tasks_per_machine();
    }
    pcore_sibling_count_ = m.getPCoreMgrSiblingCnt();
    start_expr_ = m.getSTARTExpr();

    // The founder's summaries become the group's; it builds new ones when
    // it is asked next.
    p_rlSummary = m.p_rlSummary;
    p_adpSummary = m.p_adpSummary;
    p_mcmMgrSummary = m.p_mcmMgrSummary;
    p_flSummary = m.p_flSummary;
    p_plSummary = m.p_plSummary;
    p_runclassSummary = m.p_runclassSummary;
    // The pointers are cleared so that each summary has one owner: cleanAllSummary deletes them
    // for the group, and a pointer left in the machine would refer to freed memory.
    m.p_rlSummary = nullptr;
    m.p_adpSummary = nullptr;
    m.p_mcmMgrSummary = nullptr;
    m.p_flSummary = nullptr;
    m.p_plSummary = nullptr;
    m.p_runclassSummary = nullptr;
    dprintfx(kGroupLog, "initialize cmMachineGroup %s, initial machine %s\n", name_.c_str(),
             m.name().c_str());
}

// ---------------------------------------------------------------- comparisons

bool cmMachineGroup::cmpSummary(bool equal, const char* item) const {
    // Passes equal through unchanged, so it can wrap a comparison inside a condition. Only the
    // summary's name is logged, not the differing contents.
    if (!equal) dprintfx(kGroupLog, "CMP_MACH_SUMM(\"%s\"),\trc = %d.\n", item, 1);
    return equal;
}

bool cmMachineGroup::canGroup(cmMachine* m) {
    // Asking about a machine that is already in a group, even this one, is a fatal error; isIn is
    // the question for those.
    if (!m || m->getMachineGroup() != nullptr) QW_FATAL("cm_machine->getMachineGroup()==__null");
    // Stops at the first part that fails, so the log shows one mismatch, not all of them. Nothing
    // is changed by a positive answer.
    bool rc = isGroupable_dynamic(m) && isGroupable_static(m) && isGroupable_config(m);
    dprintfx(kGroupLog, "cmMachineGroup::can [\"%s\":%c] be grouped into [\"%s\":%d:%d]? rc = %s\n",
             m->name().c_str(), modeOf(m), name_.c_str(), countAll(), exclusiveCount(),
             rc ? "true" : "false");
    return rc;
}

bool cmMachineGroup::isIn(cmMachine* m) {
    if (!m || m->getMachineGroup() == nullptr) QW_FATAL("cm_machine->getMachineGroup()!=__null");
    // The membership bit comes first, so a machine that belongs to another group gives false, not
    // a fatal error. The enforcement settings are not compared here, so a change in those alone
    // does not turn the answer to false.
    bool rc = isGrouped(m) && isGroupable_dynamic(m) && isGroupable_static(m);
    dprintfx(kGroupLog, "cmMachineGroup::is [\"%s\":%c] in [\"%s\":%d:%d]? rc = %s\n",
             m->name().c_str(), modeOf(m), name_.c_str(), countAll(), exclusiveCount(),
             rc ? "true" : "false");
    return rc;
}

bool cmMachineGroup::isGroupable_static(cmMachine* m) {
    dprintfx(kGroupLog, "%s, %s vs. %s\n", __PRETTY_FUNCTION__, m->name().c_str(), name_.c_str());
    // The group's side is what init took from the founder, and it is not refreshed when members
    // change. A member whose attributes have moved on therefore fails here while its group stays
    // as founded.
    if (!cmpSummary(*m->getResourceListSummary() == getResourceListSummary(),
                    "getResourceListSummary()"))
        return false;
    if (!sameAttr(m->get_smt_state(), smt_state_, "get_smt_state()")) return false;
    if (!sameAttr(m->get_cpus(), cpus_, "get_cpus()")) return false;
    if (!cmpSummary(sameMcm(*m->getMcmMgrSummary(), getMcmMgrSummary()), "getMcmMgrSummary()"))
        return false;
    if (!sameAttr(m->getPCoreMgrSiblingCnt(), pcore_sibling_count_, "getPCoreMgrSiblingCnt()"))
        return false;
    if (!sameAttr(m->get_real_memory(), real_memory_, "get_real_memory()")) return false;
    if (!sameAttr(m->get_large_page_size(), large_page_size_, "get_large_page_size()"))
        return false;
    if (!sameAttr(m->get_large_page_count(), large_page_count_, "get_large_page_count()"))
        return false;
    if (!sameAttr(m->get_total_real_memory(), total_real_memory_, "get_total_real_memory()"))
        return false;
    if (!sameAttr(m->check_state_avail(), state_avail_, "check_state_avail()")) return false;
    if (!cmpSummary(*m->getFeatureListSummary() == getFeatureListSummary(),
                    "getFeatureListSummary()"))
        return false;
    if (!cmpSummary(*m->getPoolListSummary() == getPoolListSummary(), "getPoolListSummary()"))
        return false;
    if (!sameAttr(m->get_rset_support_type(), rset_support_type_, "get_rset_support_type()"))
        return false;
    if (!sameAttr(m->get_machine_speed(), machine_speed_, "get_machine_speed()")) return false;
    if (!sameAttr(m->get_master_node_exclusive(), master_node_exclusive_,
                  "get_master_node_exclusive()"))
        return false;
    if (!sameAttr(m->get_opsys(), opsys_, "get_opsys()")) return false;
    if (!sameAttr(m->get_architecture(), architecture_, "get_architecture()")) return false;
    if (!sameAttr(m->level(), level_, "level()")) return false;
    if (!sameAttr(m->get_provision_node(), provision_node_, "get_provision_node()")) return false;
    QwRunpolicy* policy = m->runpolicy();
    // canGroup and isIn have already turned away a machine without a policy through
    // isGroupable_dynamic; this check covers a direct call.
    if (!policy) return false;
    if (!sameAttr(policy->machine_mode(), machine_mode_, "get_machine_mode()")) return false;
    if (!sameAttr(m->getSTARTExpr(), start_expr_, "getSTARTExpr()")) return false;
    return true;
}

bool cmMachineGroup::isGroupable_dynamic(cmMachine* m) {
    QwRunpolicy* policy = m->runpolicy();
    // Comes before everything else because the task limits are read through the policy.
    if (!policy) return false;
    dprintfx(kGroupLog, "%s, %s vs. %s\n", __PRETTY_FUNCTION__, m->name().c_str(), name_.c_str());
    if (!sameAttr(policy->max_tasks_per_machine(), max_tasks_per_machine_,
                  "get_max_tasks_per_machine()"))
        return false;
    if (!sameAttr(policy->dstg_max_tasks_per_machine(), dstg_max_tasks_per_machine_,
                  "get_dstg_max_tasks_per_machine()"))
        return false;
    if (!cmpSummary(*m->getRunclassSummary() == getRunclassSummary(), "getRunclassSummary()"))
        return false;
    // Adapters match when both the names and the networks agree.
    if (!cmpSummary(sameAdapters(*m->getAdapterSummary(), getAdapterSummary()),
                    "getAdapterSummary()"))
        return false;
    return true;
}

bool cmMachineGroup::isGroupable_config(cmMachine* m) {
    dprintfx(kGroupLog, "%s, %s vs. %s\n", __PRETTY_FUNCTION__, m->name().c_str(), name_.c_str());
    QwCluster* c = QwConfig::this_cluster;
    // The enforcement settings count only when the cluster has rxq_support. Otherwise a machine
    // with enforceCpu() on can join a group founded with it off.
    if (!c || !c->rxq_support()) return true;
    return sameAttr(m->enforceResources(), enforce_resources_, "enforceResources()") &&
           sameAttr(m->enforceCpu(), enforce_cpu_, "enforceCpu()") &&
           sameAttr(m->enforceMemory(), enforce_memory_, "enforceMemory()") &&
           sameAttr(m->enforceVMemory(), enforce_vmemory_, "enforceVMemory()") &&
           sameAttr(m->enforceLargePageMemory(), enforce_large_page_memory_,
                    "enforceLargePageMemory()");
}

// ---------------------------------------------------------------- members

bool cmMachineGroup::isGrouped(cmMachine* m) const {
    // Goes by machine_number, not by pointer, so the number must not change while the machine is a
    // member. A null machine is not grouped.
    return m && members_.test(m->machine_number);
}

bool cmMachineGroup::isPending(cmMachine* m) const {
    return m && pending_.test(m->machine_number);
}

void cmMachineGroup::addMachine(cmMachine* m) {
    // Null, a negative number, which cannot index the bit sets, and a machine already in this
    // group are ignored silently. The last keeps the counts and the reference from being taken
    // twice.
    if (!m || m->machine_number < 0 || isGrouped(m)) return;
    m->setMachineGroup(this);
    member_table_.insert(m->machine_number, m);
    relist();
    // The group holds one reference for as long as the machine is a member; delMachine or
    // dropMember gives it back.
    m->get_ref(kAddLabel);
    members_.set(m->machine_number);
    count_all_.fetch_add(1, std::memory_order_acq_rel);
    if (m->isExclusive()) {
        // The bit remembers how the machine was counted. If it joins as exclusive and the count
        // goes from 0 to 1, delMachine finds the bit and returns to 0 even when the machine has
        // become shared by then.
        exclusive_members_.set(m->machine_number);
        exclusive_count_.fetch_add(1, std::memory_order_acq_rel);
    }
    dprintfx(kGroupLog, "add machine, [\"%s\":%c] to   group, [\"%s\":%d:%d]\n", m->name().c_str(),
             modeOf(m), name_.c_str(), countAll(), exclusiveCount());
}

void cmMachineGroup::delMachine(cmMachine* m) {
    if (!isGrouped(m)) return;
    const int n = m->machine_number;
    // This can release a count that the machine held on the group. The caller needs a reference of
    // its own, as dissolve takes, for the members used below to stay valid.
    m->setMachineGroup(nullptr);
    member_table_.erase(n);
    relist();
    members_.clear(n);
    pending_.clear(n);
    count_all_.fetch_sub(1, std::memory_order_acq_rel);
    // By what the machine counted as when it joined: its run policy may
    // have changed since.
    if (exclusive_members_.test(n)) {
        exclusive_members_.clear(n);
        exclusive_count_.fetch_sub(1, std::memory_order_acq_rel);
    }
    dprintfx(kGroupLog, "del machine, [\"%s\":%c] from group, [\"%s\":%d:%d]\n", m->name().c_str(),
             modeOf(m), name_.c_str(), countAll(), exclusiveCount());
    // Has to be last, because the log call above still reads the machine's name and mode.
    m->rel_ref(kDelLabel);  // m may be gone now
}

// Counterpart of delMachine for the destructor. It leaves member_table_ and member_list_ alone, as
// the destructor clears both after the last member.
void cmMachineGroup::dropMember(cmMachine* m) {
    // Read before the release at the end, which may destroy the machine.
    const int n = m->machine_number;
    // The group is going: the member's pointer is cleared without a
    // release of the group's count.
    if (m->machine_group == this) m->machine_group = nullptr;
    members_.clear(n);
    pending_.clear(n);
    exclusive_members_.clear(n);
    count_all_.fetch_sub(1, std::memory_order_acq_rel);
    m->rel_ref(kDelLabel);
}

void cmMachineGroup::setPending(cmMachine* m) {
    // Only a member can be pending, and delMachine clears the bit as well, so a machine that
    // leaves and joins again starts out not pending.
    if (!isGrouped(m)) QW_FATAL("false");
    pending_.set(m->machine_number);
    // Whether a member takes its group's result is part of what the
    // eligibility maps kept within a cycle depend on.
    m->noteChange();
    dprintfx(kGroupLog, "set machine, [\"%s\":%c], pending in group, [\"%s\":%d:%d]\n",
             m->name().c_str(), modeOf(m), name_.c_str(), countAll(), exclusiveCount());
}

void cmMachineGroup::unsetPending(cmMachine* m) {
    if (!isGrouped(m)) QW_FATAL("false");
    pending_.clear(m->machine_number);
    // Clearing the mark changes the same dependency as setting it, so it is noted too, even if the
    // machine was not pending.
    m->noteChange();
    dprintfx(kGroupLog, "unset machine, [\"%s\":%c], pending in group, [\"%s\":%d:%d]\n",
             m->name().c_str(), modeOf(m), name_.c_str(), countAll(), exclusiveCount());
}

// Rebuilds the whole list in table order after a membership change, so positions and iterators
// taken from it earlier are no longer good. The cost grows with the group: adding 4 machines one
// by one copies 1 + 2 + 3 + 4 = 10 pointers.
void cmMachineGroup::relist() {
    member_list_.clear();
    member_list_.reserve(member_table_.size());
    for (auto it = member_table_.begin(); it != member_table_.end(); ++it)
        member_list_.push_back(it.value());
}

cmMachine* cmMachineGroup::getFirstMachine(iterator& it) {
    // The position lives in the caller's iterator, so separate walks do not disturb each other. To
    // remove machines on the way, walk a copy as dissolve does, since delMachine erases from this
    // table.
    it = member_table_.begin();
    return it == member_table_.end() ? nullptr : it.value();
}

cmMachine* cmMachineGroup::getNextMachine(iterator& it) {
    // Keeps the iterator from being advanced past the end, so calling again after the last machine
    // goes on returning null.
    if (it == member_table_.end()) return nullptr;
    ++it;
    return it == member_table_.end() ? nullptr : it.value();
}

// ---------------------------------------------------------------- summaries

const ResourceListSummary_t& cmMachineGroup::getResourceListSummary() const {
    // The getters return references and have no way to report a missing summary, so null is fatal.
    // A reference obtained here is valid only until cleanAllSummary runs, in a new init or in the
    // destructor.
    if (!p_rlSummary) QW_FATAL("p_rlSummary != __null");
    return *p_rlSummary;
}
const AdapterSummary_t& cmMachineGroup::getAdapterSummary() const {
    if (!p_adpSummary) QW_FATAL("p_adpSummary != __null");
    return *p_adpSummary;
}
const McmMgrSummary_t& cmMachineGroup::getMcmMgrSummary() const {
    if (!p_mcmMgrSummary) QW_FATAL("p_mcmMgrSummary != __null");
    return *p_mcmMgrSummary;
}
const FeatureListSummary_t& cmMachineGroup::getFeatureListSummary() const {
    if (!p_flSummary) QW_FATAL("p_flSummary != __null");
    return *p_flSummary;
}
const PoolListSummary_t& cmMachineGroup::getPoolListSummary() const {
    if (!p_plSummary) QW_FATAL("p_plSummary != __null");
    return *p_plSummary;
}
const RunclassSummary_t& cmMachineGroup::getRunclassSummary() const {
    if (!p_runclassSummary) QW_FATAL("p_runclassSummary != __null");
    return *p_runclassSummary;
}

// Each pointer is set to null after its delete, which makes a second call harmless and lets both
// init and the destructor call this whatever the group holds.
void cmMachineGroup::cleanAllSummary() {
    const char* n = name_.c_str();
    if (p_rlSummary) {
        dprintfx(kGroupLog, "clean ResourceListSummary %p on machineGroup %s\n",
                 static_cast<void*>(p_rlSummary), n);
        delete p_rlSummary;
        p_rlSummary = nullptr;
    }
    if (p_adpSummary) {
        dprintfx(kGroupLog, "clean AdapterSummary %p on machineGroup %s\n",
                 static_cast<void*>(p_adpSummary), n);
        delete p_adpSummary;
        p_adpSummary = nullptr;
    }
    if (p_mcmMgrSummary) {
        dprintfx(kGroupLog, "clean McmMgrSummary %p on machineGroup %s\n",
                 static_cast<void*>(p_mcmMgrSummary), n);
        // This summary is a container of owned pointers. Deleting the container alone would leak
        // its elements, so they go first.
        for (QwMcmSummary* s : *p_mcmMgrSummary) {
            dprintfx(kGroupLog, "delete QwMcmSummary %p\n", static_cast<void*>(s));
            delete s;
        }
        delete p_mcmMgrSummary;
        p_mcmMgrSummary = nullptr;
    }
    if (p_flSummary) {
        dprintfx(kGroupLog, "clean FeatureListSummary %p on machineGroup %s\n",
                 static_cast<void*>(p_flSummary), n);
        delete p_flSummary;
        p_flSummary = nullptr;
    }
    if (p_plSummary) {
        dprintfx(kGroupLog, "clean PoolListSummary %p on machineGroup %s\n",
                 static_cast<void*>(p_plSummary), n);
        delete p_plSummary;
        p_plSummary = nullptr;
    }
    if (p_runclassSummary) {
        dprintfx(kGroupLog, "clean RunclassSummary %p on machineGroup %s\n",
                 static_cast<void*>(p_runclassSummary), n);
        delete p_runclassSummary;
        p_runclassSummary = nullptr;
    }
}
