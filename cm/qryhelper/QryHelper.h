// The query helper daemon Quern_qryhelper: the central manager built a
// second time, which never schedules. It keeps a copy of the central
// manager's jobs and steps in the daemon's own indexes, fetched again every
// QRYHELPER_INTERVAL seconds (GetJobsFromCM, JobCopy) by the thread that
// would run the dispatch cycle ("negotiateThread"), and answers the job
// queries the central manager hands over on its Unix-domain socket
// (HandedQueryJobs). It listens on nothing else, and takes conversations on
// that socket only from the daemons' own user or root.
//
// What differs from the central manager: the banner, no cluster-watching
// interval timers, the log file (the central manager's with ".qryhelper"),
// the socket "qryhelper_unix_stream_socket" in the communication directory
// (mode 0600), the command table (31 and 147 only), the threads, and a
// SIGHUP that reconfigures at once.
#pragma once

#include "cm/daemon/cm.h"

class QryHelper : public cm {
  public:
    // The refresh period without QRYHELPER_INTERVAL.
    static constexpr int DEFAULT_PERIOD = 5;
    static constexpr const char* qryhelperName = "Quern_qryhelper";

    QryHelper() = default;

    int initialize(int argc, char** argv) override;
    int startThreads() override;
    void handleSighup() override;
    const char* netprocessUnixPath() override;
    void form_logfilename(string& out) override;
    // Only the daemons (root or their user) speak to the helper.
    bool admitConversation(const ConversationHeader& header, NetRecordStream& stream,
                           std::string* why) override;
    // A helper never hands a query on.
    std::string queryHelperSocket() override { return {}; }

    // The refresh period in seconds from QRYHELPER_INTERVAL's text: its
    // decimal value when that is a whole positive number of seconds, else
    // (logged when the text was set) DEFAULT_PERIOD.
    static int refreshPeriod(const char* text);
    // The central manager's Unix-domain socket, which the refresh reaches.
    std::string centralManagerSocket();

    // One refresh: the request, then the copy replaced when the whole answer
    // came (else the previous copy kept, logged). Answers whether it came.
    bool refreshOnce();

  protected:
    const char* bannerLine() const override {
        return "***       QUERN_QRYHELPER STARTING UP         ***\n";
    }
    void init_cluster_timers(QwCluster&) override {}
    void registerCommands() override;

  private:
    static void refreshThread(void* self);
    void refreshLoop();

    string helperPath_;
};
