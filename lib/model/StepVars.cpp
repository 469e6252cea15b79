/*
 * Holds a step's submitted settings and moves them to and from a stream as numbered fields. encode
 * decides which fields travel and gets the structured ones from fetch, which wraps a member in an
 * Element; do_insert is the reverse, unpacking an Element into the member with the same number.
 * The array layouts (limits, shape, rset request) are therefore agreed between fetch and do_insert
 * by position alone, and a change to one must be made in the other. Limits live in a single block
 * that the constructor builds and the destructor takes down by hand.
 */
#include "model/StepVars.h"

#include <new>

#include "log/Log.h"
#include "model/ModelSpecs.h"

namespace {
Context* createStepVars() {
    return new StepVars;
}
// The constructor of the registrar object runs during static initialization and ties the STEP_VARS
// type number to createStepVars, so the factory can make a StepVars from the number alone.
struct Registrar {
    Registrar() { ContextFactory::add_context_allocator(model_type::STEP_VARS, createStepVars); }
} registrar;

// The kind of resource each slot limits, in slot order.
constexpr QwLimit::resource kSlotKinds[StepVars::LIMIT_SLOTS] = {
    QwLimit::LIMIT_CORE,     QwLimit::LIMIT_CPU,        QwLimit::LIMIT_DATA,
    QwLimit::LIMIT_NPROC,    QwLimit::LIMIT_LOCKS,      QwLimit::LIMIT_SIGPENDING,
    QwLimit::LIMIT_MSGQUEUE, QwLimit::LIMIT_NICE,       QwLimit::LIMIT_FILE_SIZE,
    QwLimit::LIMIT_RSS,      QwLimit::LIMIT_STACK,      QwLimit::LIMIT_CKPT_TIME,
    QwLimit::LIMIT_JOB_CPU,  QwLimit::LIMIT_WALL_CLOCK, QwLimit::LIMIT_WALL_CLOCK,
};
}  // namespace

StepVars::StepVars() {
    register_model_spec_names();
    // The step's limits in one block: fifteen allocations of their own cost a
    // queued step their headers and scatter it over the heap.
    limitBlock_ = static_cast<QwLimit*>(::operator new(sizeof(QwLimit) * LIMIT_SLOTS));
    // Placement new builds each limit inside the raw block, so limits_[i] points into it and must
    // never be deleted on its own. The slot index selects the kind, and the last two slots are
    // both wall clock limits, so a kind does not identify a slot.
    for (int i = 0; i < LIMIT_SLOTS; ++i) limits_[i] = new (limitBlock_ + i) QwLimit(kSlotKinds[i]);
}

StepVars::~StepVars() {
    // The block was allocated as raw memory, so releasing it runs no destructors; each limit has
    // to be destroyed here first, while its memory still exists.
    for (QwLimit* l : limits_) l->~QwLimit();
    ::operator delete(limitBlock_);
}

QW_Type StepVars::sub_type() const {
    return model_type::STEP_VARS;
}

// Touches the WALL_CLOCK slot only, not the other slot of the same kind. Passing -1 for both
// values makes encode treat the limit as not given.
void StepVars::setWallClockLimits(int64_t hard, int64_t soft) {
    limits_[WALL_CLOCK]->setHard(hard);
    limits_[WALL_CLOCK]->setSoft(soft);
}

