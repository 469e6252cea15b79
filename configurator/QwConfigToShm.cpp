/*
 * Brings the machine's configuration from its source (a database, a configuration host or files)
 * into a shared-memory segment, and also clears out old segments and signals the local master. A
 * refresh needs masterConfig() to have succeeded first; read() then settles on a key it can lock,
 * stops early if the segment is still current, and otherwise loads the documents into docs_. From
 * docs_ come the buffers in buffers_, which copyToSharedSegment() writes out before it marks the
 * segment published. The published mode is what a later refresh checks first. Failures that must
 * end the run are thrown as ConfiguratorError, while failures of clean-up steps are mostly only
 * logged.
 */
#include "configurator/QwConfigToShm.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config/ConfigDatabase.h"
#include "config/ConfigReader.h"
#include "config/FileReplace.h"
#include "config/QwCluster.h"
#include "config/SecureEnvironment.h"
#include "configurator/LocalMaster.h"
#include "log/Log.h"

namespace {

constexpr uint64_t D_CONFIGURATOR = 0x80000;
constexpr int kLastCounter = 255;

// fmt may take just the one string argument, as %s or, to use it again, %1$s. Results longer than
// 1023 characters are cut.
std::string format(const char* fmt, const std::string& a) {
    char buf[1024];
    snprintf(buf, sizeof buf, fmt, a.c_str());
    return buf;
}

// The ids of the machine's shared-memory segments other than keep's, and
// the keys System V never gives a configuration segment.
std::vector<int> segmentIds(int keep) {
    // If the listing cannot be opened, the loop never runs and the result is empty, so deleteShm()
    // then removes nothing.
    std::vector<int> ids;
    std::ifstream in("/proc/sysvipc/shm");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream words(line);
        long long key = 0;
        int id = -1;
        if (!(words >> key >> id)) continue;
        // The key is compared as 32 unsigned bits, so it does not matter whether it is listed with
        // a sign: -1 becomes 0xffffffff and is skipped. With keep 0, only the two reserved keys
        // are left out.
        unsigned k = static_cast<unsigned>(key);
        if (k == 0 || k == 0xffffffffu || k == static_cast<unsigned>(keep)) continue;
        ids.push_back(id);
    }
    return ids;
}

}  // namespace

// read() looks at bits 2, 8 and 16 of mode; action matters only to updateShm().
QwConfigToShm::QwConfigToShm(int mode, int action) : mode_(mode), action_(action) {}

// haveMaster_ is set only after the file has been read in full, and read(), updateShm() and the
// others rely on it before they use master_. On failure the reason goes to why, which may be null.
bool QwConfigToShm::masterConfig(std::string* why) {
    masterPath_ = quern_cfg_path();
    if (get_quern_cfg().empty()) {
        if (why) *why = masterPath_ + " does not exist";
        return false;
    }
    if (!master_.read(masterPath_)) {
        if (why) *why = master_.lastError().text();
        return false;
    }
    haveMaster_ = true;
    return true;
}

int QwConfigToShm::firstKey() const {
    return master_.segmentKey();
}

bool QwConfigToShm::segmentIsCurrent(QwShmConfig& segment, const std::string& databaseChange) {
    // A configuration host's may have changed at any time: it is fetched again.
    if (master_.sources() & QwMasterConfig::FROM_SERVER) return false;
    if (segment.getShmPerm() != QwShmConfig::kPublishedMode) return false;
    QwShmConfig::Copy copy;
    std::string why;
    // The emptiness test has to stand before files[0] is used. The first file must be the master
    // file, which read() always stores first. A database whose change count went from 41 to 42
    // fails the last comparison, so the configuration is loaded again.
    return segment.read(copy, &why) && copy.source.isUpToDate() && !copy.source.files.empty() &&
           copy.source.files[0].path == masterPath_ &&
           copy.source.source == master_.sources() && copy.source.databaseChange == databaseChange;
}

// Needs db_ to be open already. Fills docs_ and, through the reader, this object itself; source
// receives the file names the database gives, the first for the configuration and an optional
// second for the administration file.
void QwConfigToShm::readFromDatabase(ConfigSourceData& source) {
    const char* me = qw_program_name();
    std::vector<std::string> files;
    std::string why;
    ConfigDatabase cdb(*db_);
    if (cdb.verifyDBVersion() < 0)
        throw ConfiguratorError(format(
            // qwconfig -i makes the tables and loads them: no other
            // command of this system installs a schema.
            "%1$s: 7452-019 The Quernwright database schema is not current. Run qwconfig -i "
            "to install the current schema and load the configuration.",
            me));
    if (!cdb.load(docs_, files, &why))
        throw ConfiguratorError(me + std::string(": the configuration database cannot be read: ") + why);
    ConfigError err;
    if (!ConfigReader::readDocuments(docs_, files[0], files.size() > 1 ? files[1] : "", *this, &err))
        throw ConfiguratorError(me + std::string(": the configuration was not read: ") + err.text());
    source.configFile = files[0];
    source.adminFile = files.size() > 1 ? files[1] : "";
}

