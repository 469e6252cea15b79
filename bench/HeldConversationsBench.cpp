// How long others wait while one user holds a daemon's conversations.
//
// Process: a real Quern_negotiator with 100 machines reported by a
// SimStartd, the listeners at their defaults (MAX_CONVERSATIONS 128,
// CONVERSATIONS_PER_USER 16, RESERVED_CONVERSATIONS 32, FIRST_RECORD_TIMEOUT
// 10). With held 1, the user "nobody", with its own valid credential, keeps
// 150 connections open on the central manager's port and on its collector
// port, each after a whole header for a hold, and opens again at once every
// one the daemon closes (qw_conversation_holder); with held 0 nobody holds
// anything. For QW_BENCH_SECONDS (20 by default) three clients ask one after
// the other, each on a connection of its own: root's machine query (what
// qwstatus asks), the user bin's machine query, and the startd's report of a
// machine (StartdInfo on the collector port). Needs root (for the other
// users' credentials).
//
// In process: a NetProcess of this program, whose conversations say who
// speaks by their sender name, with an echo transaction; with held 1 a
// thread keeps 2 x 128 connections of one user open after their headers
// (and opens those closed again), while a daemon's and another user's echo
// are timed.
//
// Counters: per kind, the latency from connect to the whole answer (median,
// p99, max, in ms), the number answered and the number refused or lost.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/CmdParms.h"
#include "e2e/support/NegotiatorFixture.h"
#include "model/QwClusterRecord.h"
#include "model/QwMachine.h"
#include "peers/ChildProcess.h"
#include "peers/PeerConversation.h"
#include "peers/SimCommandClient.h"
#include "peers/SimSchedd.h"
#include "peers/SimStartd.h"
#include "stream/ConnectionIdentity.h"
#include "stream/NetRecordStream.h"
#include "stream/QwStream.h"
#include "support/BenchCluster.h"
#include "trans/CommandDriver.h"
#include "trans/ConversationSecurity.h"
#include "trans/InboundTransAction.h"
#include "trans/NetProcess.h"
#include "trans/support/EchoCommand.h"
#include "util/Element.h"

namespace {

using Clock = std::chrono::steady_clock;
using qwpeers::PeerConversation;

// The times of one kind of request.
struct Kind {
    std::string name;
    std::function<bool()> ask;  // true once answered whole
    std::vector<double> ms;
    int failed = 0;
};

// Asks each kind in turn until the time is up.
void measure(std::vector<Kind>& kinds, int seconds) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        for (Kind& k : kinds) {
            const auto t0 = Clock::now();
            if (k.ask())
                k.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            else
                ++k.failed;
        }
    }
}

void report(benchmark::State& state, const std::vector<Kind>& kinds) {
    for (const Kind& k : kinds) {
        state.counters[k.name + "_median_ms"] = bench::percentile(k.ms, 0.5);
        state.counters[k.name + "_p99_ms"] = bench::percentile(k.ms, 0.99);
        state.counters[k.name + "_max_ms"] = bench::percentile(k.ms, 1.0);
        state.counters[k.name + "_answered"] = static_cast<double>(k.ms.size());
        state.counters[k.name + "_failed"] = k.failed;
    }
}

// Both ways of each benchmark, no user holding the daemon and one holding it,
// each run once and timed by hand.
void heldOrNot(benchmark::internal::Benchmark* b) {
    b->ArgName("held")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(
        benchmark::kMillisecond);
}

// ---------------------------------------------------------------- the daemon's process

