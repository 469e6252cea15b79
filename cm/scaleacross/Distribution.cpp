// Scale-across jobs between the clusters: the main cluster offers a new
// scale-across step to the local clusters (through the job's schedd, 173)
// and hands the schedd the job's data (108); a local cluster tells the main
// when the copy of a step arrived (172); the job maps of a remote send-all
// answer are applied to the jobs they come with.
#include <cstdlib>
#include <memory>
#include <set>

#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/JobDistributionTransactions.h"
#include "cm/scaleacross/MetaScheduler.h"
#include "cm/scaleacross/MetaTransaction.h"
#include "cm/scaleacross/ScaleAcrossState.h"
#include "log/Log.h"
#include "model/ClusterInfo.h"
#include "model/ModelSpecs.h"
#include "model/QwMCluster.h"
#include "model/StepVars.h"
#include "stream/QwStream.h"
#include "trans/Machine.h"

namespace {

// On the main cluster a new or repeated step passes through reconcileStepClusters, which either
// rebuilds its arrivals from the clusters it names or has distribute_job choose the targets. The
// chosen clusters are marked SENT, one message goes to the job's schedd and the step timer starts.
// On a local cluster the same entry points only report the step to the main, and only when it
// carries FROM_OTHER_CLUSTER, the flag that receiveJobMaps sets. The arrivals and distribution
// messages are shared between threads and are changed under the step's scale-across lock.
const char* const kStepLock = "_scale_across_lock";

// The fields a job map may fill: what another cluster tells of the job's
// place among the clusters, nothing of its steps or its owner.
const std::set<QW_Specification> kMapFields = {job_spec::CLUSTER_INFO, job_spec::REMOTE_CLUSTER,
                                               job_spec::REMOTE_FLAG};

// Null covers a missing job, a job without steps and a first step that is not a cmStep, so callers
// need a single test.
cmStep* firstStepOf(cmJob* job) {
    return job ? dynamic_cast<cmStep*>(job->firstStep()) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- the main cluster

void ScaleAcrossState::insert_sending_list(cmStep* step, QwMCluster* cluster,
                                           std::vector<string>& names) {
    // The caller must hold the scale-across write lock of the step, since both the arrivals and
    // the message text are changed here.
    ScaleAcrossStepData* d = step->scaleAcrossData;
    const int s = d->arrivals.stateOf(cluster);
    const int flags = cluster->flags();
    const char* name = cluster->name().c_str();
    if ((flags & QwMCluster::UP) && (flags & QwMCluster::CM_CONTACT)) {
        // A cluster at SENT, RECEIVED or TIMEOUT is not named again, so distributing the same job
        // twice does not offer it twice. Example: with A at NOT_SENT and B at RECEIVED, both
        // reachable, only A is added and becomes SENT.
        if (s == StepCluster::NOT_SENT || s == StepCluster::NOT_FOUND) {
            names.push_back(cluster->name());
            d->arrivals.state(cluster, StepCluster::SENT);
        }
        return;
    }
    // An unreachable cluster gets no offer, just a line saying why: either it is down, or it is up
    // but its central manager is not known.
    d->distributionMessages += (flags & QwMCluster::UP)
                                   ? qw_format("Cluster %s: CM contact is unknown.\n", name).c_str()
                                   : qw_format("Cluster %s: cluster is down\n", name).c_str();
    if (s == StepCluster::NOT_FOUND) d->arrivals.state(cluster, StepCluster::NOT_SENT);
}

void ScaleAcrossState::distribute_job(cmJob* job) {
    const char* const fn = "void cm::distribute_job(cmJob*)";
    if (!job) return;
    ClusterInfo* info = job->clusterInfo();
    if (!info) {
        dprintfx(dbg::ALWAYS,
                 "SA: Distribute: cluster info of job %s is NULL, cannot distribute.\n",
                 job->name().c_str());
        return;
    }
    // The first step stands for the whole job: its arrivals record which clusters were offered the
    // job, and its timer watches the answers.
    cmStep* first = firstStepOf(job);
    QwMCluster* own = QwMCluster::getMCluster();
    if (!first || !first->scaleAcrossData || !own) {
        if (own) own->rel_ref(fn);
        return;
    }
    const std::vector<string> requested = info->requestedClusters;
    std::vector<string> names;
    ScaleAcrossStepData* d = first->scaleAcrossData;
    {
        WriteGuard g(d->lock, kStepLock, fn);
        // The text describes the latest attempt only; without this, messages of earlier calls
        // would pile up.
        d->distributionMessages = string();
        if (info->anyCluster()) {
            dprintfx(dbg::PARAMS, "SA: Distribute: request cluster list is empty or 'any'.\n");
            for (int i = 0; i < own->memberCount(); ++i) {
                QwMCluster* c = own->member(i);
                // A missing member counts as having no flags and so fails the test below. The main
                // cluster is left out silently here, while a request that names it gets a message.
                const int flags = c ? c->flags() : 0;
                if ((flags & QwMCluster::LOCAL) && !(flags & QwMCluster::MAIN))
                    insert_sending_list(first, c, names);
            }
        } else {
            for (const string& name : requested) {
                // The own record is no member of itself.
                QwMCluster* c = name == own->name() ? own : own->getRemoteCluster(name.c_str());
                // getRemoteCluster gives a reference that is released at the end of each round.
                // The own record gets one here to match, so that release does not use up the
                // reference from getMCluster, which is needed until after the loop.
                if (c == own) own->get_ref(fn);
                const int flags = c ? c->flags() : 0;
                if (!c) {
                    d->distributionMessages +=
                        qw_format("Cluster %s: unknown cluster\n", name.c_str()).c_str();
                } else if (flags & QwMCluster::MAIN) {
                    d->distributionMessages +=
                        qw_format("Cluster %s: the main cluster\n", name.c_str()).c_str();
                } else if (!(flags & QwMCluster::LOCAL)) {
                    d->distributionMessages +=
                        qw_format("Cluster %s: does not allow scale-across jobs\n", name.c_str())
                            .c_str();
                } else {
                    insert_sending_list(first, c, names);
                }
                if (c) c->rel_ref(fn);
            }
        }
        if (!d->distributionMessages.empty())
            dprintfx(dbg::DISPATCH, "SA: Distribute: %s", d->distributionMessages.c_str());
    }
    own->rel_ref(fn);
    // Nothing is sent when no cluster is newly chosen, be it that all were offered before or that
    // none can be reached; the reasons for the latter stay in distributionMessages.
    if (names.empty()) return;

    std::string list;
    for (const string& n : names) list += n.str() + " ";
    dprintfx(dbg::PARAMS, "SA: Distribute: job %s to clusters %s\n", job->name().c_str(),
             list.c_str());
    Machine* schedd = Machine::find_machine(job->scheddHost().c_str());
    if (!schedd) {
        dprintfx(dbg::PARAMS, "SA: Distribute: schedd_machine(%s)==NULL\n",
                 job->scheddHost().c_str());
        return;
    }
    schedd->queueSchedd(new DistributeJobOutboundTransaction(job, names));
    schedd->rel_ref(fn);
    // The lock was dropped before the schedd was looked up and the message queued, so it is taken
    // again for the timer. The timer starts only once there is an offer to wait for.
    WriteGuard g(d->lock, kStepLock, fn);
    ScaleAcrossState::startStepTimer(first);
}

namespace {
// A step on its way or running holds the main cluster's own machine as its
// one node there.
bool hasMainNode(int state) {
    return state == Step::PENDING || state == Step::STARTING || state == Step::RUNNING ||
           state == Step::VACATE_PENDING;
}
}  // namespace

void ScaleAcrossState::reconcileStepClusters(cmStep* step, cmStep* received) {
    const char* const fn = "void cmStep::reconcileStepClusters(cmStep*)";
    // Both callers hold the write lock of step. For a new step, received is the step itself, so
    // the list read here is its own.
    ScaleAcrossStepData* d = step->scaleAcrossData;
    const Vector<string>& list = received->clusters();
    bool distribute = false;
    int sent = 0;
    {
        WriteGuard g(d->lock, (std::string(kStepLock) + ", step=" + step->id().str()).c_str(), fn);
        // With no clusters named, the old entries fall back to NOT_SENT, which makes them eligible
        // in insert_sending_list again. Whether the job is then distributed depends on the step's
        // flags.
        if (list.size() == 0) {
            for (StepCluster* c : d->arrivals.entries())
                d->arrivals.state(c->cluster(), StepCluster::NOT_SENT);
            distribute = !step->hasFlag(0x0002 | 0x0008 | 0x0010 | 0x8000);
        } else {
            // A list that names clusters replaces the arrivals completely. Example: for A up with
            // contact, B down and X not configured, A becomes SENT, B becomes TIMEOUT, X gets no
            // entry, and sent is 1.
            d->arrivals.clear();
            QwMCluster* own = QwMCluster::getMCluster();
            for (int i = 0; own && i < list.size(); ++i) {
                QwMCluster* c = own->getRemoteCluster(list[i].c_str());
                if (!c) continue;
                const int flags = c->flags();
                const bool reachable = (flags & QwMCluster::UP) && (flags & QwMCluster::CM_CONTACT);
                d->arrivals.state(c, reachable ? StepCluster::SENT : StepCluster::TIMEOUT);
                if (reachable) ++sent;
                c->rel_ref(fn);
            }
            if (own) own->rel_ref(fn);
        }
    }
    // This waits until the guard above is gone, because distribute_job takes the scale-across lock
    // of the job's first step, which may be this very step.
    if (distribute) {
        if (auto* job = dynamic_cast<cmJob*>(step->JobStep::job())) distribute_job(job);
    } else if (sent > 0) {
        // The timer runs only if at least one cluster was marked SENT; with all of them at TIMEOUT
        // there is no answer to expect.
        WriteGuard g(d->lock, kStepLock, fn);
        ScaleAcrossState::startStepTimer(step);
    }
}

void ScaleAcrossState::processNewScaleAcrossStep(cmStep* step) {
    const char* const fn = "void cm::processNewScaleAcrossStep(cmStep*)";
    if (!step || !step->stepVars().flag(StepVars::SCALE_ACROSS) || !step->scaleAcrossData) return;
    if (isScaleAcrossMain()) {
        // The step's own lock is taken before its scale-across lock, the same order as in
        // markClusterUp and markClusterDown; the reverse order could deadlock with them.
        cmStep::writeLock(step, fn, __LINE__);
        reconcileStepClusters(step, step);
        if (hasMainNode(step->state())) MetaScheduler::reassign_step_main_node(step);
        cmStep::unlock(step, fn, __LINE__);
    } else if (step->stepVars().flag(StepVars::FROM_OTHER_CLUSTER)) {
        // A scale-across step that was submitted here, without the flag, is not reported.
        distributed_step_arrived(step->id());
    }
}

void ScaleAcrossState::processDuplicateScaleAcrossStep(cmStep* step, cmStep* received) {
    const char* const fn = "void cm::processDuplicateScaleAcrossStep(cmStep*, cmStep*)";
    if (!step || !received || !step->stepVars().flag(StepVars::SCALE_ACROSS) ||
        !step->scaleAcrossData)
        return;
    // A repeated step is handled like a new one, except that the clusters come from the received
    // copy while the arrivals changed are those of the step already held. A local cluster reports
    // the arrival once more.
    cmStep::writeLock(step, fn, __LINE__);
    if (isScaleAcrossMain())
        reconcileStepClusters(step, received);
    else if (step->stepVars().flag(StepVars::FROM_OTHER_CLUSTER))
        distributed_step_arrived(step->id());
    cmStep::unlock(step, fn, __LINE__);
}

void ScaleAcrossState::sendJobMap(cmJob* job) {
    const char* const fn = "void ScaleAcrossState::sendJobMap(cmJob*)";
    cmStep* first = firstStepOf(job);
    if (!first || !first->stepVars().flag(StepVars::SCALE_ACROSS) || !isScaleAcrossMain()) return;
    Machine* schedd = Machine::find_machine(job->scheddHost().c_str());
    if (!schedd) return;
    // The map is prepared only after the schedd is found, so that no early return leaves a
    // prepared buffer behind.
    datum* map = job->prepareMap(QwStream::makeRouteFlag(number_of(AllCommands::SendJobMap)));
    // The central manager holds no credential of the job's owner: none goes.
    schedd->queueSchedd(new SendJobMapOutboundTransaction(job, map, nullptr));
    schedd->rel_ref(fn);
}

void ScaleAcrossState::removeDuplicateRemoteJob(const string& jobId, cmMachine* schedd) {
    // The caller's pointer is used as it is: no reference is taken here, so none is released,
    // unlike with find_machine.
    if (!schedd) return;
    dprintfx(dbg::ALWAYS,
             "Sending RemoveDuplicateRemoteJobOutboundTransaction for job %s to schedd on machine "
             "%s\n",
             jobId.c_str(), schedd->name().c_str());
    schedd->queueSchedd(new RemoveDuplicateRemoteJobOutboundTransaction(jobId));
}

// ---------------------------------------------------------------- the local cluster

void ScaleAcrossState::distributed_step_arrived(const string& stepId) {
    dprintfx(dbg::PARAMS, "SA: Step %s arrived\n", stepId.c_str());
    // The step id travels as one response element inside a transaction for the main's central
    // manager. The caller may hold the step's write lock, so the message is only queued here.
    auto* arrived = new MetaResponseStepArrived;
    arrived->_step_id = stepId;
    auto* t = new MetaOutboundTransaction;
    t->add(arrived);
    t->ackTest = true;
    queueMainCM(t);
}

// ---------------------------------------------------------------- job maps

int ScaleAcrossState::receiveJobMaps(QwStream& s, cmJob* job) {
    const char* const fn = "int cm::receiveJobMaps(QwStream&, cmJob*)";
    if (!job) return 0;
    // The flag is added to those already set, and before the maps are read, so it stays even when
    // reading fails. processNewScaleAcrossStep tests it on a local cluster to decide whether the
    // main is told of the arrival.
    if (cmStep* first = firstStepOf(job)) {
        StepVars& v = first->stepVars();
        v.setFlags(v.flags() | StepVars::FROM_OTHER_CLUSTER);
    }
    // There are always two slots, each an integer naming a field and, unless that is 0, a buffer.
    // A first slot with CLUSTER_INFO and a second with 0 thus means integer, buffer, integer.
    for (int slot = 0; slot < 2; ++slot) {
        int spec = 0;
        if (!s.route(spec)) {
            dprintfx(dbg::ALWAYS, "%s: Error encountered routing mapping buffer for job %s.\n", fn,
                     job->name().c_str());
            return 0;
        }
        if (spec == 0) continue;
        const char* field = Element::specification_name(spec);
        datum buffer{};
        if (!s.route(buffer)) {
            dprintfx(dbg::ALWAYS, "%s: Error encountered routing %s buffer for job %s.\n", fn,
                     field, job->name().c_str());
            return 0;
        }
        // The decoder allocates the data of the buffer, and this owner frees it on each way out of
        // the round, including the continue below.
        std::unique_ptr<char, decltype(&free)> owned(buffer.data, &free);
        // The field number comes from the stream, so decode is called only for the listed fields;
        // otherwise a map could overwrite any part of the job. The buffer has been read by now, so
        // skipping it leaves the stream at the next slot.
        if (!kMapFields.count(spec)) {
            dprintfx(dbg::ALWAYS, "%s: Cannot apply %s buffer to job %s.\n", fn, field,
                     job->name().c_str());
            continue;
        }
        dprintfx(sa_log::CLUSTER, "%s: Applying %s buffer to scale across job %s.\n", fn, field,
                 job->name().c_str());
        bool applied;
        {
            // The buffer is decoded by a stream of its own, which must be given the string and
            // count limits of the outer one to hold the nested data to the same bounds.
            QwStream in(&buffer, XDR_DECODE);
            in.setMaxStringLength(s.maxStringLength());
            in.setMaxCount(s.maxCount());
            applied = job->decode(spec, in) != 0;
        }
        if (!applied)
            dprintfx(dbg::ALWAYS, "%s: Cannot apply %s buffer to job %s.\n", fn, field,
                     job->name().c_str());
    }
    // A field that was refused or failed to decode is only logged and still ends in 1. The result
    // 0 means there was no job or the stream itself could not be read.
    return 1;
}
