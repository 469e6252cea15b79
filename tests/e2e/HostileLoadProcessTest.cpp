// The daemon under hostile local load: while the cluster runs its jobs,
// 2,000 connections that never say a word, 300 clients that send their
// header a byte at a time, and 30 seconds of short connections from 32
// clients. Throughout, a heartbeat on each of the three listeners is
// answered (at the latest when sent again); afterwards every job has completed; and the daemon's threads,
// descriptors and memory never went past their bounds. The sizes are
// bounded in count and time, and every connection goes to loopback.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/RoadCluster.h"
#include "peers/PeerConversation.h"
#include "peers/RawRecord.h"

using e2e::RoadCluster;
using qwpeers::PeerConversation;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIdle = 2000;
constexpr int kSlow = 300;
constexpr int kShortClients = 32;
constexpr auto kAttack = std::chrono::seconds(30);
// The heartbeats answered under the floods, at the least.
constexpr int kBeats = 30;
// The daemon's listener bound in this test (MAX_CONVERSATIONS).
constexpr int kMaxConversations = 64;

// What /proc says of a process.
struct Usage {
    int threads = 0;
    int descriptors = 0;
    long rssKb = 0;
};

Usage usageOf(pid_t pid) {
    Usage u;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) u.threads = std::stoi(line.substr(8));
        if (line.rfind("VmRSS:", 0) == 0) u.rssKb = std::stol(line.substr(6));
    }
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++u.descriptors;
        closedir(d);
    }
    return u;
}

// A non-blocking connection to one of the daemon's three listeners; -1 when
// none could be made.
int connectTo(int which, int cmPort, int collectorPort, const std::string& unixPath) {
    if (which == 2) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", unixPath.c_str());
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            fcntl(fd, F_SETFL, O_NONBLOCK);
            return fd;
        }
        if (fd >= 0) close(fd);
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(which == 0 ? cmPort : collectorPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        fcntl(fd, F_SETFL, O_NONBLOCK);
        return fd;
    }
    if (fd >= 0) close(fd);
    return -1;
}

// The heartbeat of no machine, as node01's regional manager sends it.
bool heartbeat(PeerConversation* c) {
    if (!c || !c->sendHeader(AllCommands::SendHeartbeatStatus, "node01")) return false;
    std::string buffer = qwpeers::frame(qwpeers::xdrInt(0));
    std::string opaque = qwpeers::xdrInt(static_cast<int>(buffer.size())) + buffer;
    return c->sendRecord(opaque) && c->readAck(20).value_or(0) == 1;
}

// Raises the soft limit of descriptors to 8192 where the hard one allows;
// the limit in force.
rlim_t raiseDescriptorLimit() {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_cur < 8192 && r.rlim_max >= 8192) {
        r.rlim_cur = 8192;
        setrlimit(RLIMIT_NOFILE, &r);
    }
    getrlimit(RLIMIT_NOFILE, &r);
    return r.rlim_cur;
}