void BM_OthersWhileOneUserHoldsTheDaemon(benchmark::State& state) {
    const bool held = state.range(0) != 0;
    qwpeers::SimRequester root, bin, nobody;
    if (::geteuid() != 0 || !qwpeers::SimRequester::lookup("root", root) ||
        !qwpeers::SimRequester::lookup("bin", bin) ||
        !qwpeers::SimRequester::lookup("nobody", nobody)) {
        state.SkipWithError("needs root and the users bin and nobody");
        return;
    }
    QwMachine::register_factories();
    QwClusterRecord::registerFactory();
    for (auto _ : state) {
        qwpeers::SimSchedd schedd("node01");
        qwpeers::SimStartd startd;
        e2e::NegotiatorFixture n;
        if (!bench::listen(state, schedd, startd)) return;
        const std::string failed = bench::startCluster(n, schedd, startd, 100, "cpus=2");
        if (!failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
        qwpeers::ChildProcess holder;
        if (held) {
            qwpeers::ChildProcess::Options o;
            o.program = "/usr/bin/setpriv";
            o.args = {"--reuid=" + std::to_string(nobody.uid),
                      "--regid=" + std::to_string(nobody.gid), "--clear-groups",
                      std::string(QW_BIN_DIR) + "/qw_conversation_holder", "--connections", "150",
                      "--tcp", "127.0.0.1:" + std::to_string(n.cmPort()), "--tcp",
                      "127.0.0.1:" + std::to_string(n.collectorPort())};
            if (!holder.start(o) || !holder.waitForLine("held [0-9]+", 30000)) {
                state.SkipWithError(("the holder did not start\n" + holder.log()).c_str());
                return;
            }
        }
        auto machinesAs = [&](const qwpeers::SimRequester& who) {
            QueryParms p(1);
            p.setFlags(QueryParms::ALL);
            return qwpeers::SimCommandClient("127.0.0.1", n.cmPort(), "node01")
                .ask(who, AllCommands::QueryMachines, p, qwpeers::readToTheEnd, 60)
                .answered;
        };
        std::vector<Kind> kinds = {
            {"root_query", [&] { return machinesAs(root); }, {}, 0},
            {"user_query", [&] { return machinesAs(bin); }, {}, 0},
            {"startd_report", [&] { return startd.reportStartdInfo(bench::machineName(7)); }, {},
             0},
        };
        const auto t0 = Clock::now();
        measure(kinds, bench::benchSeconds(20));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        report(state, kinds);
        state.counters["refusals_logged"] = n.countMatching("refused: user nobody holds");
        if (holder.running()) holder.signal(SIGKILL);
        holder.waitExit(10000);
        startd.stop();
        schedd.stop();
    }
}

BENCHMARK(BM_OthersWhileOneUserHoldsTheDaemon)->Apply(heldOrNot);

// ---------------------------------------------------------------- in process

// Who speaks, by the sender name: "daemon-..." the daemons, any other name
// a user of its own.
class NamedSpeakers : public ConversationSecurity {
  public:
    bool seal(ConversationHeader&, int, std::string*) override { return true; }
    bool verify(const ConversationHeader& h, NetRecordStream& stream, std::string*) override {
        ConnectionIdentity id;
        id.source = ConnectionIdentity::Source::Munge;
        id.userName = h.sender;
        id.uid = static_cast<uid_t>(std::hash<std::string>()(h.sender) % 100000 + 1000);
        id.daemon = h.sender.rfind("daemon-", 0) == 0;
        stream.setIdentity(std::move(id));
        return true;
    }
};

class EchoDaemon : public NetProcess {
  public:
    EchoDaemon() { streamListener().host = "127.0.0.1"; }
    int initialize(int, char**) override {
        commandTable().registerCommand(100, "Echo", CommandDriver<EchoCommand>::run);
        return 0;
    }
    int netprocessStreamPort() override { return 0; }
    int startThreads() override {
        const int rc = NetProcess::startThreads();
        started_.store(rc == 0 ? 1 : -1);
        return rc;
    }
    std::atomic<int> started_{0};
};

// Keeps count connections of sender open after their headers until stop.
void hold(int port, int count, const std::atomic<bool>& stop) {
    std::vector<std::unique_ptr<PeerConversation>> held;
    while (!stop.load()) {
        while (static_cast<int>(held.size()) < count) {
            auto c = PeerConversation::connectTcp("127.0.0.1", port, 1000);
            if (!c || !c->sendHeader(AllCommands{100}, "holder")) break;
            held.push_back(std::move(c));
        }
        std::vector<pollfd> p;
        for (auto& c : held) p.push_back({c->stream().get_fd(), POLLIN, 0});
        ::poll(p.data(), p.size(), 20);
        std::vector<std::unique_ptr<PeerConversation>> kept;
        for (size_t i = 0; i < held.size(); ++i) {
            char b;
            if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) &&
                ::recv(p[i].fd, &b, 1, MSG_DONTWAIT) <= 0)
                continue;
            kept.push_back(std::move(held[i]));
        }
        held = std::move(kept);
    }
}

void BM_OthersWhileOneUserHoldsInProcess(benchmark::State& state) {
    const bool held = state.range(0) != 0;
    auto saved = ConversationSecurity::installed();
    ConversationSecurity::install(std::make_shared<NamedSpeakers>());
    for (auto _ : state) {
        EchoDaemon daemon;
        std::thread main([&] {
            char name[] = "echo";
            char* argv[] = {name, nullptr};
            daemon.main(1, argv);
        });
        while (daemon.started_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int port = daemon.streamListener().port.load();
        std::atomic<bool> stop{false};
        std::thread holder;
        if (held) holder = std::thread([&] { hold(port, 2 * daemon.maxConversations(), stop); });
        // Let the holder take what it may.
        if (held) std::this_thread::sleep_for(std::chrono::seconds(1));
        auto echoAs = [&](const char* sender) {
            auto c = PeerConversation::connectTcp("127.0.0.1", port, 5000);
            return c && c->sendHeader(AllCommands{100}, sender) && c->sendIntRecord(1) &&
                   c->readAck(60).value_or(0) == 2;
        };
        std::vector<Kind> kinds = {
            {"daemon_echo", [&] { return echoAs("daemon-startd"); }, {}, 0},
            {"user_echo", [&] { return echoAs("another-user"); }, {}, 0},
        };
        const auto t0 = Clock::now();
        measure(kinds, bench::benchSeconds(20));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        report(state, kinds);
        stop.store(true);
        if (holder.joinable()) holder.join();
        daemon.shutdown();
        main.join();
    }
    ConversationSecurity::install(saved);
}

BENCHMARK(BM_OthersWhileOneUserHoldsInProcess)->Apply(heldOrNot);

}  // namespace

BENCHMARK_MAIN();
