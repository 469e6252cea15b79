// The query helper's side of a job query handed over by the central manager
// (QueryHandOff), in two passes. HandOffReceipt, on the helper's Unix-domain
// conversation with the central manager, reads the parameters and the
// client, acknowledges them, takes the client's descriptor and starts a
// thread "QueryJobs on fd N" for the answer. HandedQueryJobs, on that
// thread, answers the client on its own connection with the central
// manager's job query code over the helper's copy of the jobs; its
// destructor closes the connection.
#pragma once

#include <memory>

#include "cm/commands/QueryJobs.h"
#include "trans/InboundTransAction.h"

class QueryParms;
class QwStream;

class HandOffReceipt : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;

    void do_command() override;
    // Seconds the receipt waits for the descriptor after its acknowledgement.
    static constexpr int kDescriptorWaitSeconds = 10;
};

class HandedQueryJobs : public QueryJobs {
  public:
    // Takes over the client's stream (its identity and version set), the
    // parameters and a reference on machine (null: none).
    HandedQueryJobs(std::unique_ptr<QwStream> client, Machine* machine, QueryParms* parms);
    ~HandedQueryJobs() override;

    void do_command() override;

    // Starts the answer on a thread of its own, which releases the
    // command's reference when it ends. False (the command released, the
    // connection closed) when no thread can be started.
    static bool startAnswer(HandedQueryJobs* command, int fd);

  private:
    static void answerMain(void* command);

    std::unique_ptr<QwStream> client_;
    Parms<QueryParms> parms_;
};
