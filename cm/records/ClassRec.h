// The central manager's records of job classes:
// - ClassRec, one per class: the class stanza's limits, the counters of its
//   running steps, free nodes, free initiators and tasks in use, its two step
//   queues, and its start-class and preemption-class rules;
// - AuxClassRec, one per class and user (kept by the UserRec, with the class
//   stanza's per-user limits) and one per class and group (kept by the
//   GroupRec, queues and counters only);
// - RunClassRec, one per class and machine (kept by the machine);
// - StartClassRec and PreemptClassRec, the two rules of a class.
//
// Class records live in cm::classpath, keyed by name. Finding a class there
// with do_get makes a missing one (BTreeIndexTraits<ClassRec, K> below); a
// record made that way holds one reference of its own for the index, for as
// long as the index lists it, so that a caller's find and release never take
// it away. All class, class-user and class-group records are used under the
// Queues lock; the class index under its own lock "classpath", which every
// caller of do_get holds for write.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/String.h"
#include "model/ResourceAmount.h"
#include "util/BTree.h"
#include "util/BTreeManager.h"
#include "util/UiList.h"
#include "util/Vector.h"

class ClassRec;
class ConfigStanza;
class UserRec;
class GroupRec;
class cmStep;

// Name orders of the class-user and run-class records (record, then a class
// name): strcmpx of the record's class name with the key.
int auxclass_name_compare(void* record, void* key);
int runclass_name_compare(void* record, void* key);

// The tree under a ClassStepQueue, built before the walk that uses it.
struct ClassStepQueueTree {
    ClassStepQueueTree(int order, BTree::Compare cmp) : queueTree(order, cmp) {}
    BTree queueTree;
};

// A queue of steps inside a class, class-user or class-group record: a B-tree
// of order 32 of its own, walked through its own path (with the lock that
// every BTreePath has for its holder). It holds no references: the step
// state queues file and take out steps, holding the Queues lock and the
// step's write lock.
class ClassStepQueue : private ClassStepQueueTree, public BTreePath<cmStep, cmStep> {
  public:
    static constexpr int kOrder = 32;
    explicit ClassStepQueue(BTree::Compare cmp)
        : ClassStepQueueTree(kOrder, cmp), BTreePath<cmStep, cmStep>(&queueTree) {}
    ClassStepQueue(const ClassStepQueue&) = delete;
    ClassStepQueue& operator=(const ClassStepQueue&) = delete;

    // Files step at the place of key (the step itself): 1, or 0 when an
    // entry of that key is there already.
    int enqueue(cmStep* step, cmStep* key);
    // Takes the step out: 1, or 0 when it is not there.
    int dequeue(cmStep* step);
    bool contains(cmStep* step);
};

// The preemption-class rule of one class: the names of the classes it may
// preempt ("allclasses" for every class), in the rule's order, with the
// record of each named class (null for "allclasses"), its rule type (0 ALL,
// 1 ENOUGH), its preempt method (0 suspend, 1 to 4 end the victim) and its
// position in the configuration's rule, counted before entries were dropped.
class PreemptClassRec : public UiList<string> {
  public:
    PreemptClassRec() = default;
    // Deletes the name strings; the classes are not touched.
    ~PreemptClassRec() override;

    int entries() const { return count(); }
    void add(const string& name, ClassRec* cls, int type, int method, int position);

    UiList<ClassRec> classList;
    Vector<int> ruleTypes;
    Vector<int> preemptMethods;
    Vector<int> ruleIndexes;
};

// The start-class rule of one class: how many tasks of each named class
// ("allclasses" for all together) may run on a machine before a step of
// this class may start there, and the classes the "allclasses" count leaves
// out.
class StartClassRec {
  public:
    StartClassRec() = default;
    StartClassRec(const StartClassRec&) = delete;
    StartClassRec& operator=(const StartClassRec&) = delete;
    // Deletes the name strings and frees the lists.
    ~StartClassRec();

    int entries() const { return classNames.count(); }

    UiList<string> classNames;
    UiList<ClassRec> classList;  // null for "allclasses" and unknown classes
    Vector<int> counts;
    UiList<string> excludedClasses;
};

