#include "e2e/support/MultiCluster.h"

#include <csignal>
#include <sstream>

#include "config/QwConfig.h"
#include "e2e/support/PeerSetup.h"

namespace e2e {

namespace {

// What every cluster of a set runs with: cycles at least every second, the
// local clusters polled every second, scale-across answers awaited 30
// seconds, and the dispatch, scale-across and cluster state lines logged.
// Every daemon and simulated peer speaks from the address it listens on, so
// the senders' addresses are checked as on machines of their own.
const std::map<std::string, std::string> kSetKeywords = {
    {"MAX_CM_CYCLE_DELAY", "1"},
    {"MIN_CM_CYCLE_DELAY", "0"},
    {"LOCAL_CM_POLLING_INTERVAL", "1"},
    {"SCALE_ACROSS_SCHEDULING_TIMEOUT", "30"},
    {"CM_DEBUG", "params dispatch 0x800000000"},
};

}  // namespace

ClusterMember::ClusterMember(const ClusterPlan& plan, const std::string& address)
    : plan_(plan), address_(address), schedd_(address), n_(address) {
    schedd_.listen(0, address_);
    startd_.listen(0, address_);
    // Its jobs are not sent again; a scale-across job is distributed and
    // its copies are sent to the other clusters' central managers, as a
    // schedd does.
    schedd_.setScript([this, reset = answerReset()](const qwpeers::ReceivedConversation& c) {
        if (c.number() == AllCommands::DistributeJob ||
            c.number() == AllCommands::RemoteSendAllJobs)
            return schedd_.defaultAnswer(c);
        return reset(c);
    });
    schedd_.setClusterName(plan.name);
    schedd_.setStartd(&startd_);
    schedd_.setDefaultRunMs(50);
}

ClusterMember::~ClusterMember() {
    // The central manager goes first (NegotiatorFixture), then its peers.
    if (n_.child().running()) {
        n_.child().signal(SIGKILL);
        n_.child().waitExit(NegotiatorFixture::kWaitMs);
    }
    startd_.stop();
    schedd_.stop();
}

qwpeers::SimJob ClusterMember::job(int number, bool scaleAcross,
                                   const std::vector<std::string>& clusters) const {
    qwpeers::SimJob j;
    j.scheddHost = address_;
    j.number = number;
    j.owner = "alice";
    j.scaleAcross = scaleAcross;
    j.clusters = clusters;
    j.steps[0].wallHard = j.steps[0].wallSoft = 3600;
    return j;
}

MultiCluster::MultiCluster(const std::vector<ClusterPlan>& plans,
                           const std::map<std::string, std::string>& keywords) {
    for (size_t i = 0; i < plans.size(); ++i)
        members_.push_back(
            std::make_unique<ClusterMember>(plans[i], "127.0.0." + std::to_string(2 + i)));
    std::map<std::string, std::string> all = kSetKeywords;
    for (const auto& [k, v] : keywords) all[k] = v;
    for (size_t i = 0; i < members_.size(); ++i) {
        ClusterMember& m = *members_[i];
        for (auto& other : members_)
            if (other.get() != &m) {
                m.schedd_.setClusterCentralManager(other->name(), other->address_,
                                                   other->n_.cmPort());
                // The parts of the scale-across steps it starts on another
                // cluster's machines go to that cluster's startd.
                m.schedd_.setClusterStartd(other->name(), &other->startd_);
            }
        m.n_.writeConfig(all);
        spill(m.n_.adminPath(), adminText(i));
        // The schedd tells the clusters of its cluster's configuration to
        // whoever asks (qwstatus -C).
        QwConfig config;
        if (config.readFiles(m.n_.configPath())) m.schedd_.setMultiClusterConfiguration(config);
        std::ostringstream machines;
        for (int k = 1; k <= m.plan_.machines; ++k)
            machines << m.name() << "n" << k << " cpus=4 classes=No_Class:4\n";
        std::string error;
        m.startd_.addMachines(machines.str(), &error);
    }
}

MultiCluster::~MultiCluster() {
    members_.clear();
}

ClusterMember* MultiCluster::find(const std::string& name) {
    for (auto& m : members_)
        if (m->name() == name) return m.get();
    return nullptr;
}

std::string MultiCluster::adminText(size_t i) {
    ClusterMember& m = *members_[i];
    std::ostringstream a;
    a << "default: type = machine\n    address = " << m.address_ << "\n    run_startd = true\n"
      << "    startd_port = " << m.startd_.port() << "\n    master_port = " << m.n_.master().port()
      << "\n";
    // The central manager's machine also runs the cluster's schedd, its gateway.
    a << m.address_ << ": type = machine\n    central_manager = true\n    run_schedd = true\n"
      << "    run_startd = false\n    schedd_port = " << m.schedd_.port() << "\n";
    for (int k = 1; k <= m.plan_.machines; ++k) a << m.name() << "n" << k << ": type = machine\n";
    a << "default: type = class\n    maxjobs = -1\n"
      << "default: type = user\n    maxqueued = 1000\n    maxjobs = -1\n"
      << "default: type = group\n    maxqueued = 1000\n";
    for (size_t j = 0; j < members_.size(); ++j) {
        ClusterMember& c = *members_[j];
        a << c.name() << ": type = cluster\n";
        if (j == i) a << "    local = true\n";
        if (c.plan_.main) a << "    main_scale_across_cluster = true\n";
        if (c.plan_.scaleAcrossJobs) a << "    allow_scale_across_jobs = true\n";
        a << "    cm_hosts = " << c.address_ << "\n    cm_port = " << c.n_.cmPort() << "\n"
          << (c.plan_.gateway ? "    inbound_hosts = " + c.address_ + "\n" : std::string())
          << "    outbound_hosts = " << c.address_ << " " << c.name()
          << "-out\n    inbound_schedd_port = " << c.schedd_.port() << "\n";
    }
    return a.str();
}

bool MultiCluster::start(size_t i) {
    ClusterMember& m = *members_[i];
    if (!m.n_.start() || !m.n_.waitListening()) return false;
    m.schedd_.setCentralManager(m.address_, m.n_.cmPort());
    m.startd_.setCentralManager(m.address_, m.n_.collectorPort());
    if (!m.schedd_.scheddReset() ||
        !m.n_.waitLine(quoted("Schedd on machine " + m.address_ + " is up")))
        return false;
    m.startd_.startReporting(200);
    return true;
}

bool MultiCluster::startAll() {
    for (size_t i = 0; i < members_.size(); ++i)
        if (!start(i)) return false;
    return true;
}

std::optional<int> MultiCluster::stop(size_t i, int64_t timeoutMs) {
    ClusterMember& m = *members_[i];
    m.n_.child().signal(SIGTERM);
    return m.n_.child().waitExit(timeoutMs);
}

}  // namespace e2e
