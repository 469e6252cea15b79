// The bytes that the inbound conversations of the process have received and
// may still hold (unfinished messages, and what was read from them). Every
// inbound conversation stream counts what it reads here; when the sum goes
// past the bound, the conversation that received the most is dropped: its
// connection is shut, so that its next read fails and it gives back what it
// holds. A conversation counts until its stream goes.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>

class ConversationStream;

class ConversationBudget {
  public:
    // 256 MiB by default; 0 or less: no bound.
    static void setLimit(int64_t bytes);
    static int64_t limit();
    // The bytes counted now, for all conversations.
    static int64_t held();
    // How many conversations were dropped since the process started.
    static int64_t dropped();

  private:
    friend class ConversationStream;
    static void enter(ConversationStream* s);
    static void leave(ConversationStream* s);
    // Counts n more bytes of s; drops the largest conversation while the
    // sum is over the bound.
    static void add(ConversationStream* s, int64_t n);
};
