/*
 * Holds one job step's state, messages, nodes and adapter requirements, and turns them into a
 * stream of fields and back. For sending, encode routes the plain fields by spec and then the
 * nested records; for receiving, decode builds the nested records and leaves other specs to
 * Context, while fetch and do_insert convert single members to and from Elements and
 * verify_content judges the result. Changes made with state or forceState pass through
 * changeState, which keeps the history, whereas states read from a stream are assigned directly.
 * The message text and two scheduling times share messagesLock_, taken through two guard classes.
 * Nodes and adapter requirements are counted records: adding one takes a reference that
 * truncateNodes or the destructor gives back.
 */
#include "model/Step.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "base/CString.h"
#include "log/Log.h"
#include "model/ClusterHosts.h"
#include "model/MachineStatusList.h"
#include "model/ModelSpecs.h"
#include "model/QwMCluster.h"
#include "thread/Clock.h"
#include "thread/NamedLock.h"
#include "trans/Machine.h"
#include "util/ContextList.h"

// Set by constant initialisation, before constructors of static objects run, so a program's own
// static initialiser can store its factory here without the null overwriting it later.
Step::AllocFn Step::_allocFcn = nullptr;

namespace {
// The label under which the step takes and gives back its references on nodes and adapter
// requirements; both sides must use the same one for the labelled counts to match.
const char* const kHeld = "Step::member";

// Goes through createNew at each call, so a factory stored in _allocFcn after the registration
// below still decides the class of steps made from then on.
Context* createStep() {
    return Step::createNew();
}
// The constructor of the one static instance enters createStep for the step sub-type during static
// initialisation, with no call needed from the program.
struct Registrar {
    Registrar() { ContextFactory::add_context_allocator(model_type::STEP, createStep); }
} registrar;

// Indexed by state code, so the order must follow the enum and the length STATE_COUNT. "Idle"
// stands at both 0 and 15, so a name cannot always be turned back into one code.
constexpr const char* kStateNames[Step::STATE_COUNT] = {
    "Idle",           "Pending",          "Starting",       "Running",   "Complete Pending",
    "Reject Pending", "Remove Pending",   "Vacate Pending", "Completed", "Rejected",
    "Removed",        "Vacated",          "Canceled",       "Not Run",   "Terminated",
    "Idle",           "Submission Error", "Hold",           "Deferred",  "Not Queued",
    "Preempted",      "Preempt Pending",  "Resume Pending",
};

// The bounds check for kStateNames, used for printing and again by verify_content. It takes an int
// because a state read from a stream may hold a number outside the enum.
bool validState(int code) {
    return code >= 0 && code < Step::STATE_COUNT;
}

// Bounds-checked access for the node and adapter requirement lists: an index of -1, or one equal
// to the size, gives null.
template <class T>
T* at(const std::vector<T*>& v, int i) {
    // The sign is tested before the cast to size_t, which would turn -1 into a huge index.
    return i >= 0 && i < static_cast<int>(v.size()) ? v[static_cast<size_t>(i)] : nullptr;
}

// Messages-lock traffic, traced as the query code expects.
class MessagesWrite {
  public:
    // The caller text is kept as a bare pointer for the trace in the destructor, so it must
    // outlive the guard; the callers pass string literals. The first trace comes before the wait,
    // so a thread stuck on the lock shows up as an attempt without a matching "Got".
    MessagesWrite(Semaphore& lock, const char* caller) : lock_(lock), caller_(caller) {
        dprintfx(dbg::LOCKING, "%s: Attempting to get messages lock, value = %d", caller_,
                 lock_.value());
        lock_.p();
        dprintfx(dbg::LOCKING, "%s: Got messages lock, value = %d", caller_, lock_.value());
    }
    // Releases on each way out of the scope, including the early return in setMessagesUnlessSame.
    ~MessagesWrite() {
        dprintfx(dbg::LOCKING, "%s: Releasing messages lock, value = %d", caller_, lock_.value());
        lock_.v();
    }
    // A copy would release the semaphore a second time.
    MessagesWrite(const MessagesWrite&) = delete;
    MessagesWrite& operator=(const MessagesWrite&) = delete;

  private:
    Semaphore& lock_;
    const char* caller_;
};

// The shared counterpart of MessagesWrite: it enters with pr instead of p, and leaves with the
// same v. Methods that only read the text or the two times use it.
class MessagesRead {
  public:
    MessagesRead(Semaphore& lock, const char* caller) : lock_(lock), caller_(caller) {
        dprintfx(dbg::LOCKING, "%s: Getting read lock of messages lock, value = %d", caller_,
                 lock_.value());
        lock_.pr();
        dprintfx(dbg::LOCKING, "%s: Got messages lock for read, value = %d", caller_,
                 lock_.value());
    }
    ~MessagesRead() {
        dprintfx(dbg::LOCKING, "%s: Releasing messages lock, value = %d", caller_, lock_.value());
        lock_.v();
    }
    MessagesRead(const MessagesRead&) = delete;
    MessagesRead& operator=(const MessagesRead&) = delete;

