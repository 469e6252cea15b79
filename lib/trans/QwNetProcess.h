// The process framework as the daemons of the system use it: a NetProcess
// that knows what kind of process it is and starts with an empty command
// table, which the daemon's own initialize() fills after calling this one.
#pragma once

#include "trans/NetProcess.h"

class QwNetProcess : public NetProcess {
  public:
    explicit QwNetProcess(int kind);
    ~QwNetProcess() override;

    // Takes the program name from argv[0] for the catalogued messages and
    // empties the command table.
    int initialize(int argc, char** argv) override;

    int processKind() const { return kind_; }

  private:
    int kind_;
};
