// The master's configuration service (master/ConfigService.h) and what the
// master keeps for it: the configuration read from the database, as
// documents, its statistics, and the hosts it serves.
#include "master/ConfigService.h"

#include <cerrno>
#include <cstring>

#include "config/ConfigBuffers.h"
#include "config/ConfigDatabase.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "config/QwMasterConfig.h"
#include "log/Log.h"
#include "master/Master.h"
#include "stream/QwStream.h"
#include "thread/SemaphoreConfig.h"
#include "trans/Machine.h"

namespace {

constexpr uint64_t kConfig = 0x80000;
constexpr uint64_t kBanner = 0x20000000000;
// The route flag of the statistics: transaction 13, variants 9 and 13.
constexpr RouteFlag_t kStatsRouteFlag = 0xD900000Du;

// Empty when the transaction has no machine. The handlers use the name in their logs and also as
// the host to register or deregister.
std::string peerOf(InboundTransAction& t) {
    return t.machine() ? t.machine()->name().str() : std::string();
}

}  // namespace

// ---------------------------------------------------------------- the master's side

bool Master::databaseMode() const {
    // A non-empty rawFiles_ is the sign of database mode. The answer can be outdated as soon as
    // the lock is released, so callers must still check the result of the next call.
    std::lock_guard<std::mutex> g(configDataMutex_);
    return !rawFiles_.empty();
}

void Master::keepDatabaseConfiguration(const std::vector<ConfigDocument>& docs,
                                       const std::vector<std::string>& files,
                                       const std::string& change) {
    // Documents, file names and statistics change under one lock, so a reader never gets the
    // documents of one reading with the statistics of another.
    std::lock_guard<std::mutex> g(configDataMutex_);
    rawDocs_ = docs;
    rawFiles_ = files;
    readStats_ = ConfigSourceData();
    readStats_.source = QwMasterConfig::FROM_DATABASE;
    // The names go by position: the first is the configuration file, the second the administration
    // file, and a missing one is left empty.
    readStats_.configFile = files.empty() ? std::string() : files[0];
    readStats_.adminFile = files.size() > 1 ? files[1] : std::string();
    // The file's status is taken now, at the time of the reading, to go with the data just kept.
    readStats_.files.push_back(ConfigSourceData::statusOf(quern_cfg_path()));
    // The statistics request compares this value with the database's present one to notice a later
    // store.
    readStats_.databaseChange = change;
}

void Master::forgetDatabaseConfiguration() {
    std::lock_guard<std::mutex> g(configDataMutex_);
    rawDocs_.clear();
    // Emptying the file names is what ends database mode for the other methods.
    rawFiles_.clear();
    readStats_ = ConfigSourceData();
}

bool Master::rawConfigBuffers(std::vector<config_buffer::Buffer>& out, std::string* why) {
    std::lock_guard<std::mutex> g(configDataMutex_);
    // Tested again under the lock, because the mode may have ended since the caller asked
    // databaseMode().
    if (rawFiles_.empty()) {
        if (why) *why = "not in database mode";
        return false;
    }
    return config_buffer::buildRaw(rawDocs_, rawFiles_, out, why);
}

// Hands out a copy, so the caller can use it without the lock; out is untouched when the answer is
// false.
bool Master::configStatistics(ConfigSourceData& out) {
    std::lock_guard<std::mutex> g(configDataMutex_);
    if (rawFiles_.empty()) return false;
    out = readStats_;
    return true;
}

bool Master::databaseChange(std::string* change) {
    // The connection has a mutex of its own, apart from the one for the kept configuration; no
    // method here holds both.
    std::lock_guard<std::mutex> g(databaseMutex_);
    if (!database_) return false;
    *change = ConfigDatabase(*database_).changeCount();
    // Only a read was made, so the rollback loses nothing and leaves no transaction open on the
    // shared connection.
    database_->rollback();
    return true;
}

// Both the change and its commit must succeed. If either fails the rollback clears the connection,
// so that the next user does not commit a leftover, and why is left to the call that failed.
bool Master::registerServedHost(const std::string& host, std::string* why) {
    std::lock_guard<std::mutex> g(databaseMutex_);
    if (!database_) {
        if (why) *why = "no configuration database is open";
        return false;
    }
    ConfigDatabase cdb(*database_);
    if (cdb.registerHost(host, why) && database_->commit(why)) return true;
    database_->rollback();
    return false;
}

