/*
 * Keeps the usages of one user or group together with the time they were decayed to, so that two
 * records can be added or subtracted once both are brought to a common time. Records travel in two
 * forms, tagged fields through encode, fetch and do_insert, or a fixed sequence through
 * routeFastPath, and both ways of reading end in verify_content. Changes of name or type go
 * through setName, which keeps the table key in step. The arithmetic takes no lock, so callers
 * guard a shared record with writeLock and unlock.
 */
#include "model/FairShareData.h"

#include <cmath>
#include <string>

#include "log/Log.h"
#include "model/FairShare.h"
#include "stream/QwStream.h"
#include "thread/Clock.h"

namespace {

// Usage decayed from time `from` to time `to`.
double decayed(double usage, int64_t from, int64_t to) {
    // A target time at or before the stamp leaves the usage alone, so a negative elapsed time
    // cannot scale it up.
    if (to <= from || usage <= 0) return usage;
    double tau = FairShare::decaySeconds();
    if (tau <= 0) return usage;
    return usage * std::exp(-static_cast<double>(to - from) / tau);
}

bool usageOk(double v) {
    // A NaN would slip past the clamps in minus(), since NaN < 0 is false, and would spread
    // through the sums it entered.
    return std::isfinite(v) && v >= 0;
}

}  // namespace

FairShareData::FairShareData() {
    setName(string(), FairShare::USER);
}

FairShareData::FairShareData(const string& name, double cpu, int64_t timeStamp, int type, int tag,
                             double ksu)
    : tag_(tag), cpu_(cpu), ksu_(ksu), timeStamp_(timeStamp) {
    setName(name, type);
}

FairShareData::FairShareData(const FairShareData& other)
    : Context(other),
      name_(other.name_),
      key_(other.key_),
      label_(other.label_),
      type_(other.type_),
      tag_(other.tag_),
      cpu_(other.cpu_),
      ksu_(other.ksu_),
      timeStamp_(other.timeStamp_) {}

FairShareData::~FairShareData() {
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: Destructor called.\n", label_.c_str());
}

void FairShareData::registerFactory() {
    ContextFactory::add_context_allocator(kType, &FairShareData::createNew);
}

void FairShareData::registerSpecificationNames() {
    Element::add_specification_name(kSpecName, "fs_name");
    Element::add_specification_name(kSpecType, "fs_type");
    Element::add_specification_name(kSpecCpu, "fs_cpu");
    Element::add_specification_name(kSpecKsu, "fs_ksu");
    Element::add_specification_name(kSpecTimeStamp, "fs_time_stamp");
}

void FairShareData::setName(const string& name, int type) {
    name_ = name;
    type_ = type;
    key_ = FairShare::formKey(name, type);
    // The label falls back to the key here, so a label given through setLabel is lost on the next
    // setName.
    label_ = key_;
}

void FairShareData::setUsage(double cpu, double ksu, int64_t timeStamp) {
    cpu_ = cpu;
    ksu_ = ksu;
    timeStamp_ = timeStamp;
}

Element* FairShareData::key() const {
    return Element::allocate_string(name_);
}

double FairShareData::cpuAt(int64_t t) const {
    return decayed(cpu_, timeStamp_, t);
}

double FairShareData::ksuAt(int64_t t) const {
    return decayed(ksu_, timeStamp_, t);
}

void FairShareData::update(int64_t t) {
    if (t <= 0) t = Clock::now();
    if (t <= timeStamp_) return;
    cpu_ = cpuAt(t);
    ksu_ = ksuAt(t);
    // The stamp moves with the usages, or the next update would decay the same span again.
    timeStamp_ = t;
}

void FairShareData::plus(const FairShareData& other) {
    // Both usages are taken at the later stamp before they are added. With a time constant of
    // 201600 seconds, 100 stamped 1000 plus 50 stamped 202600 gives 100 * exp(-1) + 50, about
    // 86.8, stamped 202600. The other record is left unchanged.
    int64_t t = timeStamp_ > other.timeStamp_ ? timeStamp_ : other.timeStamp_;
    update(t);
    cpu_ += other.cpuAt(t);
    ksu_ += other.ksuAt(t);
}

void FairShareData::minus(const FairShareData& other) {
    int64_t t = timeStamp_ > other.timeStamp_ ? timeStamp_ : other.timeStamp_;
    update(t);
    cpu_ -= other.cpuAt(t);
    ksu_ -= other.ksuAt(t);
    // Rounding must not leave a charge below nothing.
    if (cpu_ < 0) cpu_ = 0;
    if (ksu_ < 0) ksu_ = 0;
}

void FairShareData::printUsage(const char* label) const {
    const char* who = label ? label : __PRETTY_FUNCTION__;
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: %s: Cpu: %lf, Ksu: %lf, Time Stamp: %d(%s)\n", who,
             label_.c_str(), cpu_, ksu_, i64toi32(timeStamp_),
             FairShare::timeText(timeStamp_).c_str());
}