  private:
    Semaphore& lock_;
    const char* caller_;
};

// Numbers the accounting keys of this process, starting again from 0 in each run. It is atomic
// because it is shared by all steps, and two of them may make their keys at the same time.
std::atomic<uint32_t> g_acctSequence{0};
}  // namespace

// The result carries no reference yet; whoever keeps the step must take one with get_ref.
Step* Step::createNew() {
    return _allocFcn ? _allocFcn() : new Step;
}

const char* Step::stateName(int code) {
    return validState(code) ? kStateNames[code] : "Unknown";
}

// Settled codes come back unchanged, and so do Vacate Pending, Preempt Pending and Resume Pending:
// 21 stays 21, while 4 becomes 3 and 15 becomes 0. Callers must test for -1 before using the
// result as a state, since 9 (Rejected), for instance, gives -1.
int Step::admittedState(int reported) {
    switch (reported) {
        case PENDING:
            return STARTING;
        case COMPLETE_PENDING:
        case REJECT_PENDING:
            return RUNNING;
        case REMOVE_PENDING:
            return REMOVED;
        case UNEXPANDED:
            return STATE_IDLE;
        case STATE_IDLE:
        case STARTING:
        case RUNNING:
        case VACATE_PENDING:
        case COMPLETED:
        case REMOVED:
        case CANCELED:
        case NOTRUN:
        case TERMINATED:
        case PREEMPTED:
        case PREEMPT_PENDING:
        case RESUME_PENDING:
            return reported;
        default:
            // Rejected, Vacated, Submission Error, Hold, Deferred and Not Queued
            // are the central manager's own filings or end states that no new
            // step can start in; anything else is no state at all.
            return -1;
    }
}

Step::Step() : messagesLock_(1, 0, 0), waitingQueueLock_(1, 0, 0) {
    register_model_spec_names();
}

// Gives back the references taken by addNode and addAdapterReq. A node or requirement that
// somebody else still holds lives on after the step.
Step::~Step() {
    for (Node* n : nodes_) n->rel_ref(kHeld);
    for (AdapterReq* a : adapterReqs_) a->rel_ref(kHeld);
}

QW_Type Step::sub_type() const {
    return model_type::STEP;
}

string& Step::to_string(string& out) {
    out = id();
    out += " state=";
    out += stateName(state_);
    out += " sysprio=";
    out += string(sysprio_);
    out += " q_sysprio=";
    out += string(q_sysprio_);
    out += " flags=";
    out += string::format("0x%x", flags_);
    return out;
}

int Step::get_ref(const char* label) {
    const int count = Context::get_ref(label);
    // The trace prints the count returned by this very call, not a later reading that another
    // thread may have changed. A null label is printed as "NULL", since passing a null pointer to
    // %s is undefined.
    if (Printer::defPrinter().shows(dbg::REFCOUNT))
        dprintfx(dbg::REFCOUNT, "+REF(STEP): %s: count incremented to %d, label %s.", id().c_str(),
                 count, label ? label : "NULL");
    return count;
}

int Step::rel_ref(const char* label) {
    // The id is copied only for the trace: the release may delete the step.
    if (!Printer::defPrinter().shows(dbg::REFCOUNT)) return Context::rel_ref(label);
    // This local hides the member function id(), so the trace after the release reads the copy and
    // touches nothing of the step.
    string id = this->id();
    const int count = Context::rel_ref(label);
    dprintfx(dbg::REFCOUNT, "-REF(STEP): %s: count decremented to %d, label %s.", id.c_str(), count,
             label ? label : "NULL");
    return count;
}

// The one place where state, history and query state move together. Without force, setting the
// current state returns at once and also leaves a query state set by stateForQuery as it is. With
// force, a Running step that was Starting before and is set to Running again ends with Running as
// its previous state too, and with a new change time.
void Step::changeState(state_code code, bool force) {
    if (!force && code == state_) return;
    // Logged before the members move, so that all three names are at hand: a step that went from
    // Idle to Starting and now goes to Running logs Idle(old)->Starting(cur)->Running(new).
    dprintfx(dbg::ALWAYS, "QW: Step %s: state change %s(old)->%s(cur)->%s(new)", id().c_str(),
             stateName(prevState_), stateName(state_), stateName(code));
    // Must come before the next assignment, or the state being left would be lost.
    prevState_ = state_;
    state_ = code;
    stateChangeTime_ = Clock::now();
    queryState_ = code;
}

void Step::state(state_code code) {
    changeState(code, false);
}

void Step::forceState(state_code code) {
    changeState(code, true);
}

// Leaves the real state, its history and its change time alone. The value lasts until the next
// call that sets the query state, which includes each change made through changeState.
void Step::stateForQuery(state_code code) {
    queryState_ = code;
    dprintfx(dbg::ALWAYS, "QW: Step %s: %s from Schedd", id().c_str(), stateName(code));
}

