// The other clusters' up and down states: the short threads that mark a
// cluster up, down or reset, what that does to the scale-across steps on the
// main cluster, the main's polling of the local clusters and the contact
// requests. Steps without scale-across data (every ordinary step of the
// step index) are passed over.
#include <map>
#include <vector>

#include "cm/records/RecordState.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/ClusterLinkTransactions.h"
#include "cm/scaleacross/JobDistributionTransactions.h"
#include "cm/scaleacross/ScaleAcrossState.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "model/QwMCluster.h"
#include "thread/Thread.h"
#include "trans/Machine.h"

namespace {

// A change of state runs in a short thread that holds a reference on its QwMCluster, and
// set_cluster_up decides there whether anything is left to do, so a repeated notice ends early. On
// the main cluster the change is then carried into the arrivals entries of the scale-across steps,
// with the step's read lock taken first and its scale-across write lock second. Messages to
// schedds are queued after these step locks are released. A cluster that is taken for up while
// contact with its central manager is unknown leads to a contact request through its gateway.
const char* const kStepLock = "_scale_across_lock";

// The scale-across steps of the step index, each with a reference taken
// with label; the index is read under its shared lock only while they are
// collected.
std::vector<cmStep*> scaleAcrossSteps(const char* label) {
    // The reference keeps a step alive once the index lock is gone, so a caller must release every
    // entry, including those it leaves unchanged. Steps without scaleAcrossData are left out here,
    // which is why the callers use that pointer without testing it.
    std::vector<cmStep*> out;
    auto& index = RecordState::the().global_steppath;
    BTreeManager<cmStep, string>::NodePath path(0, 5);
    index.scan(path, [&](cmStep* s, void*, void*) {
        if (!s->scaleAcrossData) return;
        s->get_ref(label);
        out.push_back(s);
    });
    return out;
}

// NOT_SENT and NOT_FOUND give false: with an entry in one of these states there is no offer to
// follow up when its cluster goes down or comes back.
bool activeState(int s) {
    return s == StepCluster::SENT || s == StepCluster::RECEIVED || s == StepCluster::TIMEOUT;
}

}  // namespace

// ---------------------------------------------------------------- starting the threads

bool ScaleAcrossState::startClusterThread(void (*body)(void*), const char* name,
                                          QwMCluster* cluster, const char* starter, bool reset) {
    // The reference is taken before the thread starts, because the caller may drop its own before
    // the body runs. On success it belongs to the body, which releases it as its last act.
    cluster->get_ref(starter);
    const int rc = Thread::start(Thread::default_attrs, body, cluster, 0, name);
    if (rc >= 0) return true;
    dprintfx(dbg::ALWAYS,
             reset ? "%s: Can not start new thread to reset cluster state. rc = %d\n"
                   : "%s: Can not start new thread to change cluster state. rc = %d\n",
             starter, rc);
    // No body will run, so the reference meant for it is given back here.
    cluster->rel_ref(starter);
    return false;
}

// A cluster without known contact is not marked up here; only the contact request goes out. The UP
// flag stays clear, so a later call comes through here again.
void ScaleAcrossState::startClusterUpThread(QwMCluster* cluster) {
    const char* const fn = "virtual void cm::startClusterUpThread(QwMCluster*)";
    if (!cluster || cluster->flagIsSet(QwMCluster::UP)) return;
    if (cluster->flagIsSet(QwMCluster::CM_CONTACT)) {
        dprintfx(sa_log::CLUSTER, "SA: Starting thread to mark cluster %s to UP state.\n",
                 cluster->name().c_str());
        startClusterThread(&ScaleAcrossState::markClusterUpThread, "cm::markClusterUpThread",
                           cluster, fn, false);
        return;
    }
    requestRemoteCMContact(cluster);
}

// The test of UP only spares a needless thread. The flag can change before the thread runs, so
// markClusterDown decides again by the result of set_cluster_up.
void ScaleAcrossState::startClusterDownThread(QwMCluster* cluster) {
    const char* const fn = "virtual void cm::startClusterDownThread(QwMCluster*)";
    if (!cluster || !cluster->flagIsSet(QwMCluster::UP)) return;
    dprintfx(sa_log::CLUSTER, "SA: Starting thread to mark cluster %s to DOWN state.\n",
             cluster->name().c_str());
    startClusterThread(&ScaleAcrossState::markClusterDownThread, "cm::markClusterDownThread",
                       cluster, fn, false);
}

