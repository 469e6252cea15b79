// The master's configuration hook: the process environment, the refusals,
// the parameters it keeps, the restart window and the start-up script.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/ConfigDatabase.h"
#include "config/ConfigReader.h"
#include "config/ConfigStanza.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "config/QwMasterConfig.h"
#include "config/RawConfigReader.h"
#include "log/Log.h"
#include "mail/LocalMailer.h"
#include "master/FailoverMessages.h"
#include "master/Master.h"
#include "model/ListenerSettings.h"
#include "security/QwAccess.h"
#include "thread/Process.h"
#include "thread/SemaphoreConfig.h"

extern char** environ;

namespace {

constexpr uint64_t kParams = dbg::PARAMS;
const char* const kDefaultPath = "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc";
const char* const kSource = "master/Master";

void errorLog(unsigned code, int line, const std::string& text) {
    dprintfx(dbg::ALWAYS, "ERROR LOG 0x%X %s:%d: %s\n", code, kSource, line, text.c_str());
}

bool equalsIgnoringCase(const char* a, const char* b) {
    return strcasecmp(a, b) == 0;
}

}  // namespace

int Master::restartTimerPeriod(int restartsPerHour) {
    return restartsPerHour == 0 ? 32767 : 3600000 / restartsPerHour;
}

int Master::config() {
    dprintfx(kParams, "Entering Master::config\n");
    const char* env = getenv("QW_MACHINE_NAME");
    if (env != nullptr && *env != '\0') {
        ownMachine_ = env;
    } else {
        char host[256] = {0};
        if (::gethostname(host, sizeof host - 1) == 0) ownMachine_ = host;
    }
    std::string why;
    {
        SemaphoreConfig& config = SemaphoreConfig::process();
        config.p("virtual int Master::config()");
        bool ok = readConfiguration(&why);
        config.v("virtual int Master::config()");
        if (!ok) {
            dprintfx(dbg::ALWAYS, "%s: cannot read the configuration: %s\n", masterName,
                     why.c_str());
            exit(1);
        }
    }
    init_environ();
    init_params();
    dprintfx(kParams, "Leaving Master::config\n");
    return 0;
}

bool Master::readConfiguration(std::string* why) {
    const char* env = getenv("QW_QUERN_CFG");
    if (env != nullptr && *env != '\0') set_quern_cfg(env);
    std::string file;
    env = getenv("QW_CONFIG");
    if (env != nullptr && *env != '\0') file = env;
    if (file.empty()) {
        QwMasterConfig masterFile;
        std::string path = get_quern_cfg();
        if (!path.empty() && masterFile.read(path)) {
            if (masterFile.sources() & QwMasterConfig::FROM_DATABASE)
                return readDatabaseConfiguration(masterFile.database(), why);
            if (masterFile.sources() & QwMasterConfig::FROM_SERVER) return readServerConfiguration(why);
            file = masterFile.configFile();
        }
        if (file.empty()) {
            if (why)
                *why = "no configuration file: set QW_CONFIG or QuernConfig in the master "
                       "configuration file";
            return false;
        }
    }
    auto* next = new QwConfig;
    if (!next->readFiles(file)) {
        if (why) *why = next->lastError().text();
        delete next;
        return false;
    }
    configFile_ = file;
    if (installConfiguration(next)) forgetDatabaseConfiguration();
    return true;
}

QwConfig* Master::configOfDocuments(const std::vector<ConfigDocument>& docs,
                                    const std::vector<std::string>& files, std::string* why) {
    auto* next = new QwConfig;
    ConfigError err;
    if (!ConfigReader::readDocuments(docs, files[0], files.size() > 1 ? files[1] : "", *next,
                                     &err)) {
        if (why) *why = err.text();
        delete next;
        return nullptr;
    }
    return next;
}

bool Master::installConfiguration(QwConfig* next) {
    if (options_.checkConfig) {
        delete next;
        return false;
    }
    if (QwConfig* old = QwConfig::install(next)) old->rel_ref("Master::readConfiguration");
    return true;
}

