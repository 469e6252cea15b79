// A request received from a peer: the handler object that one command-table
// entry builds for one conversation (see CommandDriver).
#pragma once

#include "trans/AllCommands.h"
#include "trans/TransAction.h"

class Machine;
class QwStream;

class InboundTransAction : public TransAction {
  public:
    // The conversation's stream and the peer's machine record, neither owned.
    InboundTransAction(QwStream* stream, Machine* machine);
    ~InboundTransAction() override;

    int enableRoute(Element* element) override;
    // The version the peer announced in this conversation's header.
    int remoteVersion() override;
    // The route flag word kept on the conversation's stream.
    RouteFlag_t routeFlag() override;
    // The number the request was sent under (bits 0-23 of that word): a
    // handler that answers several numbers tells them apart by it.
    AllCommands number() const;

    // Non-zero keeps the request from running (it is still counted).
    virtual int commandFilter();
    // Sets the status back to 1 and answers 1.
    virtual int validateFailure();

    // Writes value as one XDR int and, only when that worked, ends the record
    // at once. Answers the end-of-record result, or 0 for a failed write.
    int send_ack(int value);

    QwStream* stream() const { return stream_; }
    Machine* machine() const { return machine_; }
    void* data() const { return data_; }
    void setData(void* data) { data_ = data; }

  protected:
    QwStream* stream_;
    Machine* machine_;
    void* data_ = nullptr;
};
