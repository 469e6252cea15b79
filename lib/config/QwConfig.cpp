/*
 * Fills a configuration from its files or from a shared-memory segment, and keeps one
 * configuration as the process's current one. Both ways of reading go through ConfigReader and
 * clear the stored error on success. install() swaps the current configuration under one mutex and
 * raises a global count; each object remembers a count of its own, and isCurrent() compares the
 * two. Lookups of a single stanza hand out a reference that the caller must release.
 * runConfigurator() starts a separate program and waits for its end.
 */
#include "config/QwConfig.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "config/ConfigReader.h"
#include "config/ConfigStanzaTable.h"
#include "config/QwCluster.h"
#include "config/QwShmConfig.h"
#include "config/SecureEnvironment.h"
#include "log/Log.h"
#include "thread/NamedLock.h"

// Raised by each install(), also by one that installs null.
std::atomic<int> QwConfig::global_config_count{0};
// Borrowed from the current configuration: install() takes no reference for it, so it is good only
// while that configuration lives.
QwCluster* QwConfig::this_cluster = nullptr;

namespace {
std::mutex& installMutex() {
    static std::mutex* m = new std::mutex;  // used by threads until the end
    return *m;
}
// Guarded by installMutex(); holds the reference that install() took.
QwConfig* g_current = nullptr;
}  // namespace

QwConfig::QwConfig() : configCountLock_(1, 0, 0) {}

QwConfig::~QwConfig() {
    // What the configuration owns goes in this order: its description, the
    // record it references, the object it owns; then the members.
    delete description_;
    description_ = nullptr;
    if (cluster_) cluster_->rel_ref(nullptr);
    cluster_ = nullptr;
    delete table_;
    table_ = nullptr;
}

// Answers 1 when the files were read and 0 when not, with the reason kept in error_ and
// lastErrorText_.
int QwConfig::read() {
    if (configFile_.empty()) {
        error_ = ConfigError{"", 0, "no configuration file named"};
        lastErrorText_ = string(error_.text());
        return 0;
    }
    return readFiles(configFile_.str()) ? 1 : 0;
}

bool QwConfig::readFiles(const std::string& configFile) {
    ConfigError err;
    if (!ConfigReader::read(configFile, *this, &err)) {
        error_ = err;
        lastErrorText_ = string(err.text());
        // An error (a command sends it to standard error).
        dprintfx(dbg::ERROR, "%s: the configuration was not read: %s\n", qw_program_name(),
                 lastErrorText_.c_str());
        return false;
    }
    error_ = ConfigError();
    lastErrorText_ = "";
    return true;
}

// False as soon as another install() has raised the global count past the one this object holds.
bool QwConfig::isCurrent() {
    static const char* const kCaller = "virtual bool_t QwConfig::isCurrent()";
    lock_read(configCountLock_, "config_count_lock", kCaller);
    int mine = configCount_;
    int global = global_config_count.load(std::memory_order_acquire);
    lock_release(configCountLock_, "config_count_lock", kCaller);
    return mine == global;
}

int QwConfig::configCount() {
    configCountLock_.pr();
    int n = configCount_;
    configCountLock_.v();
    return n;
}

void QwConfig::setConfigCount(int n) {
    configCountLock_.p();
    configCount_ = n;
    configCountLock_.v();
}

// Reads no file: it only takes on the global count, so that isCurrent() answers true until the
// next install().
int QwConfig::refresh(QwConfig*) {
    setConfigCount(global_config_count.load(std::memory_order_acquire));
    return 1;
}

const char* const QW_CONFIGURATOR_PATH = "/usr/bin/Quern_configurator";

// Answers the program's exit status with an empty message, or -1 with the reason when it was not
// started, was lost or ended by a signal. An exit status is never negative, so the two cannot be
// confused.
int QwConfig::runConfigurator(string& message) {
    struct stat sb;
    if (::stat(QW_CONFIGURATOR_PATH, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        message = string(std::string(QW_CONFIGURATOR_PATH) + " does not exist");
        return -1;
    }
    // Only root publishes; anybody else would start it only to be refused.
    if (::geteuid() != 0 && !(sb.st_uid == 0 && (sb.st_mode & S_ISUID))) {
        message = "the configurator is not run for a user other than root";
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input and output go to /dev/null; standard error stays the caller's.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(QW_CONFIGURATOR_PATH), nullptr};
    // A program with more rights than its caller hands the configurator
    // the fixed environment, not its caller's.
    std::vector<std::string> fixed;
    // Holds pointers into the strings of fixed, so fixed must be complete before they are taken
    // and must not change until the spawn is done.
    std::vector<char*> envp;
    char** env = environ;
    if (secure_environment::privileged()) {
        fixed = secure_environment::fixed();
        for (std::string& e : fixed) envp.push_back(e.data());
        envp.push_back(nullptr);
        env = envp.data();
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, QW_CONFIGURATOR_PATH, &actions, nullptr, argv, env);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
    if (rc != 0) {
        message = string(std::string(QW_CONFIGURATOR_PATH) + " cannot be run: " + strerror(rc));
        return -1;
    }
    int status = 0;
    // A signal handled during the wait interrupts waitpid without the child having ended, so only
    // EINTR tries again.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            message = "the configurator was lost";
            return -1;
        }
    }
    if (!WIFEXITED(status)) {
        message = "the configurator ended by a signal";
        return -1;
    }
    message = "";
    return WEXITSTATUS(status);
}

