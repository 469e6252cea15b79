/*
 * Implements the class records: building a class from its stanza, resolving the classes its rules
 * name, filing steps in its queues and keeping its free-initiator counts. Constructing a ClassRec
 * reads the stanza first and then both rules. The preemption rule looks its classes up with
 * do_get, which can come back through getMissing and construct further classes on the same thread,
 * so construction is recursive. The RunClassRec methods change one machine's amount in use and
 * pass the resulting difference on to the shared ClassRec totals. The AuxClassRec methods read
 * per-user limits and test the queued-step counters against them.
 */
#include "cm/records/ClassRec.h"

#include <climits>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "base/CString.h"
#include "cm/records/GroupRec.h"
#include "cm/records/RecordOrders.h"
#include "cm/records/RecordState.h"
#include "cm/records/UserRec.h"
#include "config/ConfigStanza.h"
#include "config/ConfigTypes.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Fatal.h"
#include "log/Log.h"

namespace {

BTreeManager<ClassRec, char>* g_testIndex = nullptr;

// The classes this thread is building, innermost last. A class whose rules
// name a class whose rules name it back finds itself here instead of being
// built again (and again).
thread_local std::vector<ClassRec*> t_building;

// Keeps a record on t_building for exactly the life of a scope. pop_back removes the right entry
// only because scopes nest, so use it as a local variable and nowhere else.
class Building {
  public:
    explicit Building(ClassRec* rec) { t_building.push_back(rec); }
    ~Building() { t_building.pop_back(); }
    Building(const Building&) = delete;
    Building& operator=(const Building&) = delete;
};

// The installed configuration's cluster record, with the configuration held.
class InstalledCluster {
  public:
    InstalledCluster() : config_(QwConfig::current()) {}
    ~InstalledCluster() {
        if (config_) config_->rel_ref("ClassRec");
    }
    InstalledCluster(const InstalledCluster&) = delete;
    InstalledCluster& operator=(const InstalledCluster&) = delete;
    // Null when no configuration is installed. The pointer is to be used only while this object
    // lives, since the destructor gives up the hold on the configuration.
    QwCluster* get() const { return config_ ? config_->cluster() : nullptr; }

  private:
    QwConfig* config_;
};

}  // namespace

int class_name_compare(void* record, void* key) {
    return strcmpx(static_cast<ClassRec*>(record)->name, static_cast<const char*>(key));
}

int auxclass_name_compare(void* record, void* key) {
    return strcmpx(static_cast<AuxClassRec*>(record)->class_rec->name,
                   static_cast<const char*>(key));
}

int runclass_name_compare(void* record, void* key) {
    return strcmpx(static_cast<RunClassRec*>(record)->class_rec->name,
                   static_cast<const char*>(key));
}

void class_index_print(ClassRec* rec) {
    dprintfx(dbg::ALWAYS, "\t\tClass %s\n", rec->name);
}

// ---- step queues

int ClassStepQueue::enqueue(cmStep* step, cmStep* key) {
    if (!step) return 0;
    NodePath& p = node_path();
    // The lookup does two jobs: it refuses a step that orders equal to one already filed, and it
    // leaves p at the place where insert_element, which is given no key, puts the new step.
    if (locate_value(p, key ? key : step)) return 0;
    return insert_element(p, step) < 0 ? 0 : 1;
}

int ClassStepQueue::dequeue(cmStep* step) {
    if (!step) return 0;
    NodePath& p = node_path();
    // Only this very step leaves, never another one that orders alike.
    if (locate_value(p, step) != step) return 0;
    // Deletes at the position the lookup above left in p, so nothing may move the path between the
    // two calls.
    return delete_element(p) < 0 ? 0 : 1;
}

bool ClassStepQueue::contains(cmStep* step) {
    return step && locate_value(step) == step;
}

// ---- rules

PreemptClassRec::~PreemptClassRec() {
    for (cursor_t l = first(); l; l = l->next) delete l->element;
}

// The name list and the four members are parallel: entry k of each describes the same named class.
// Add to all of them together, a null cls included, or later entries pair up wrongly.
void PreemptClassRec::add(const string& name, ClassRec* cls, int type, int method, int position) {
    insert_last(new string(name));
    classList.insert_last(cls);
    ruleTypes.insert(type);
    preemptMethods.insert(method);
    ruleIndexes.insert(position);
}

StartClassRec::~StartClassRec() {
    for (auto* l = classNames.first(); l; l = l->next) delete l->element;
    for (auto* l = excludedClasses.first(); l; l = l->next) delete l->element;
}

