// The record of the own cluster, QwConfig::this_cluster: the cluster stanza
// "qw_cluster", made of the global keyword lines of the configuration and
// administration files, with what the reader gathers from the stanzas (the
// central managers, the machines, the class rules, the other clusters).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/BitVector.h"
#include "config/ConfigStanza.h"

// A class's preemption rules: parallel lists of the classes it may preempt
// ("allclasses" for all), the rule type of each (0 ALL, 1 ENOUGH) and the
// preempt method (0 suspend, 1 vacate, 2 remove, 3 system hold, 4 user hold).
struct PreemptClassRule {
    std::vector<std::string> names;
    std::vector<int> types;
    std::vector<int> methods;
};

// A class's start rules: parallel lists of class names ("allclasses" for all)
// and the task count allowed for each, and the classes that the "allclasses"
// count leaves out.
struct StartClassRule {
    std::vector<std::string> names;
    std::vector<int> counts;
    std::vector<std::string> excluded;
};

// A floating consumable resource of the cluster: its name and total.
struct FloatingResource {
    std::string name;
    int64_t total = 0;
};

// The daemon log settings of one program ("CM", "MASTER", "QRYHELPER", "CONFIGURATOR").
struct DaemonLogSettings {
    std::string file;
    uint64_t debugFlags = 0;
    int64_t maxSize = 0;
    int bufferSize = 0;
    bool truncateOnOpen = false;
};

class QwCluster : public ConfigStanza {
  public:
    QwCluster();
    ~QwCluster() override;

    // Whether the global keyword of that number was written (or installed:
    // the default MACHPRIO and SYSPRIO). The bit of keyword n is n minus
    // specifiedBase(); numbers outside the vector are never set.
    BitVector& specifiedKeywords() { return specified_; }
    const BitVector& specifiedKeywords() const { return specified_; }
    int specifiedBase() const { return config_kw::BASE; }
    bool keywordSpecified(int number) const;
    void markSpecified(int number);

    // Files and directories.
    std::string admin_file() const { return getString("ADMIN_FILE"); }
    std::string local_dir() const { return getString("LOCAL_DIR"); }
    std::string bin_dir() const { return getString("BIN"); }
    std::string log_dir() const { return getString("LOG"); }
    std::string spool_dir() const { return getString("SPOOL"); }
    std::string execute_dir() const { return getString("EXECUTE"); }
    std::string comm_dir() const { return getString("COMM"); }
    std::string history_file() const { return getString("HISTORY"); }
    std::string reservation_history_file() const { return getString("RESERVATION_HISTORY"); }
    // "HIGH" lets an administrator reserve machines whose preemptable steps
    // run on into the reservation.
    std::string reservation_priority() const { return getString("RESERVATION_PRIORITY"); }
    // QUERN_ADMIN: the administrators, in the order written.
    std::vector<std::string> administrators() const { return getList("QUERN_ADMIN"); }

    // Security: the MUNGE service's socket.
    std::string munge_socket() const { return getString("MUNGE_SOCKET"); }

    // Ports.
    int cm_port() const { return getInt("CM_PORT"); }
    int collector_port() const { return getInt("COLLECTOR_PORT"); }
    int master_stream_port() const { return getInt("MASTER_STREAM_PORT"); }
    int master_dgram_port() const { return getInt("MASTER_DGRAM_PORT"); }
    int master_config_port() const { return getInt("MASTER_CONFIG_PORT"); }
    int schedd_stream_port() const { return getInt("SCHEDD_STREAM_PORT"); }
    int startd_stream_port() const { return getInt("STARTD_STREAM_PORT"); }
    // The connections each listener of a daemon holds at once, and the
    // descriptors the listeners leave free.
    int max_conversations() const { return getInt("MAX_CONVERSATIONS"); }
    int descriptor_reserve() const { return getInt("DESCRIPTOR_RESERVE"); }
    // Of each listener's conversations: one user's at most, those kept for
    // the daemons and administrators; the seconds a conversation's first
    // record after its header may take.
    int conversations_per_user() const { return getInt("CONVERSATIONS_PER_USER"); }
    int reserved_conversations() const { return getInt("RESERVED_CONVERSATIONS"); }
    int first_record_timeout() const { return getInt("FIRST_RECORD_TIMEOUT"); }
    // The most job steps the central manager holds of one user and in all;
    // a new job past either is refused (-1: no bound).
    int max_queued_steps_per_user() const { return getInt("MAX_QUEUED_STEPS_PER_USER"); }
    int max_queued_steps() const { return getInt("MAX_QUEUED_STEPS"); }

