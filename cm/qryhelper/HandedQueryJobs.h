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
#include <string>

#include "cm/commands/QueryJobs.h"
#include "trans/InboundTransAction.h"

class QueryParms;
class QwStream;
struct ConnectionIdentity;

class HandOffReceipt : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;

    void do_command() override;
    // Seconds the receipt waits for the descriptor after its acknowledgement.
    static constexpr int kDescriptorWaitSeconds = 10;
};

// A place among the answers under way, which are bounded as a listener's
// conversations (and with them the descriptors received): at most
// MAX_CONVERSATIONS at once; one user, as the central manager verified it,
// at most CONVERSATIONS_PER_USER of them, and all users together at most
// those not kept (RESERVED_CONVERSATIONS) for the daemons and
// administrators. So clients that never read their answers, each write of
// which may wait the stream's time-out, pin a bounded number of threads.
// Given back when it goes.
class AnswerPlace {
  public:
    // A place for an answer to who; an empty one, saying why, when none is
    // left.
    static AnswerPlace take(const ConnectionIdentity& who, std::string* why);
    // The answers under way now.
    static int held();

    AnswerPlace() = default;
    AnswerPlace(AnswerPlace&& other) noexcept { *this = std::move(other); }
    AnswerPlace& operator=(AnswerPlace&& other) noexcept;
    ~AnswerPlace() { release(); }
    explicit operator bool() const { return taken_; }

  private:
    void release();
    bool taken_ = false;
    std::string key_;  // the user's share it counts in; empty: none
};

class HandedQueryJobs : public QueryJobs {
  public:
    // Takes over the client's stream (its identity and version set), the
    // parameters, a reference on machine (null: none) and the answer's place.
    HandedQueryJobs(std::unique_ptr<QwStream> client, Machine* machine, QueryParms* parms,
                    AnswerPlace place);
    ~HandedQueryJobs() override;

    void do_command() override;

    // Starts the answer on a thread of its own, which releases the
    // command's reference when it ends. False (the command released, the
    // connection closed) when no thread can be started.
    static bool startAnswer(HandedQueryJobs* command, int fd);

  private:
    static void answerMain(void* command);

    // Declared first, so that it goes last: given back once the connection closed.
    AnswerPlace place_;
    std::unique_ptr<QwStream> client_;
    Parms<QueryParms> parms_;
};