// Answers 1 when the configuration came from the segment, else 0 with *why. A failure leaves
// error_ and lastErrorText_ as they were, since the reason goes only to *why.
int QwConfig::readFromShm(QwShmConfig& segment, std::string* why) {
    QwShmConfig::Copy copy;
    if (!segment.read(copy, why)) return 0;
    // Checked before decoding, so that a segment published before a change of the files is not
    // used in their place.
    if (!copy.source.isUpToDate()) {
        if (why) *why = "the segment is older than the configuration files";
        return 0;
    }
    config_buffer::Decoder decoder(copy.source.adminFile.empty() ? 1 : 2);
    for (auto& [kind, bytes] : copy.buffers)
        if (!decoder.read(kind, bytes.data(), static_cast<int>(bytes.size()), why)) return 0;
    ConfigError err;
    if (!ConfigReader::readDocuments(decoder.finish(), copy.source.configFile,
                                     copy.source.adminFile, *this, &err)) {
        if (why) *why = err.text();
        return 0;
    }
    error_ = ConfigError();
    lastErrorText_ = "";
    // Set only after every step has succeeded.
    fromShm_ = true;
    return 1;
}

// Gives e up by deallocate() whether or not it was stored, so the caller must not use it
// afterwards.
int QwConfig::insert(QW_Specification spec, Element* e) {
    int stored = do_insert(spec, e);
    if (e) e->deallocate();
    return stored;
}

// The stanza found carries a reference taken here, which the caller gives back with rel_ref, as
// names_machine() does.
ConfigStanza* QwConfig::stanza(const char* name, int type) const {
    if (table_ == nullptr || name == nullptr) return nullptr;
    ConfigStanza* s = table_->find(name, type);
    if (s) s->get_ref("QwConfig::find_stanza");
    return s;
}

// The reference is on the stanza returned, be it the named one or the default; null when neither
// exists.
ConfigStanza* QwConfig::stanzaOrDefault(const char* name, int type) const {
    ConfigStanza* s = stanza(name, type);
    return s ? s : stanza(QW_DEFAULT_STANZA, type);
}

// Unlike stanza(), this takes no references: the pointers depend on the configuration that owns
// the table.
std::vector<ConfigStanza*> QwConfig::stanzas(int type) const {
    return table_ ? table_->written(type) : std::vector<ConfigStanza*>();
}

// The cast is unchecked, so cluster_ must hold a QwCluster or null. No reference is taken.
QwCluster* QwConfig::cluster() const {
    return static_cast<QwCluster*>(cluster_);
}

// Returns the configuration that was current, with the reference from its own install still held,
// so the caller has to release it. A null config leaves the process without a current one.
QwConfig* QwConfig::install(QwConfig* config) {
    std::lock_guard<std::mutex> g(installMutex());
    if (config) config->get_ref("QwConfig::install");
    int n = global_config_count.fetch_add(1, std::memory_order_acq_rel) + 1;
    // The new configuration gets the raised count before it becomes current, so isCurrent() is
    // true for it and false for the old one. With a global count of 3, the new one gets 4 while
    // the old one keeps 3.
    if (config) config->setConfigCount(n);
    QwConfig* old = g_current;
    g_current = config;
    this_cluster = config ? config->cluster() : nullptr;
    return old;
}

QwConfig* QwConfig::current() {
    std::lock_guard<std::mutex> g(installMutex());
    // The reference is taken under the mutex; otherwise an install() in another thread could swap
    // the configuration out and its caller release it first. The caller releases this reference.
    if (g_current) g_current->get_ref("QwConfig::current");
    return g_current;
}

ConfigStanza* QwConfig::find_stanza(const char* name, int type) {
    std::lock_guard<std::mutex> g(installMutex());
    return g_current ? g_current->stanza(name, type) : nullptr;
}

bool QwConfig::names_machine(const std::string& name) {
    // The default stanza describes no machine of its own, so its name is not one.
    if (name.empty() || name == QW_DEFAULT_STANZA) return false;
    ConfigStanza* st = find_stanza(name.c_str(), config_type::MACHINE);
    if (st) st->rel_ref("QwConfig::names_machine");
    // After the release st is only compared with null, never followed.
    return st != nullptr;
}

// As find_stanza(), but a name without a stanza gets the default one of that type. The mutex is
// held until the stanza has its reference.
ConfigStanza* QwConfig::get_stanza(const char* name, int type) {
    std::lock_guard<std::mutex> g(installMutex());
    return g_current ? g_current->stanzaOrDefault(name, type) : nullptr;
}
