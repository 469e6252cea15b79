/*
 * Answers the query in one pass: it decodes the request, picks and loads a machine object, sends
 * an int that says whether data follows, then the object itself. A refusal or a load error just
 * leaves answer null, so one sending path at the end serves success and failure alike. The lock of
 * the chosen object is taken before loading and kept until the object is sent, so another query
 * that takes the same lock cannot reload it halfway through.
 */
#include "cm/commands/QueryKestrane.h"

#include <memory>
#include <vector>

#include "api/CmdParms.h"
#include "cm/commands/QueryAnswer.h"
#include "cm/ks/KsLog.h"
#include "cm/ks/KsState.h"
#include "cm/ks/cmKsMachine.h"
#include "cm/ks/cmKsManager.h"
#include "cm/ks/cmKsPartitionManager.h"
#include "stream/QwStream.h"
#include "thread/NamedLock.h"

namespace {

constexpr const char* kFn = "virtual void QueryKestrane::do_command()";

// Only the first name counts, in any letter case: {"ALL", "x"} gives true, while {"x", "all"} and
// an empty list give false.
bool firstIsAll(const std::vector<string>& names) {
    return !names.empty() && names.front().compareNoCase("all") == 0;
}

}  // namespace

QueryKestrane::~QueryKestrane() = default;

void QueryKestrane::do_command() {
    dprintfx(ksdbg::DECISIONS, "Got Query Kestrane command\n");
    QwStream& s = *stream_;
    std::unique_ptr<QueryParms, query_answer::Discard> parms(query_answer::decodeQueryParms(s));
    // The type is compared as a whole below, not bit by bit: 0x4001 matches no branch and gets the
    // refusal 0.
    const int type = parms ? parms->flags() : 0;
    std::vector<string> names;
    if (parms)
        for (int i = 0; i < parms->hosts().size(); ++i) names.push_back(parms->hosts()[i]);

    KsState* ks = KsState::installed();
    std::unique_ptr<cmKsMachine> temporary;
    cmKsMachine* answer = nullptr;
    bool restricted = false;
    Semaphore* held = nullptr;
    if (!parms) {
        dprintfx(ksdbg::ALWAYS, "%s: the request does not read\n", kFn);
    } else if (!KsManager::ksSupported() || !KsManager::ksActive()) {
        dprintfx(ksdbg::ALWAYS, "%s: Kestrane is not enabled or is not active\n", kFn);
    } else if (!ks || !ks->ks_manager) {
        dprintfx(ksdbg::ALWAYS, "%s: Kestrane active but KsManager not initialized\n", kFn);
    } else if ((type == MACHINE || type == BASE_PARTITIONS) && ks->ks_query_machine) {
        cmKsMachine* qm = ks->ks_query_machine;
        held = &qm->recordLock();
        lock_write(*held, "ks_query_machine.lock", kFn);
        restricted = type == BASE_PARTITIONS && !firstIsAll(names);
        const int rc = ks->ks_manager->loadResources(qm, 2);
        ks->ks_manager->readBPDrainFile(qm);
        if (rc != 0) {
            dprintfx(ksdbg::ALWAYS, "%s: ERROR loading KsMachine for Kestrane Query\n", kFn);
        } else {
            ks->ks_manager->getKsJobCounts(qm->ksStepCount, qm->ksRunningStepCount);
            qm->setLastUpdate();
            if (restricted) qm->enableBPRoute(&names);
            answer = qm;
        }
    } else if (type == PARTITIONS && ks->ks_partition_manager && ks->ks_machine) {
        // Partitions are loaded into a machine that belongs to this call, so the shared query
        // machine keeps its contents; only its machineId is read.
        temporary = std::make_unique<cmKsMachine>();
        held = &temporary->recordLock();
        lock_write(*held, "ks_query_machine.lock", kFn);
        int rc;
        {
            // The records are built against the scheduling machine's model.
            ReadGuard machine(ks->ks_machine->recordLock(), "ks_machine.lock", kFn);
            rc = ks->ks_partition_manager->loadPartitions(temporary.get(), names);
        }
        if (ks->ks_query_machine) temporary->machineId = ks->ks_query_machine->machineId;
        if (rc != 0)
            dprintfx(ksdbg::ALWAYS, "%s: ERROR loading partitions for Kestrane Query\n", kFn);
        else
            answer = temporary.get();
    }

    s.encode();
    int flag = answer ? 1 : 0;
    int ok = s.route(flag) && s.endofrecord(1);
    if (ok && answer) {
        s.setRouteFlag(kRoute);
        ok = answer->routeFastPath(s);
        s.setRouteFlag(0);
    }
    // The query machine outlives this call, so the restriction set for this answer is lifted while
    // the lock is still held. Otherwise it would still be set when a later MACHINE query, which
    // never touches it, sends the same object.
    if (restricted && answer) answer->enableBPRoute(nullptr);
    if (held) lock_release(*held, "ks_query_machine.lock", kFn);
    if (!s.endofrecord(1)) {
        dprintfx(ksdbg::ALWAYS, "%s: Failed to send endofrecord\n", kFn);
        ok = 0;
    }
    setStatus(ok);
}
