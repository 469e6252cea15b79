/*
 * Holds a requirement's amounts per multiprogramming entry and the scheduler's states per space,
 * both lists growing on demand and reading as 0 outside their range. The selected id indexes both,
 * so set_mpl_id decides which amount and which state the short forms use. A resolution begins with
 * resetReqState, which also fills the saved state that restoreReqState later puts back. Name and
 * amounts alone are encoded.
 */
#include "model/QwResourceReq.h"

#include <algorithm>

#include "log/Log.h"
#include "model/ModelRoute.h"
#include "model/ModelSpecs.h"

namespace {
Context* createResourceReq() {
    return new QwResourceReq;
}
// The static object registers the allocator during static initialisation, so that the factory can
// create this record from its type number.
struct Registrar {
    Registrar() {
        ContextFactory::add_context_allocator(model_type::RESOURCE_REQ, createResourceReq);
    }
} registrar;
}  // namespace

QwResourceReq::QwResourceReq() : amounts_(0, 5), _req_state(0, 3) {
    register_model_spec_names();
}

QwResourceReq::QwResourceReq(const string& name, int64_t amount) : QwResourceReq() {
    name_ = name;
    amounts_.insert(amount);
}

QwResourceReq::~QwResourceReq() = default;

// The selection is copied too, but states and saved states are not: the clone starts unresolved.
QwResourceReq* QwResourceReq::clone() const {
    auto* r = new QwResourceReq;
    r->name_ = name_;
    for (int i = 0; i < amounts_.size(); ++i) r->amounts_.insert(amounts_[i]);
    r->mplId_ = mplId_;
    return r;
}

QW_Type QwResourceReq::sub_type() const {
    return model_type::RESOURCE_REQ;
}

int64_t QwResourceReq::amount() const {
    return amount(mplId_);
}

int64_t QwResourceReq::amount(int mpl) const {
    if (mpl < 0 || mpl >= amounts_.size()) return 0;
    return amounts_[mpl];
}

// Entries skipped while growing are filled with 0: setting entry 3 to 50 when only entry 0 exists,
// holding 10, gives 10, 0, 0, 50.
void QwResourceReq::setAmount(int mpl, int64_t value) {
    if (mpl < 0) return;
    while (amounts_.size() <= mpl) amounts_.insert(0);
    amounts_[mpl] = value;
}

int QwResourceReq::reqState(int space) const {
    if (space < 0 || space >= _req_state.size()) return 0;
    return _req_state[space];
}

void QwResourceReq::setReqState(int space, int state) {
    if (space < 0) return;
    while (_req_state.size() <= space) _req_state.insert(0);
    _req_state[space] = state;
}

void QwResourceReq::resetReqState() {
    // The size must cover the selected entry, which is read below even if it has no amount: with 2
    // amounts, 1 state and id 3 there will be 4 states.
    const int n = std::max({amounts_.size(), _req_state.size(), mplId_ + 1, 1});
    while (_req_state.size() < n) _req_state.insert(0);
    for (int i = 0; i < _req_state.size(); ++i) _req_state[i] = REQ_NOT_RESOLVED;
    if (mplId_ < 0) return;
    const size_t at = static_cast<size_t>(mplId_);
    if (savedState_.size() <= at) savedState_.resize(at + 1, REQ_NOT_RESOLVED);
    // The loop above has just cleared this state, so the saved value is REQ_NOT_RESOLVED, and a
    // later restore undoes a resolved or short mark.
    savedState_[at] = _req_state[mplId_];
}

void QwResourceReq::restoreReqState() {
    setReqState(savedReqState());
}

int QwResourceReq::savedReqState() const {
    if (mplId_ < 0 || static_cast<size_t>(mplId_) >= savedState_.size()) return REQ_NOT_RESOLVED;
    return savedState_[static_cast<size_t>(mplId_)];
}

int QwResourceReq::encode(QwStream& s) {
    using namespace model_route;
    return stringField(s, resreq_spec::NAME, name_) &&
           field(s, resreq_spec::AMOUNTS, fetch(resreq_spec::AMOUNTS));
}

Element* QwResourceReq::fetch(QW_Specification spec) {
    switch (spec) {
        case resreq_spec::NAME:
            return Element::allocate_string(name_);
        case resreq_spec::AMOUNTS:
            return Element::allocate_array(QW_INT64, amounts_);
        default:
            return nullptr;
    }
}

int QwResourceReq::do_insert(QW_Specification spec, Element* e) {
    using namespace model_route;
    switch (spec) {
        case resreq_spec::NAME:
            return toString(e, name_);
        case resreq_spec::AMOUNTS:
            return toInt64s(e, amounts_);
        default:
            return Context::do_insert(spec, e);
    }
}

int QwResourceReq::verify_content() {
    if (name_.empty()) {
        dprintfx(dbg::ERROR, "QwResourceReq: a resource requirement without a name is refused.\n");
        return 0;
    }
    // The setters accept negative amounts, so the check is made here; zero amounts, or none at
    // all, pass.
    for (int i = 0; i < amounts_.size(); ++i) {
        if (amounts_[i] < 0) {
            dprintfx(dbg::ERROR, "QwResourceReq: requirement %s asks for a negative amount.\n",
                     name_.c_str());
            return 0;
        }
    }
    return 1;
}
