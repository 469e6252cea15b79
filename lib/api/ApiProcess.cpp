/*
 * Holds the one process object of an API client, and with it the configuration, the credential
 * service and the data handed to callers. create() makes the object and, when first asked for the
 * configuration, reads it and then starts authentication, which needs the cluster from it. The
 * reading tries QW_CONFIG, then the shared memory segment, then the source the master
 * configuration names. Failures are kept as texts in the object, and create() still returns it.
 * destroy() ends it all, and a later create() starts afresh.
 */
#include "api/ApiProcess.h"
// Before <netdb.h>, whose NO_DATA macro would take the result code's name.
#include "api/QwConfigDb.h"

#include <netdb.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "config/QwCluster.h"
#include "config/QwMasterConfig.h"
#include "config/QwShmConfig.h"
#include "log/Log.h"
#include "security/ConnectionAuthenticator.h"
#include "trans/ListenInfo.h"

ApiProcess* ApiProcess::theApiProcess = nullptr;
// The same object as config_, without a reference of its own; the destructor clears it before
// config_ is released.
QwConfig* ApiProcess::theConfig = nullptr;

ReturnData::~ReturnData() = default;

QwSingleNetProcess::QwSingleNetProcess() : QwNetProcess(0) {}

QwSingleNetProcess::~QwSingleNetProcess() = default;

ApiProcess::ApiProcess() = default;

ApiProcess::~ApiProcess() {
    if (listener_) {
        listener_->close();
        delete listener_;
        listener_ = nullptr;
    }
    startup_.reset();
    if (fd_ > 0) ::close(fd_);
    fd_ = -1;
    // The object owns what keep() was given, so pointers to that data end with it.
    for (int i = 0; i < returnData_.size(); ++i) delete returnData_[i];
    returnData_.clear();
    if (config_) {
        if (theConfig == config_) theConfig = nullptr;
        // Two references are given up: the one that install hands back for the installed
        // configuration, and the one config_ holds. Uninstalling comes first, so the global
        // pointer does not outlive the object.
        QwConfig* installed = QwConfig::install(nullptr);
        if (installed) installed->rel_ref("ApiProcess::~ApiProcess");
        config_->rel_ref("ApiProcess::~ApiProcess");
        config_ = nullptr;
    }
    if (theApiProcess == this) theApiProcess = nullptr;
}

ApiProcess* ApiProcess::create(int readConfig) {
    if (!theApiProcess) theApiProcess = new ApiProcess;
    // Made without the configuration first (a name looked up), the object
    // reads it when it is first asked for.
    if (readConfig && !theApiProcess->configRead_) {
        // Set before the reading, so the reading happens once even when it fails: later calls
        // return the object with the error it kept.
        theApiProcess->configRead_ = true;
        theApiProcess->readConfiguration();
        theApiProcess->startAuthentication();
    }
    return theApiProcess;
}

void ApiProcess::destroy() {
    delete theApiProcess;
    theApiProcess = nullptr;
}

QwConfig* ApiProcess::allocateConfig() {
    // The caller owns the new object: readConfiguration deletes it after a failed read or passes
    // it to installConfig.
    return new QwConfigApi;
}

