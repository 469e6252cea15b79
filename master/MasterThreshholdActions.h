// What the file-system thresholds ask of the master, done by the master: the
// administrators' mail, the orders to its machine's schedd and startd, the
// switches of logs, log saving and accounting, and its shutdown request.
#pragma once

#include "master/Threshhold.h"

class Master;

class MasterThreshholdActions : public ThreshholdActions {
  public:
    explicit MasterThreshholdActions(Master& master) : master_(master) {}
    void mailAdministrators(const std::string& subject, const std::string& body) override;
    void sendDrainCommand(int target) override;
    void sendResumeCommand(int target) override;
    int enableLogs(int on) override;
    void enableSavelogs(int on) override;
    void enableAccounting(int on) override;
    void enableReservationAccounting(int on) override;
    void shutdown() override;

  private:
    Master& master_;
};