// Returns nonzero when every field was written and 0 after the first failure; the && chain and the
// ok tests stop anything further from being sent, though fields already written stay in the
// stream.
int StepVars::encode(QwStream& s) {
    using namespace model_route;
    // These fields are sent whatever their value, even when empty or zero. The ones after this
    // chain are sent only when they differ from a fixed value, so a receiver gets no word of an
    // omitted one and keeps what its object already holds.
    int ok = stringField(s, stepvars_spec::CLASS, className_) &&
             stringField(s, stepvars_spec::GROUP, groupName_) &&
             intField(s, stepvars_spec::FLAGS, static_cast<int>(flags_)) &&
             intField(s, stepvars_spec::CHECKPOINT, checkpointMode_) &&
             int64Field(s, stepvars_spec::START_DATE, startDate_) &&
             stringField(s, stepvars_spec::ACCOUNT, account_) &&
             stringField(s, stepvars_spec::COMMENT, comment_) &&
             stringField(s, stepvars_spec::EXECUTABLE, executable_) &&
             stringField(s, stepvars_spec::ARGUMENTS, arguments_) &&
             stringField(s, stepvars_spec::INITIAL_DIR, initialDir_) &&
             intField(s, stepvars_spec::USER_PRIORITY, userPriority_) &&
             field(s, stepvars_spec::SHAPE, fetch(stepvars_spec::SHAPE));
    if (ok && environment_.size() > 0)
        ok = field(s, stepvars_spec::ENVIRONMENT, fetch(stepvars_spec::ENVIRONMENT));
    // Here the value left out is 2, not 0: a node usage of 0 is sent, and the receiving side must
    // take a missing field to mean 2.
    if (ok && nodeUsage_ != 2) ok = intField(s, stepvars_spec::NODE_USAGE, nodeUsage_);
    if (ok && imageSize_ != 0) ok = intField(s, stepvars_spec::IMAGE_SIZE, imageSize_);
    if (ok && !dstgDependency_.empty())
        ok = stringField(s, stepvars_spec::DSTG_DEPENDENCY, dstgDependency_);
    if (ok && hostList_.size() > 0)
        ok = field(s, stepvars_spec::HOST_LIST, fetch(stepvars_spec::HOST_LIST));
    if (ok && rset_.requested())
        ok = field(s, stepvars_spec::RSET_REQUEST, fetch(stepvars_spec::RSET_REQUEST));
    // The adapter name travels as its own field because the request array carries integers only.
    // It is sent only along with a request.
    if (ok && rset_.requested() && !rset_.mcmReq().adpReqName().empty())
        ok = stringField(s, stepvars_spec::RSET_ADAPTER, rset_.mcmReq().adpReqName());
    if (ok && ksNodeCount_ != 0) ok = intField(s, stepvars_spec::KS_SIZE, ksNodeCount_);
    if (ok && connectivity_ != 0) ok = intField(s, stepvars_spec::KS_CONNECTION, connectivity_);
    if (ok && !partition_.empty()) ok = stringField(s, stepvars_spec::KS_PARTITION, partition_);
    if (ok && !ksRequirements_.empty())
        ok = stringField(s, stepvars_spec::KS_REQUIREMENTS, ksRequirements_);
    if (ok && ksPartitionType_ != 0)
        ok = intField(s, stepvars_spec::KS_PARTITION_TYPE, ksPartitionType_);
    if (ok && ksUserList_.size() > 0)
        ok = field(s, stepvars_spec::KS_USERS, fetch(stepvars_spec::KS_USERS));
    // One given half is enough to send the pair: hard 3600 with soft -1 goes out as both values,
    // while -1 and -1 is skipped. The field number is LIMIT_BASE plus the slot, so reordering the
    // slots changes what the numbers mean to a peer.
    for (int i = 0; ok && i < LIMIT_SLOTS; ++i) {
        // Only the limits that were given travel.
        if (limits_[i]->hard() == -1 && limits_[i]->soft() == -1) continue;
        ok = field(s, stepvars_spec::LIMIT_BASE + i, fetch(stepvars_spec::LIMIT_BASE + i));
    }
    return ok;
}