int ApiProcess::readConfiguration() {
    // Returns 1 with a configuration installed, or 0 with the reason in configError_. A non-empty
    // QW_CONFIG settles the path at once, and the master file, the segment and the database are
    // then not consulted.
    std::string path;
    if (const char* env = getenv("QW_CONFIG"); env && *env) path = env;
    // Said as the reader says a bad file, so that the user learns which
    // file was tried.
    auto notRead = [this](const std::string& why) {
        // Returns 0, so that a caller can report and leave in one statement.
        configError_ = why;
        // An error: a command's printer sends it to standard error.
        dprintfx(dbg::ERROR, "%s: the configuration was not read: %s\n", qw_program_name(),
                 why.c_str());
        return 0;
    };
    if (path.empty()) {
        std::string master = get_quern_cfg();
        QwMasterConfig mc;
        if (master.empty())
            return notRead("QW_CONFIG names no configuration file, and the master configuration "
                           "file " +
                           quern_cfg_path() +
                           ", which would name one (QuernConfig), does not exist");
        if (!mc.read(master)) return notRead(mc.lastError().text());
        // Stays empty when there is simply no usable segment; a text in it is something the user
        // should be told before another source is used.
        std::string refused;
        {
            // Each road starts with a new configuration object, so values from a failed attempt
            // cannot stay in the next one.
            QwConfig* cfg = allocateConfig();
            if (readFromSegment(master, mc, *cfg, &refused)) return installConfig(cfg);
            delete cfg;
        }
        // No segment that can be trusted (somebody else holds the keys, or
        // the configurator could not publish): the other road, said once.
        if (mc.sources() & QwMasterConfig::FROM_DATABASE) {
            if (!refused.empty())
                dprintfx(dbg::ALWAYS,
                         "%s: the configuration segment is not used (%s); the configuration is "
                         "read from the database %s.\n",
                         qw_program_name(), refused.c_str(), mc.database().c_str());
            // For a database the road ends here: when it cannot be read the function fails and
            // does not fall back to the files.
            QwConfig* cfg = allocateConfig();
            std::string why;
            if (qw_config_read(*cfg, &why) == qwconfig_rc::OK) return installConfig(cfg);
            delete cfg;
            return notRead("the configuration of the database " + mc.database() +
                           " is not published in this machine's configuration segment "
                           "(Quern_configurator publishes it), and the database cannot be read: " +
                           why);
        }
        // There is no direct road to the configuration hosts from here, so without the segment
        // this source is an error.
        if (mc.sources() & QwMasterConfig::FROM_SERVER)
            return notRead("the configuration of the configuration hosts (QuernConfigServer) is "
                           "not published in this machine's configuration segment "
                           "(Quern_configurator publishes it)" +
                           (refused.empty() ? std::string() : "; the segment is not used: " + refused));
        if (!refused.empty())
            dprintfx(dbg::ALWAYS,
                     "%s: the configuration segment is not used (%s); the configuration is read "
                     "from the files.\n",
                     qw_program_name(), refused.c_str());
        path = mc.configFile();
        if (path.empty())
            return notRead("QW_CONFIG names no configuration file, and " + master +
                           " names none (QuernConfig)");
    }
    QwConfig* cfg = allocateConfig();
    if (!cfg->readFiles(path)) {
        // Kept without notRead, because the reader has already reported the bad file itself.
        configError_ = cfg->lastError().text();
        delete cfg;
        return 0;
    }
    return installConfig(cfg);
}

bool ApiProcess::readFromSegment(const std::string& master, const QwMasterConfig& mc,
                                 QwConfig& cfg, std::string* refused) {
    // Makes two attempts: with the keys at hand, then, after the configurator has run with
    // success, with the keys of a freshly read master file. On false cfg may be partly filled, and
    // the caller deletes it.
    std::string why;
    // A segment (or its semaphore set) that is somebody else's is what
    // *refused says; no segment, or one out of date, is no news.
    {
        QwShmConfig segment(mc.segmentKey(), QwShmConfig::READ, mc.daemonsUid());
        if (segment.attachShm(&why) && cfg.readFromShm(segment, &why)) return true;
        if (segment.foreign() && refused) *refused = why;
    }
    dprintfx(dbg::FULLDEBUG, "%s: the configuration segment is not used: %s\n", qw_program_name(),
             why.c_str());
    // The configurator publishes it, and perhaps under another key.
    string message;
    // 0 is success. Below 0 message holds the reason; above 0 the value is the configurator's own
    // exit code.
    int rc = cfg.runConfigurator(message);
    if (rc != 0) {
        dprintfx(dbg::FULLDEBUG, "%s: the configurator did not publish the configuration: %s\n",
                 qw_program_name(), rc < 0 ? message.c_str() : std::to_string(rc).c_str());
        // It ran and failed: the reader learns it, with what the segment said.
        if (rc > 0 && refused) {
            // Added to what the first attempt left: "X" becomes "X; the configurator ended with
            // 3", and an empty text becomes the second part alone.
            std::string said = "the configurator ended with " + std::to_string(rc);
            *refused = refused->empty() ? said : *refused + "; " + said;
        }
        return false;
    }
    // Read again rather than reusing mc, as the segment may now be under another key.
    QwMasterConfig again;
    if (!again.read(master)) return false;
    QwShmConfig segment(again.segmentKey(), QwShmConfig::READ, again.daemonsUid());
    if (segment.attachShm(&why) && cfg.readFromShm(segment, &why)) return true;
    if (segment.foreign() && refused) *refused = why;
    dprintfx(dbg::FULLDEBUG, "%s: the configuration segment is not used: %s\n", qw_program_name(),
             why.c_str());
    return false;
}

