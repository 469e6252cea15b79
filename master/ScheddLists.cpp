/*
 * Moves schedd names from the central manager's answer to the callers who ask for them. The timer
 * has the master request the list; the outbound transaction reads the answer and gives the names
 * to its taker, and the inbound one sends the public names the master supplies. The list and its
 * rotation cursor share one lock, so an answer sees both in step. Names are kept instead of
 * machine pointers, so no machine reference outlives the reading of an answer.
 */
#include "master/ScheddLists.h"

#include "base/String.h"
#include "log/Log.h"
#include "master/Master.h"
#include "stream/QwStream.h"
#include "trans/AllCommands.h"
#include "trans/Machine.h"
#include "util/Element.h"
#include "util/Vector.h"

namespace {
constexpr uint64_t kSchedds = dbg::PARAMS;
}  // namespace

// ---------------------------------------------------------------- the list

void ActiveSchedds::set(std::vector<std::string> names) {
    WriteGuard g(lock_, "void Master::setActiveSchedds(SimpleVector<QwMachine*>&)");
    names_ = std::move(names);
}

std::vector<std::string> ActiveSchedds::names() const {
    ReadGuard g(lock_, "ActiveSchedds::names");
    return names_;
}

int ActiveSchedds::cursor() const {
    ReadGuard g(lock_, "ActiveSchedds::cursor");
    return cursor_;
}

std::vector<std::string> ActiveSchedds::nextPublic(
    const std::function<bool(const std::string&)>& isPublic) {
    // Held for write: each answer moves the cursor by itself.
    WriteGuard g(lock_, "Vector<string>* Master::getActivePublicSchedds()");
    const int n = static_cast<int>(names_.size());
    // With A, B, C and B not public, the first call moves the cursor from -1 to 0 and gives A, C;
    // the next starts at 1, skips B and gives C, A. A cursor beyond the end of a list that has
    // since become shorter also wraps to 0 here.
    cursor_ = cursor_ + 1 < n ? cursor_ + 1 : 0;
    std::vector<std::string> out;
    if (n < 1) {
        cursor_ = -1;
        return out;
    }
    int first = -1;
    for (int k = 0; k < n && first < 0; ++k)
        if (isPublic(names_[(cursor_ + k) % n])) first = (cursor_ + k) % n;
    if (first < 0) {
        cursor_ = -1;
        return out;
    }
    cursor_ = first;
    for (int i = first; i < n; ++i)
        if (isPublic(names_[i])) out.push_back(names_[i]);
    // The names before the starting one come last, so each public name appears once per list
    // entry, whatever the start.
    for (int i = 0; i < first; ++i)
        if (isPublic(names_[i])) out.push_back(names_[i]);
    return out;
}

// ---------------------------------------------------------------- the timer

int ScheddHostTimer::nextPeriod(int ms) {
    // From 5000 the periods run 10000, 20000 and so on to 320000; the next doubling, 640000, is
    // cut to 600000. A stopped timer's value (0 or less) comes back unchanged, so it is not
    // restarted.
    if (ms <= 0 || ms >= kLongestMs) return ms;
    return ms * 2 < kLongestMs ? ms * 2 : kLongestMs;
}

void ScheddHostTimer::IntervalAction() {
    master_.requestActiveSchedds();
    const int now = interval();
    // Stopped meanwhile (a hand-back): it stays stopped.
    if (now > 0) update_interval(nextPeriod(now));
}

// ---------------------------------------------------------------- 14

GetActiveScheddsOutboundTransaction::GetActiveScheddsOutboundTransaction(Taker take)
    : OutboundTransAction(AllCommands::GetActiveSchedds, SOCKET_STREAM), take_(std::move(take)) {}

void GetActiveScheddsOutboundTransaction::do_command() {
    QwStream* s = stream();
    if (!s || !s->endofrecord(1)) {
        dprintfx(dbg::ALWAYS,
                 "Unable to send endofrecord to central manager for active schedd request.\n");
        setStatus(0);
        return;
    }
    dprintfx(kSchedds, "Requesting list of active schedds from central manager.\n");
    s->decode();
    std::vector<std::string> names;
    if (!readAnswer(*s, &names)) {
        setStatus(0);
        return;
    }
    s->skiprecord();
    // An answer without usable names is not handed on, so the taker keeps what it had, yet the
    // transaction still succeeds.
    if (!names.empty()) {
        dprintfx(kSchedds, "Received %d active schedds from central manager.\n",
                 static_cast<int>(names.size()));
        if (take_) take_(std::move(names));
    }
    setStatus(1);
}

bool GetActiveScheddsOutboundTransaction::readAnswer(QwStream& s, std::vector<std::string>* names) {
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || e == nullptr) {
            dprintfx(dbg::ALWAYS, "Unable to receive active schedd name from central manager.\n");
            return false;
        }
        // The integer only marks the end; its value is not looked at.
        if (e->type() == QW_INTEGER) {
            e->deallocate();
            return true;
        }
        string name;
        e->to_string(name);
        e->deallocate();
        // Only a machine that has a record (those of the configuration): a
        // name in the answer never makes one.
        if (Machine* m = Machine::find_machine(name.c_str(), 1)) {
            names->push_back(name.str());
            m->rel_ref("GetActiveScheddsOutboundTransaction::readAnswer");
        }
    }
}

// ---------------------------------------------------------------- 15

void GetScheddListInboundTransaction::do_command() {
    std::vector<std::string> names;
    if (Master::theMaster) names = Master::theMaster->getActivePublicSchedds();
    dprintfx(dbg::TIMER, "@@@ GetScheddListTx\n");
    stream_->encode();
    Vector<string> values;
    for (const std::string& n : names) values.insert(string(n.c_str()));
    Element* array = Element::allocate_array(QW_STRING, values);
    // The record is ended only if the array went out; the array is released below on either
    // outcome.
    int ok = array != nullptr && stream_->route(array);
    if (ok) ok = stream_->endofrecord(1);
    setStatus(ok);
    if (array) array->deallocate();
}