bool Master::readServerConfiguration(std::string* why) {
    // The configurator fetches the raw buffers from a configuration host's
    // master and hands them over on its standard output.
    std::vector<ConfigDocument> docs;
    std::vector<std::string> files;
    std::string reason;
    if (!RawConfigReader(QW_CONFIGURATOR_PATH).read(docs, files, &reason)) {
        if (why) *why = "the configuration of the configuration hosts was not had: " + reason;
        return false;
    }
    QwConfig* next = configOfDocuments(docs, files, why);
    if (!next) return false;
    configFile_ = "the configuration of the configuration hosts (" + files[0] + ")";
    dprintfx(dbg::ALWAYS, "%s: the configuration was read from the raw buffers of a configuration "
                      "host (%s).\n",
             masterName, files[0].c_str());
    if (installConfiguration(next)) forgetDatabaseConfiguration();
    return true;
}

bool Master::readDatabaseConfiguration(const std::string& dsn, std::string* why) {
    // The connection is opened once and kept for every later reading; a
    // master whose database cannot be opened does not run.
    std::unique_lock<std::mutex> held(databaseMutex_);
    if (!database_) {
        std::string reason;
        auto db = std::make_unique<DBConnection>();
        if (!DBLibrary::init(&reason) || !db->open(dsn, &reason)) {
            dprintfx(dbg::ALWAYS, "%s: the configuration database %s cannot be opened: %s\n",
                     masterName, dsn.c_str(), reason.c_str());
            exit(1);
        }
        database_ = std::move(db);
    }
    ConfigDatabase cdb(*database_);
    std::vector<ConfigDocument> docs;
    std::vector<std::string> files;
    std::string reason;
    bool loaded = cdb.verifyDBVersion() >= 0 && cdb.load(docs, files, &reason);
    const std::string change = loaded ? cdb.changeCount() : std::string();
    database_->rollback();  // ends the reading transaction
    held.unlock();
    if (!loaded) {
        if (why)
            *why = "the configuration database " + dsn +
                   (reason.empty() ? std::string(" holds no configuration of the current schema")
                                   : ": " + reason);
        return false;
    }
    QwConfig* next = configOfDocuments(docs, files, why);
    if (!next) return false;
    configFile_ = "the configuration database " + dsn;
    // The configuration service hands this configuration out.
    if (installConfiguration(next)) keepDatabaseConfiguration(docs, files, change);
    return true;
}

void Master::init_environ() {
    dprintfx(kParams, "Entering Master::init_environ\n");
    // The environment keeps what it has; a process without PATH gets the default one.
    bool hasPath = false;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (strncmp(*e, "PATH", 4) == 0) hasPath = true;
    if (!hasPath) ::putenv(const_cast<char*>(kDefaultPath));
    dprintfx(kParams, "New environment\n");
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) dprintfx(kParams, "%s\n", *e);
    dprintfx(kParams, "Leaving Master::init_environ\n");
}

// Environments the daemons cannot run in; a listing of the settings
// starts no daemon and is not refused.
void Master::refuseUnsafeEnvironment() {
    if (options_.listing != 0) return;
    const char* malloctype = getenv("MALLOCTYPE");
    if (malloctype != nullptr && *malloctype != '\0') {
        const char* mine = getenv("QW_MALLOCTYPE");
        if (mine == nullptr || strcmp(mine, malloctype) != 0) {
            dprintfx(dbg::ALWAYS, "MALLOCTYPE = %s\n", malloctype);
            dprintfx(dbg::ALWAYS, "Quernwright daemons cannot be run with environment "
                                  "variable MALLOCTYPE set. Quernwright has NOT been started.\n");
            sigShutdown();
        }
    }
    const char* ldr = getenv("LDR_CNTRL");
    if (ldr != nullptr && *ldr != '\0' &&
        (equalsIgnoringCase(ldr, "large_page_data=y") ||
         equalsIgnoringCase(ldr, "large_page_data=m"))) {
        dprintfx(dbg::ALWAYS, "LDR_CNTRL = %s\n", ldr);
        dprintfx(dbg::ALWAYS,
                 "Quernwright daemons cannot be run with large pages enabled.\n You must "
                 "disable large pages in your environment before starting Quernwright.  "
                 "Quernwright has NOT been started.\n");
        sigShutdown();
    }
}

