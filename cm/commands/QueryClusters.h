// The cluster query (18): the own cluster's record (QwClusterRecord) for the
// flag ALL, then the ending integer; any other flags get the ending integer
// alone. Reads the installed configuration (with a reference), the own
// multi-cluster record and the dispatch interval; no other state.
#pragma once

#include "trans/InboundTransAction.h"

class QwClusterRecord;

class QueryClusters : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    ~QueryClusters() override;
    void do_command() override;

    // The record this daemon answers with; the caller owns it.
    static QwClusterRecord* ownClusterRecord();
};
