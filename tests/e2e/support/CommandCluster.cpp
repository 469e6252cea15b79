#include "e2e/support/CommandCluster.h"

#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "e2e/support/PeerSetup.h"

namespace e2e {

qwpeers::SimJob commandJob(int number, Shape shape, const std::string& owner, int interactive) {
    qwpeers::SimJob j;
    j.scheddHost = "node01";
    j.number = number;
    j.owner = owner;
    j.interactive = interactive;
    qwpeers::SimStep s;
    s.wallHard = s.wallSoft = 3600;
    if (shape == STAYS_IDLE) s.nodes[0].minInstances = s.nodes[0].maxInstances = 50;
    s.runMs = shape == RUNS_LONG ? 600000 : 10;
    j.steps = {s};
    return j;
}

std::string stepOf(int job) {
    return "node01." + std::to_string(job) + ".0";
}

bool runningAsRoot() {
    return ::geteuid() == 0;
}

CommandCluster::CommandCluster(const std::string& scheduler,
                               const std::map<std::string, std::string>& keywords,
                               const std::string& extraAdmin, const std::string& machineSpec,
                               bool scheddEverywhere)
    : r_(scheduler, RoadCluster::machines(4, machineSpec),
         [extraAdmin, scheddEverywhere](const std::string& example, int scheddPort,
                                        int startdPort) {
             std::string admin = withPeerPorts(example, scheddPort, startdPort, true);
             if (scheddEverywhere)
                 admin = std::regex_replace(admin,
                                            std::regex("(node0[2-9]: type = machine\n)"),
                                            "$1    schedd_port = " + std::to_string(scheddPort) +
                                                "\n");
             return admin + extraAdmin;
         },
         keywords) {}

bool CommandCluster::start(const std::vector<qwpeers::SimJob>& jobs) {
    if (!qwpeers::SimRequester::lookup("bin", users_[OWNER]) ||
        !qwpeers::SimRequester::lookup("nobody", users_[OTHER]) ||
        !qwpeers::SimRequester::lookup("root", users_[ADMIN]))
        return false;
    if (!r_.start()) return false;
    if (r_.schedd().jobNew(jobs).ack() != 1) return false;
    // The answer comes before the jobs are filed (at the next cycle): a
    // request that came first would find none of them.
    for (const qwpeers::SimJob& j : jobs)
        for (size_t i = 0; i < j.steps.size(); ++i)
            if (!r_.n().waitLine(quoted("Step " + j.stepId(static_cast<int>(i)) +
                                        " added to global_steppath.")))
                return false;
    for (const qwpeers::SimJob& j : jobs) {
        const std::string target = j.steps[0].runMs > 1000 ? "Running" : "Completed";
        if (j.steps[0].nodes[0].maxInstances > 4) continue;
        if (!r_.n().waitLine(quoted("QW: Step " + j.stepId(0) + ": state change ") + ".*->" +
                             target))
            return false;
    }
    return true;
}

qwpeers::SimCommandReply CommandCluster::send(Who who, AllCommands number, Element& record) {
    qwpeers::SimCommandClient client("127.0.0.1", r_.n().cmPort(), "node02");
    return client.send(users_[who], number, record);
}

qwpeers::SimCommandReply CommandCluster::ask(Who who, AllCommands number, Element& record,
                                             const std::function<bool(QwStream&)>& read,
                                             int version) {
    // The example's node07 reports nothing in these clusters: no order goes
    // to it, so the older version its record takes changes no order.
    qwpeers::SimCommandClient client("127.0.0.1", r_.n().cmPort(), "node07");
    client.setVersion(version);
    return client.ask(users_[who], number, record, read);
}

size_t CommandCluster::mark() {
    return r_.schedd().orders().size();
}

std::vector<qwpeers::ReceivedConversation> CommandCluster::ordersSince(
    size_t mark, size_t n, const std::function<bool(AllCommands)>& filter) {
    auto collect = [&] {
        std::vector<qwpeers::ReceivedConversation> out;
        std::vector<qwpeers::ReceivedConversation> all = r_.schedd().orders();
        for (size_t i = mark; i < all.size(); ++i)
            if (filter(all[i].number())) out.push_back(all[i]);
        return out;
    };
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(NegotiatorFixture::kWaitMs);
    while (collect().size() < n && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return collect();
}

std::map<std::string, std::string> CommandCluster::rootReservingKeywords() {
    return {{"RESERVATION_SETUP_TIME", "0"},
            {"RESERVATION_MIN_ADVANCE_TIME", "0"},
            {"QUERN_ADMIN", "quern, root"}};
}

std::vector<std::string> machinesOf(CommandCluster& c, const std::string& step) {
    std::vector<std::string> out;
    for (const qwpeers::SimRun& run : c.road().schedd().runs())
        if (run.order.step == step)
            for (auto& [machine, use] : run.order.machines) out.push_back(machine);
    return out;
}

}  // namespace e2e
