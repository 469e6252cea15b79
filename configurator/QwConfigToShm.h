// The configurator's configuration object: reads the configuration as the
// master configuration file says, builds its buffers and publishes them in
// the machine's configuration segment; removes the segments; signals the
// local master.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/ConfigBuffers.h"
#include "config/ConfigDatabase.h"
#include "config/QwConfig.h"
#include "config/QwMasterConfig.h"
#include "config/QwShmConfig.h"
#include "trans/OutboundConversation.h"

// An error of a mode: explained on the log, and the configurator exits 8.
class ConfiguratorError : public std::runtime_error {
  public:
    explicit ConfiguratorError(const std::string& what, int status = 8)
        : std::runtime_error(what), status_(status) {}
    // The configurator's exit status for it.
    int status() const { return status_; }

  private:
    int status_;
};

// A request to the masters of the configuration hosts, run on one host's
// configuration service at a time: DONE ends the round, FAILED tries the
// next host.
class ConfigServerTransaction {
  public:
    enum { DONE = 0, FAILED = 1 };
    virtual ~ConfigServerTransaction() = default;
    virtual int run(const ConversationEndpoint& to) = 0;
};

// 79: the raw buffers of the host's configuration.
class RawConfigOutboundConfiguratorTx : public ConfigServerTransaction {
  public:
    int run(const ConversationEndpoint& to) override;
    std::vector<config_buffer::Buffer> takeBuffers() { return std::move(buffers_); }

  private:
    std::vector<config_buffer::Buffer> buffers_;
};

// 224: this host no longer takes its configuration from that one.
class DeregisterHostTx : public ConfigServerTransaction {
  public:
    int run(const ConversationEndpoint& to) override;
};

class QwConfigToShm : public QwConfig {
  public:
    // Mode bits of the configurator (Configurator.h).
    QwConfigToShm(int mode, int action);
    ~QwConfigToShm() override = default;

    // Reads /etc/Quern.cfg (or the path set for it); false when it cannot.
    bool masterConfig(std::string* why);
    bool hasMasterConfig() const { return haveMaster_; }
    const QwMasterConfig& master() const { return master_; }

    // The refresh: publishes the configuration unless the segment is current
    // (or -p asks for it anyway). Throws ConfiguratorError.
    int read() override;
    // Removes every configuration segment but the one of keep (0: all),
    // counting the semaphore sets and the segments removed.
    void deleteShm(int keep, int* semaphores, int* segments) override;
    // Removes the local host from the configuration database's registered
    // hosts (when the configuration comes from a database).
    void deregisterLocalHost();
    // The name the host registers under: QW_MACHINE_NAME, else the host name.
    static std::string localHostName();
    // Signals the local master by the update action; removes the segments
    // when no master runs.
    void updateShm() override;
    // The configurator starts no configurator.
    int runConfigurator(string&) override { return 0; }

    // The configuration service's port: the services database's for
    // MasterConfigService, else 9601.
    static int configServicePort();
    // Runs t on the configuration hosts in turn (each up to 5 times with
    // -s) until one is done; 0, or -1 when no server could be used.
    int sendTransactionToConfigServer(ConfigServerTransaction& t);
    // The raw buffers of the first configuration host that hands them over.
    int getBufferFromServer(std::vector<config_buffer::Buffer>& buffers);
    // Reads the configuration from the raw buffers of a configuration host.
    // Throws ConfiguratorError.
    void getRawConfigFromServer(ConfigSourceData& source);
    // Tells the configuration host that this host is no longer served.
    void deregisterFromServer();
    // Builds the eight raw buffers of the configuration read; throws.
    void prepareRawConfigBuffers();
    // With -r the refresh hands the raw buffers to sink (the parent).
    void setRawSink(std::function<void(std::vector<config_buffer::Buffer>&)> sink) {
        rawSink_ = std::move(sink);
    }

    // Fills buffers 0 to 5 and the further kinds of the segment.
    void prepareShmBuffers(int transaction);
    // Writes the source data and every buffer into the segment and publishes it.
    int copyToSharedSegment(const ConfigSourceData& source, QwShmConfig& segment);
    // Writes the key into the master configuration file as its last line,
    // replacing a QuernConfigShmKey line it has.
    static void saveShmKey(int key, const std::string& path);
    // The text saveShmKey writes for the file's old text.
    static std::string withShmKey(const std::string& text, int key);

  private:
    // The key the refresh starts from.
    int firstKey() const;
    bool segmentIsCurrent(QwShmConfig& segment, const std::string& databaseChange);
    // Reads the configuration of the database into this object and docs_.
    void readFromDatabase(ConfigSourceData& source);

    int mode_;
    int action_;
    bool haveMaster_ = false;
    std::string masterPath_;
    QwMasterConfig master_;
    std::vector<ConfigDocument> docs_;
    std::vector<std::pair<int, config_buffer::Buffer>> buffers_;
    std::unique_ptr<DBConnection> db_;  // the database source's connection
    std::vector<std::string> rawFiles_;  // the files of the configuration read
    std::vector<config_buffer::Buffer> rawBuffers_;
    std::function<void(std::vector<config_buffer::Buffer>&)> rawSink_;
};
