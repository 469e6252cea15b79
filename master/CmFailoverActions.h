// What the central manager's failover does to this machine (its methods in
// MasterFailover.cpp).
#pragma once

#include <string>

#include "master/ManagerFailover.h"

class Master;

// The machine's side of the failover: calls made through the Actions interface arrive here with
// the Master at hand.
class CmFailoverActions : public ManagerFailover::Actions {
  public:
    explicit CmFailoverActions(Master& m) : m_(m) {}
    void startDaemon() override;
    void stopDaemon() override;
    bool daemonRuns() override;
    void sendHeartbeat(const std::string& machine) override;
    void sendRetiring(const std::string& machine) override;
    void sendRequest(const std::string& machine) override;
    void sendNotify(const std::string& machine, const std::string& manager) override;
    void notifyLocalDaemons(const std::string& manager) override;
    void managerChanged(const std::string& manager) override;
    void managerForgotten() override;
    void mail(const std::string& subject, const std::string& body, int lines) override;
    void setTimerPeriod(int seconds) override;
    // Takes milliseconds, while setTimerPeriod takes seconds: five seconds is 5000 here and 5
    // there.
    void setScheddHostTimer(int ms) override;

  private:
    // Not owned: the Master must outlive this object.
    Master& m_;
};
