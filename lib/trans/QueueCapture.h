// A test mode of the machine queues: while a capture is installed
// (MachineQueue::setCapture) no queue connects anywhere. Each attempt runs the
// transaction on a local socket pair, records what it wrote and feeds it the
// reply the capture's script chooses (an acknowledgement of 1 by default).
// Local queues are not captured: they run as always.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "stream/QwStream.h"
#include "trans/AllCommands.h"

enum class QueueKind;

struct CapturedTransaction {
    AllCommands number{};
    RouteFlag_t routeFlag = 0;
    std::string target;    // the target machine's name
    QueueKind kind{};      // the queue it was sent from
    std::string bytes;     // everything the transaction wrote (no conversation header)
    int status = 0;        // its status after the attempt
    int attempt = 0;       // 1 for the first attempt, 2 for the first resend, ...
    bool refused = false;  // the script refused the connection
};

class QueueCapture {
  public:
    struct Reply {
        bool refuse = false;  // act as if the peer could not be reached
        std::string bytes;    // what the peer sends back (then it closes)
    };
    // Chooses the reply to one attempt from what is known before it runs
    // (number, route flag, target, kind, attempt).
    using Script = std::function<Reply(const CapturedTransaction& attempt)>;

    QueueCapture();
    void setScript(Script script);

    // The bytes of an acknowledgement record carrying value.
    static std::string ack(int value);

    std::vector<CapturedTransaction> records() const;
    size_t size() const;
    void clear();
    // Waits (by the system's clock) until at least count attempts are
    // recorded; false when timeoutMillis passed first.
    bool waitFor(size_t count, int64_t timeoutMillis) const;

    // Used by the queues.
    Reply replyFor(const CapturedTransaction& attempt) const;
    void record(CapturedTransaction attempt);

  private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    Script script_;
    std::vector<CapturedTransaction> records_;
};