int ApiProcess::installConfig(QwConfig* cfg) {
    // This reference is the one config_ holds and the destructor releases.
    cfg->get_ref("ApiProcess::readConfiguration");
    config_ = cfg;
    QwConfig* old = QwConfig::install(cfg);
    // install hands back the configuration it replaced, and its reference is dropped here.
    if (old) old->rel_ref("ApiProcess::readConfiguration");
    theConfig = cfg;
    // A success wipes the error of an earlier attempt.
    configError_.clear();
    return 1;
}

void ApiProcess::startAuthentication() {
    // A security service that the process has already installed is kept as it is.
    if (ConversationSecurity::installed()) return;
    ConnectionAuthenticator::Settings settings;
    if (const char* env = getenv("QW_MUNGE_SOCKET"); env && *env)
        settings.mungeSocket = env;
    else if (QwConfig::this_cluster)
        settings.mungeSocket = QwConfig::this_cluster->munge_socket();
    // A command sends a request or two: no threads making credentials ahead.
    settings.makeAhead = false;
    // Answers come from root or the daemons' user (QuernUserid).
    if (const std::string master = get_quern_cfg(); !master.empty()) {
        // Read here on its own, because readConfiguration does not open the master file when
        // QW_CONFIG is set.
        QwMasterConfig mc;
        if (mc.read(master)) {
            const uid_t daemons = mc.daemonsUid();
            // Root is accepted in any case, so user 0 needs no entry.
            if (daemons != 0) settings.daemonUsers.push_back(daemons);
        }
    }
    // A failure does not stop create(): the reason is kept in authError_, which is given a text
    // even when start supplies none.
    std::string why;
    if (!ConnectionAuthenticator::start(std::move(settings), &why))
        authError_ = why.empty() ? "the credential service cannot be used" : why;
}

const std::string& ApiProcess::machineName() {
    // Worked out once and kept, so a later change of QW_MACHINE_NAME has no effect. The order is
    // the variable, the system's host name, then "localhost", so the result is never empty.
    if (machineName_.empty()) {
        if (const char* env = getenv("QW_MACHINE_NAME"); env && *env) {
            machineName_ = env;
        } else {
            char host[256] = {0};
            // One byte less than the array is offered, so the zero at its end stays even when a
            // long name is cut without one.
            if (gethostname(host, sizeof host - 1) == 0) machineName_ = host;
            if (machineName_.empty()) machineName_ = "localhost";
        }
    }
    return machineName_;
}

const string& ApiProcess::officialHostname() {
    if (officialHostname_.empty()) {
        char host[256] = {0};
        if (gethostname(host, sizeof host - 1) != 0) strcpy(host, "localhost");
        // The plain host name is stored first and stands when the lookup gives nothing better. As
        // the member is then filled, a failed lookup is not repeated on each call. QW_MACHINE_NAME
        // plays no part here.
        officialHostname_ = host;
        addrinfo hints{};
        hints.ai_flags = AI_CANONNAME;
        addrinfo* res = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
            if (res->ai_canonname && *res->ai_canonname) officialHostname_ = res->ai_canonname;
            freeaddrinfo(res);
        }
    }
    return officialHostname_;
}

const string& ApiProcess::getProcessUidName() {
    if (uidName_.empty()) {
        passwd pw{};
        passwd* found = nullptr;
        // Holds the strings that pw points to, so the name has to be taken before the function
        // returns. Without an entry for the user the result stays empty, and the next call looks
        // again.
        char buf[4096];
        if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found)
            uidName_ = found->pw_name;
    }
    return uidName_;
}

void ApiProcess::keep(ReturnData* data) {
    // Writing at index size() adds an element at the end. The object takes ownership, so the
    // caller must not delete the data or pass the same pointer twice; null is ignored.
    if (data) returnData_[returnData_.size()] = data;
}
