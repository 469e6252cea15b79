// The process object of a command program. A command is one short-lived,
// single-threaded process: it starts no framework threads, takes no signals
// of its own and listens nowhere, but it reads the configuration of its
// cluster and keeps what the public interface handed out (ReturnData) until
// it ends.
//
//   ApiProcess::create(1);
//   if (!ApiProcess::theConfig) ... 7430-023 ...
//   ...
//   ApiProcess::destroy();   // at the end: every ReturnData goes with it
#pragma once

#include <memory>
#include <string>

#include "base/String.h"
#include "config/QwConfig.h"
#include "trans/QwNetProcess.h"
#include "util/SimpleVector.h"

class InetListenInfo;

// What the public interface hands out and the process object deletes at its end.
class ReturnData {
  public:
    virtual ~ReturnData();
};

// The configuration object of a command.
class QwConfigApi : public QwConfig {};

// The debug settings of a process that logs nothing by default.
struct ProcessDebugFlags {
    uint64_t flags = 0;
};

// A process of the framework that runs as one command rather than as a
// daemon: the defaults of the framework's overridable operations.
class QwSingleNetProcess : public QwNetProcess {
  public:
    QwSingleNetProcess();
    ~QwSingleNetProcess() override;

    int startThreads() override { return 0; }
    void set_sigs() override {}
    int netprocessStreamPort() override { return 0; }
    void handleSigint() override {}
    void handleSigterm() override {}
    void handleSighup() override {}

    virtual const char* netprocessService() { return nullptr; }
    virtual const char* myName() { return "QwNetProcess"; }
    virtual ProcessDebugFlags* get_debugflags() { return &debugFlags_; }
    virtual int64_t get_max_log_size() { return 65536; }
    virtual int get_max_logbuffer_size() { return 0; }
    virtual int get_trunc_on_open() { return 0; }
    virtual int transactionOrigin() { return 0; }
    virtual const char* myDCEName() { return "QwNetProcess_DCE"; }

  private:
    ProcessDebugFlags debugFlags_;
};

class QwMasterConfig;

class ApiProcess : public QwSingleNetProcess {
  public:
    // The process object, made by create().
    static ApiProcess* theApiProcess;
    // The configuration read at creation; null when there is none.
    static QwConfig* theConfig;

    // Makes the process object once (later calls answer it); with readConfig
    // non-zero, the first time, it reads the configuration: the file $QW_CONFIG, else the
    // QuernConfig of the master configuration file. A configuration that
    // cannot be read leaves theConfig null and its reason in configError().
    // It then makes the process's conversations authenticated (unless a
    // security hook is installed already): through the MUNGE service of
    // $QW_MUNGE_SOCKET, else of the configuration's MUNGE_SOCKET; when that
    // cannot be used, authError() says why and no request is sent.
    static ApiProcess* create(int readConfig);
    // Deletes the process object (and every ReturnData it keeps).
    static void destroy();

    ApiProcess();
    ~ApiProcess() override;

    // The command's kind of configuration object; the process owns it.
    virtual QwConfig* allocateConfig();

    // Why the configuration is missing ("" when it was read).
    const std::string& configError() const { return configError_; }
    // Why the conversations cannot be authenticated ("" when they can, or
    // when nobody asked).
    const std::string& authError() const { return authError_; }
    // The machine the command speaks as: $QW_MACHINE_NAME, else the host name.
    const std::string& machineName();
    // The local host's official (canonical) name.
    const string& officialHostname();
    // The name of the user the process runs as ("" when the user database
    // does not know the uid).
    const string& getProcessUidName();

    // Keeps data handed out until the process ends.
    void keep(ReturnData* data);
    int returnDataCount() const { return returnData_.size(); }

  private:
    int readConfiguration();
    // The configuration published in the machine's configuration segment,
    // after running the configurator when it is missing or out of date.
    // *refused says why a segment that is there was not used (somebody
    // else's, say), or that the configurator failed; "" when there was none.
    bool readFromSegment(const std::string& master, const QwMasterConfig& mc, QwConfig& cfg,
                         std::string* refused);
    int installConfig(QwConfig* cfg);
    void startAuthentication();

    InetListenInfo* listener_ = nullptr;   // commands listen nowhere
    std::unique_ptr<ReturnData> startup_;  // an optional start-up component
    int fd_ = -1;
    SimpleVector<ReturnData*> returnData_;
    string officialHostname_;
    string uidName_;
    std::string machineName_;
    std::string configError_;
    std::string authError_;
    QwConfig* config_ = nullptr;  // referenced
    bool configRead_ = false;     // the configuration was asked for
};