// Not the opposite of isIdleLike: Remove Pending, Completed, Removed, Canceled, Not Run,
// Terminated, code 15 and Submission Error answer false to both, so a false here does not mean
// that the step is waiting.
bool Step::isRunningLike() const {
    switch (state_) {
        case PENDING:
        case STARTING:
        case RUNNING:
        case COMPLETE_PENDING:
        case REJECT_PENDING:
        case VACATE_PENDING:
        case PREEMPTED:
        case PREEMPT_PENDING:
        case RESUME_PENDING:
            return true;
        default:
            return false;
    }
}

// Code 15 is not counted here although stateName shows it as "Idle"; admittedState is what turns
// it into code 0.
bool Step::isIdleLike() const {
    switch (state_) {
        case STATE_IDLE:
        case REJECTED:
        case VACATED:
        case HOLD:
        case DEFERRED:
        case NOTQUEUED:
            return true;
        default:
            return false;
    }
}

// The three parts are reset together. The rule kept by each method that writes them is that
// messagesTail_ is empty whenever no shared text is held.
void Step::clearMessages() {
    MessagesWrite g(messagesLock_, "void Step::clearMessages()");
    messages_.clear();
    sharedMessages_.reset();
    messagesTail_.clear();
}

void Step::setMessages(const string& text) {
    MessagesWrite g(messagesLock_, "void Step::setMessages(const string&)");
    messages_ = text;
    sharedMessages_.reset();
    messagesTail_.clear();
}

// Takes over the caller's string rather than copying it; the caller should not count on what is
// left in text.
void Step::setMessages(string&& text) {
    MessagesWrite g(messagesLock_, "void Step::setMessages(string&&)");
    messages_ = std::move(text);
    sharedMessages_.reset();
    messagesTail_.clear();
}

// The shared text is const and held by a counted pointer, so one long text can serve many steps
// and lives until the last of them drops it. Text appended later goes to this step's own tail and
// never into the shared part.
void Step::setMessages(string&& head, std::shared_ptr<const string> shared, string&& tail) {
    MessagesWrite g(messagesLock_, "void Step::setMessages(string&&, shared, string&&)");
    messages_ = std::move(head);
    sharedMessages_ = std::move(shared);
    messagesTail_.clear();
    if (sharedMessages_) {
        messagesTail_ = std::move(tail);
    } else {
        // Without a shared text the tail joins the head in messages_, which keeps the tail empty
        // as allMessages expects: head "a", null and tail "b" are stored as "ab".
        messages_ += tail;
    }
}

// The comparison and the replacement happen under one hold of the write lock, so no other writer
// can come between them.
void Step::setMessagesUnlessSame(const string& head, const string& tail) {
    MessagesWrite g(messagesLock_, "void Step::setMessagesUnlessSame(const string&, const string&)");
    const int h = head.length(), t = tail.length();
    // Compares in place, without building the joined text. For head "ab " and tail "cd", h is 3
    // and t is 2: the held text must have length 5, match the head in its first 3 bytes and the
    // tail from offset 3. The length test comes first and keeps both memcmp calls within the held
    // text. A step holding a shared text is always rewritten, even if the whole would read the
    // same.
    if (!sharedMessages_ && messagesTail_.length() == 0 && messages_.length() == h + t &&
        std::memcmp(messages_.c_str(), head.c_str(), static_cast<size_t>(h)) == 0 &&
        std::memcmp(messages_.c_str() + h, tail.c_str(), static_cast<size_t>(t)) == 0)
        return;
    messages_ = head;
    messages_ += tail;
    sharedMessages_.reset();
    messagesTail_.clear();
}

void Step::messages(const string& text) {
    MessagesWrite g(messagesLock_, "void Step::messages(const string&)");
    // New text must come last when the parts are joined, so it goes behind the shared text if
    // there is one.
    if (sharedMessages_) {
        messagesTail_ += text;
    } else {
        messages_ += text;
    }
}

// Takes no lock itself: the caller must hold the messages lock, as getMessages and fetch do. The
// three lengths are reserved first so that the joining need not grow the string step by step.
string Step::allMessages() const {
    if (!sharedMessages_) return messages_;
    string all;
    all.reserve(messages_.length() + sharedMessages_->length() + messagesTail_.length());
    all += messages_;
    all += *sharedMessages_;
    all += messagesTail_;
    return all;
}

// The returned string is built before the guard is destroyed, so the caller gets text of its own
// that later writers cannot change.
string Step::getMessages() {
    MessagesRead g(messagesLock_, "string Step::getMessages()");
    return allMessages();
}

// This time and the estimated start are kept under the messages lock, so a write here cannot
// overlap a read made through the getters or fetch.
void Step::consideredAt(int64_t t) {
    MessagesWrite g(messagesLock_, "void Step::consideredAt(time_t)");
    consideredAt_ = t;
}

