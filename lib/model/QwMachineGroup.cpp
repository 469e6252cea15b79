/*
 * Sorts machines into groups of like hardware: an instance holds one set of machine
 * characteristics plus the machines that share it, and a group holds counted references to its
 * instances. An instance is filled from a live machine record by fromMachine or field by field
 * through do_insert. findSimilar then tells whether the group already has an equal one, before
 * addInstance puts in a new one. The group's record lock guards its instance list and name
 * counter, while each instance has a separate lock for changes to its member list.
 */
#include "model/QwMachineGroup.h"

#include <algorithm>
#include <mutex>

#include "base/CString.h"
#include "model/ModelFields.h"
#include "model/QwMachine.h"
#include "stream/QwStream.h"
#include "thread/NamedLock.h"

namespace {

// Both constructors call this, so the names are registered before any instance is usable;
// call_once keeps later or concurrent constructions from registering them again.
void nameSpecifications() {
    static std::once_flag once;
    std::call_once(once, [] {
        Element::add_specification_name(QW_SPEC_MGI_NAME, "QW_MGI_NAME");
        Element::add_specification_name(QW_SPEC_MGI_ARCHITECTURE, "QW_MGI_ARCHITECTURE");
        Element::add_specification_name(QW_SPEC_MGI_OPSYS, "QW_MGI_OPSYS");
        Element::add_specification_name(QW_SPEC_MGI_CPUS, "QW_MGI_CPUS");
        Element::add_specification_name(QW_SPEC_MGI_REAL_MEMORY, "QW_MGI_REAL_MEMORY");
        Element::add_specification_name(QW_SPEC_MGI_SWAP, "QW_MGI_SWAP");
        Element::add_specification_name(QW_SPEC_MGI_FEATURES, "QW_MGI_FEATURES");
    });
}

Context* makeInstance() {
    return new QwMachineGroupInstance;
}

const char* const kMembersLock = "memberMachinesLock";

}  // namespace

// ---------------------------------------------------------------- instances

QwMachineGroupInstance::QwMachineGroupInstance() : members_lock_(1, 0, 0) {
    nameSpecifications();
}

// Copies the characteristics but not the members: the copy starts with an empty member list and a
// lock of its own.
QwMachineGroupInstance::QwMachineGroupInstance(const QwMachineGroupInstance& other)
    : Context(other),
      name_(other.name_),
      architecture_(other.architecture_),
      opsys_(other.opsys_),
      cpus_(other.cpus_),
      real_memory_(other.real_memory_),
      swap_(other.swap_),
      features_(other.features_),
      members_lock_(1, 0, 0) {
    nameSpecifications();
}

QwMachineGroupInstance::~QwMachineGroupInstance() = default;

// The caller holds the machine's lock, since that lock guards the fields read here. The name stays
// unset; QwMachineGroup::generateInstanceName can supply one.
QwMachineGroupInstance* QwMachineGroupInstance::fromMachine(QwMachine& m) {
    auto* mgi = new QwMachineGroupInstance;
    mgi->architecture_ = m.get_architecture();
    mgi->opsys_ = m.get_opsys();
    mgi->cpus_ = m.get_cpus();
    mgi->real_memory_ = m.get_real_memory();
    mgi->features_ = m.features();
    mgi->swap_ = m.get_swap_space();
    return mgi;
}

void QwMachineGroupInstance::register_factory() {
    ContextFactory::add_context_allocator(QW_MACHINE_GROUP_INSTANCE, makeInstance);
}

// Name and members play no part. Everything else must be equal, and features are compared in
// order, so "a, b" and "b, a" count as different.
bool QwMachineGroupInstance::isSimilar(const QwMachineGroupInstance& o) const {
    return strcmpx(architecture_.c_str(), o.architecture_.c_str()) == 0 &&
           strcmpx(opsys_.c_str(), o.opsys_.c_str()) == 0 && cpus_ == o.cpus_ &&
           real_memory_ == o.real_memory_ && swap_ == o.swap_ && features_ == o.features_;
}

// Keeps a bare pointer and takes no reference here, so a machine must be removed before it is
// destroyed. Null and repeated machines are ignored.
void QwMachineGroupInstance::addMachine(Machine* machine) {
    if (!machine) return;
    WriteGuard g(members_lock_, kMembersLock, __PRETTY_FUNCTION__);
    if (std::find(members_.begin(), members_.end(), machine) == members_.end())
        members_.push_back(machine);
}

// Answers 1 when the machine was a member and 0 when it was not; the machine itself is not
// touched.
int QwMachineGroupInstance::removeMachine(Machine* machine) {
    WriteGuard g(members_lock_, kMembersLock, __PRETTY_FUNCTION__);
    auto it = std::find(members_.begin(), members_.end(), machine);
    if (it == members_.end()) return 0;
    members_.erase(it);
    return 1;
}

bool QwMachineGroupInstance::isMember(Machine* machine) const {
    return std::find(members_.begin(), members_.end(), machine) != members_.end();
}

// Stops at the first field that fails and then answers 0, so later fields are not written.
int QwMachineGroupInstance::encode(QwStream& s) {
    return route_variable(s, QW_SPEC_MGI_NAME) && route_variable(s, QW_SPEC_MGI_ARCHITECTURE) &&
           route_variable(s, QW_SPEC_MGI_OPSYS) && route_variable(s, QW_SPEC_MGI_CPUS) &&
           route_variable(s, QW_SPEC_MGI_REAL_MEMORY) && route_variable(s, QW_SPEC_MGI_SWAP) &&
           route_variable(s, QW_SPEC_MGI_FEATURES);
}