// Builds an Element from the member's current value, whether or not encode would send it: an unset
// limit comes back as a pair of -1 values. A number not handled here gives null.
Element* StepVars::fetch(QW_Specification spec) {
    if (spec >= stepvars_spec::LIMIT_BASE && spec < stepvars_spec::LIMIT_BASE + LIMIT_SLOTS) {
        SimpleVector<int64_t> v(2, 2);
        // Hard goes first, then soft; do_insert reads them back by that position.
        v.insert(limits_[spec - stepvars_spec::LIMIT_BASE]->hard());
        v.insert(limits_[spec - stepvars_spec::LIMIT_BASE]->soft());
        return Element::allocate_array(QW_INT64, v);
    }
    switch (spec) {
        case stepvars_spec::CLASS:
            return Element::allocate_string(className_);
        case stepvars_spec::GROUP:
            return Element::allocate_string(groupName_);
        case stepvars_spec::FLAGS:
            // The flags are unsigned but travel as an int; do_insert turns them back with
            // toUnsigned.
            return Element::allocate_int(static_cast<int>(flags_));
        case stepvars_spec::CHECKPOINT:
            return Element::allocate_int(checkpointMode_);
        case stepvars_spec::START_DATE:
            return Element::allocate_int64(startDate_);
        case stepvars_spec::ACCOUNT:
            return Element::allocate_string(account_);
        case stepvars_spec::COMMENT:
            return Element::allocate_string(comment_);
        case stepvars_spec::EXECUTABLE:
            return Element::allocate_string(executable_);
        case stepvars_spec::ARGUMENTS:
            return Element::allocate_string(arguments_);
        case stepvars_spec::INITIAL_DIR:
            return Element::allocate_string(initialDir_);
        case stepvars_spec::USER_PRIORITY:
            return Element::allocate_int(userPriority_);
        case stepvars_spec::ENVIRONMENT:
            return Element::allocate_array(QW_STRING, environment_);
        case stepvars_spec::NODE_USAGE:
            return Element::allocate_int(nodeUsage_);
        case stepvars_spec::IMAGE_SIZE:
            return Element::allocate_int(imageSize_);
        case stepvars_spec::DSTG_DEPENDENCY:
            return Element::allocate_string(dstgDependency_);
        case stepvars_spec::HOST_LIST:
            return Element::allocate_array(QW_STRING, hostList_);
        case stepvars_spec::RSET_REQUEST: {
            const McmReq& m = rset_.mcmReq();
            const PCoreReq& p = rset_.pcoreReq();
            SimpleVector<int> v(13, 13);
            // The position of each value is its only label. do_insert reads the same thirteen as
            // x[0] to x[12]: four from the request itself, four from the mcm part (x[4] to x[7]),
            // five from the pcore part (x[8] to x[12]). A new value needs the size here, the size
            // check there and both orders changed together.
            for (int x : {rset_.rsetType(), rset_.pcoreCount(), rset_.cpusPerTask(),
                          rset_.parallelThreads(), m.memoryAffinity(), m.adapterAffinity(),
                          m.taskSpreading(), m.adpReqCount(), p.coreMode(), p.countPerTask(),
                          p.cpusPerCore(), p.fallback(), p.parallelThreads()})
                v.insert(x);
            return Element::allocate_array(QW_INTEGER, v);
        }
        case stepvars_spec::RSET_ADAPTER:
            return Element::allocate_string(rset_.mcmReq().adpReqName());
        case stepvars_spec::KS_SIZE:
            return Element::allocate_int(ksNodeCount_);
        case stepvars_spec::KS_CONNECTION:
            return Element::allocate_int(connectivity_);
        case stepvars_spec::KS_PARTITION:
            return Element::allocate_string(partition_);
        case stepvars_spec::KS_REQUIREMENTS:
            return Element::allocate_string(ksRequirements_);
        case stepvars_spec::KS_PARTITION_TYPE:
            return Element::allocate_int(ksPartitionType_);
        case stepvars_spec::KS_USERS:
            return Element::allocate_array(QW_STRING, ksUserList_);
        case stepvars_spec::SHAPE: {
            SimpleVector<int> v(3, 3);
            v.insert(shape_.x);
            v.insert(shape_.y);
            v.insert(shape_.z);
            return Element::allocate_array(QW_INTEGER, v);
        }
        default:
            return nullptr;
    }
}

