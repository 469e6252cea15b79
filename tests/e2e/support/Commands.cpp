/*
 * Runs the build's command programs in a fixed environment and reads back what they print.
 * qwqState and waitQwqState go through runCommand, which takes its environment from commandEnv;
 * the other functions format a time or look up the effective user.
 */
#include "e2e/support/Commands.h"

#include <pwd.h>
#include <unistd.h>

#include <ctime>
#include <sstream>

#include "e2e/support/NegotiatorFixture.h"

namespace e2e {

std::vector<std::string> commandEnv(const std::string& config) {
    return {"QW_CONFIG=" + config, "QW_MACHINE_NAME=node01", "TZ=UTC",
            "QW_CATALOG=" QW_BUILD_DIR "/share/quern.cat"};
}

qwpeers::ProgramResult runCommand(const std::string& config, const std::string& program,
                                  const std::vector<std::string>& args) {
    qwpeers::ProgramRun::Options o;
    o.program = std::string(QW_BIN_DIR) + "/" + program;
    o.args = args;
    o.env = commandEnv(config);
    return qwpeers::runProgram(o);
}

std::string qwqState(const std::string& config, const std::string& step) {
    std::istringstream in(runCommand(config, "qwq").out);
    // The space after the step keeps "a.1" from matching "a.12". The code is the two characters at
    // offset 48, so lines too short to hold it are passed over.
    for (std::string l; std::getline(in, l);)
        if (l.rfind(step + " ", 0) == 0 && l.size() > 50) return l.substr(48, 2);
    return "";
}

bool waitQwqState(const std::string& config, const std::string& step, const std::string& code,
                  int64_t waitMs) {
    // Each poll runs qwq anew; an empty code waits for the step to leave the list.
    return pollFor([&] { return qwqState(config, step) == code; }, waitMs);
}

std::string when(int64_t t) {
    char text[32];
    const time_t at = static_cast<time_t>(t);
    tm u{};
    gmtime_r(&at, &u);
    strftime(text, sizeof text, "%m/%d/%Y %H:%M", &u);
    return text;
}

std::string thisUser() {
    passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}


const qwpeers::SimRequester& me() {
    // The static is set up once even when threads call together; without a passwd entry it stays
    // as constructed.
    static const qwpeers::SimRequester r = [] {
        qwpeers::SimRequester out;
        struct passwd pw;
        struct passwd* found = nullptr;
        char buf[4096];
        if (getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found)
            qwpeers::SimRequester::lookup(found->pw_name, out);
        return out;
    }();
    return r;
}

}  // namespace e2e