// The security the cluster asks for, and the product user's home (where
// its start-up script is), from the master configuration file.
std::string Master::productUserHome(QwCluster& c) {
    // DCE security this release has not: the master will not run a cluster
    // that asks for it. (VQNZSEC names the administrators' group of the
    // control requests here, and is taken.)
    if (equalsIgnoringCase(c.getString("SEC_ENABLEMENT").c_str(), "DCE")) {
        dprintfx(dbg::ALWAYS | dbg::CATALOG, 1, 77,
                 "%1$s: 7430-047 Version %2$s of Quernwright for Linux does not support %3$s "
                 "security.\n",
                 masterName, kMasterRelease, "DCE");
        dprintfx(dbg::ALWAYS, "Quernwright will be terminated.\n");
        sigShutdown();
    }

    // The product user, from the master configuration file.
    QwMasterConfig masterFile;
    std::string masterPath = get_quern_cfg();
    if (!masterPath.empty() && !masterFile.read(masterPath))
        dprintfx(dbg::ALWAYS, "%s: %s\n", masterName, masterFile.lastError().text().c_str());
    std::string productUser = masterFile.userid();
    std::string productHome;
    if (qw_getUserID(productUser.c_str(), nullptr, nullptr) != 0 ||
        !qw_getUserHome(productUser.c_str(), &productHome)) {
        dprintfx(dbg::ALWAYS | dbg::CATALOG, 1, 151,
                 "%1$s: 7430-712 Quernwright daemons cannot be run while QuernUserid \"%2$s\" is "
                 "not in /etc/passwd file.\n",
                 masterName, productUser.c_str());
        dprintfx(dbg::ALWAYS, "Quernwright will be terminated.\n");
        sigShutdown();
    }
    return productHome;
}

// The master program and its log, which the configuration must name.
void Master::takeMasterProgram(QwCluster& c) {
    masterProgram_ = c.master_program();
    if (masterProgram_.empty()) {
        errorLog(0x7e329831, __LINE__, "MASTER not specified in config file. Exiting");
        dprintfx(dbg::ALWAYS, "MASTER not specified in config file.\n");
        dprintfx(dbg::ALWAYS, "Quernwright will be terminated\n");
        sigShutdown();
    } else {
        dprintfx(kParams, "CONFIG - Master::init_params - Master_executable = %s\n",
                 masterProgram_.c_str());
        int rc = qw_accessx(masterProgram_.c_str(), X_OK, QW_ACCESS_CALLER);
        if (rc != 0) {
            int e = errno;
            errorLog(0x7e329831, __LINE__,
                     qw_format("MASTER=%s: cannot execute. Exiting", masterProgram_.c_str()));
            dprintfx(dbg::ALWAYS, "MASTER=%s: cannot execute, accessx rc = %d, errno = %d\n",
                     masterProgram_.c_str(), rc, e);
            dprintfx(dbg::ALWAYS, "Quernwright will be terminated\n");
            sigShutdown();
        }
    }

    masterLog_ = c.log_settings("MASTER").file;
    if (masterLog_.empty()) {
        errorLog(0x7e329831, __LINE__, "MASTER_LOG not specified in config file. Exiting.");
        dprintfx(dbg::ALWAYS, "MASTER_LOG not specified in config file.\n");
        dprintfx(dbg::ALWAYS, "Quernwright will be terminated\n");
        sigShutdown();
    } else {
        dprintfx(kParams, "CONFIG - Master::init_params - Master_log = %s\n", masterLog_.c_str());
    }
}

// This machine on the cluster's list when machines authenticate, and the
// administrators.
void Master::takeMachineAndAdministrators(QwCluster& c) {
    machineAuthenticate_.store(c.machine_authenticate() ? 1 : 0);
    dprintfx(kParams, "CONFIG - Master::init_params - Machine_Authenticate = %d\n",
             machineAuthenticate_.load());
    bool listed = false;
    for (const std::string& m : c.machines()) {
        if (m == ownMachine_) {
            dprintfx(kParams, "%s is on the cluster machine list\n", ownMachine_.c_str());
            listed = true;
            break;
        }
    }
    if (!listed && machineAuthenticate_.load()) {
        errorLog(0x7e329831, __LINE__, "This machine is not in machine list. Exiting");
        dprintfx(dbg::ALWAYS, "Quernwright cannot continue; this host not in machine list\n");
        sigShutdown();
    }

    std::vector<std::string> admins = c.administrators();
    if (admins.empty() || admins.front().empty()) {
        errorLog(0x7e329831, __LINE__, "QUERN_ADMIN not specified in config file. Exiting");
        dprintfx(dbg::ALWAYS, "QUERN_ADMIN not specified in config file\n");
        dprintfx(dbg::ALWAYS, "Quernwright will be terminated\n");
        sigShutdown();
    }
    for (const std::string& a : admins) {
        if (a.empty()) break;
        dprintfx(kParams, "%s is a Quernwright administrator \n", a.c_str());
    }
    {
        std::lock_guard<std::mutex> g(adminMutex_);
        administrators_ = admins;
    }
}

