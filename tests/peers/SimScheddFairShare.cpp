// The simulated schedd's fair-share use (see SimSchedd.h, "fair share"): the
// use of the steps it plays, by their users and groups, sent to the central
// manager as a schedd sends its table, and the central manager's orders to
// reset it or to restore a saved one.
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>

#include "model/FairShare.h"
#include "model/FairShareData.h"
#include "model/FairShareHashtable.h"
#include "model/Job.h"
#include "model/Step.h"
#include "peers/RawRecord.h"
#include "peers/SimSchedd.h"
#include "stream/Datum.h"
#include "util/Element.h"

namespace qwpeers {

namespace {

const char* const kLabel = "SimSchedd fair share";
// The orders' kinds, as the central manager sends them.
constexpr int kReset = 0;
constexpr int kRestore = 1;

}  // namespace

// The switch gates sending the table and taking orders. noteFairShareUse does not look at it, so
// use gathers while it is off and is in the first table sent once it is on.
void SimSchedd::setFairShare(bool on) {
    fairShare_.store(on);
}

std::map<std::string, double> SimSchedd::fairShareUse() const {
    std::lock_guard<std::mutex> g(m_);
    return fairShareUse_;
}

// The caller holds m_: held_ and the records are read here without a lock, and m_ cannot be taken
// twice. The id splits at its last dot, so "host.12.3" is step index 3 of job "host.12". Both
// strings have to come in empty, since the path through the records fills in "No_Group" just where
// *group is still empty.
bool SimSchedd::ownerAndGroup(const std::string& step, std::string* owner,
                              std::string* group) const {
    const size_t dot = step.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string id = step.substr(0, dot);
    const size_t index = static_cast<size_t>(std::strtoul(step.c_str() + dot + 1, nullptr, 10));
    auto held = held_.find(id);
    if (held != held_.end() && index < held->second.steps.size()) {
        *owner = held->second.owner;
        const std::string& g = held->second.steps[index].group;
        *group = g.empty() ? "No_Group" : g;
        return true;
    }
    for (Job* job : heldRecords(true)) {
        // Compared before the discard below, after which the job's name may not be read.
        const bool mine = job->name().str() == id;
        if (mine) {
            *owner = job->owner().str();
            size_t i = 0;
            for (UiLink<Step>* l = job->steps().first(); l && l->element; l = l->next, ++i)
                if (i == index) *group = l->element->stepVars().groupName().str();
            if (group->empty()) *group = "No_Group";
        }
        Element::discard(job);
        if (mine) return true;
    }
    return false;
}

// Adds the same seconds to the user's entry and to the group's: 30 seconds of a step without a
// group put 30 on its owner and 30 on "No_Group". A step of no known job counts for nobody.
void SimSchedd::noteFairShareUse(const std::string& step, double seconds) {
    std::lock_guard<std::mutex> g(m_);
    std::string owner, group;
    if (!ownerAndGroup(step, &owner, &group)) return;
    fairShareUse_[FairShare::formKey(string(owner), FairShare::USER).str()] += seconds;
    fairShareUse_[FairShare::formKey(string(group), FairShare::GROUP).str()] += seconds;
    // Name and type are kept under the same key as the use, because sendFairShareData needs both
    // for its entries and looks them up by that key.
    fairShareNames_[FairShare::formKey(string(owner), FairShare::USER).str()] = {owner,
                                                                                FairShare::USER};
    fairShareNames_[FairShare::formKey(string(group), FairShare::GROUP).str()] = {
        group, FairShare::GROUP};
}

bool SimSchedd::sendFairShareData() {
    if (!fairShare_.load()) return false;
    datum buffer{};
    {
        QwStream s(&buffer, XDR_ENCODE);
        string name(name_);
        // Held from the count to the last entry, so that the count sent matches the entries that
        // follow it. The block ends before the sending, which runs without m_.
        std::lock_guard<std::mutex> g(m_);
        int count = static_cast<int>(fairShareUse_.size());
        s.route(name);
        s.route(count);
        const int64_t now = static_cast<int64_t>(::time(nullptr));
        for (const auto& [key, used] : fairShareUse_) {
            const auto& [who, type] = fairShareNames_[key];
            FairShareData d(string(who), used, now, type, -1, 0);
            d.routeFastPath(s);
        }
        s.endofrecord(1);
    }
    std::string bytes(buffer.data ? static_cast<const char*>(buffer.data) : "",
                      static_cast<size_t>(buffer.size));
    std::free(buffer.data);
    return send(AllCommands::sendFairShareData, bytes, 1).answered();
}

// No value means that fair share is off or the conversation is no fair-share order; -1 is a
// refusal and 0 an order taken. The new tables are built in local maps and put in place at the
// end, so a refused order leaves the use as it was.
std::optional<SimMaster::Answer> SimSchedd::fairShareOrder(const ReceivedConversation& c) {
    if (!fairShare_.load() || !c.headerOk || c.number() != AllCommands::FairShareOrder)
        return std::nullopt;
    SimMaster::Answer refused;
    refused.ack = -1;
    if (c.records.empty()) return refused;
    MemoryReader r(frame(c.records.front()));
    QwStream& s = r.stream();
    s.decode();
    int order = -1;
    if (!s.route(order)) return refused;
    std::map<std::string, double> use;
    std::map<std::string, std::pair<std::string, int>> names;
    if (order == kRestore) {
        string tableName;
        FairShareHashtable table(string("restored"));
        if (!s.route(tableName) || !table.routeFastPath(s, kLabel)) return refused;
        for (auto it = table.table().begin(); it != table.table().end(); ++it) {
            FairShareData* d = it.value();
            if (!d) continue;
            use[d->fsKey().str()] = d->cpu();
            names[d->fsKey().str()] = {d->name().str(), d->fsType()};
        }
    } else if (order != kReset) {
        return refused;
    }
    {
        // A reset empties the use; a restore puts the saved one in its place.
        std::lock_guard<std::mutex> g(m_);
        // For a reset both maps are still empty here, which is what clears the use. They are
        // replaced under one lock so that their keys stay the same.
        fairShareUse_ = std::move(use);
        fairShareNames_ = std::move(names);
    }
    SimMaster::Answer took;
    took.ack = 0;  // an order taken is answered 0
    return took;
}

}  // namespace qwpeers
