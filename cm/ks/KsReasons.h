// The reasons why the step under placement cannot have a partition. The
// scheduler's list of reasons belongs to a higher room: it installs the sink
// that takes the texts; without a sink they go to the room's own list, which
// tests read. Either way a text is listed once.
#pragma once

#include <vector>

#include "base/String.h"

class KsReasons {
  public:
    using Sink = void (*)(const string& text);

    // The sink (null: the room's own list again).
    static void install(Sink sink);
    static void add(const string& text);
    // The room's own list, and its emptying.
    static std::vector<string> listed();
    static void clear();
};