int64_t Step::consideredAt() {
    MessagesRead g(messagesLock_, "time_t Step::consideredAt()");
    return consideredAt_;
}

void Step::estimatedStartTime(int64_t t) {
    MessagesWrite g(messagesLock_, "void Step::estimatedStartTime(time_t)");
    estimatedStart_ = t;
}

int64_t Step::estimatedStartTime() {
    MessagesRead g(messagesLock_, "time_t Step::estimatedStartTime()");
    return estimatedStart_;
}

// Null outside the list. The pointer comes without a reference of its own and is good only while
// somebody, such as this step, holds the node.
Node* Step::node(int i) const {
    return at(nodes_, i);
}

// The step takes its own reference and leaves the caller's alone. A node added twice is held twice
// and later released twice; null is ignored.
void Step::addNode(Node* n) {
    if (!n) return;
    n->get_ref(kHeld);
    nodes_.push_back(n);
}

// Works from the back, so the remaining nodes keep their indexes. With 4 nodes, n = 1 drops nodes
// 3, 2 and 1; a negative n counts as 0 and drops them all; n = 4 or more changes nothing.
void Step::truncateNodes(int n) {
    while (static_cast<int>(nodes_.size()) > std::max(n, 0)) {
        // The release comes before the pop, while the list still holds the pointer.
        nodes_.back()->rel_ref(kHeld);
        nodes_.pop_back();
    }
}

// Looks at node 0 alone and takes the first task of kind 1 in task order; a master task on a later
// node is not found.
Task* Step::masterTask() const {
    Node* first = node(0);
    if (!first) return nullptr;
    for (int i = 0; i < first->tasksCount(); ++i)
        if (first->task(i)->kind() == 1) return first->task(i);
    return first->task(0);
}

void Step::addHostList(const string& name) {
    stepVars().hostList().insert(name);
}

// A negative index is ignored. With one entry in the list and index 3, entries 1 and 2 are filled
// with empty strings and the name becomes entry 3, so the size is 4; an entry already at the index
// is replaced.
void Step::addHostList(const string& name, int index) {
    if (index < 0) return;
    Vector<string>& hosts = stepVars().hostList();
    while (hosts.size() <= index) hosts.insert(string());
    hosts[index] = name;
}

// Nodes beyond the first are dropped before the copies are made, so a second call rebuilds the
// list instead of adding to it. Three host entries give nodes 0, 1 and 2, matching the entries by
// index.
void Step::expandHostList() {
    const int hosts = stepVars().hostList().size();
    Node* first = node(0);
    if (hosts == 0 || !first) return;
    truncateNodes(1);
    // Set before the copying, because the copies below are made from this node's requirements.
    first->setInstances(1, 1);
    // Starts at 1 since the first node already serves entry 0; addNode takes the step's reference
    // on each copy.
    for (int i = 1; i < hosts; ++i) addNode(first->copyRequirements());
}

AdapterReq* Step::adapterReq(int i) const {
    return at(adapterReqs_, i);
}

// Follows the same rule as addNode: null is ignored and the step adds a reference, here given back
// in the destructor.
void Step::addAdapterReq(AdapterReq* a) {
    if (!a) return;
    a->get_ref(kHeld);
    adapterReqs_.push_back(a);
}

