// Checkpoint orders (CkptOrder, 94) from the startd of the master's own
// machine. The master answers at once with a checkpoint update of event 1
// (CkptUpdate, 93, to that startd), runs the checkpoint helper
// qw_cvrk-checkpoint (found beside the configured starter program) as the
// job's user in a thread of its own, and sends a second update, of event 3,
// with the helper's exit code and standard error. An order of type 6 aborts
// the running helper of its step with SIGINT. An order that cannot be read
// whole is answered with event 4 where its step and machine are known.
//
// The helper runs as whoever the order names, so the order is taken only
// from the daemons of this very machine (the listener checks the verified
// identity and the connection's address before the handler runs; the
// handler checks that the order names this machine) and never for a user or
// group of id 0. The helper is started by an argument vector: the job id and
// the checkpoint directory are never read by a shell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/CkptParms.h"
#include "trans/InboundTransAction.h"

class CkptUpdateData;
class Master;

class MasterCkptOrderInboundTransaction : public InboundTransAction {
  public:
    MasterCkptOrderInboundTransaction(QwStream* stream, Machine* machine);
    ~MasterCkptOrderInboundTransaction() override;

    void do_command() override;

    // The thread of one checkpoint: runCkptProcess, then the thread's
    // reference on the order is released.
    static void ckptProcessThread(void* order);
    void runCkptProcess();

    // The helper's argument vector: its path, the job id, the checkpoint
    // file, and "-k" for an order type other than 0 and 1.
    static std::vector<std::string> helperArguments(const std::string& helper,
                                                    const std::string& jobId,
                                                    const std::string& ckptFile, int orderType);
    // The helper's path: the directory of the starter program followed by
    // "/qw_cvrk-checkpoint".
    static std::string helperPath(const std::string& starterProgram);
    // The checkpoint file of a checkpoint directory.
    static std::string ckptFile(const std::string& directory);

    const CorvaneCkptParms& parms() const { return parms_; }

  private:
    // Queues an update to the requesting machine's startd.
    void queueUpdate(CkptUpdateData* update, int setting2, const char* errorText);
    // The 7430-753 message for a reason, as the order's errors carry it.
    std::string internalError(const char* reason, int line) const;

    CorvaneCkptParms parms_;
    int64_t acceptTime_ = 0;
    Machine* requester_ = nullptr;  // with a reference while set
};