// ---- ClassRec

BTreeManager<ClassRec, char>* ClassRec::index() {
    if (g_testIndex) return g_testIndex;
    return &RecordState::the().classpath;
}

void ClassRec::setIndex(BTreeManager<ClassRec, char>* index) {
    g_testIndex = index;
}

// If class A's preemption rule names B and B's names A, building A calls do_get for B, building B
// calls do_get for A, and this second request for A is answered with the unfinished A from
// t_building. Without that the two constructors would call each other without end.
ClassRec* ClassRec::getMissing(const char* name) {
    if (!name) return nullptr;
    // A record found here may still lack its rules, so a caller may keep the pointer but not rely
    // on its contents. No reference is added on this path.
    for (ClassRec* r : t_building) {
        if (strcmpx(r->name, name) == 0) return r;
    }
    // The constructor runs the rule reading, so this line can re-enter getMissing for other names
    // before it returns.
    ClassRec* rec = new (std::nothrow) ClassRec(name);
    if (!rec) btree_get_fault(std::string("No storage for creation of ClassRec ") + name);
    // The index's own hold, for as long as it lists the record.
    rec->get_ref(nullptr);
    return rec;
}

ClassRec::ClassRec(const char* className)
    : name(strdupx(className ? className : "")),
      waiting_queue(step_prio_compare),
      not_queued_queue(step_prio_compare) {
    // Must follow the initialization of name, which getMissing compares, and must come before the
    // rule reads. It stays in force to the end of the constructor and so covers both of them.
    Building building(this);
    is_data_stage = stricmp(name, "data_stage") == 0 ? 1 : 0;
    top_dogs = 0;
    bool master = false;
    // When no class stanza is found readStanza answers 0 and leaves master untouched, so the flag
    // is set only from a stanza that was really read.
    if (readStanza(false, &master) && master) flags |= MASTER_NODE;
    dprintfx(dbg::PARAMS, "Classrec %s, max_total_tasks = %d\n", name, max_total_tasks);
    readPreemptClass();
    readStartClass();
}

ClassRec::~ClassRec() {
    delete preempt_class;
    delete start_class;
    free(name);
}

// Answers the count after the increment. A new record starts at 0 and belongs to nobody until the
// first call.
int ClassRec::get_ref(const char*) {
    return refs_.fetch_add(1, std::memory_order_acq_rel) + 1;
}

int ClassRec::rel_ref(const char*) {
    // fetch_sub answers the old count, hence the extra subtraction. The result is kept in a local
    // because the record may be gone by the return.
    int n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n < 0) abort();
    if (n == 0) delete this;
    return n;
}

int ClassRec::readStanza(bool reconfiguring, bool* master) {
    const char* who = reconfiguring ? "static void ClassRec::reconfig(ClassRec*, void*, void*)"
                                    : "ClassRec::ClassRec(const char*)";
    ConfigStanza* st = QwConfig::get_stanza(name, config_type::CLASS);
    // The cast gives null both for no stanza and for a stanza of another type; only in the second
    // case is there a reference to give back.
    auto* cs = dynamic_cast<ClassStanza*>(st);
    if (!cs) {
        if (st) st->rel_ref(who);
        // A configuration fault is reported; the class keeps what it had.
        dprintfx(dbg::ALWAYS, reconfiguring ? "ClassRec::reconfig: Class stanza is NULL.\n"
                                            : "ClassRec: Class stanza is NULL.\n");
        dprintfx(dbg::ALWAYS, "ClassRec: class %s keeps maxjobs %d, max_total_tasks %d.\n", name,
                 maxjobs, max_total_tasks);
        return 0;
    }
    maxjobs = cs->maxjobs();
    if (reconfiguring) dprintfx(dbg::PARAMS, "ClassRec::reconfig:: class name = %s\n", name);
    max_top_dogs = cs->max_top_dogs();
    max_total_tasks = cs->max_total_tasks();
    if (reconfiguring) {
        dprintfx(dbg::PARAMS, "Classrec::reconfig %s, max_total_tasks = %d\n", name,
                 max_total_tasks);
    }
    // Callers that do not want the master-node flag may pass null. The stanza is released only
    // after its last value has been copied.
    if (master) *master = cs->master_node_requirement();
    st->rel_ref(who);
    return 1;
}