// Unlike the up and down starters this one does not look at the UP flag: a reset concerns a
// cluster in either state, and the thread body sorts out which.
void ScaleAcrossState::startResetClusterThread(QwMCluster* cluster) {
    const char* const fn = "virtual void cm::startResetClusterThread(QwMCluster*)";
    if (!cluster) return;
    dprintfx(sa_log::CLUSTER, "SA: Starting thread to reset cluster %s state.\n",
             cluster->name().c_str());
    startClusterThread(&ScaleAcrossState::resetClusterThread, "cm::resetClusterThread", cluster, fn,
                       true);
}

// ---------------------------------------------------------------- the thread bodies

void ScaleAcrossState::markClusterUpThread(void* arg) {
    auto* cluster = static_cast<QwMCluster*>(arg);
    if (!cluster) QW_FATAL("cluster!=__null");
    // The body is a plain function for Thread::start, so it finds the state object through
    // installed(). When there is none the marking is skipped, but the reference is still released.
    if (ScaleAcrossState* state = installed()) state->markClusterUp(cluster);
    cluster->rel_ref("static void cm::markClusterUpThread(void*)");
}

void ScaleAcrossState::markClusterDownThread(void* arg) {
    auto* cluster = static_cast<QwMCluster*>(arg);
    if (!cluster) QW_FATAL("cluster!=__null");
    if (ScaleAcrossState* state = installed()) state->markClusterDown(cluster);
    cluster->rel_ref("static void cm::markClusterDownThread(void*)");
}

void ScaleAcrossState::resetClusterThread(void* arg) {
    auto* cluster = static_cast<QwMCluster*>(arg);
    if (!cluster) QW_FATAL("cluster!=__null");
    if (ScaleAcrossState* state = installed()) {
        // Going down first makes the steps forget what the cluster had before its reset. With
        // known contact, an idle step whose entry is RECEIVED goes to TIMEOUT in markClusterDown
        // and to SENT in markClusterUp. Without the first half, markClusterUp would find the
        // cluster already up and do nothing.
        if (cluster->flagIsSet(QwMCluster::UP)) state->markClusterDown(cluster);
        state->markClusterUp(cluster);
    }
    cluster->rel_ref("static void cm::resetClusterThread(void*)");
}

// ---------------------------------------------------------------- up

void ScaleAcrossState::markClusterUp(QwMCluster* cluster) {
    const char* const fn = "void cm::markClusterUp(QwMCluster*)";
    const char* name = cluster->name().c_str();
    dprintfx(sa_log::CLUSTER, "%s: Attempting to mark cluster %s UP.\n", fn, name);
    // A zero result means the flag was set already. Of two threads started for the same cluster,
    // the later one stops here and does not handle the steps twice.
    if (!cluster->set_cluster_up(1)) {
        dprintfx(sa_log::CLUSTER, "%s: Cluster %s is already up. No action taken.\n", fn, name);
        return;
    }
    dprintfx(sa_log::CLUSTER, "%s: Cluster %s is marked UP.\n", fn, name);
    if (isScaleAcrossMain()) {
        for (cmStep* step : scaleAcrossSteps(fn)) {
            cmStep::readLock(step, fn, __LINE__);
            {
                ScaleAcrossStepData* d = step->scaleAcrossData;
                WriteGuard g(d->lock, kStepLock, fn);
                const int state = d->arrivals.stateOf(cluster);
                const bool contact = cluster->flagIsSet(QwMCluster::CM_CONTACT);
                const bool idle = step->state() == Step::STATE_IDLE;
                // With contact, an idle step goes from SENT, RECEIVED or TIMEOUT to SENT; a step
                // in another state keeps its entry, and the timer starts in both cases. Without
                // contact, an idle step falls back to NOT_SENT, which lets insert_sending_list
                // pick the cluster again.
                if (contact && activeState(state)) {
                    // The cluster is offered the idle step again.
                    if (idle) d->arrivals.state(cluster, StepCluster::SENT);
                    // The timer is started with the step's scale-across lock held, as at the other
                    // places that start it.
                    ScaleAcrossState::startStepTimer(step);
                } else if (!contact && idle) {
                    d->arrivals.state(cluster, StepCluster::NOT_SENT);
                }
            }
            cmStep::unlock(step, fn, __LINE__);
            step->rel_ref(fn);
        }
        // The schedds are asked to refetch only after the loop has put the entries in order and
        // released the step locks.
        if (cluster->flagIsSet(QwMCluster::CM_CONTACT))
            send_status(&ScaleAcrossState::sendRefetchTx, cluster);
    }
    // This also runs on a local cluster, which has no step entries to mend. It returns at once
    // when contact is known.
    requestRemoteCMContact(cluster);
}