void Master::init_params() {
    const char* const fn = "Master::init_params";
    QwCluster* c = QwConfig::this_cluster;
    if (c == nullptr) return;

    refuseUnsafeEnvironment();
    const std::string productHome = productUserHome(*c);
    takeMasterProgram(*c);
    takeMachineAndAdministrators(*c);

    binDirectory_ = c->bin_dir();
    if (binDirectory_.empty())
        dprintfx(dbg::ALWAYS, "BIN not specified in config file; function may be lost.\n");
    else
        dprintfx(kParams, "CONFIG - Master::init_params - QuernBin = %s\n", binDirectory_.c_str());

    listener_settings::apply(*this, *c);

    publishObituaries_.store(c->publish_obituaries());
    obituaryLines_.store(c->obituary_log_length());
    dprintfx(kParams, "CONFIG - Master::init_params - PublishObituaries = %d\n",
             publishObituaries_.load() ? 1 : 0);
    dprintfx(kParams, "CONFIG - Master::init_params - Lines = %d\n", obituaryLines_.load());

    int perHour = c->restarts_per_hour();
    dprintfx(kParams, "CONFIG - Master::init_params - RestartsPerHour = %d\n", perHour);
    if (perHour > MAX_RESTARTS_PER_HOUR) {
        perHour = MAX_RESTARTS_PER_HOUR;
        dprintfx(kParams, "Reduced RESTARTS_PER_HOUR to %d\n", perHour);
    }
    restartsPerHour_.store(perHour);
    restartPeriodMs_.store(restartTimerPeriod(perHour));
    restartTimer_.update_interval(restartPeriodMs_.load());

    stopWaitSeconds_.store(c->getInt("DAEMON_STOP_TIMEOUT", 60));
    LocalMailer::setDelivery(c->mail_program(), c->mail_spool());

    cmr_init(*c);
    resdr_init(*c);
    regmgrr_init(*c);
    scheddHostTimerForConfiguration();
    // The DisableSavelog mail goes once per start and per reconfiguration.
    savelogPermission_.store(true);
    // A machine that runs neither a startd nor a schedd tells the central
    // manager so, which would otherwise wait for their reports.
    if (ConfigStanza* s = QwConfig::find_stanza(ownMachine_.c_str(), 6)) {
        const int startd = s->getBool("run_startd", true) ? 1 : 0;
        const int schedd = s->getBool("run_schedd") ? 1 : 0;
        s->rel_ref(fn);
        if (startd == 0 && schedd == 0) {
            dprintfx(dbg::ALWAYS,
                     "Startd and Schedd are both configured to FALSE, updating Central Manager. \n");
            queueNegotiator(new SendCMDaemonsRunsHereOutboundTransaction(startd, schedd));
        }
    }
    start_fs_monitor();
    if (!productHome.empty()) run_quernrc(productHome);
    dprintfx(kParams, "Leaving %s\n", fn);
}

bool Master::quernrcIsSafe(const std::string& path, std::string* why) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (why) *why = std::string("cannot be examined: ") + strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        if (why) *why = "is not a regular file";
        return false;
    }
    if (st.st_uid != 0) {
        if (why) *why = "is not owned by root";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        if (why) *why = "is writable by its group or by others";
        return false;
    }
    return true;
}

void Master::run_quernrc(const std::string& dir) {
    std::string path = dir + "/.qwrc";
    if (::access(path.c_str(), F_OK) != 0) return;
    // The script runs as root: only one that nobody but root can have written.
    std::string why;
    if (!quernrcIsSafe(path, &why)) {
        dprintfx(dbg::ALWAYS, "%s: the start-up script %s is not run: it %s.\n", masterName,
                 path.c_str(), why.c_str());
        return;
    }
    dprintfx(kParams, "%s: running the start-up script %s\n", masterName, path.c_str());
    // By the shell, as a script, but with its path as one argument: no part of
    // the path is read as shell text. Its status is not looked at.
    Process script;
    if (script.spawnv(nullptr, -1, nullptr, "/bin/sh", {"sh", path}) < 0) {
        dprintfx(dbg::ALWAYS, "%s: cannot run the start-up script %s: %s\n", masterName,
                 path.c_str(), strerror(errno));
        return;
    }
    while (!script.waitEnded(1000)) {
    }
}