// Looking up or creating other classes moves the index's one shared path. Both rule readers call
// this after their last lookup, so that whoever is stepping through the index by that path finds
// it on this class again.
void ClassRec::repositionIndexPath() {
    BTreeManager<ClassRec, char>* idx = index();
    if (!idx) return;
    idx->path().locate_first();
    idx->path().locate_value(name);
}

void ClassRec::readPreemptClass() {
    InstalledCluster cluster;
    std::unique_ptr<PreemptClassRule> rule;
    if (cluster.get()) rule = cluster.get()->getPreemptclass(name);
    // The old rule goes before any lookup, and the pointer is cleared at once: do_get below can
    // run other constructors, and through the index they can reach this record. They see no rule
    // rather than a deleted one. It also means that a class whose rule has been removed ends with
    // null.
    delete preempt_class;
    preempt_class = nullptr;
    if (!rule) return;
    auto* rec = new PreemptClassRec;
    BTreeManager<ClassRec, char>* idx = index();
    size_t n = rule->names.size();
    for (size_t i = 0; i < n; ++i) {
        const std::string& entry = rule->names[i];
        // A dropped entry still uses up its index i. With the names X, data_stage, Y the record
        // gets two entries, whose positions are 0 and 2.
        if (strcmpx(entry.c_str(), "data_stage") == 0) continue;
        ClassRec* cls = nullptr;
        if (strcmpx(entry.c_str(), "allclasses") != 0 && idx) {
            // Makes a class the rule names when there is none yet.
            cls = idx->do_get(idx->path().node_path(), const_cast<char*>(entry.c_str()));
        }
        // The type and method vectors may be shorter than the names. With three names and one
        // type, the second and third entries get type 1 (ENOUGH), and missing methods become 0
        // (suspend).
        int type = i < rule->types.size() ? rule->types[i] : 1;
        int method = i < rule->methods.size() ? rule->methods[i] : 0;
        rec->add(string(entry), cls, type, method, static_cast<int>(i));
    }
    repositionIndexPath();
    // A rule left with no entries, for example one naming only data_stage, is stored as null, so a
    // non-null preempt_class has at least one entry.
    if (rec->entries() > 0) {
        preempt_class = rec;
    } else {
        delete rec;
    }
}

// Replaces the start rule, building the new one aside and storing it only when complete. Unlike
// readPreemptClass it creates no classes, so it cannot recurse into another constructor.
void ClassRec::readStartClass() {
    InstalledCluster cluster;
    std::unique_ptr<StartClassRule> rule;
    if (cluster.get()) rule = cluster.get()->getCMStartclass(name);
    delete start_class;
    start_class = nullptr;
    if (!rule) return;
    auto* rec = new StartClassRec;
    BTreeManager<ClassRec, char>* idx = index();
    for (size_t i = 0; i < rule->names.size(); ++i) {
        const std::string& entry = rule->names[i];
        rec->classNames.insert_last(new string(entry));
        // Names, counts and classList stay parallel, so each pass adds one element to all three; a
        // name without a count gets 0.
        rec->counts.insert(i < rule->counts.size() ? rule->counts[i] : 0);
        ClassRec* cls = nullptr;
        if (stricmp(entry.c_str(), "allclasses") != 0 && idx) {
            // Looked up only: a class nobody used yet stays null here.
            cls = idx->path().locate_value(const_cast<char*>(entry.c_str()));
        }
        rec->classList.insert_last(cls);
    }
    for (const std::string& ex : rule->excluded) rec->excludedClasses.insert_last(new string(ex));
    repositionIndexPath();
    // Only the named classes decide whether the rule is kept. A rule with exclusions but no names
    // is deleted together with its exclusion strings.
    if (rec->entries() > 0) {
        start_class = rec;
    } else {
        delete rec;
    }
}

void ClassRec::set_scan_off(ClassRec* rec, void* a, void* b) {
    // The callback takes no arguments, so a non-null a or b means it was wired to the wrong scan;
    // that is reported and the flags stay as they are.
    if (!rec || a || b) {
        qwexcept(qw_format("Invalid entry to ClassRec::set_scan_off (%p %p %p).",
                           static_cast<void*>(rec), a, b)
                     .c_str(),
                 "cm/ClassRec", __LINE__, 1);
        return;
    }
    rec->flags &= ~RESCAN;
}

// ---- RunClassRec

RunClassRec::RunClassRec(ClassRec* cls) : class_rec(cls) {}

namespace {

// The machine's value at position j of a vector; past its end the machine
// sets no bound.
int machineValue(const Vector<int>& v, int j) {
    return j < v.size() ? v[j] : INT_MAX;
}

int lesser(int a, int b) {
    return a < b ? a : b;
}

}  // namespace

