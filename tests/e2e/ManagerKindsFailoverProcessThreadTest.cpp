// The resource manager's and the region manager's failover across real
// masters on the namespace bed: m1 (the primary of both), m2 (the
// alternate of both) and m3 (a machine of the region), a heartbeat of 1 s
// and 2 retries. qw_fake_daemon plays both managers: each announces itself
// to its master (193, 189) once started, and ends when its master is gone
// or has been stopped for the master's limit, as the central manager does.
// The primary's master stops: m2 takes both over, and at no moment do two
// copies of one manager run; m3 and the startds follow. The primary comes
// back: m2 hands both back, again one at a time.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/MasterKeywords.h"
#include "e2e/support/NamespaceBed.h"
#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/ServingWatch.h"
#include "peers/ChildProcess.h"
#include "peers/PrivateMunge.h"

namespace {

using e2e::freePort;
using e2e::linesOf;
using e2e::pollFor;
using e2e::slurp;
using e2e::spill;

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct Host {
    std::string name;
    std::string address;
    std::string dir;
    qwpeers::ChildProcess master;
};

class ManagerKindsFailover : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "Quern_master runs only as root; this run is not root";
        bed_ = std::make_unique<e2e::NamespaceBed>(3);
        if (!bed_->ok()) GTEST_SKIP() << "no namespace test bed: " << bed_->why();
        std::string why;
        ASSERT_TRUE(qwpeers::PrivateMunge::authenticate(&why)) << why;
        const char* names[] = {"m1", "m2", "m3"};
        for (int i = 0; i < 3; ++i) {
            Host& h = hosts_[i];
            h.name = names[i];
            h.address = bed_->address(i);
            h.dir = root_.path() + "/" + h.name;
            e2e::makeMasterHostDir(h.dir, {"comm", "cm", "sd", "st", "rm", "rg", "log", "mail"});
        }
        for (const char* p : {"master", "dgram", "cm", "collector", "schedd", "startd"})
            ports_[p] = freePort();
        for (Host& h : hosts_) writeConfig(h);
    }

    void TearDown() override {
        for (Host& h : hosts_)
            if (h.master.running()) {
                h.master.signal(SIGCONT);
                h.master.signal(SIGKILL);
                h.master.waitExit(10000);
            }
        for (Host& h : hosts_) e2e::killStartedBelow(h.dir, {"cm", "sd", "st", "rm", "rg"});
    }

    void writeConfig(Host& h) {
        const std::string fake = std::string(QW_BIN_DIR) + "/qw_fake_daemon";
        e2e::MasterKeywordChoices choices;
        choices.extra = {
            {"BIN", QW_BIN_DIR},
            {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL", "1"},
            {"CENTRAL_MANAGER_TIMEOUT", "2"},
            {"RESOURCE_MGR", fake},
            {"RESOURCE_MGR_DIR", h.dir + "/rm"},
            {"REGION_MGR", fake},
            {"REGION_MGR_DIR", h.dir + "/rg"},
            {"RESOURCE_MGR_LIST", "m1 m2"},
        };
        const e2e::MasterPorts ports{ports_["cm"],    ports_["collector"], ports_["master"],
                                     ports_["dgram"], ports_["schedd"],    ports_["startd"]};
        std::string text = e2e::keywordLines(e2e::masterKeywords(h.dir, ports, choices));
        for (int i = 0; i < 3; ++i)
            text += hosts_[i].name + ": type = machine\n address = " + bed_->address(i) +
                    "\n region = r1\n" + (i == 0 ? " central_manager = true\n" : "");
        text += "r1: type = region\n region_mgr_list = m1 m2\n";
        spill(h.dir + "/quern.cfg", text);
        const std::string master = h.address + ":" + std::to_string(ports_["master"]);
        spill(h.dir + "/rm/behaviour", "announce=193," + master + "," + h.name + "\n");
        spill(h.dir + "/rg/behaviour", "announce=189," + master + "," + h.name + "\n");
        spill(h.dir + "/st/behaviour",
              "listen=" + h.address + ":" + std::to_string(ports_["startd"]) + "\n");
    }

    void startMaster(Host& h) {
        qwpeers::ChildProcess::Options o;
        std::vector<std::string> c =
            bed_->command(&h - hosts_, std::string(QW_BIN_DIR) + "/Quern_master", {"-f"});
        o.program = c.front();
        o.args.assign(c.begin() + 1, c.end());
        o.env = {"QW_CONFIG=" + h.dir + "/quern.cfg", "QW_QUERN_CFG=" + h.dir + "/Quern.cfg",
                 "QW_MACHINE_NAME=" + h.name, "LANG=C"};
        ASSERT_TRUE(h.master.start(o));
    }

    std::string log(const Host& h) const { return slurp(h.dir + "/log/MasterLog"); }
    std::string record(const Host& h, const char* file) const {
        return slurp(h.dir + "/log/" + file);
    }
    // Which hosts run the manager of d (rm, rg) now ("m1", "m1,m2", ""): a
    // sample of that manager's watch, which proves two copies at once.
    std::string serving(const char* d) {
        std::unique_ptr<e2e::ServingWatch>& w = watches_[d];
        if (!w)
            w = std::make_unique<e2e::ServingWatch>(
                std::vector<std::string>{"m1", "m2", "m3"},
                [this, d = std::string(d)](int i) {
                    return e2e::startedPids(hosts_[i].dir, d.c_str());
                },
                [this, d = std::string(d)](int i, int pid) {
                    // The fake daemon in that manager's directory of h: the
                    // master's helpers name its files too, under a pid an
                    // earlier copy may have had.
                    if (!e2e::isProgram(e2e::executable(pid), "qw_fake_daemon")) return false;
                    for (const std::string& a : e2e::commandLine(pid))
                        if (a.rfind(hosts_[i].dir + "/" + d, 0) == 0) return true;
                    return false;
                });
        return w->sample();
    }
    // The proofs that two copies of a manager ran at once ("" while none).
    std::string twice() const {
        std::string out;
        for (const auto& [d, w] : watches_)
            if (!w->twice().empty()) out += std::string(d == "rm" ? " resource" : " region") +
                                            " manager: " + w->twice();
        return out;
    }
    // The notices of number n the startd of h got, in order (their bodies
    // hold the name).
    std::vector<std::string> notices(const Host& h, int n) const {
        std::vector<std::string> out;
        for (const std::string& l : linesOf(slurp(h.dir + "/st/orders")))
            if (l.rfind(std::to_string(n) + " ", 0) == 0) out.push_back(l);
        return out;
    }
    std::string mail(const Host& h) const {
        std::string all;
        if (DIR* d = ::opendir((h.dir + "/mail").c_str())) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.') all += slurp(h.dir + "/mail/" + e->d_name);
            ::closedir(d);
        }
        return all;
    }
    // Polls until both managers serve on want.
    bool moveTo(const std::string& want) {
        return pollFor(
            [&] {
                const std::string rm = serving("rm"), rg = serving("rg");
                return rm == want && rg == want;
            },
            120000);
    }

    std::unique_ptr<e2e::NamespaceBed> bed_;
    qwpeers::PrivateDir root_{"failover-kinds"};
    Host hosts_[3];
    std::map<std::string, int> ports_;
    std::map<std::string, std::unique_ptr<e2e::ServingWatch>> watches_;
};