// Follows the same pattern as registerServedHost: commit only after the change succeeded,
// otherwise roll back.
bool Master::deregisterServedHost(const std::string& host, std::string* why) {
    std::lock_guard<std::mutex> g(databaseMutex_);
    if (!database_) {
        if (why) *why = "no configuration database is open";
        return false;
    }
    ConfigDatabase cdb(*database_);
    if (cdb.deregisterHost(host, why) && database_->commit(why)) return true;
    database_->rollback();
    return false;
}

int Master::startConfigConnectionThread() {
    QwCluster* c = QwConfig::this_cluster;
    // Port 9601 is used when there is no cluster or its configured port is 0 or negative.
    const int port = c && c->master_config_port() > 0 ? c->master_config_port() : 9601;
    // Port, service and host are filled in before the thread starts, since the listener works from
    // this structure.
    configListener_.port.store(port);
    configListener_.service = string(kMasterConfigService);
    configListener_.host = bindAddress_.c_str();
    return startListenerThread(configListener_);
}

bool Master::takeSavelogPermission() {
    // Reads and clears the flag in one atomic step, so of several callers at once only one gets
    // true.
    return savelogPermission_.exchange(false);
}

// ---------------------------------------------------------------- 79

void InboundRawConfiguratorTransAction::do_command() {
    const char* const fn = "virtual void InboundRawConfiguratorTransAction::do_command()";
    const std::string peer = peerOf(*this);
    dprintfx(kBanner, "@@@ InboundRawConfiguratorTransAction::do_command\n");
    dprintfx(kConfig, "%s: inbound raw trans action from machine %s.\n", fn, peer.c_str());
    Master* m = Master::theMaster;
    if (!m) return;
    // The reply is this acknowledgment, followed, only when it is 0, by the buffer count and the
    // buffers. Both refusals below use -1.
    int ack = 0;
    std::vector<config_buffer::Buffer> buffers;
    std::string why;
    if (!m->databaseMode()) {
        dprintfx(dbg::ALWAYS, "%s: Quernwright is not configured to use a database.\n", fn);
        ack = -1;
    } else if (!m->rawConfigBuffers(buffers, &why)) {
        // A configuration that cannot be put in buffers is not served.
        dprintfx(dbg::ALWAYS, "%s: %s\n", fn, why.c_str());
        ack = -1;
    }
    QwStream* s = stream_;
    s->encode();
    // Sent for a refusal too, so that the peer learns of it instead of waiting for data.
    const bool acked = s->route(ack);
    if (!acked)
        dprintfx(dbg::ALWAYS, "%s: Unable to send acknowledgment to %s.\n", fn, peer.c_str());
    // Becomes false only when the configuration was to be served but the acknowledgment or the
    // count did not go out; the record is then not ended.
    bool registered = true;
    if (ack == 0) {
        dprintfx(kConfig, "%s: Writing count of raw buffers to configurator.\n", fn);
        // The count goes first so that the peer knows how many buffers to read.
        int count = static_cast<int>(buffers.size());
        if (!acked || !s->route(count)) {
            dprintfx(dbg::ALWAYS, "%s: Unable to send data to %s\n", fn, peer.c_str());
            registered = false;
        } else {
            for (config_buffer::Buffer& b : buffers)
                if (!s->route(b.data())) {
                    dprintfx(dbg::ALWAYS, "%s: Unable to send data to %s\n", fn, peer.c_str());
                    break;
                }
        }
    }
    if (registered) {
        dprintfx(0x40, "%s, fd = %d.\n", fn, s->get_fd());
        if (!s->endofrecord(1)) dprintfx(dbg::ALWAYS, "%s: Unable to send data to %s\n", fn, peer.c_str());
        // The peer takes its configuration from this machine.
        if (m->databaseMode() && !m->registerServedHost(peer, &why))
            dprintfx(dbg::ALWAYS, "%s: %s is not registered: %s\n", fn, peer.c_str(), why.c_str());
    }
}

// ---------------------------------------------------------------- 13