// ---------------------------------------------------------------- down

void ScaleAcrossState::markClusterDown(QwMCluster* cluster) {
    const char* const fn = "void cm::markClusterDown(QwMCluster*)";
    const char* name = cluster->name().c_str();
    dprintfx(sa_log::CLUSTER, "%s: Attempting to mark cluster %s DOWN.\n", fn, name);
    // As in markClusterUp, only the call that really changes the flag goes on to the steps.
    if (!cluster->set_cluster_up(0)) {
        dprintfx(sa_log::CLUSTER, "%s: Cluster %s is already down. No action taken.\n", fn, name);
        return;
    }
    dprintfx(sa_log::CLUSTER, "%s: Cluster %s is marked DOWN.\n", fn, name);
    if (!isScaleAcrossMain()) return;

    // The steps to confirm again, by schedd machine.
    std::map<std::string, std::vector<string>> bySchedd;
    // The loop only gathers step ids; the messages go out after it, when no step lock is held.
    // Steps of the same schedd share one message.
    for (cmStep* step : scaleAcrossSteps(fn)) {
        cmStep::readLock(step, fn, __LINE__);
        {
            ScaleAcrossStepData* d = step->scaleAcrossData;
            WriteGuard g(d->lock, kStepLock, fn);
            const int stepState = step->state();
            // Example: a pending step has A and B at RECEIVED and C at NOT_SENT. When A goes down,
            // A becomes TIMEOUT, B goes back to SENT and C stays. Had the step been idle, only A
            // would change and no schedd would be told. For a step that is neither idle nor
            // pending, no entry changes.
            if (activeState(d->arrivals.stateOf(cluster))) {
                bool confirm = false;
                for (StepCluster* c : d->arrivals.entries()) {
                    if (c->cluster() == cluster) {
                        if (stepState == Step::STATE_IDLE || stepState == Step::PENDING)
                            d->arrivals.state(cluster, StepCluster::TIMEOUT);
                    } else if (stepState == Step::PENDING && c->state() == StepCluster::RECEIVED) {
                        // A pending step counted on the lost cluster, so the copies that arrived
                        // elsewhere have to be confirmed anew; SENT marks them as awaited again.
                        d->arrivals.state(c->cluster(), StepCluster::SENT);
                        confirm = true;
                    }
                }
                if (confirm && step->scheddMachine) {
                    bySchedd[step->scheddMachine->name().str()].push_back(step->id());
                    ScaleAcrossState::startStepTimer(step);
                }
            }
        }
        cmStep::unlock(step, fn, __LINE__);
        step->rel_ref(fn);
    }
    for (auto& [schedd, ids] : bySchedd) {
        // The machine is looked up by name, and one that is no longer found is passed over.
        // find_machine gives a reference, released once the message is queued.
        Machine* m = Machine::find_machine(schedd.c_str());
        if (!m) continue;
        m->queueSchedd(new ClusterDownOutboundTx(cluster->name(), ids));
        m->rel_ref(fn);
    }
}

// ---------------------------------------------------------------- the machines

