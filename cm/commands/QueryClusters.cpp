/*
 * Answers the cluster query with a record put together on the spot from the configuration, the
 * multi-cluster record, the dispatch state and the published floating resources. do_command
 * decodes the request, has ownClusterRecord build the record when ALL is set, and routes it before
 * the ending integer. Each source may be absent, in which case its fields keep the record's
 * defaults.
 */
#include "cm/commands/QueryClusters.h"

#include <memory>

#include "api/CmdParms.h"
#include "cm/commands/QueryAnswer.h"
#include "cm/resources/ConsumableInventory.h"
#include "cm/ks/KsManager.h"
#include "cm/ks/KsState.h"
#include "cm/sched/DispatchState.h"
#include "config/Expression.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/QwClusterRecord.h"
#include "model/QwMCluster.h"
#include "stream/QwStream.h"
#include "trans/MachineQueue.h"

namespace {
constexpr RouteFlag_t kClusterRoute = 0x38000012;
constexpr const char* kFn = "QueryClusters::ownClusterRecord";
}  // namespace

QueryClusters::~QueryClusters() = default;

QwClusterRecord* QueryClusters::ownClusterRecord() {
    auto* r = new QwClusterRecord;
    if (QwMCluster* own = QwMCluster::getMCluster()) {
        r->name = own->name();
        // The reference came with getMCluster and goes back once the name is taken.
        own->rel_ref(kFn);
    }
    r->servingCm = string(MachineQueue::senderName());
    if (DispatchState* d = DispatchState::installed()) r->negotiatorInterval = d->dispatch_interval.load();
    if (QwConfig* cfg = QwConfig::current()) {
        if (QwCluster* c = cfg->cluster()) {
            for (const std::string& cmName : c->central_managers()) r->centralManagers.push_back(string(cmName));
            r->schedulerType = c->scheduler_type();
            r->kestraneSupport = c->kestrane_support() ? 1 : 0;
            if (Expression* e = c->machprio()) r->machprio = string(e->format());
            if (Expression* e = c->sysprio()) r->sysprio = string(e->format());
            for (const std::string& name : c->schedule_by_resources())
                r->scheduleByResources.push_back(string(name));
        }
        // The cluster and its expressions are reached through cfg, so its reference is held until
        // the last of them is read.
        cfg->rel_ref(kFn);
    }
    for (const ClusterResources::Published& f : ClusterResources::publishedFloating())
        r->floating.push_back({string(f.name), f.total, f.available});
    // A Kestrane machine is present while its control system is active.
    KsState* ks = KsState::installed();
    // All three must hold: the state is installed, the machine is configured and its control
    // system is active; otherwise 0.
    r->kestranePresent = ks && ks->kestraneConfigured() && KsManager::ksActive() ? 1 : 0;
    return r;
}

void QueryClusters::do_command() {
    dprintfx(dbg::PARAMS, "Got Query clusters command\n");
    dprintfx(dbg::TIMER, "@@@ QueryClusters\n");
    std::unique_ptr<QueryParms, query_answer::Discard> parms(query_answer::decodeQueryParms(*stream_));
    // An unreadable request gets no ending integer either, only status 0.
    if (!parms) {
        dprintfx(dbg::ALWAYS, "QueryClusters cannot receive QueryParms.\n");
        setStatus(0);
        return;
    }
    stream_->setRouteFlag(kClusterRoute);
    stream_->encode();
    int ok = 1;
    if (parms->flags() & QueryParms::ALL) {
        std::unique_ptr<QwClusterRecord, query_answer::Discard> record(ownClusterRecord());
        Element* e = record.get();
        if (!stream_->route(e)) {
            dprintfx(dbg::ALWAYS, "Cannot send cluster\n");
            ok = 0;
        }
    } else {
        dprintfx(dbg::ALWAYS, "Unknown query machines command type\n");
    }
    // After a failed record the ending is not sent and the status stays 0. Unknown flags leave ok
    // at 1, so the ending goes out alone.
    if (ok) ok = query_answer::sendEndingInteger(*stream_);
    stream_->setRouteFlag(0);
    setStatus(ok);
}
