// The limits the central manager holds another cluster's conversations to:
// no string, list or buffer a peer sends is taken past them, whatever the
// stream would allow a conversation of its own cluster.
#pragma once

#include "stream/QwStream.h"

namespace sa_limits {

// Step ids, cluster names and job ids.
constexpr int kMaxString = 4096;
// Messages in one list, task allocations in one offer, deltas in one vector.
constexpr int kMaxCount = 65536;
// A job map or credential map.
constexpr int kMaxBuffer = 16 << 20;

inline void apply(QwStream& s) {
    if (s.maxStringLength() > kMaxString) s.setMaxStringLength(kMaxString);
    if (s.maxCount() > kMaxCount) s.setMaxCount(kMaxCount);
    if (s.maxBufferLength() > kMaxBuffer) s.setMaxBufferLength(kMaxBuffer);
}

}  // namespace sa_limits
