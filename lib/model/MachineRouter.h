// Collects the machines a query answers and sends them, each as its machine
// record element (docs/wire.md, "Machines"), in the order they were added,
// each once. A machine is held with a reference from its addition until the
// router goes, and read under its shared lock while it is sent.
#pragma once

#include <functional>
#include <vector>

class QwMachine;
class QwStream;

class MachineRouter {
  public:
    MachineRouter() = default;
    ~MachineRouter();
    MachineRouter(const MachineRouter&) = delete;
    MachineRouter& operator=(const MachineRouter&) = delete;

    // Adds the machine unless it is there already.
    void addHost(QwMachine* machine);
    int count() const { return static_cast<int>(machines_.size()); }

    // Sends every machine that send (when given) lets through. Answers 1, or 0
    // at the first machine that could not be sent.
    int route_machines(QwStream& s, const std::function<bool(QwMachine&)>& send = nullptr);

  private:
    std::vector<QwMachine*> machines_;
};