int QwConfigToShm::read() {
    const char* me = qw_program_name();
    if (!haveMaster_) throw ConfiguratorError(format("%s: Unable to obtain master configuration data.", me));

    int key = firstKey();
    int counter = 2;
    bool keyChanged = false;
    std::unique_ptr<QwShmConfig> segment;
    const uid_t daemons = master_.daemonsUid();
    // Tries the master file's key first, then the keys generated from counters 2 to 254, which
    // makes at most 254 tries before the error is thrown. The three steps stop at the first that
    // fails, so why holds that step's reason.
    for (;;) {
        segment = std::make_unique<QwShmConfig>(key, QwShmConfig::PUBLISH, daemons);
        std::string why;
        // A key whose segment or semaphore set is somebody else's is passed
        // over at once: lock() never waits on such a set.
        if (segment->lock(&why) && segment->attachShm(&why) && segment->verifyShm(&why)) break;
        dprintfx(dbg::ALWAYS, "%s: the key 0x%08x is not used: %s.\n", me,
                 static_cast<unsigned>(key), why.c_str());
        // What a failed try may have taken is given back before the next key is tried, whichever
        // of the three steps failed.
        segment->detachShm();
        segment->removeMadeSemaphore();
        segment.reset();
        if (counter >= kLastCounter) {
            fprintf(stderr, "Reach the max retry count of generate shm key!\n");
            throw ConfiguratorError(format("%s: Reach the max retry count of generate shm key!", me));
        }
        key = QwShmConfig::generateShmKey(counter);
        ++counter;
        keyChanged = true;
    }

    // A segment still in the unpublished mode has no finished configuration in it, so the segments
    // under other keys are cleared away before this one is filled. Setting QUERN_CONFIG, to
    // whatever value, keeps them. This can take a while, since deleteShm() waits 5 seconds for a
    // segment that is still attached.
    if (segment->getShmPerm() == QwShmConfig::kUnpublishedMode && getenv("QUERN_CONFIG") == nullptr)
        deleteShm(key, nullptr, nullptr);

    bool fromDatabase = master_.sources() & QwMasterConfig::FROM_DATABASE;
    std::string databaseChange;
    if (fromDatabase) {
        std::string why;
        db_ = std::make_unique<DBConnection>();
        if (!DBLibrary::init(&why) || !db_->open(master_.database(), &why))
            throw ConfiguratorError(me + std::string(": the configuration database ") +
                                        master_.database() + " cannot be opened: " + why,
                                    1);
        // The count is taken before the tables are loaded. If the database changes during the
        // load, the older count is what gets published, and the next refresh sees a difference and
        // reads again; taken afterwards, the count would hide that change.
        databaseChange = ConfigDatabase(*db_).changeCount();
    }

    if (segmentIsCurrent(*segment, databaseChange)) {
        // With neither bit 16 nor bit 2 set, a current segment ends the refresh here. With bit 2
        // alone, the segment is let go and the configuration is still read for the raw buffers,
        // then the null segment ends the method before anything is published. With bit 16, for
        // example mode 18, everything is published anew.
        if (!(mode_ & (16 | 2))) {
            dprintfx(D_CONFIGURATOR, "The configuration segment 0x%08x is current.\n",
                     static_cast<unsigned>(key));
            return 0;
        }
        // -r hands the raw buffers over without publishing again.
        if (!(mode_ & 16)) segment.reset();
    }

    ConfigSourceData source;
    source.source = master_.sources();
    // The master file must be the first entry, because segmentIsCurrent() compares files[0] with
    // masterPath_.
    source.files.push_back(ConfigSourceData::statusOf(masterPath_));
    if (fromDatabase) {
        readFromDatabase(source);
        source.databaseChange = databaseChange;
    } else if (master_.sources() & QwMasterConfig::FROM_SERVER) {
        getRawConfigFromServer(source);
    } else if (master_.sources() & QwMasterConfig::FROM_FILES) {
        const std::string& file = master_.configFile();
        if (file.empty())
            throw ConfiguratorError(me + std::string(": ") + masterPath_ +
                                    " names no configuration file (QuernConfig).");
        ConfigError err;
        if (!ConfigReader::read(file, *this, &err, &docs_))
            throw ConfiguratorError(me + std::string(": the configuration was not read: ") +
                                    err.text());
        source.configFile = file;
        source.adminFile = adminFile().str();
        // Each file that was read is recorded with its status, so that a later change to one of
        // them makes the segment out of date.
        for (const auto& f : description()->files)
            source.files.push_back(ConfigSourceData::statusOf(f->path));
    } else {
        throw ConfiguratorError(format("%s: Wrong source type.", me));
    }

    // Names already in rawFiles_ are kept; the source's names are used only when there are none.
    if (rawFiles_.empty()) {
        rawFiles_.push_back(source.configFile);
        if (!source.adminFile.empty()) rawFiles_.push_back(source.adminFile);
    }
    // The sink gets the buffers by reference and may move them out; what it leaves is dropped
    // right after the call.
    if ((mode_ & 2) && rawSink_) {
        prepareRawConfigBuffers();
        rawSink_(rawBuffers_);
        rawBuffers_.clear();
    }
    if (!segment) return 0;

    // Registration is committed before the segment is written, so a host that cannot be registered
    // throws here and publishes nothing.
    if (fromDatabase && (mode_ & 8)) {
        std::string why;
        ConfigDatabase cdb(*db_);
        if (!cdb.registerHost(localHostName(), &why) || !db_->commit(&why))
            throw ConfiguratorError(me + std::string(": the host is not registered: ") + why);
        dprintfx(D_CONFIGURATOR, "Registered host %s\n", localHostName().c_str());
    }
    // Only a key other than the one the master file gave is written back, so that the next run
    // starts from it. A failed save is logged and the publication goes on.
    if (keyChanged) saveShmKey(key, masterPath_);
    prepareShmBuffers(config_buffer::SEGMENT_TRANSACTION);
    copyToSharedSegment(source, *segment);
    segment.reset();
    return 0;
}