TEST_F(ManagerKindsFailover, TheResourceAndRegionManagersMoveToTheAlternateAndBackOneAtATime) {
    Host& m1 = hosts_[0];
    Host& m2 = hosts_[1];
    Host& m3 = hosts_[2];
    for (Host& h : hosts_) startMaster(h);
    ASSERT_TRUE(moveTo("m1")) << serving("rm") << " " << serving("rg") << "\n" << log(m1);
    for (const char* text : {"Received RESDheartbeat from machine = m1",
                             "Received RegMgrheartbeat from machine = m1"})
        ASSERT_TRUE(pollFor([&] { return log(m2).find(text) != std::string::npos; })) << log(m2);
    // The managers announced themselves: m3 (no candidate) and the startds
    // heard of m1.
    ASSERT_TRUE(pollFor([&] {
        return record(m3, "Quern_RESD") == "m1\n" && record(m3, "Quern_RegMgr") == "m1\n";
    })) << log(m3);

    // The primary's master stops: its managers end before m2's start.
    const std::string up[] = {"Alternate resource manager m2 will become an active resource manager",
                              "Alternate region manager m2 will become an active region manager"};
    m1.master.signal(SIGSTOP);
    ASSERT_TRUE(moveTo("m2")) << serving("rm") << " " << serving("rg") << "\n" << log(m2);
    EXPECT_EQ("", twice()) << "two copies of a manager ran at once";
    for (const std::string& t : up) EXPECT_NE(std::string::npos, log(m2).find(t)) << log(m2);
    for (const Host* h : {&m2, &m3})
        ASSERT_TRUE(pollFor([&] {
            return record(*h, "Quern_RESD") == "m2\n" && record(*h, "Quern_RegMgr") == "m2\n";
        })) << h->name << ": " << log(*h);
    // m3's startd hears of both (the region manager only in its region).
    for (int n : {193, 189})
        ASSERT_TRUE(pollFor([&] {
            auto got = notices(m3, n);
            return !got.empty() && got.back().find("m2") != std::string::npos;
        })) << n << ": " << slurp(m3.dir + "/st/orders");
    for (const char* body : {"Resource manager recovery took place", "Region manager recovery took place"})
        EXPECT_TRUE(pollFor([&] { return mail(m2).find(body) != std::string::npos; })) << body;

    // The primary is gone for good, then comes back: m2 hands both back.
    m1.master.signal(SIGKILL);
    m1.master.waitExit(10000);
    const size_t backBefore =
        occurrences(log(m2), "Alternate resource manager m2 will return to stand-by state");
    startMaster(m1);
    ASSERT_TRUE(moveTo("m1")) << serving("rm") << " " << serving("rg") << "\n" << log(m2);
    EXPECT_EQ("", twice()) << "two copies of a manager ran at once";
    EXPECT_GT(occurrences(log(m2), "Alternate resource manager m2 will return to stand-by state"),
              backBefore)
        << log(m2);
    EXPECT_NE(std::string::npos, log(m2).find("Alternate region manager m2 will return to stand-by state"));
    EXPECT_NE(std::string::npos, log(m1).find("Received resd_retiring from machine = m2")) << log(m1);
    EXPECT_NE(std::string::npos, log(m1).find("Received REGMGR_retiring from machine = m2")) << log(m1);
    for (const Host* h : {&m2, &m3})
        ASSERT_TRUE(pollFor([&] {
            return record(*h, "Quern_RESD") == "m1\n" && record(*h, "Quern_RegMgr") == "m1\n";
        })) << h->name << ": " << log(*h);
}

}  // namespace