int ScaleAcrossState::send_status(int (*fn)(cmMachine*, void*), void* arg) {
    const char* const label = "int cm::send_status(int (*)(cmMachine*, void*), void*)";
    // The machines are collected with references first, so that fn and the machine locks are not
    // used inside Machine::forEach.
    std::vector<cmMachine*> machines;
    Machine::forEach([&](Machine& m) {
        if (auto* cm = dynamic_cast<cmMachine*>(&m)) {
            cm->get_ref(label);
            machines.push_back(cm);
        }
    });
    // The result is 1 when no machine was heard from, otherwise that of the last call of fn. If fn
    // gives 1 for the first machine and 0 for the second, a third is not visited and the result is
    // 0.
    int result = 1;
    bool go = true;
    for (cmMachine* m : machines) {
        if (go) {
            const char* name = m->name().c_str();
            dprintfx(
                dbg::LOCKING,
                " LOCK: Requested shared lock for cm_machine for machine %s in cm::send_status\n",
                name);
            m->lockMachineRead(label);
            dprintfx(
                dbg::LOCKING,
                " LOCK: Acquired shared lock for cm_machine for machine %s in cm::send_status\n",
                name);
            // fn runs under the machine's shared lock, so it must not ask for the exclusive lock
            // of the same machine.
            if (m->flagIsSet(cmMachine::HEARD_FROM)) {
                result = fn(m, arg);
                go = result != 0;
            }
            m->unlockMachine(label);
            dprintfx(
                dbg::LOCKING,
                " LOCK: Released shared lock for cm_machine for machine %s in cm::send_status\n",
                name);
        }
        // This stands outside the test of go: machines after an early stop still hold a reference
        // to give back.
        m->rel_ref(label);
    }
    return result;
}

// The answer is 1 even when nothing was queued, since 0 would end the walk in send_status and
// leave the remaining schedds without the request.
int ScaleAcrossState::sendRefetchTx(cmMachine* machine, void* arg) {
    auto* cluster = static_cast<QwMCluster*>(arg);
    if (machine && cluster && machine->flagIsSet(cmMachine::SCHEDD_UP))
        machine->queueSchedd(new RefetchJobsOutboundTx({cluster->name()}));
    return 1;
}

// ---------------------------------------------------------------- polling and contact

void ScaleAcrossState::pollingLocalCM() {
    const char* const fn = "void cm::pollingLocalCM()";
    dprintfx(dbg::PARAMS, "SA: polling local CMs.\n");
    QwMCluster* own = QwMCluster::getMCluster();
    if (!own) return;
    for (int i = 0; i < own->memberCount(); ++i) {
        QwMCluster* c = own->member(i);
        if (!c) break;
        const int flags = c->flags();
        // The flags are read once, so both tests see the same state. A cluster that is up needs no
        // poll, and one still not up is polled again at the next call.
        if ((flags & QwMCluster::MAIN) || (flags & QwMCluster::UP)) continue;
        dprintfx(sa_log::CLUSTER, "SA: queue polling request for local CM, %s.\n",
                 c->name().c_str());
        queueCM(c, new PollingLocalCMOutboundTransaction(c));
    }
    own->rel_ref(fn);
}

void ScaleAcrossState::requestRemoteCMContact(QwMCluster* cluster) {
    // Contact with a central manager the configuration names is known
    // already: there is nothing to ask for.
    if (!cluster || cluster->flagIsSet(QwMCluster::CM_CONTACT)) return;
    QwMCluster* own = QwMCluster::getMCluster();
    if (!own) return;
    // The own record is needed only as proof that this cluster is configured in a multi-cluster;
    // it is not used further, so its reference goes back at once.
    own->rel_ref("void QwMCluster::requestRemoteCMContact(QwMCluster*)");
    RemoteCMContactOutboundTransaction::queueToGateway(
        cluster, new RemoteCMContactOutboundTransaction(cluster));
}

void ScaleAcrossState::requestMainCMContact() {
    const char* const fn = "void cm::requestMainCMContact()";
    QwMCluster* own = QwMCluster::getMCluster();
    if (!own) return;
    QwMCluster* main = QwMCluster::getMainCluster();
    if (main && main != own) {
        auto* t = new FirstRemoteCMContactOutboundTransaction(main);
        // queueToGateway releases the transaction when the cluster names no gateway. This extra
        // reference keeps it valid for the log line after the call.
        t->get_ref(fn);
        dprintfx(dbg::REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", fn,
                 static_cast<void*>(t), t->display_ref());
        RemoteCMContactOutboundTransaction::queueToGateway(main, t);
        // The count is printed less one before the release, because rel_ref may destroy the
        // transaction and it could not be asked afterwards.
        dprintfx(dbg::REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", fn,
                 static_cast<void*>(t), t->display_ref() - 1);
        t->rel_ref(fn);
    }
    if (main) main->rel_ref(fn);
    own->rel_ref(fn);
}
