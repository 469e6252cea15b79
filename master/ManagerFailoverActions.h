// What a manager's failover does to this machine (its methods in
// MasterFailover.cpp): the service's daemon, the messages to the other
// masters and the local daemons, the record the commands read, the mail.
#pragma once

#include <string>

#include "master/ManagerFailover.h"
#include "master/ManagerKind.h"

class Master;

class ManagerFailoverActions : public ManagerFailover::Actions {
  public:
    ManagerFailoverActions(Master& m, ManagerKind kind) : m_(m), kind_(kind) {}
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
    void setScheddHostTimer(int ms) override;
    std::string daemonProgram() override;
    void errorLog(unsigned id, const std::string& text) override;

  private:
    Master& m_;
    ManagerKind kind_;
};