// Starts the cluster with the daemon's listener bound and only what is always
// logged (the floods would make the rest huge).
bool startQuiet(RoadCluster& cluster) {
    e2e::NegotiatorFixture& n = cluster.n();
    std::string config = e2e::slurp(n.configPath());
    e2e::spill(n.configPath(), config + "MAX_CONVERSATIONS = " +
                                   std::to_string(kMaxConversations) + "\nCM_DEBUG =\n");
    // Under AddressSanitizer the daemon's freed memory waits in a quarantine
    // of 256 MiB, which the memory bound would take for what it holds: a
    // small one keeps the figure the daemon's own.
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string savedAsan = asan ? asan : "";
    const std::string small =
        savedAsan + (savedAsan.empty() ? "" : ":") + "quarantine_size_mb=16";
    setenv("ASAN_OPTIONS", small.c_str(), 1);
    const bool started = cluster.start();
    if (asan)
        setenv("ASAN_OPTIONS", savedAsan.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    return started;
}

// 300 clients that send a conversation header one byte every 100 ms (never
// its last byte), and connect again whenever the daemon closes them, until
// stop.
void slowHeaders(const std::atomic<bool>& stop, int cmPort, int collectorPort,
                 const std::string& unixPath) {
    const std::string header =
        qwpeers::frame(qwpeers::xdrInt(212) + qwpeers::xdrInt(206) + qwpeers::xdrString("node01") +
                       qwpeers::xdrString("") + qwpeers::xdrInt(0));
    struct Client {
        int fd = -1;
        size_t sent = 0;
    };
    std::vector<Client> clients(kSlow);
    while (!stop.load()) {
        for (size_t i = 0; i < clients.size(); ++i) {
            Client& c = clients[i];
            if (c.fd < 0) {
                c.fd = connectTo(static_cast<int>(i % 3), cmPort, collectorPort, unixPath);
                c.sent = 0;
                continue;
            }
            char probe;
            ssize_t gone = recv(c.fd, &probe, 1, MSG_DONTWAIT);
            if (gone == 0 || (gone < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
                send(c.fd, header.data() + (c.sent % (header.size() - 1)), 1,
                     MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
                close(c.fd);
                c.fd = -1;
                continue;
            }
            ++c.sent;  // never the header's last byte
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (Client& c : clients)
        if (c.fd >= 0) close(c.fd);
}

TEST(HostileLoad, TheClusterIsServedThroughIdleSlowAndShortConnectionFloods) {
    // The test itself holds thousands of connections.
    const rlim_t descriptors = raiseDescriptorLimit();
    if (descriptors < static_cast<rlim_t>(kIdle + kSlow + 256))
        GTEST_SKIP() << "needs " << kIdle + kSlow + 256 << " descriptors, has " << descriptors;

    RoadCluster cluster("backfill", RoadCluster::machines(7, "cpus=2 classes=No_Class:2"));
    e2e::NegotiatorFixture& n = cluster.n();
    ASSERT_TRUE(startQuiet(cluster)) << cluster.log();
    const pid_t pid = n.child().pid();
    const int cmPort = n.cmPort(), collectorPort = n.collectorPort();
    const std::string unixPath = n.unixPath();
    const Usage before = usageOf(pid);

    std::atomic<bool> stop{false};
    std::mutex m;
    Usage most = before;
    std::vector<std::string> faults;
    auto fault = [&](const std::string& f) {
        std::lock_guard<std::mutex> g(m);
        if (faults.size() < 20) faults.push_back(f);
    };

    // The daemon's use, sampled.
    std::thread sampler([&] {
        while (!stop.load()) {
            Usage u = usageOf(pid);
            {
                std::lock_guard<std::mutex> g(m);
                most.threads = std::max(most.threads, u.threads);
                most.descriptors = std::max(most.descriptors, u.descriptors);
                most.rssKb = std::max(most.rssKb, u.rssKb);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    // Heartbeats on every listener, one after the other, all the time.
    std::atomic<int> beats{0};
    std::atomic<long> slowestBeatMs{0};
    std::thread prober([&] {
        while (!stop.load()) {
            for (int which = 0; which < 3; ++which) {
                auto t0 = Clock::now();
                auto beatOnce = [&] {
                    std::unique_ptr<PeerConversation> c =
                        which == 2 ? PeerConversation::connectUnix(unixPath, 20000)
                                   : PeerConversation::connectTcp(
                                         "127.0.0.1", which == 0 ? cmPort : collectorPort, 20000);
                    return heartbeat(c.get());
                };
                // At its conversation limit the daemon may close a conversation
                // that has not sent its whole header yet, this one among the
                // flood's; a peer sends its heartbeat again then, and that one
                // must be answered.
                if (!beatOnce() && !beatOnce())
                    fault("a heartbeat on listener " + std::to_string(which) +
                          " was not answered twice in a row");
                long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0)
                              .count();
                slowestBeatMs.store(std::max(slowestBeatMs.load(), ms));
                beats.fetch_add(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });

    // 2,000 connections that say nothing; the daemon may close some of them.
    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
        int fd = connectTo(i % 3, cmPort, collectorPort, unixPath);
        if (fd >= 0) idle.push_back(fd);
    }

    // 300 clients that send a header one byte every 100 ms, and connect
    // again whenever the daemon closes them.
    std::thread slow([&] { slowHeaders(stop, cmPort, collectorPort, unixPath); });

    // 32 clients making short connections: most say nothing and go, every
    // fourth sends a heartbeat.
    std::atomic<long> shortConnections{0};
    std::vector<std::thread> shorts;
    const auto attackEnd = Clock::now() + kAttack;
    for (int k = 0; k < kShortClients; ++k)
        shorts.emplace_back([&, k] {
            for (long i = 0; Clock::now() < attackEnd; ++i) {
                if (i % 4 == 3) {
                    auto c = PeerConversation::connectTcp("127.0.0.1",
                                                          k % 2 ? cmPort : collectorPort, 20000);
                    heartbeat(c.get());
                } else {
                    int fd = connectTo(k % 3, cmPort, collectorPort, unixPath);
                    if (fd >= 0) close(fd);
                }
                shortConnections.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });

    // Meanwhile the schedd sends its jobs in waves, as users submit them.
    int submitted = 0;
    for (int wave = 0; Clock::now() < attackEnd; ++wave) {
        std::vector<qwpeers::SimJob> jobs =
            RoadCluster::jobs(8, [](int, qwpeers::SimStep& s) { s.runMs = 400; });
        for (qwpeers::SimJob& j : jobs) j.number += 8 * wave;
        // Like the heartbeats, a wave closed before its header was whole is
        // sent again once, as the schedd does.
        if (cluster.schedd().jobNew(jobs).ack() != 1 && cluster.schedd().jobNew(jobs).ack() != 1)
            fault("a JobNew was not answered 1 twice in a row");
        submitted += static_cast<int>(jobs.size());
        std::this_thread::sleep_for(std::chrono::seconds(4));
    }
    while (Clock::now() < attackEnd) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto& t : shorts) t.join();
    // The idle and slow floods go on until the heartbeats counted below were
    // made under them: on a loaded machine a round of three takes longer.
    e2e::pollFor([&] { return beats.load() > kBeats; }, 120000, 100);
    const Usage underAttack = usageOf(pid);
    stop.store(true);
    slow.join();
    prober.join();
    sampler.join();
    for (int fd : idle) close(fd);

    EXPECT_TRUE(cluster.schedd().waitRunsDone(static_cast<size_t>(submitted), 60000))
        << cluster.log().substr(0, 4000);
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
    EXPECT_GT(beats.load(), kBeats);
    // Each listener holds at most its bound of connections, and a thread
    // only for those whose header came; the descriptors keep a margin for
    // the log, the queues' connections and the listeners themselves.
    const int bound = 3 * kMaxConversations;
    EXPECT_LE(most.descriptors, before.descriptors + bound + 64);
    EXPECT_LE(most.threads, before.threads + bound);
    // Connections waiting for their header hold at most 64 KiB each.
    EXPECT_LE(most.rssKb, before.rssKb + 256 * 1024);
    printf("hostile load: %d idle, %d slow, %ld short connections, %d jobs, %d heartbeats "
           "(slowest %ld ms); daemon threads %d -> at most %d, descriptors %d -> at most %d, "
           "RSS %ld -> at most %ld KiB; under attack at the end: %d threads, %d descriptors\n",
           static_cast<int>(idle.size()), kSlow, shortConnections.load(), submitted, beats.load(),
           slowestBeatMs.load(), before.threads, most.threads, before.descriptors,
           most.descriptors, before.rssKb, most.rssKb, underAttack.threads,
           underAttack.descriptors);
}

// A reset from another cluster's schedd names its sender; senders that no
// stanza of the configuration names get no machine record, so no queue,
// no order and no connection out, however many names come.
TEST(HostileLoad, RemoteResetsFromInventedNamesMakeNothing) {
    e2e::NegotiatorFixture n;
    n.writeConfig();
    ASSERT_TRUE(n.start() && n.waitListening()) << n.child().log();
    const pid_t pid = n.child().pid();
    // Settled: the start-up notice delivered.
    ASSERT_TRUE(n.master().waitFor(1, e2e::NegotiatorFixture::kWaitMs));
    const Usage before = usageOf(pid);
    std::vector<std::string> names{"127.0.0.5", "localhost"};
    for (int i = 0; i < 300; ++i) names.push_back("invented-" + std::to_string(i));
    for (const std::string& name : names) {
        auto c = PeerConversation::connectTcp("127.0.0.1", n.cmPort());
        ASSERT_TRUE(c && c->sendHeader(AllCommands::RemoteScheddReset, name));
        EXPECT_TRUE(c->waitClosed(10000)) << name;
    }
    // Each was refused before its connection closed; the refusals of one
    // address are logged up to a bound, the first of them in full.
    ASSERT_TRUE(n.waitLine("RemoteScheddReset \\(180\\) from invented-0 at .* refused: invented-0 "
                           "is not a host of another cluster"));
    EXPECT_LE(n.countMatching("RemoteScheddReset \\(180\\) from .* refused"), 50);
    // A moment for an order or a connection out that should not come; the
    // conversations' threads and descriptors go once they are closed, on a
    // loaded machine the last ones later still.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Usage after;
    e2e::pollFor([&] {
        after = usageOf(pid);
        return after.threads <= before.threads + 2 && after.descriptors <= before.descriptors + 2;
    });
    EXPECT_LE(after.threads, before.threads + 2);
    EXPECT_LE(after.descriptors, before.descriptors + 2);
    EXPECT_EQ(n.countMatching("SendAllJobs|cannot connect to the schedd"), 0);
    EXPECT_EQ(n.countMatching("Schedd on machine (invented|127\\.0\\.0\\.5|localhost)"), 0);
}

}  // namespace