class ClassRec {
  public:
    // Bits of flags.
    static constexpr uint32_t MASTER_NODE = 0x1;  // the stanza's master_node_requirement
    static constexpr uint32_t RESCAN = 0x2;       // the next dispatch cycle looks again

    // Reads the class stanza of name (else "default") and the class's rules.
    explicit ClassRec(const char* name);
    ClassRec(const ClassRec&) = delete;
    ClassRec& operator=(const ClassRec&) = delete;
    // Deletes the rules and frees the queues; the steps are not touched.
    virtual ~ClassRec();

    // The class index the rules look classes up in: the daemon's classpath,
    // or the one a test sets (null puts the daemon's back).
    static BTreeManager<ClassRec, char>* index();
    static void setIndex(BTreeManager<ClassRec, char>* index);

    // do_get's answer for a class the index does not have: a new record,
    // or the record of that name that this thread is building at the moment
    // (a class whose rules name a class whose rules name it back).
    static ClassRec* getMissing(const char* name);

    // Rebuild the two rules; run under the class index's write lock.
    void readPreemptClass();
    void readStartClass();

    // Scan callbacks over the class index.
    // Reconfiguration: the stanza's values and both rules again; the
    // counters, top dogs and queues stay.
    static void reconfig(ClassRec* rec, void* a, void* b);
    // Adds, with a reference, every step of both queues that the command's
    // step check accepts to the vector (a Vector<cmStep*>; b a ScanSteps).
    static void scan(ClassRec* rec, void* steps, void* command);
    // Clears the rescan bit.
    static void set_scan_off(ClassRec* rec, void* a, void* b);

    // Sets the rescan bit and restamps the waiting steps.
    void rescan_class();

    // Reference counts for the index; the release to 0 deletes the record.
    int get_ref(const char* label);
    int rel_ref(const char* label);
    int display_ref() const { return refs_.load(std::memory_order_acquire); }

    // ==== fields, in declaration order
    char* name;
    uint32_t flags = 0;
    int is_data_stage = 0;
    ResourceAmount<int> steps_running{AMOUNT_USED};
    ResourceAmount<int> num_node_avail{AMOUNT_AVAILABLE};
    ResourceAmount<int> num_init_avail{AMOUNT_AVAILABLE};
    ResourceAmount<int> cur_total_tasks{AMOUNT_USED};
    int maxjobs = -1;
    int max_top_dogs = 1;
    int top_dogs = 0;
    int domain = 0;
    int max_total_tasks = -1;
    PreemptClassRec* preempt_class = nullptr;
    StartClassRec* start_class = nullptr;
    // The cycle's number of the last queued step whose class's rules name
    // this class (0: none); written at a backfill cycle's start.
    int32_t lastPreemptorPosition = 0;

    // Idle queued steps of the class, by step_prio_compare.
    ClassStepQueue waiting_queue;
    // Steps of the class that do not count as queued.
    ClassStepQueue not_queued_queue;

  private:
    // Copies three of the stanza's values and answers its master-node flag
    // in *master; 0 when there is no stanza at all (the values stay).
    int readStanza(bool reconfiguring, bool* master);
    // Puts the index's path back on this class (creating classes moved it).
    void repositionIndexPath();

    std::atomic<int> refs_{0};
};

// The class index: a miss makes the class (see ClassRec::getMissing) and
// nothing is handed out with a reference; the print walk logs each class.
template <class K>
struct BTreeIndexTraits<ClassRec, K> {
    static constexpr bool get_takes_reference = false;
    static ClassRec* get_missing(K* key) { return ClassRec::getMissing(key); }
    static void print(ClassRec* rec);
};
void class_index_print(ClassRec* rec);
template <class K>
void BTreeIndexTraits<ClassRec, K>::print(ClassRec* rec) {
    class_index_print(rec);
}

// A class-user record (owner set, limits from the class stanza's user
// substanza) or a class-group record (no owner, no limits).
class AuxClassRec {
  public:
    using Compare = int (*)(void*, void*);