// Works from docs_, so the configuration must have been read before. It is all or nothing: if one
// kind fails to build, buffers_ is emptied before the throw and no partial set can be published.
void QwConfigToShm::prepareShmBuffers(int transaction) {
    buffers_.clear();
    for (int kind : config_buffer::kinds()) {
        config_buffer::Buffer b;
        std::string why;
        if (!config_buffer::build(docs_, kind, transaction, b, &why)) {
            buffers_.clear();
            throw ConfiguratorError(std::string(qw_program_name()) + ": " + why);
        }
        buffers_.emplace_back(kind, std::move(b));
    }
}

int QwConfigToShm::copyToSharedSegment(const ConfigSourceData& source, QwShmConfig& segment) {
    config_buffer::Buffer encoded;
    if (!source.encode(encoded))
        throw ConfiguratorError(std::string(qw_program_name()) +
                                ": the configuration statistics cannot be encoded.");
    size_t bytes = 0;
    // The segment is told the total before the first buffer is written. Each buffer counts as its
    // size plus 8, so two buffers of 100 and 50 bytes give 166.
    for (auto& kb : buffers_) bytes += static_cast<size_t>(kb.second.size()) + 8;
    std::string why;
    if (!segment.updateConfigSourceData(encoded, bytes, &why))
        throw ConfiguratorError(std::string(qw_program_name()) + ": " + why);
    for (auto& [kind, b] : buffers_)
        if (!segment.writeBuffer(b, kind, &why))
            throw ConfiguratorError(std::string(qw_program_name()) + ": " + why);
    segment.finish();
    // The mode changes last, once all buffers are in, because segmentIsCurrent() accepts a segment
    // only in this mode. An exception above leaves this step undone.
    segment.setShmMode(QwShmConfig::kPublishedMode);
    dprintfx(D_CONFIGURATOR, "The configuration is published in segment 0x%08x.\n",
             static_cast<unsigned>(segment.key()));
    return 0;
}

// For the text "A = 1", "QuernConfigShmKey = 5", "B = 2" on three lines and key 7, the keyword is
// found at 6 and its line ends at 27, so 22 characters go and the new line follows "B = 2". Only
// the first occurrence is replaced. The key is written as a signed number, so one with its top bit
// set appears negative.
std::string QwConfigToShm::withShmKey(const std::string& text, int key) {
    char line[64];
    snprintf(line, sizeof line, "QuernConfigShmKey = %d\n", key);
    std::string out = text;
    size_t at = out.find("QuernConfigShmKey");
    if (at != std::string::npos) {
        // From the keyword's first occurrence through the end of its line.
        size_t start = out.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        size_t end = out.find('\n', at);
        out.erase(start, end == std::string::npos ? std::string::npos : end - start + 1);
    }
    // Without this, a last line lacking its newline would run together with the key's line.
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out + line;
}