void QwConfigStatsInboundTx::do_command() {
    const char* const fn = "virtual void QwConfigStatsInboundTx::do_command()";
    const std::string peer = peerOf(*this);
    dprintfx(kConfig, "%s: Received ConfigStats request from machine = %s\n", fn, peer.c_str());
    dprintfx(kBanner, "@@@ ConfigStatsCmd  machine = %s\n", peer.c_str());
    Master* m = Master::theMaster;
    if (!m) return;
    // 0 means that statistics follow, -1 that there is no database mode, and -2 that the
    // statistics could not be had.
    int ack = 0;
    ConfigSourceData stats;
    std::string change;
    if (!m->databaseMode()) {
        ack = -1;
        dprintfx(dbg::ALWAYS, "%s: Quernwright is not configured to use a database.\n", fn);
    } else if (!m->databaseChange(&change)) {
        ack = -2;
        dprintfx(dbg::ALWAYS, "%s: Unable to get QwConfigDBStats object.\n", fn);
    } else if (m->configStatistics(stats)) {
        // The master configuration file edited, or the database stored
        // since it was read: the master reads it again before it answers.
        if (!stats.isUpToDate() || stats.databaseChange != change) {
            // With 41 kept and 42 now in the database, the master rereads. stats is a copy and has
            // to be fetched again; if the reread ended database mode the fetch fails and the
            // answer becomes -1.
            m->reconfigCmd();
            if (!m->configStatistics(stats)) ack = -1;
        }
    } else {
        // Database mode ended between the first test and this one.
        ack = -2;
    }
    if (ack == -1) dprintfx(dbg::ALWAYS, "%s: Quernwright is not configured to use a database.\n", fn);
    config_buffer::Buffer encoded;
    // Encoded before anything is sent, while a failure can still be told as -2; once a 0 has gone
    // out the peer expects data.
    if (ack == 0 && !stats.encode(encoded)) {
        ack = -2;
        dprintfx(dbg::ALWAYS, "%s: Unable to get QwConfigDBStats object.\n", fn);
    }
    QwStream* s = stream_;
    s->encode();
    int status = s->route(ack);
    if (!status) dprintfx(dbg::ALWAYS, "%s: Unable to send acknowledgment to %s.\n", fn, peer.c_str());
    if (status && ack == 0) {
        dprintfx(dbg::ALWAYS, "Routing QwConfigDBStats.\n");
        // The flag is changed for this one object only and put back whether or not the routing
        // worked.
        const RouteFlag_t before = s->routeFlag();
        s->setRouteFlag(kStatsRouteFlag);
        status = s->route(encoded.data());
        s->setRouteFlag(before);
    }
    // A refusal also ends its record here. Any earlier failure leaves status 0 and falls through
    // to the log line.
    if (status && s->endofrecord(1)) return;
    dprintfx(dbg::ALWAYS, "%s: Unable to send data to %s\n", fn, peer.c_str());
}

// ---------------------------------------------------------------- 224

void DeregisterHostCommandIn::do_command() {
    const std::string peer = peerOf(*this);
    dprintfx(kBanner | kConfig, "@@@ DeregisterHostCommandIn::do_command from %s\n", peer.c_str());
    // Nothing in the record is used: the host to remove is the connection's own machine. No reply
    // is sent, and a failure is only logged.
    stream_->skiprecord();
    Master* m = Master::theMaster;
    if (!m || !m->databaseMode()) return;
    std::string why;
    if (!m->deregisterServedHost(peer, &why))
        dprintfx(dbg::ALWAYS, "DeregisterHostCommandIn: %s is not deregistered: %s\n", peer.c_str(),
                 why.c_str());
}

// ---------------------------------------------------------------- 121

void DisableSavelogCommandIn::do_command() {
    const char* const fn = "virtual void DisableSavelogCommandIn::do_command()";
    dprintfx(kBanner, "@@@ DisableSavelog\n");
    stream_->skiprecord();
    Master* m = Master::theMaster;
    // The permission is tested last because asking takes it away. Repeated commands therefore send
    // one mail, until the permission is given again.
    if (!m || !m->takeSavelogPermission()) return;
    std::string subject, body;
    dprintfToBuf(subject, dbg::ALWAYS | dbg::CATALOG, 20, 32, "Quernwright Problem\n");
    dprintfToBuf(body, dbg::ALWAYS | dbg::CATALOG, 20, 63,
                 "%1$s: 7430-434 There is an error attempting to write to the SAVELOG directory. "
                 "Saving log files is disabled.\n",
                 Master::masterName);
    dprintfx(dbg::ALWAYS, "%s: There is an error attempting to write to the SAVELOG directory\n", fn);
    dprintfx(dbg::ALWAYS, "%s: Saving log files is disabled\n", fn);
    m->mail_to_admin(subject, body, 0);
}