// A negative v selects the real amount, otherwise virtual space v. With max 4 and 3 in use the
// answer is 1.
int RunClassRec::classFree(int v) const {
    return max - (v < 0 ? count.getReal() : count.getVirtual(v));
}

// The class can use no more initiators than the machine has free starters, so both sides take the
// lesser of the two. If the class goes from 3 free to 1 while the machine goes from 2 to 0, apply
// gets b = 2 and a = 0, a loss of 2 and not 4.
template <class Change, class Apply>
void RunClassRec::eachSpaceMoved(const Vector<int>& before, const Vector<int>& after, Change change,
                                 Apply apply) {
    VirtualSpaces& vs = *count.virtualSpaceSet();
    int first = vs.current();
    int last = vs.last();
    std::vector<int> was;
    // The old values must be taken before change() runs, because classFree reads the count that
    // change() moves.
    for (int v = first; v <= last; ++v) was.push_back(classFree(v));
    change();
    for (int v = first; v <= last; ++v) {
        // The machine's vectors start at the range's first space, so space v is at v - first: for
        // a range 2 to 5, space 3 is element 1.
        int j = v - first;
        int b = lesser(was[static_cast<size_t>(j)], machineValue(before, j));
        int a = lesser(classFree(v), machineValue(after, j));
        if (class_rec) apply(class_rec, v, b, a);
    }
}

void RunClassRec::increaseVirtualResourcesByRequirements(const Vector<int>& before,
                                                         const Vector<int>& after) {
    eachSpaceMoved(
        before, after, [this] { count.increaseVirtualResourcesByRequirements(); },
        [](ClassRec* cls, int v, int b, int a) {
            int gained = a - b > 0 ? a - b : 0;
            // A machine counts as one available node while its capped value is above 0, so the
            // node count moves only when that line is crossed. From b = 0 to a = 2 adds one node
            // and two initiators; from 1 to 3 adds two initiators and no node.
            if (b < 1 && a > 0) cls->num_node_avail.increaseVirtual(1, v, v);
            cls->num_init_avail.increaseVirtual(gained, v, v);
        });
}

void RunClassRec::decreaseVirtualResourcesByRequirements(const Vector<int>& before,
                                                         const Vector<int>& after) {
    eachSpaceMoved(
        before, after, [this] { count.decreaseVirtualResourcesByRequirements(); },
        [](ClassRec* cls, int v, int b, int a) {
            int lost = b - a > 0 ? b - a : 0;
            // The mirror of the increase: from b = 2 to a = 0 takes away one node and two
            // initiators, from 3 to 1 only two initiators. Passing v as both ends of the range
            // confines the change to that space.
            if (b > 0 && a < 1) cls->num_node_avail.decreaseVirtual(1, v, v);
            cls->num_init_avail.decreaseVirtual(lost, v, v);
        });
}

// Does its own walk instead of using eachSpaceMoved because it also covers the real amount and
// starts at space 0 rather than at the current range's first space.
void RunClassRec::decreaseRealResourcesByRequirements(const Vector<int>& before,
                                                      const Vector<int>& after) {
    VirtualSpaces& vs = *count.virtualSpaceSet();
    int last = vs.last();
    // Position 0 is the real amount, position 1 + v space v.
    std::vector<int> was;
    for (int v = -1; v <= last; ++v) was.push_back(classFree(v));
    // The count changes even when there is no class record; only the class totals are skipped
    // then.
    count.decreaseRealResourcesByRequirements();
    ClassRec* cls = class_rec;
    if (!cls) return;
    for (int v = -1; v <= last; ++v) {
        // Shifts by one to make room for the real amount: v = -1 reads element 0 and space 2 reads
        // element 3, in was, before and after alike.
        int j = v + 1;
        int b = lesser(was[static_cast<size_t>(j)], machineValue(before, j));
        int a = lesser(classFree(v), machineValue(after, j));
        int lost = b - a > 0 ? b - a : 0;
        bool emptied = b > 0 && a < 1;
        if (v < 0) {
            if (emptied) cls->num_node_avail.decreaseReal(1, -1);
            cls->num_init_avail.decreaseReal(lost, -1);
        } else {
            if (emptied) cls->num_node_avail.decreaseVirtual(1, v, v);
            cls->num_init_avail.decreaseVirtual(lost, v, v);
        }
    }
}

