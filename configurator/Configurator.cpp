/*
 * Runs one invocation of the configurator from start-up checks to exit status. main cleans the
 * environment, makes sure of root, lets initialize turn the options into mode_ and action_, and
 * has config create the QwConfigToShm that does the real work. It then picks one branch: removing
 * the segments, signalling the master, or publishing the configuration. The first two require the
 * caller's real user id to pass callerMayControl. The mode methods catch ConfiguratorError and log
 * it, so these failures do not leave main as exceptions.
 */
#include "configurator/Configurator.h"

#include <unistd.h>

#include <cstring>

#include "api/ApiVersion.h"
#include "config/SecureEnvironment.h"
#include "configurator/LocalMaster.h"
#include "log/Log.h"
#include "stream/QwStream.h"

// Points to the most recently constructed Configurator, or is null; the object is not owned
// through it.
Configurator* Configurator::theConfigurator = nullptr;

namespace {

constexpr uint64_t D_CONFIGURATOR = 0x80000;

std::string baseName(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

Configurator::Configurator() {
    theConfigurator = this;
}

Configurator::~Configurator() {
    // Clears the pointer only if it still means this object, so destroying an older instance does
    // not hide a newer one.
    if (theConfigurator == this) theConfigurator = nullptr;
}

int Configurator::usage() {
    dprintfx(3, "Usage: %s [-v] [-c] [-r] [-p] [-s] [-u <keyword>]\n", name_.c_str());
    dprintfx(3, "This binary should only ever be invoked from a Quernwright process. \n");
    return 2;
}

int Configurator::initialize(int argc, char** argv) {
    argv0_ = argc > 0 && argv[0] ? argv[0] : configuratorName;
    name_ = baseName(argv0_.c_str());
    qw_set_program_name(name_.c_str());
    // Silences getopt's own messages, since the default case below reports errors through the log.
    // optind is set so that parsing starts at the first argument.
    opterr = 0;
    optind = 1;
    int c;
    while ((c = getopt(argc, argv, "crdpsvu:")) != -1) {
        switch (c) {
            case 'c': mode_ |= MODE_C; break;
            case 'r': mode_ |= MODE_RAW; break;
            case 'd': mode_ |= MODE_DELETE; break;
            case 's': mode_ |= MODE_REGISTER; break;
            case 'p': mode_ |= MODE_PROCESS; break;
            case 'u':
                // Assigns instead of adding, so options before -u are dropped while later ones
                // still add their bits: "-r -u stop" gives 32, "-u stop -r" gives 34. An unknown
                // keyword leaves action_ at NONE.
                mode_ = MODE_UPDATE;
                if (strcmp(optarg, "reconfig") == 0)
                    action_ = RECONFIG;
                else if (strcmp(optarg, "stop") == 0)
                    action_ = STOP;
                else if (strcmp(optarg, "recycle") == 0)
                    action_ = RECYCLE;
                break;
            case 'v':
                printf("%-16s %s  %s  %s  %s  %d\n", name_.c_str(), QW_RELEASE, QW_SERVICE_LEVEL,
                       QW_SERVICE_LEVEL_DATE, QW_BUILD_OS, QW_PROTOCOL_VERSION);
                return 0;
            default:
                // Here optopt is 'u' only when -u lacks its keyword. For an unknown option the
                // whole command line is logged before the usage text.
                if (optopt == 'u') return usage();
                {
                    std::string line;
                    for (int i = 0; i < argc; ++i) line += std::string(argv[i]) + " ";
                    dprintfx(3, "%s\n", line.c_str());
                }
                return usage();
        }
    }
    return -1;
}

int Configurator::config() {
    config_ = std::make_unique<QwConfigToShm>(mode_, action_);
    std::string why;
    // An unreadable master file does not stop the run; callerMayControl then falls back to the
    // user name "quern".
    if (!config_->masterConfig(&why))
        dprintfx(D_CONFIGURATOR, "%s: the master configuration file is not read: %s\n",
                 name_.c_str(), why.c_str());
    return 0;
}

bool Configurator::callerMayControl() {
    std::string user = config_->hasMasterConfig() ? config_->master().userid() : "quern";
    // The effective id is root by now, so only the real id still tells who started the program.
    if (ConfiguratorCaller::mayControl(::getuid(), user)) return true;
    dprintfx(dbg::ALWAYS,
             "%s: only root or the Quernwright user %s may stop, recycle or reconfigure the "
             "master or remove the configuration segments.\n",
             name_.c_str(), user.c_str());
    return false;
}

int Configurator::refreshShm() {
    if (mode_ & MODE_RAW) {
        initStdIO();
        // The sink has to be in place before read() runs, because that call is where the buffers
        // are handed over.
        config_->setRawSink([this](std::vector<config_buffer::Buffer>& b) { sendRawConfigBuffs(b); });
    }
    try {
        return config_->read();
    } catch (const ConfiguratorError& e) {
        dprintfx(dbg::ALWAYS, "%s\n", e.what());
        return e.status();
    }
}

int Configurator::updateShm() {
    try {
        config_->updateShm();
    } catch (const ConfiguratorError& e) {
        dprintfx(dbg::ALWAYS, "%s\n", e.what());
    }
    return 0;
}

int Configurator::deleteShm() {
    int sems = 0, segs = 0;
    int rc = 0;
    try {
        // Deregistration comes first; if it throws, the method returns with the segments still in
        // place.
        config_->deregisterLocalHost();
    } catch (const ConfiguratorError& e) {
        dprintfx(dbg::ALWAYS, "%s\n", e.what());
        return e.status();
    }
    try {
        config_->deleteShm(0, &sems, &segs);
    } catch (const ConfiguratorError& e) {
        dprintfx(dbg::ALWAYS, "%s\n", e.what());
        rc = 8;
    }
    char host[257] = {0};
    // The buffer is zeroed and one byte is held back, so a host name cut short by gethostname
    // still ends in a null.
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    dprintfx(0x83, 8, 37,
             "%1$s: %2$d Quernwright configuration semaphores and %3$d Quernwright shared memory "
             "segments have been removed from %4$s.\n",
             "qwctl", sems, segs, host);
    return rc;
}

int Configurator::main(int argc, char** argv) {
    // Set-user-id root: nothing of the caller's environment (ODBC files,
    // which name driver code, the machine name, the key, the catalogue)
    // decides what root does. Before anything reads it.
    secure_environment::resetIfPrivileged();
    const char* prog = argc > 0 && argv[0] ? argv[0] : configuratorName;
    // seteuid(0) can succeed when the real or saved id is root, so a process that only lowered its
    // effective id gets through.
    if (::geteuid() != 0 && ::seteuid(0) != 0) {
        dprintfx(3, "The %s binary must be owned by root and have its set-user-id bit set.\n",
                 prog);
        dprintfx(3, "%s owner must be root, and set-user-id bit set. Exiting.\n", prog);
        return 1;
    }
    int rc = initialize(argc, argv);
    if (rc >= 0) return rc;
    config();
    // Delete is tested before update, so "-u stop -d" (32 + 4) deletes, while "-d -u stop" has
    // lost the delete bit and updates.
    if (mode_ & MODE_DELETE) return callerMayControl() ? deleteShm() : 1;
    if (mode_ & MODE_UPDATE) return callerMayControl() ? updateShm() : 1;
    return refreshShm();
}
