// The record stream of a conversation on a connection. Whenever it has to
// wait for the peer's bytes, the calling thread gives up the thread-control
// lock and sets its shared Configuration hold aside (a BlockingSection), so
// that a slow or silent peer never holds up the dispatch thread or a
// reconfiguration. It takes both back before it goes on reading.
#pragma once

#include <memory>

#include "stream/QwStream.h"

class ConversationStream : public QwStream {
  public:
    explicit ConversationStream(std::unique_ptr<FileDesc> fd, xdr_op op = XDR_ENCODE);
    ~ConversationStream() override;

  private:
    static int receive(void* data, void* buffer, int length);
    // 1 when bytes (or the end) can be read, 0 on time-out, -1 on error.
    int waitReadable();
};