void QwConfigToShm::saveShmKey(int key, const std::string& path) {
    std::string text;
    if (!read_whole_file(path, text)) {
        dprintfx(dbg::ALWAYS, "%s: %s cannot be read; the key 0x%08x is not saved.\n",
                 qw_program_name(), path.c_str(), static_cast<unsigned>(key));
        return;
    }
    struct stat sb;
    // The replacement keeps the old file's permission bits, including set-id and sticky; 0644
    // serves only when they cannot be read.
    mode_t mode = ::stat(path.c_str(), &sb) == 0 ? (sb.st_mode & 07777) : 0644;
    std::string why;
    if (!replace_file(path, withShmKey(text, key), mode, &why))
        dprintfx(dbg::ALWAYS, "%s: %s\n", qw_program_name(), why.c_str());
}

std::string QwConfigToShm::localHostName() {
    // A name goes into the database's host table and is later a target of
    // qwctl -g: only a machine name is taken (never one from a caller of a
    // set-user-id configurator, whose environment is gone by now).
    if (const char* env = getenv("QW_MACHINE_NAME"); env && *env) {
        if (secure_environment::validMachineName(env)) return env;
        throw ConfiguratorError(qw_program_name() + std::string(": QW_MACHINE_NAME \"") + env +
                                "\" is no machine name (letters, digits, '.', '-' and '_', not "
                                "beginning with '-' or '.').");
    }
    char host[256] = {0};
    // The buffer starts zeroed and its last byte is withheld from gethostname(), so a name that is
    // cut short still ends in a null.
    if (gethostname(host, sizeof host - 1) != 0 || !*host) return "localhost";
    return host;
}

void QwConfigToShm::deregisterLocalHost() {
    if (haveMaster_ && (master_.sources() & QwMasterConfig::FROM_SERVER)) {
        deregisterFromServer();
        return;
    }
    if (!haveMaster_ || !(master_.sources() & QwMasterConfig::FROM_DATABASE)) return;
    std::string why;
    // Uses a connection of its own and leaves db_ alone. A database that cannot be opened throws
    // with status 1, but a failed removal or commit is only logged.
    DBConnection db;
    if (!DBLibrary::init(&why) || !db.open(master_.database(), &why))
        throw ConfiguratorError(qw_program_name() + std::string(": the configuration database ") +
                                    master_.database() + " cannot be opened: " + why,
                                1);
    dprintfx(D_CONFIGURATOR, "Deregistering host %s\n", localHostName().c_str());
    if (!ConfigDatabase(db).deregisterHost(localHostName(), &why) || !db.commit(&why))
        dprintfx(dbg::ALWAYS, "%s: the host %s is not deregistered: %s\n", qw_program_name(),
                 localHostName().c_str(), why.c_str());
}