// The element kinds pair with the fields do_insert reads: a new characteristic needs a case in
// both, and a place in encode, the copy constructor and isSimilar.
Element* QwMachineGroupInstance::fetch(QW_Specification spec) {
    switch (spec) {
        case QW_SPEC_MGI_NAME:
            return Element::allocate_string(name_);
        case QW_SPEC_MGI_ARCHITECTURE:
            return Element::allocate_string(architecture_);
        case QW_SPEC_MGI_OPSYS:
            return Element::allocate_string(opsys_);
        case QW_SPEC_MGI_CPUS:
            return Element::allocate_int(cpus_);
        case QW_SPEC_MGI_REAL_MEMORY:
            return Element::allocate_int64(real_memory_);
        case QW_SPEC_MGI_SWAP:
            return Element::allocate_int64(swap_);
        case QW_SPEC_MGI_FEATURES:
            return model_fields::element(features_);
        default:
            return Context::fetch(spec);
    }
}

int QwMachineGroupInstance::do_insert(QW_Specification spec, Element* e) {
    switch (spec) {
        case QW_SPEC_MGI_NAME:
            return model_fields::read(e, name_);
        case QW_SPEC_MGI_ARCHITECTURE:
            return model_fields::read(e, architecture_);
        case QW_SPEC_MGI_OPSYS:
            return model_fields::read(e, opsys_);
        case QW_SPEC_MGI_CPUS:
            return model_fields::read(e, cpus_);
        case QW_SPEC_MGI_REAL_MEMORY:
            return model_fields::read(e, real_memory_);
        case QW_SPEC_MGI_SWAP:
            return model_fields::read(e, swap_);
        case QW_SPEC_MGI_FEATURES:
            return model_fields::read(e, features_);
        default:
            return Context::do_insert(spec, e);
    }
}

// ---------------------------------------------------------------- groups

QwMachineGroup::QwMachineGroup(const string& name) : name_(name) {}

// Gives back the one reference addInstance took for each listed instance; an instance someone else
// still references lives on.
QwMachineGroup::~QwMachineGroup() {
    for (QwMachineGroupInstance* mgi : instances_) mgi->rel_ref("QwMachineGroup::~QwMachineGroup");
}

QwMachineGroup* QwMachineGroup::defaultGroup() {
    // Kept for the life of the process: every machine may point at it.
    static QwMachineGroup* group = [] {
        // The extra reference is never released, so balanced get_ref and rel_ref calls by users
        // cannot bring the count to zero.
        auto* g = new QwMachineGroup("default");
        g->get_ref("QwMachineGroup::defaultGroup");
        return g;
    }();
    return group;
}

// The counter advances under the write lock, so two callers cannot get the same name. With the
// group "default" and the counter at 3, the result is "default.mgi.3" and the counter becomes 4.
string QwMachineGroup::generateInstanceName() {
    WriteGuard g(recordLock(), "QwMachineGroup", __PRETTY_FUNCTION__);
    string out = name_;
    out += ".mgi.";
    out += string(next_instance_++);
    return out;
}

void QwMachineGroup::addInstance(QwMachineGroupInstance* mgi) {
    if (!mgi) return;
    WriteGuard g(recordLock(), "QwMachineGroup", __PRETTY_FUNCTION__);
    // A repeated instance must not take a second reference, because deleteInstance and the
    // destructor release just one per list entry.
    if (std::find(instances_.begin(), instances_.end(), mgi) != instances_.end()) return;
    mgi->get_ref(__PRETTY_FUNCTION__);
    instances_.push_back(mgi);
}

int QwMachineGroup::deleteInstance(QwMachineGroupInstance* mgi) {
    QwMachineGroupInstance* gone = nullptr;
    {
        WriteGuard g(recordLock(), "QwMachineGroup", __PRETTY_FUNCTION__);
        auto it = std::find(instances_.begin(), instances_.end(), mgi);
        if (it == instances_.end()) return 0;
        gone = *it;
        instances_.erase(it);
    }
    // Released after the lock is dropped, as this may be the last reference and destroy the
    // instance. The caller needs a reference of its own to use mgi afterwards.
    gone->rel_ref(__PRETTY_FUNCTION__);
    return 1;
}

// Returns the match with a reference the caller must release, or null when there is none. Locks
// are taken group first, then instance; code holding an instance's record lock must not call in
// here.
QwMachineGroupInstance* QwMachineGroup::findSimilar(const QwMachineGroupInstance& candidate) {
    WriteGuard g(recordLock(), "QwMachineGroup", __PRETTY_FUNCTION__);
    for (QwMachineGroupInstance* mgi : instances_) {
        // A candidate already in the group would otherwise match itself.
        if (mgi == &candidate) continue;
        ReadGuard r(mgi->recordLock(), "QwMachineGroupInstance", __PRETTY_FUNCTION__);
        if (mgi->isSimilar(candidate)) {
            // Taken while the group is still locked, so deleteInstance cannot release the group's
            // reference between the match and this line.
            mgi->get_ref(__PRETTY_FUNCTION__);
            return mgi;
        }
    }
    return nullptr;
}

// The count is a snapshot: it may be out of date as soon as the lock is released.
int QwMachineGroup::instanceCount() {
    ReadGuard g(recordLock(), "QwMachineGroup", __PRETTY_FUNCTION__);
    return static_cast<int>(instances_.size());
}