    // Programs.
    bool start_daemons() const { return getBool("START_DAEMONS"); }
    std::string master_program() const { return getString("MASTER"); }
    std::string negotiator_program() const { return getString("NEGOTIATOR"); }
    std::string qryhelper_program() const { return getString("QRYHELPER"); }
    // A daemon the master starts, by its keyword prefix ("SCHEDD", "STARTD",
    // "STARTER", "KBDD", "REGION_MGR", "RESOURCE_MGR"; the central manager's
    // program is NEGOTIATOR and its log CM_LOG): program, log, -C directory.
    std::string daemon_program(const std::string& prefix) const { return getString(prefix); }
    std::string daemon_log(const std::string& prefix) const { return getString(prefix + "_LOG"); }
    std::string daemon_dir(const std::string& prefix) const { return getString(prefix + "_DIR"); }
    bool run_kbdd() const { return getBool("RUN_KBDD"); }
    std::vector<std::string> resource_managers() const { return getList("RESOURCE_MGR_LIST"); }

    // The master's supervision and mail.
    int restarts_per_hour() const { return getInt("RESTARTS_PER_HOUR"); }
    bool publish_obituaries() const { return getBool("PUBLISH_OBITUARIES"); }
    int obituary_log_length() const { return getInt("OBITUARY_LOG_LENGTH"); }
    bool machine_authenticate() const { return getBool("MACHINE_AUTHENTICATE"); }
    bool sender_address_check() const { return getBool("SENDER_ADDRESS_CHECK"); }
    std::string mail_program() const { return getString("MAIL_PROGRAM"); }
    std::string mail_spool() const { return getString("MAIL_SPOOL"); }

    // Job submission: the step-completion notifier, and the address and time
    // limit (seconds, 0 none) of the submitting command's wait for its notices.
    std::string step_notifier() const { return getString("STEP_NOTIFIER"); }
    std::string submit_notify_address() const { return getString("SUBMIT_NOTIFY_ADDRESS"); }
    int submit_notify_timeout() const { return getInt("SUBMIT_NOTIFY_TIMEOUT"); }

    // Logs: daemon is "CM", "MASTER", "QRYHELPER" or "CONFIGURATOR".
    DaemonLogSettings log_settings(const std::string& daemon) const;
    std::string cm_log() const { return getString("CM_LOG"); }
    uint64_t cm_debug() const { return getFlags("CM_DEBUG"); }
    int64_t max_cm_log() const { return getInt64("MAX_CM_LOG"); }
    int cm_log_buffer() const { return getInt("CM_LOG_BUFFER"); }
    bool trunc_cm_log_on_open() const { return getBool("TRUNC_CM_LOG_ON_OPEN"); }

    // Scheduling: 0 hold-and-defer, 1 backfill, 2 the external (API) scheduler.
    int scheduler_type() const { return getInt("SCHEDULER_TYPE"); }
    int preemption_support() const { return getInt("PREEMPTION_SUPPORT"); }
    // The priority expressions; null when the files give none. The record
    // keeps them; set installs one (taking it over, freeing the one it
    // replaces) and marks its keyword specified.
    Expression* machprio() const { return getExpr("MACHPRIO"); }
    Expression* sysprio() const { return getExpr("SYSPRIO"); }
    void set_machprio(Expression* e) { setExpr("MACHPRIO", config_kw::MACHPRIO, e); }
    void set_sysprio(Expression* e) { setExpr("SYSPRIO", config_kw::SYSPRIO, e); }

    // The central manager's intervals (seconds) and increments.
    int max_cm_cycle_delay() const { return getInt("MAX_CM_CYCLE_DELAY"); }  // I
    int min_cm_cycle_delay() const { return getInt("MIN_CM_CYCLE_DELAY"); }  // D
    int rescan_queue_interval() const { return getInt("CM_RESCAN_QUEUE_INTERVAL"); }
    int parallel_hold_interval() const { return getInt("CM_PARALLEL_HOLD_INTERVAL"); }
    int remove_completed_interval() const { return getInt("CM_REMOVE_COMPLETED_INTERVAL"); }
    int reject_defer_interval() const { return getInt("CM_REJECT_DEFER_INTERVAL"); }
    double loadavg_increment() const { return getReal("CM_LOADAVG_INCREMENT"); }
    int machine_update_interval() const { return getInt("MACHINE_UPDATE_INTERVAL"); }
    int sysprio_recalculate_interval() const { return getInt("CM_RECALCULATE_SYSPRIO_INTERVAL"); }
    int local_cm_polling_interval() const { return getInt("LOCAL_CM_POLLING_INTERVAL"); }
    int scale_across_timeout() const { return getInt("SCALE_ACROSS_SCHEDULING_TIMEOUT"); }
    bool mark_removed_machines_down() const { return getBool("MARK_REMOVED_MACHINES_DOWN"); }

    // Fair share: on when the total of shares is above 0.
    int fair_share_interval() const { return getInt("FAIR_SHARE_INTERVAL"); }
    int fair_share_total_shares() const { return getInt("FAIR_SHARE_TOTAL_SHARES"); }
    bool fair_share_on() const { return fair_share_total_shares() > 0; }