int FairShareData::get_ref(const char* label) {
    int count = Context::get_ref(label);
    dprintfx(dbg::REFCOUNT, "+REF(FAIRSHARE): %s: count incremented to %d, label %s.\n",
             label_.c_str(), count, label ? label : "NULL");
    return count;
}

int FairShareData::rel_ref(const char* label) {
    // The record may be gone after the release.
    std::string text = label_.str();
    int count = Context::rel_ref(label);
    dprintfx(dbg::REFCOUNT, "-REF(FAIRSHARE): %s: count decremented to %d, label %s.\n",
             text.c_str(), count, label ? label : "NULL");
    return count;
}

void FairShareData::writeLock(const char* label) {
    dprintfx(dbg::LOCKING,
             "FAIRSHARE: %s: Attempting to lock FairShareData %s for write, value = %d\n", label,
             label_.c_str(), recordLock_.value());
    // p() takes the lock for writing and may wait; the value logged before it is a snapshot that
    // can be out of date by the time the lock is held.
    recordLock_.p();
    dprintfx(dbg::LOCKING, "FAIRSHARE: %s: Got FairShareData write lock, value = %d\n", label,
             recordLock_.value());
}

void FairShareData::unlock(const char* label) {
    dprintfx(dbg::LOCKING, "FAIRSHARE: %s: Releasing lock on FairShareData %s , value = %d\n",
             label, label_.c_str(), recordLock_.value());
    recordLock_.v();
}

int FairShareData::encode(QwStream& s) {
    // Writing stops at the first field that fails, so a 0 can leave part of a record on the
    // stream.
    return route_variable(s, kSpecName) && route_variable(s, kSpecType) &&
           route_variable(s, kSpecCpu) && route_variable(s, kSpecKsu) &&
           route_variable(s, kSpecTimeStamp);
}

int FairShareData::routeValue(QwStream& s) {
    int ok = Context::routeValue(s);
    if (ok && s.decoding()) ok = verify_content();
    return ok;
}

Element* FairShareData::fetch(QW_Specification spec) {
    switch (spec) {
        case kSpecName:
            return Element::allocate_string(name_);
        case kSpecType:
            return Element::allocate_int(type_);
        case kSpecCpu:
            return Element::allocate_float(cpu_);
        case kSpecKsu:
            return Element::allocate_float(ksu_);
        case kSpecTimeStamp:
            return Element::allocate_int64(timeStamp_);
        default:
            return Context::fetch(spec);
    }
}

int FairShareData::do_insert(QW_Specification spec, Element* e) {
    if (!e) return 0;
    switch (spec) {
        case kSpecName: {
            string text;
            if (e->type() != QW_STRING) return 0;
            // Name and type may come in either order, as each rebuilds the key from what is held
            // so far: on a new record the name bob gives USER_bob, and a later type 1 turns it
            // into GROUP_bob.
            setName(e->to_string(text), type_);
            return 1;
        }
        case kSpecType: {
            int v = 0;
            if (!e->to_int(v)) return 0;
            setName(name_, v);
            return 1;
        }
        case kSpecCpu:
            return e->to_float(cpu_);
        case kSpecKsu:
            return e->to_float(ksu_);
        case kSpecTimeStamp:
            return e->to_int64(timeStamp_);
        default:
            return Context::do_insert(spec, e);
    }
}

int FairShareData::verify_content() {
    if (name_.empty() || (type_ != FairShare::USER && type_ != FairShare::GROUP) ||
        !usageOk(cpu_) || !usageOk(ksu_)) {
        dprintfx(dbg::ERROR,
                 "FAIRSHARE_WARNING: %s: a fair-share record \"%s\" of type %d with Cpu %lf and "
                 "Ksu %lf is refused.\n",
                 __PRETTY_FUNCTION__, name_.c_str(), type_, cpu_, ksu_);
        return 0;
    }
    return 1;
}

int FairShareData::routeFastPath(QwStream& s) {
    if (s.direction() == XDR_FREE) return 1;
    // The values pass through locals so that a stream that fails halfway leaves the record
    // untouched.
    string name = name_;
    int type = type_;
    double cpu = cpu_;
    double ksu = ksu_;
    int64_t stamp = timeStamp_;
    if (!(s.route(name) && s.route(type) && s.route(cpu) && s.route(ksu) && s.route(stamp))) {
        return 0;
    }
    if (!s.decoding()) return 1;
    setName(name, type);
    setUsage(cpu, ksu, stamp);
    // The values are already stored when the check runs, so after a 0 here the caller must discard
    // the record, as FairShareHashtable does.
    return verify_content();
}
