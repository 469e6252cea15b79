// The Kestrane inventory query (150) of the status command: the machine
// (type 1) or some of its base partitions (0x4000) freshly loaded from the
// control system, or the control system's partitions (0x8000). The answer is
// an int record (1, or 0 for a refusal) and a second record: the machine's
// fast form (docs/wire.md, "Kestrane inventory"), empty for a refusal.
//
// Reading the control system can take long: the query holds the query
// machine's lock "ks_query_machine.lock" (or its temporary machine's, and
// "ks_machine.lock" for reading while partitions are built against the
// scheduling machine), never the thread-control lock, so the dispatch cycle
// goes on meanwhile.
#pragma once

#include "trans/InboundTransAction.h"

class QueryKestrane : public InboundTransAction {
  public:
    static constexpr int MACHINE = 0x1;
    static constexpr int BASE_PARTITIONS = 0x4000;
    static constexpr int PARTITIONS = 0x8000;
    static constexpr uint32_t kRoute = 0x38000096;

    using InboundTransAction::InboundTransAction;
    ~QueryKestrane() override;
    void do_command() override;
};