    bool rxq_support() const { return getBool("RXQ_SUPPORT"); }
    // Consumable resources enforced through the workload manager: the switch,
    // whether one resource is among ENFORCED_RESOURCES, and whether
    // ConsumableMemory is bounded by the total real memory (else the real one).
    bool enforce_resource_usage() const { return getBool("ENFORCE_RESOURCE_USAGE"); }
    bool resource_enforced(const std::string& name) const;
    bool consumable_memory_total() const { return getBool("CONSUMABLE_MEMORY_TOTAL"); }
    // The cluster's floating consumable resources (FLOATING_RESOURCES), each
    // a name and its total, in the order written; empty when the text does
    // not read (the reader refuses such a file).
    std::vector<FloatingResource> floating_resources() const;
    // The consumable resources the cluster schedules by
    // (SCHEDULE_BY_RESOURCES), as written; the status listings mark the
    // others.
    std::vector<std::string> schedule_by_resources() const { return getList("SCHEDULE_BY_RESOURCES"); }
    bool kestrane_support() const { return getBool("KESTRANE_SUPPORT"); }
    // Whether steps may be checkpointed on request (qwckpt).
    bool corvane_enablement() const { return getBool("CORVANE_ENABLEMENT"); }
    bool kestrane_bridge_messages() const { return getBool("KESTRANE_BRIDGE_MESSAGES"); }
    // The machine-description file of the simulated Kestrane control system
    // (empty: none).
    std::string kestrane_simulator() const { return getString("KESTRANE_SIMULATOR"); }
    // The partition-reuse setting (0: booted partitions are not kept) and the
    // smallest Kestrane partition in compute nodes.
    int kestrane_partition_reuse() const { return getInt("KESTRANE_PARTITION_REUSE"); }
    int kestrane_min_partition_size() const { return getInt("KESTRANE_MIN_PARTITION_SIZE"); }
    // Advance reservations.
    int max_reservations() const { return getInt("MAX_RESERVATIONS"); }
    int reservation_min_advance_time() const { return getInt("RESERVATION_MIN_ADVANCE_TIME"); }
    int reservation_setup_time() const { return getInt("RESERVATION_SETUP_TIME"); }
    bool reservation_preemption() const { return getBool("RESERVATION_PREEMPTION"); }
    int reservation_preempt_method() const { return getInt("RESERVATION_PREEMPT_METHOD"); }
    // Data-staging scheduling: 0 just in time, 1 at submission.
    int dstg_scheduling() const { return getInt("DSTG_SCHEDULING"); }
    // Seconds between the starts of data-staging windows that would
    // otherwise start close together.
    int dstg_min_scheduling_interval() const { return getInt("DSTG_MIN_SCHEDULING_INTERVAL"); }

    // The central managers: the machine marked central_manager = true first,
    // then the alternates in the order of their stanzas.
    const std::vector<std::string>& central_managers() const { return centralManagers_; }
    // The primary central manager's name, "" when there is none.
    std::string central_manager() const;
    // The names of the machine stanzas, in file order.
    const std::vector<std::string>& machines() const { return machines_; }

    // Rules of a class: from its class stanza, else from the "default" one
    // ("allclasses" has no fallback). Null when the class has no rule entry.
    std::unique_ptr<PreemptClassRule> getPreemptclass(const std::string& className) const;
    std::unique_ptr<StartClassRule> getCMStartclass(const std::string& className) const;

    // Multi-cluster: whether other clusters are configured, and the names of
    // the cluster stanzas marked local and main ("" when none).
    bool multicluster() const { return !clusters_.empty(); }
    const std::vector<std::string>& clusters() const { return clusters_; }
    const std::string& local_cluster() const { return localCluster_; }
    const std::string& main_cluster() const { return mainCluster_; }

    // Reading the rules' texts; false with the reason for a bad one.
    static bool parsePreemptClass(const std::string& text, PreemptClassRule& out,
                                  std::string* reason);
    static bool parseStartClass(const std::string& text, StartClassRule& out, std::string* reason);
    // "name(total) name(total) ...", a name at most once.
    static bool parseFloatingResources(const std::string& text, std::vector<FloatingResource>& out,
                                       std::string* reason);

    // Building, by the reader only.
    void setClassRules(const std::string& className, const std::string& preempt,
                       const std::string& start);
    void setMachines(std::vector<std::string> machines, std::vector<std::string> cms) {
        machines_ = std::move(machines);
        centralManagers_ = std::move(cms);
    }
    void setClusters(std::vector<std::string> names, std::string local, std::string main) {
        clusters_ = std::move(names);
        localCluster_ = std::move(local);
        mainCluster_ = std::move(main);
    }

  private:
    void setExpr(const char* keyword, int number, Expression* e);

    BitVector specified_;
    std::map<std::string, std::pair<std::string, std::string>> classRules_;
    std::vector<std::string> machines_;
    std::vector<std::string> centralManagers_;
    std::vector<std::string> clusters_;
    std::string localCluster_;
    std::string mainCluster_;
};