// Machines are told apart by pointer and kept at their first appearance: nodes on machines A, B
// and then B, C give A, B, C. The search runs over the result for each machine, so the cost grows
// with the square of the number of machines. Empty places are skipped, and the pointers carry no
// added reference.
std::vector<Machine*> Step::machineList() const {
    std::vector<Machine*> out;
    for (Node* n : nodes_) {
        for (int i = 0; i < n->machineCount(); ++i) {
            Machine* m = n->machine(i);
            if (m && std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
        }
    }
    return out;
}

// A key already present, including one read from a stream through do_insert, is returned as it is.
uint64_t Step::createAcctKey() {
    if (acctKey_ == 0) {
        // Seconds in the high bits, a process-wide sequence below: unique
        // within the process and ordered by time across restarts.
        uint64_t seq = (g_acctSequence.fetch_add(1) & 0xffffffu) + 1;
        // The 1 added to the sequence keeps the key different from 0, the mark for "not made yet".
        // The first key of a process, made at second 100, is 100 * 16777216 + 1 = 1677721601.
        acctKey_ = (static_cast<uint64_t>(Clock::now()) << 24) | seq;
    }
    return acctKey_;
}

// Copies the exit status as it stands now; setExitStatus does not refresh the copy, so this must
// be called after it. A step without the staging flags gets 0 whatever its exit status.
void Step::setExitCodeForDstgSteps() {
    dstgExitCode_ =
        stepVars().flag(StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND) ? exitStatus_ : 0;
}

// Leaves the state itself alone, so the caller still has to move the step to Idle. The node
// requirements, the messages and the time of last consideration stay too.
void Step::restoreStepToIdle(bool discardTimes) {
    for (Node* n : nodes_) {
        // The loop has an empty body because the call in the condition does the work, taking
        // machines off until it answers that none was removed.
        while (n->removeMachine()) {
        }
    }
    {
        MessagesWrite g(messagesLock_, "void Step::restoreStepToIdle(bool)");
        estimatedStart_ = 0;
    }
    if (discardTimes) {
        wallClockUsed_ = 0;
        preemptionTime_ = 0;
    }
}

// Stops with 0 at the first field or record that fails, so part of the step may already be in the
// stream by then. The preempt wait list, the waiting queue's kind and position and the preemption
// history can be fetched but are not sent here.
int Step::encode(QwStream& s) {
    using namespace model_route;
    static constexpr QW_Specification kFields[] = {
        step_spec::ID,
        step_spec::NAME,
        step_spec::NUMBER,
        step_spec::STATE,
        step_spec::QUERY_STATE,
        step_spec::FLAGS,
        step_spec::JOB_TYPE,
        step_spec::PRIO,
        step_spec::DEPENDENCY,
        step_spec::TASK_GEOMETRY,
        step_spec::DISPATCH_TIME,
        step_spec::JOB_KEY,
        step_spec::ACCT_KEY,
        step_spec::ELIGIBLE_TIME,
        step_spec::EXIT_STATUS,
        step_spec::COMPLETION_TIME,
        step_spec::USER_HOLD_START,
        step_spec::SYSTEM_HOLD_START,
        step_spec::USER_HOLD_TIME,
        step_spec::PREEMPTION_TIME,
        step_spec::WALL_CLOCK_USED,
        step_spec::EXEC_SIZE,
        step_spec::RECURRING,
        step_spec::MESSAGES,
        step_spec::SYSPRIO,
        step_spec::Q_SYSPRIO,
        step_spec::PREV_Q_SYSPRIO,
        step_spec::CLASS_PRIO,
        step_spec::GROUP_PRIO,
        step_spec::USER_PRIO,
        step_spec::OLDEST_VERSION,
        step_spec::LAUNCHER_MACHINE,
        step_spec::LAUNCHER_ADAPTER,
        step_spec::LAUNCHER_ADDRESS,
        step_spec::LAUNCHER_NETWORK,
        step_spec::REQUESTED_RESERVATION,
        step_spec::RESERVATION_ID,
        step_spec::RESERVATION_BINDING,
        step_spec::PREEMPTING_STEP,
        step_spec::ESTIMATED_START,
        step_spec::CONSIDERED_AT,
        step_spec::TOP_DOG,
        step_spec::MODE,
        step_spec::MODE_TIME,
        step_spec::CLUSTERS,
        step_spec::BLOCKING,
    };
    for (QW_Specification spec : kFields) {
        if (!route_variable(s, spec)) return 0;
    }
    // Sent only when set; a newly made step at the other end has 0 already.
    if (fanOut_ > 0 && !route_variable(s, step_spec::FAN_OUT)) return 0;
    if (!recordField(s, step_spec::STEP_VARS, stepVars())) return 0;
    // One record per node in list order; decode appends each as it arrives, so a new step at the
    // receiver has the same node indexes.
    for (Node* n : nodes_) {
        if (!recordField(s, step_spec::NODE, *n)) return 0;
    }
    for (AdapterReq* a : adapterReqs_) {
        if (!recordField(s, step_spec::ADAPTER_REQ, *a)) return 0;
    }
    // Tests the pointer rather than calling machineStatus(), which would create an empty list just
    // by asking.
    if (machineStatus_ && machineStatus_->count() > 0 && s.wants(step_spec::MACHINE_STATUS)) {
        // The machines and their status go whole.
        QwStream::AllFields whole(s);
        if (!recordField(s, step_spec::MACHINE_STATUS, *machineStatus_)) return 0;
    }
    return 1;
}

// The step owns the list, and the reference stays good as long as the step lives. After the first
// call hasMachineStatus answers true even if nothing was put in.
MachineStatusList& Step::machineStatus() {
    if (!machineStatus_) machineStatus_ = std::make_unique<MachineStatusList>();
    return *machineStatus_;
}

// Step variables and machine status are read into the objects the step already has, while each
// node or adapter requirement becomes a new record added at the end. Decoding into a step that
// already has nodes therefore extends its list. Specs not handled here go to Context.
int Step::decode(QW_Specification spec, QwStream& s) {
    using model_route::decodeRecord;
    switch (spec) {
        case step_spec::STEP_VARS: {
            Element* target = &stepVars();
            return Element::route_decode(s, target);
        }
        case step_spec::NODE: {
            Node* n = decodeRecord<Node>(s, spec, "Step::decode");
            if (!n) return 0;
            addNode(n);
            return 1;
        }
        case step_spec::ADAPTER_REQ: {
            auto* a = decodeRecord<AdapterReq>(s, spec, "Step::decode");
            if (!a) return 0;
            addAdapterReq(a);
            return 1;
        }
        case step_spec::MACHINE_STATUS: {
            Element* target = &machineStatus();
            return Element::route_decode(s, target);
        }
        case step_spec::SCALE_ACROSS_CLUSTERS: {
            // The clusters that received the step, as the central manager's
            // job query sends them: the step keeps their names.
            ContextList<QwMCluster> received;
            Element* target = &received;
            if (!Element::route_decode(s, target)) return 0;
            // Done only after the whole list was read, so a failed read leaves the old names in
            // place.
            clusters_.clear();
            for (UiLink<QwMCluster>* l = received.list.first(); l && l->element; l = l->next)
                clusters_.insert(l->element->name());
            return 1;
        }
        default:
            return Context::decode(spec, s);
    }
}

// Each case wraps the current value in a new Element whose type must match what do_insert reads
// for the same spec; a spec not listed gives null. A field added to encode needs a case here and
// in do_insert.
Element* Step::fetch(QW_Specification spec) {
    switch (spec) {
        case step_spec::ID:
            return Element::allocate_string(id());
        case step_spec::NAME:
            return Element::allocate_string(name());
        case step_spec::NUMBER:
            return Element::allocate_int(number());
        case step_spec::STATE:
            return Element::allocate_int(state_);
        case step_spec::QUERY_STATE:
            return Element::allocate_int(queryState_);
        case step_spec::FLAGS:
            // The flag word travels as a signed int with the same 32 bits and is read back with
            // toUnsigned.
            return Element::allocate_int(static_cast<int>(flags_));
        case step_spec::JOB_TYPE:
            return Element::allocate_int(jobType_);
        case step_spec::PRIO:
            return Element::allocate_int(prio_);
        case step_spec::DEPENDENCY:
            return Element::allocate_string(dependency_);
        case step_spec::TASK_GEOMETRY:
            return Element::allocate_string(taskGeometry_);
        case step_spec::DISPATCH_TIME:
            return Element::allocate_int64(dispatchTime_);
        case step_spec::JOB_KEY:
            // NO_JOB_KEY, 0xffffffff, goes out as -1 and becomes 0xffffffff again in do_insert.
            return Element::allocate_int(static_cast<int>(jobKey_));
        case step_spec::ACCT_KEY:
            return Element::allocate_int64(static_cast<int64_t>(acctKey_));
        case step_spec::ELIGIBLE_TIME:
            return Element::allocate_int64(eligibleTime_);
        case step_spec::EXIT_STATUS:
            return Element::allocate_int(exitStatus_);
        case step_spec::COMPLETION_TIME:
            return Element::allocate_int64(completionTime_);
        case step_spec::USER_HOLD_START:
            return Element::allocate_int64(userHoldStart_);
        case step_spec::SYSTEM_HOLD_START:
            return Element::allocate_int64(systemHoldStart_);
        case step_spec::USER_HOLD_TIME:
            return Element::allocate_int64(userHoldTime_);
        case step_spec::PREEMPTION_TIME:
            return Element::allocate_int64(preemptionTime_);
        case step_spec::WALL_CLOCK_USED:
            return Element::allocate_int64(wallClockUsed_);
        case step_spec::EXEC_SIZE:
            return Element::allocate_int64(execSize_);
        case step_spec::RECURRING:
            return Element::allocate_int(recurring_);
        case step_spec::MESSAGES: {
            // Joins the parts with allMessages directly: calling getMessages here would take the
            // lock a second time while this guard holds it.
            MessagesRead g(messagesLock_, "virtual Element* Step::fetch(QW_Specification)");
            return Element::allocate_string(allMessages());
        }
        case step_spec::SYSPRIO:
            return Element::allocate_int(sysprio_);
        case step_spec::Q_SYSPRIO:
            return Element::allocate_int(q_sysprio_);
        case step_spec::PREV_Q_SYSPRIO:
            return Element::allocate_int(prev_q_sysprio_);
        case step_spec::CLASS_PRIO:
            return Element::allocate_int(classPrio_);
        case step_spec::GROUP_PRIO:
            return Element::allocate_int(groupPrio_);
        case step_spec::USER_PRIO:
            return Element::allocate_int(userPrio_);
        case step_spec::OLDEST_VERSION:
            return Element::allocate_int(oldestVersion_);
        case step_spec::LAUNCHER_MACHINE:
            return Element::allocate_string(launcherMachine_);
        case step_spec::LAUNCHER_ADAPTER:
            return Element::allocate_string(launcherAdapter_);
        case step_spec::LAUNCHER_ADDRESS:
            return Element::allocate_string(launcherAddress_);
        case step_spec::LAUNCHER_NETWORK:
            return Element::allocate_string(launcherNetwork_);
        case step_spec::REQUESTED_RESERVATION:
            return Element::allocate_string(requestedReservationId_);
        case step_spec::RESERVATION_ID:
            return Element::allocate_string(reservationId_);
        case step_spec::RESERVATION_BINDING:
            return Element::allocate_int(reservationBinding_);
        case step_spec::PREEMPTING_STEP:
            return Element::allocate_string(preemptingStepId_);
        case step_spec::ESTIMATED_START: {
            MessagesRead g(messagesLock_, "virtual Element* Step::fetch(QW_Specification)");
            return Element::allocate_int64(estimatedStart_);
        }
        case step_spec::CONSIDERED_AT: {
            MessagesRead g(messagesLock_, "virtual Element* Step::fetch(QW_Specification)");
            return Element::allocate_int64(consideredAt_);
        }
        case step_spec::TOP_DOG:
            return Element::allocate_int(topDogMark_);
        case step_spec::MODE:
            return Element::allocate_int(mode_);
        case step_spec::MODE_TIME:
            return Element::allocate_int64(modeTime_);
        case step_spec::CLUSTERS:
            return Element::allocate_array(QW_STRING, clusters_);
        case step_spec::BLOCKING:
            return Element::allocate_int(blocking_);
        case step_spec::FAN_OUT:
            return Element::allocate_int(fanOut_);
        case step_spec::PREEMPT_WAIT_LIST:
            return Element::allocate_array(QW_STRING, preemptWaitIds_);
        case step_spec::WAITING_QUEUE: {
            // The value is copied into a local and the lock given back before the Element is made,
            // which keeps the hold short. This lock has no guard class here, so nothing may return
            // between pr and v.
            Semaphore& lock = waitingQueueLock_;
            lock.pr();
            int kind = waitingQueueKind_;
            lock.v();
            return Element::allocate_int(kind);
        }
        case step_spec::QUEUE_POSITION: {
            Semaphore& lock = waitingQueueLock_;
            lock.pr();
            int position = waitingQueuePosition_;
            lock.v();
            return Element::allocate_int(position);
        }
        case step_spec::PREEMPT_HISTORY:
            return Element::allocate_string(preemptHistory_);
        default:
            return nullptr;
    }
}

// Names match without regard to case, and null gives null. "UserPrio" answers prio_, the owner's
// priority of the step, whereas the spec USER_PRIO answers userPrio_; the two can differ, so a
// caller must choose the right one.
Element* Step::fetch(const char* name) {
    if (!name) return nullptr;
    if (stricmp(name, "UserPrio") == 0) return Element::allocate_int(prio_);
    if (stricmp(name, "ClassPrio") == 0) return Element::allocate_int(classPrio_);
    if (stricmp(name, "GroupPrio") == 0) return Element::allocate_int(groupPrio_);
    return JobStep::fetch(name);
}

// The inverse of fetch for one field: 1 when the value was taken, 0 when the Element could not be
// converted. Range checks are left to verify_content, because the fields arrive one at a time.
int Step::do_insert(QW_Specification spec, Element* e) {
    using namespace model_route;
    int v = 0;
    switch (spec) {
        case step_spec::ID: {
            // Read into a local first, so a failed conversion never reaches the setter and the old
            // id stays.
            string id;
            if (!toString(e, id)) return 0;
            setId(id);
            return 1;
        }
        case step_spec::NAME: {
            string name;
            if (!toString(e, name)) return 0;
            setName(name);
            return 1;
        }
        case step_spec::NUMBER:
            if (!toInt(e, v)) return 0;
            setNumber(v);
            return 1;
        case step_spec::STATE:
            // Kept as read; verify_content refuses a number that is no state.
            if (!toInt(e, v)) return 0;
            // Assigned directly: going through state() would log a change, stamp it with the local
            // time and overwrite the query state, which arrives as a field of its own.
            state_ = static_cast<state_code>(v);
            return 1;
        case step_spec::QUERY_STATE:
            if (!toInt(e, v)) return 0;
            queryState_ = static_cast<state_code>(v);
            return 1;
        case step_spec::FLAGS:
            return toUnsigned(e, flags_);
        case step_spec::JOB_TYPE:
            return toInt(e, jobType_);
        case step_spec::PRIO:
            return toInt(e, prio_);
        case step_spec::DEPENDENCY:
            return toString(e, dependency_);
        case step_spec::TASK_GEOMETRY:
            return toString(e, taskGeometry_);
        case step_spec::DISPATCH_TIME:
            return toInt64(e, dispatchTime_);
        case step_spec::JOB_KEY:
            return toUnsigned(e, jobKey_);
        case step_spec::ACCT_KEY: {
            int64_t k = 0;
            if (!toInt64(e, k)) return 0;
            // Undoes the cast in fetch, so all 64 bits of the key survive, including a set top
            // bit.
            acctKey_ = static_cast<uint64_t>(k);
            return 1;
        }
        case step_spec::ELIGIBLE_TIME:
            return toInt64(e, eligibleTime_);
        case step_spec::EXIT_STATUS:
            return toInt(e, exitStatus_);
        case step_spec::COMPLETION_TIME:
            return toInt64(e, completionTime_);
        case step_spec::USER_HOLD_START:
            return toInt64(e, userHoldStart_);
        case step_spec::SYSTEM_HOLD_START:
            return toInt64(e, systemHoldStart_);
        case step_spec::USER_HOLD_TIME:
            return toInt64(e, userHoldTime_);
        case step_spec::PREEMPTION_TIME:
            return toInt64(e, preemptionTime_);
        case step_spec::WALL_CLOCK_USED:
            return toInt64(e, wallClockUsed_);
        case step_spec::EXEC_SIZE:
            return toInt64(e, execSize_);
        case step_spec::RECURRING:
            return toInt(e, recurring_);
        case step_spec::MESSAGES: {
            string text;
            if (!toString(e, text)) return 0;
            // The sender's joined text becomes plain text of this step: whatever was shared there
            // is not shared here. The setter also takes the messages lock.
            setMessages(text);
            return 1;
        }
        case step_spec::SYSPRIO:
            return toInt(e, sysprio_);
        case step_spec::Q_SYSPRIO:
            return toInt(e, q_sysprio_);
        case step_spec::PREV_Q_SYSPRIO:
            return toInt(e, prev_q_sysprio_);
        case step_spec::CLASS_PRIO:
            return toInt(e, classPrio_);
        case step_spec::GROUP_PRIO:
            return toInt(e, groupPrio_);
        case step_spec::USER_PRIO:
            return toInt(e, userPrio_);
        case step_spec::OLDEST_VERSION:
            return toInt(e, oldestVersion_);
        case step_spec::LAUNCHER_MACHINE:
            return toString(e, launcherMachine_);
        case step_spec::LAUNCHER_ADAPTER:
            return toString(e, launcherAdapter_);
        case step_spec::LAUNCHER_ADDRESS:
            return toString(e, launcherAddress_);
        case step_spec::LAUNCHER_NETWORK:
            return toString(e, launcherNetwork_);
        case step_spec::REQUESTED_RESERVATION:
            return toString(e, requestedReservationId_);
        case step_spec::RESERVATION_ID:
            return toString(e, reservationId_);
        case step_spec::RESERVATION_BINDING:
            return toInt(e, reservationBinding_);
        case step_spec::PREEMPTING_STEP:
            return toString(e, preemptingStepId_);
        case step_spec::ESTIMATED_START: {
            int64_t t = 0;
            if (!toInt64(e, t)) return 0;
            // Stored through the setter for the sake of the messages lock, as is the time of last
            // consideration below.
            estimatedStartTime(t);
            return 1;
        }
        case step_spec::CONSIDERED_AT: {
            int64_t t = 0;
            if (!toInt64(e, t)) return 0;
            consideredAt(t);
            return 1;
        }
        case step_spec::TOP_DOG:
            return toInt(e, topDogMark_);
        case step_spec::MODE:
            return toInt(e, mode_);
        case step_spec::MODE_TIME:
            return toInt64(e, modeTime_);
        case step_spec::CLUSTERS:
            return toStrings(e, clusters_);
        case step_spec::BLOCKING:
            return toInt(e, blocking_);
        case step_spec::FAN_OUT:
            return toInt(e, fanOut_);
        case step_spec::PREEMPT_WAIT_LIST:
            return toStrings(e, preemptWaitIds_);
        case step_spec::WAITING_QUEUE:
            return toInt(e, waitingQueueKind_);
        case step_spec::QUEUE_POSITION:
            return toInt(e, waitingQueuePosition_);
        case step_spec::PREEMPT_HISTORY:
            return toString(e, preemptHistory_);
        default:
            return Context::do_insert(spec, e);
    }
}

// Answers 1 to accept and 0 to refuse, logging the reason and changing nothing. The id is tested
// first because the later messages print it.
int Step::verify_content() {
    if (id().empty()) {
        dprintfx(dbg::ERROR, "Step: a step without a step id is refused.\n");
        return 0;
    }
    // Both states must lie in 0 to 22, so 23 or -1 in either one refuses the step; this is what
    // lets do_insert store the numbers unchecked.
    if (!validState(state_) || !validState(queryState_)) {
        dprintfx(dbg::ERROR, "Step: step %s in state %d (query state %d) is refused.\n",
                 id().c_str(), static_cast<int>(state_), static_cast<int>(queryState_));
        return 0;
    }
    // Only negative types are refused; a positive number without a JOB_ constant passes.
    if (jobType_ < 0) {
        dprintfx(dbg::ERROR, "Step: step %s of job type %d is refused.\n", id().c_str(), jobType_);
        return 0;
    }
    // Zero is accepted, being the value of a step not started through a tree.
    if (fanOut_ < 0) {
        dprintfx(dbg::ERROR, "Step: step %s of fan-out %d is refused.\n", id().c_str(), fanOut_);
        return 0;
    }
    return 1;
}