// Goes through the listed segments one by one; trouble with one is logged and the loop moves to
// the next. The totals are added to what the caller's counters already hold, so those must be
// initialised, and either pointer may be null.
void QwConfigToShm::deleteShm(int keep, int* semaphores, int* segments) {
    const char* me = qw_program_name();
    int sems = 0, segs = 0;
    for (int id : segmentIds(keep)) {
        shmid_ds ds{};
        if (::shmctl(id, IPC_STAT, &ds) != 0) {
            dprintfx(D_CONFIGURATOR, "%s: Error occurs while invoking shmctl! errno = %d [%s].\n",
                     me, errno, strerror(errno));
            continue;
        }
        int key = static_cast<int>(ds.shm_perm.__key);
        // Looks the set up without creating one. If the key has none, sem stays negative and the
        // segment is still dealt with.
        int sem = ::semget(key, 0, 0);
        if (sem < 0 && errno != EINVAL && errno != ENOENT) {
            dprintfx(D_CONFIGURATOR, "%s: Error occurs while invoking semget! errno = %d [%s].\n",
                     me, errno, strerror(errno));
            continue;
        }
        dprintfx(D_CONFIGURATOR, "key: 0x%08x, sem_id = %d, shm_id = %d\n",
                 static_cast<unsigned>(key), sem, id);
        // Only a segment that carries our header and was made by root or
        // the daemons' user is ours; any other program's is left alone, and
        // so is a semaphore set of our key that somebody else made.
        QwShmConfig seg(key, QwShmConfig::REMOVE, haveMaster_ ? master_.daemonsUid() : 0);
        std::string why;
        // The object attaches by key while the list gave ids. Comparing the ids catches a segment
        // that was removed and made again under the same key since the listing.
        if (!seg.attachShm(&why) || seg.shmId() != id || !seg.verifyShm(&why)) {
            dprintfx(D_CONFIGURATOR, "The shm %d/0x%08x is not belong to QW, ignor it.\n", id,
                     static_cast<unsigned>(key));
            continue;
        }
        // Detached first, as this process's own attachment would otherwise count among those
        // waited for below.
        seg.detachShm();
        if (sem >= 0 && !seg.lock(&why)) {
            dprintfx(D_CONFIGURATOR, "%s: %s; the set is left.\n", me, why.c_str());
            sem = -1;
        }
        seg.setShmMode(QwShmConfig::kUnpublishedMode);
        if (seg.attachCount() > 0) {
            dprintfx(D_CONFIGURATOR, "Waiting for the shm %d(0x%08x)...\n", id,
                     static_cast<unsigned>(key));
            ::sleep(5);
            if (seg.attachCount() > 0)
                dprintfx(D_CONFIGURATOR,
                         "WARNING: The shm %d(0x%08x) is still been attached with bad behave "
                         "process.\n",
                         id, static_cast<unsigned>(key));
        }
        // Removal goes ahead even if somebody is still attached: the system keeps the memory until
        // the last process detaches.
        if (::shmctl(id, IPC_RMID, nullptr) != 0) {
            dprintfx(D_CONFIGURATOR, "%s: Error occurs while invoking shmctl! errno = %d [%s].\n",
                     me, errno, strerror(errno));
            continue;
        }
        ++segs;
        if (sem >= 0 && ::semctl(sem, 0, IPC_RMID) != 0)
            dprintfx(D_CONFIGURATOR, "%s: Error occurs while invoking semctl! errno = %d [%s].\n",
                     me, errno, strerror(errno));
        else
            ++sems;
    }
    if (semaphores) *semaphores += sems;
    if (segments) *segments += segs;
}

void QwConfigToShm::updateShm() {
    const char* me = qw_program_name();
    std::string program;
    if (haveMaster_ && (master_.sources() & QwMasterConfig::FROM_DATABASE)) {
        std::string why;
        db_ = std::make_unique<DBConnection>();
        if (DBLibrary::init(&why) && db_->open(master_.database(), &why)) {
            ConfigSourceData source;
            readFromDatabase(source);
            if (cluster()) program = cluster()->master_program();
        }
    } else if (haveMaster_ && !master_.configFile().empty()) {
        // A separate object reads the files just to learn the master program's name, so this
        // object's own configuration stays as it was.
        QwConfig cfg;
        if (cfg.readFiles(master_.configFile()) && cfg.cluster())
            program = cfg.cluster()->master_program();
    }
    if (program.empty())
        throw ConfiguratorError(std::string(me) +
                                ": the master program is not known (the configuration was not "
                                "read), so no master is signalled.");
    pid_t pid = LocalMaster::find(program);
    // Besides meaning that no master runs, this keeps kill() from getting 0 or a negative pid,
    // which would address a whole group of processes.
    if (pid < 1) {
        dprintfx(D_CONFIGURATOR, "Deleting shared memory\n");
        deleteShm(0, nullptr, nullptr);
        return;
    }
    // The sending text takes one integer, the pid; the failed text takes two, the pid and then
    // errno. A signal that cannot be sent is only logged.
    auto send = [&](int sig, const char* sending, const char* failed) {
        dprintfx(D_CONFIGURATOR, sending, static_cast<int>(pid));
        if (::kill(pid, sig) != 0) dprintfx(D_CONFIGURATOR, failed, static_cast<int>(pid), errno);
    };
    // Actions other than 1, 2 and 3 send nothing.
    switch (action_) {
        case 2:
            send(SIGINT, "Sending SIGINT(recycle) to Quern_master(%d) and other daemons\n",
                 "SIGINT to Quern_master pid %d failed. errno=%d\n");
            break;
        case 3:
            send(SIGHUP, "Sending SIGHUP(reconfig) to Quern_master(%d)\n",
                 "SIGHUP to Quern_master pid %d failed. errno=%d\n");
            break;
        case 1:
            send(SIGTERM, "Sending SIGTERM(shutdown) to Quern_master(%d)\n",
                 "SIGTERM to Quern_master pid %d failed. errno=%d\n");
            break;
        default:
            break;
    }
}
