// A machine of its own for a test: a child process in private IPC and mount
// namespaces, in which /etc and /usr/bin are overlays whose changes go to the
// test's directory. Segments, semaphores, /etc/Quern.cfg and
// /usr/bin/Quern_configurator of the child are the test's alone; nothing of
// the machine is touched.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace cfgtest {

struct ProgramRun {
    int status = -1;  // exit status; 128 + signal when ended by one
    std::string out;  // standard output and standard error
};

class PrivateHost {
  public:
    PrivateHost();
    ~PrivateHost();
    PrivateHost(const PrivateHost&) = delete;
    PrivateHost& operator=(const PrivateHost&) = delete;

    // Why the test cannot run here ("" when it can: root, namespaces and
    // overlays available).
    static std::string unavailable();

    const std::string& dir() const { return dir_; }

    // Runs body in the private child and answers what it reported: "" when
    // every check passed, else the failures, one a line (or why the child
    // could not be set up).
    std::string run(const std::function<void(std::vector<std::string>& failures)>& body);

  private:
    std::string dir_;
};

// In the private child: helpers for the body.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644);
std::string readFile(const std::string& path);
// Runs program with args (argv[0] is program) as uid (-1: as the caller),
// waiting up to 120 s; output captured.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args, uid_t uid = -1,
               const std::vector<std::string>& env = {});
// Runs f in a child process and answers what it returned.
std::string inChild(const std::function<std::string()>& f);
// What a command reads as its configuration, as one line: "segment" or
// "files", then node02's master_port and the priorities of the classes small
// and extra ("-" for none).
std::string commandReading();
// Whether the child pid ends by signal sig within 60 s; a child still
// running then is killed.
bool endsBySignal(pid_t pid, int sig);
// Where the build puts a program.
std::string builtProgram(const std::string& name);
// Installs the built configurator as /usr/bin/Quern_configurator.
bool installConfigurator(std::vector<std::string>& failures);
// A cluster configuration in dir (the example cluster's files) and an
// /etc/Quern.cfg naming it, with extra lines.
void writeCluster(const std::string& dir, const std::string& masterExtra = "");
// installConfigurator, then writeCluster(dir); false when the first failed.
bool installWithCluster(std::vector<std::string>& failures, const std::string& dir);

}  // namespace cfgtest

// A test that needs a private host skips where there can be none.
#define SKIP_UNLESS_PRIVATE_HOST()                                    \
    do {                                                              \
        std::string why = cfgtest::PrivateHost::unavailable();        \
        if (!why.empty()) GTEST_SKIP() << "no private host: " << why; \
    } while (0)

// A check in the private child: a failure is recorded, not thrown.
#define CFG_CHECK(failures, cond, what)                                                \
    do {                                                                               \
        if (!(cond))                                                                   \
            (failures).push_back(std::string(__FILE__ ":") + std::to_string(__LINE__) + \
                                 ": " + (what));                                       \
    } while (0)