    // An empty record of the class with no limits; both queues ordered by cmp.
    AuxClassRec(ClassRec* cls, Compare cmp);
    AuxClassRec(const AuxClassRec&) = delete;
    AuxClassRec& operator=(const AuxClassRec&) = delete;
    virtual ~AuxClassRec();

    // Sets the owner and reads the limits.
    void initialize(UserRec* user);
    // The four limits from the class stanza's substanza of the owner (else
    // the class's "default" user substanza). 0 when neither the class stanza
    // nor a "default" one can be had: the limits stay as they were.
    int readLimits();

    // 1 when one more step of the owner fits (d: the step in question has an
    // unresolved dependency, and then the dependent steps count too); else
    // sets at_max_queued and answers 0. Logs the record's state first.
    int test_maxqueued(int d);
    // Lets held-back steps of this record into the system queues while the
    // limits allow.
    void check_maxqueued();

    // How a chosen held-back step whose dependency can be evaluated enters
    // the system queues: cm::addmax_step. Tests put a recorder here.
    static void (*admitStep)(cmStep*);

    void incrementStepsQueued();
    void decrementStepsQueued();
    void incrementDependentStepsQueued();
    void decrementDependentStepsQueued();
    int stepsQueued() const { return steps_queued; }
    int dependentStepsQueued() const { return dependent_steps_queued; }
    // Queued steps that are idle: queued less running and preempted.
    int idleSteps() const;
    const char* className() const;
    const char* ownerName() const;

    // ==== fields, in declaration order
    char at_max_queued = 0;
    int max_steps_queued = -1;
    int max_steps_idle = -1;
    int maxjobs = -1;
    int max_total_tasks = -1;
    ResourceAmount<int> steps_running{AMOUNT_USED};
    ResourceAmount<int> cur_total_tasks{AMOUNT_USED};
    int steps_queued = 0;
    int dependent_steps_queued = 0;
    ClassRec* class_rec;
    UserRec* owner = nullptr;
    ClassStepQueue queued_queue;
    ClassStepQueue not_queued_queue;
    int running_steps = 0;
    int sys_preempted_steps_queued = 0;
    int user_preempted_steps_queued = 0;
};

// A held-back step chosen by a release walk: handed to AuxClassRec::admitStep
// when its dependency can be evaluated; otherwise counted as a queued
// dependent step of its user, group and class-user record, with its
// held-back bits cleared and its not-queued time set to now.
void release_held_step(cmStep* step);
void held_step_counted_as_dependent(cmStep* step);

// One class on one machine: its initiators there, the free ones, and the
// amount in use, which carries the machine's starter changes on to the
// class's free-node and free-initiator counts.
class RunClassRec {
  public:
    explicit RunClassRec(ClassRec* cls);
    RunClassRec(const RunClassRec&) = delete;
    RunClassRec& operator=(const RunClassRec&) = delete;
    virtual ~RunClassRec() = default;

    static constexpr int RESCAN = 0x2;

    // The machine's free starters before and after it applied its own
    // requirement: one value per space of the current range (first element
    // for the range's first space); for decreaseRealResourcesByRequirements
    // the real value first, then spaces 0 to the range's last.
    void increaseVirtualResourcesByRequirements(const Vector<int>& before,
                                                const Vector<int>& after);
    void decreaseVirtualResourcesByRequirements(const Vector<int>& before,
                                                const Vector<int>& after);
    void decreaseRealResourcesByRequirements(const Vector<int>& before, const Vector<int>& after);

    // ==== fields, in declaration order
    ClassRec* class_rec;
    int max = 0;
    int avail = 0;
    ResourceAmount<int> count{AMOUNT_USED};
    int flags = 0;
    double run_stamp = 0;
    int64_t defer_stamp = 0;

  private:
    // The class's free initiators on the machine in space v (-1: real).
    int classFree(int v) const;
    // For every space of the current range, the class's free initiators
    // before and after change moves the count, each capped by the machine's
    // own (before, after): handed to apply(class, v, b, a) when there is a
    // class.
    template <class Change, class Apply>
    void eachSpaceMoved(const Vector<int>& before, const Vector<int>& after, Change change,
                        Apply apply);
};