// ---- AuxClassRec

namespace {
constexpr uint64_t kQueueDump = 0x4000000;  // queue dumps and limit tests
}

AuxClassRec::AuxClassRec(ClassRec* cls, Compare cmp)
    : class_rec(cls), queued_queue(cmp), not_queued_queue(cmp) {}

AuxClassRec::~AuxClassRec() = default;

const char* AuxClassRec::className() const {
    return class_rec && class_rec->name ? class_rec->name : "";
}

void AuxClassRec::initialize(UserRec* user) {
    // The owner has to be set first, since readLimits picks the user substanza by ownerName().
    owner = user;
    readLimits();
}

// Running and preempted steps are still included in steps_queued, so they are taken off here. With
// 10 queued, 3 running, 2 system-preempted and 1 user-preempted, 4 are idle.
int AuxClassRec::idleSteps() const {
    return steps_queued - running_steps - sys_preempted_steps_queued - user_preempted_steps_queued;
}

int AuxClassRec::test_maxqueued(int d) {
    dprintfx(kQueueDump,
             "test_maxqueued(%d): class %s user %s (%d): %d queued (%d max) %d dependent %d idle "
             "(%d max).\n",
             d, className(), ownerName(), at_max_queued, steps_queued, max_steps_queued,
             dependent_steps_queued, idleSteps(), max_steps_idle);
    if (!queued_limit_reached(d, steps_queued, dependent_steps_queued, running_steps,
                              sys_preempted_steps_queued, user_preempted_steps_queued,
                              max_steps_queued, max_steps_idle)) {
        return 1;
    }
    // The mark is only set here; a later test that succeeds does not clear it.
    at_max_queued = 1;
    return 0;
}

const char* AuxClassRec::ownerName() const {
    return owner && owner->name ? owner->name : "";
}

int AuxClassRec::readLimits() {
    const char* who = __PRETTY_FUNCTION__;
    ConfigStanza* cst = QwConfig::get_stanza(className(), config_type::CLASS);
    if (!cst) {
        // A configuration fault is reported; the limits stay as they were.
        dprintfx(dbg::ALWAYS, "Cannot find the class stanza in AuxClassRec::initialize.\n");
        return 0;
    }
    // The owner's own substanza wins as a whole: the default one is tried only when there is none,
    // and limits from the two are not mixed.
    ConfigStanza* sub = cst->find_substanza(ownerName(), config_type::CLASS_USER);
    if (!sub) sub = cst->find_substanza(QW_DEFAULT_STANZA, config_type::CLASS_USER);
    auto* cu = dynamic_cast<ClassUserStanza*>(sub);
    if (!cu) {
        if (sub) sub->rel_ref(who);
        cst->rel_ref(who);
        dprintfx(dbg::ALWAYS, "Cannot find the user substanza in AuxClassRec::initialize.\n");
        return 0;
    }
    // All four limits are assigned only after both lookups have succeeded, so a failure cannot
    // leave a mixture of old and new values. They are copied before the substanza and the stanza
    // are released.
    max_steps_queued = cu->maxqueued();
    max_steps_idle = cu->maxidle();
    maxjobs = cu->maxjobs();
    max_total_tasks = cu->max_total_tasks();
    sub->rel_ref(who);
    cst->rel_ref(who);
    return 1;
}

// Changes the counter only. Filing the step in a queue and testing the limits are separate calls,
// and test_maxqueued works from this number.
void AuxClassRec::incrementStepsQueued() {
    ++steps_queued;
    dprintfx(kQueueDump, "class-user %s-%s steps_queued incremented to %d.\n", className(),
             ownerName(), steps_queued);
}

void AuxClassRec::decrementStepsQueued() {
    --steps_queued;
    dprintfx(kQueueDump, "class-user %s-%s steps_queued decremented to %d.\n", className(),
             ownerName(), steps_queued);
}

// Dependent steps have a counter of their own: this leaves steps_queued alone, and idleSteps()
// does not look at it.
void AuxClassRec::incrementDependentStepsQueued() {
    ++dependent_steps_queued;
    dprintfx(kQueueDump, "class-user %s-%s dependent_steps_queued incremented to %d.\n",
             className(), ownerName(), dependent_steps_queued);
}

void AuxClassRec::decrementDependentStepsQueued() {
    --dependent_steps_queued;
    dprintfx(kQueueDump, "class-user %s-%s dependent_steps_queued decremented to %d.\n",
             className(), ownerName(), dependent_steps_queued);
}