// Returns 0 when the Element cannot be converted or its contents are refused, otherwise nonzero.
// Numbers not handled here go on to the base class.
int StepVars::do_insert(QW_Specification spec, Element* e) {
    using namespace model_route;
    if (spec >= stepvars_spec::LIMIT_BASE && spec < stepvars_spec::LIMIT_BASE + LIMIT_SLOTS) {
        SimpleVector<int64_t> v;
        // The size is tested before either value is read, and a refused Element leaves both halves
        // of the limit as they were.
        if (!toInt64s(e, v) || v.size() != 2) return 0;
        limits_[spec - stepvars_spec::LIMIT_BASE]->setHard(v[0]);
        limits_[spec - stepvars_spec::LIMIT_BASE]->setSoft(v[1]);
        return 1;
    }
    switch (spec) {
        case stepvars_spec::CLASS:
            return toString(e, className_);
        case stepvars_spec::GROUP:
            return toString(e, groupName_);
        case stepvars_spec::FLAGS:
            return toUnsigned(e, flags_);
        case stepvars_spec::CHECKPOINT:
            return toInt(e, checkpointMode_);
        case stepvars_spec::START_DATE:
            return toInt64(e, startDate_);
        case stepvars_spec::ACCOUNT:
            return toString(e, account_);
        case stepvars_spec::COMMENT:
            return toString(e, comment_);
        case stepvars_spec::EXECUTABLE:
            return toString(e, executable_);
        case stepvars_spec::ARGUMENTS:
            return toString(e, arguments_);
        case stepvars_spec::INITIAL_DIR:
            return toString(e, initialDir_);
        case stepvars_spec::USER_PRIORITY:
            return toInt(e, userPriority_);
        case stepvars_spec::ENVIRONMENT:
            return toStrings(e, environment_);
        case stepvars_spec::NODE_USAGE:
            return toInt(e, nodeUsage_);
        case stepvars_spec::IMAGE_SIZE:
            return toInt(e, imageSize_);
        case stepvars_spec::DSTG_DEPENDENCY:
            return toString(e, dstgDependency_);
        case stepvars_spec::HOST_LIST:
            return toStrings(e, hostList_);
        case stepvars_spec::RSET_REQUEST: {
            SimpleVector<int64_t> v;
            // An array of any other length is refused whole, since with no labels a shorter or
            // longer one could not be matched to its settings.
            if (!toInt64s(e, v) || v.size() != 13) return 0;
            int x[13];
            for (int i = 0; i < 13; ++i) {
                // Counts are never negative; every option is a small number.
                if (v[i] < 0 || v[i] > 1000000) return 0;
                x[i] = static_cast<int>(v[i]);
            }
            // The request is built aside and assigned only once all thirteen values have passed,
            // so a refused array leaves the present rset_ intact.
            RSetReq r;
            r.setRSetType(x[0]);
            r.setPCoreCount(x[1]);
            r.setCpusPerTask(x[2]);
            r.setParallelThreads(x[3]);
            r.mcmReq().setMemoryAffinity(x[4]);
            r.mcmReq().setAdapterAffinity(x[5]);
            r.mcmReq().setTaskSpreading(x[6]);
            // The array has the adapter count but not the name, so the name is carried over from
            // the present request; otherwise the assignment below would lose a name that had
            // arrived first.
            r.mcmReq().setAdpReq(rset_.mcmReq().adpReqName(), x[7]);
            r.pcoreReq().setCoreMode(x[8]);
            r.pcoreReq().setCountPerTask(x[9]);
            r.pcoreReq().setCpusPerCore(x[10]);
            r.pcoreReq().setFallback(x[11]);
            r.pcoreReq().setParallelThreads(x[12]);
            rset_ = r;
            return 1;
        }
        case stepvars_spec::RSET_ADAPTER: {
            string name;
            if (!toString(e, name)) return 0;
            // The counterpart of the step above: the new name is joined to the count already held.
            // With a count of 2 in the array, the result is the same name and 2 whichever of the
            // two fields comes first.
            rset_.mcmReq().setAdpReq(name, rset_.mcmReq().adpReqCount());
            return 1;
        }
        case stepvars_spec::KS_SIZE:
            return toInt(e, ksNodeCount_);
        case stepvars_spec::KS_CONNECTION:
            return toInt(e, connectivity_);
        case stepvars_spec::KS_PARTITION:
            return toString(e, partition_);
        case stepvars_spec::KS_REQUIREMENTS:
            return toString(e, ksRequirements_);
        case stepvars_spec::KS_PARTITION_TYPE:
            return toInt(e, ksPartitionType_);
        case stepvars_spec::KS_USERS:
            return toStrings(e, ksUserList_);
        case stepvars_spec::SHAPE: {
            SimpleVector<int64_t> v;
            if (!toInt64s(e, v) || v.size() != 3) return 0;
            for (int i = 0; i < 3; ++i) {
                // The values arrive as 64-bit and are checked before being narrowed: 2147483648 is
                // refused here rather than turned into some other int by the cast. The shape is
                // assigned only after all three pass, so it never mixes old and new sizes.
                if (v[i] < INT32_MIN || v[i] > INT32_MAX) return 0;
            }
            shape_ = {static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2])};
            return 1;
        }
        default:
            return Context::do_insert(spec, e);
    }
}
