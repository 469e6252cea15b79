#include "config/ConfigKeywords.h"

#include <deque>
#include <string>

#include "config/ConfigTypes.h"

namespace {

constexpr int64_t I32MAX = 2147483647;
constexpr int64_t I32MIN = -I32MAX - 1;
constexpr int64_t I64MAX = 9223372036854775807LL;
constexpr int64_t PORT_MAX = 65535;
constexpr int64_t LOG_MAX = int64_t{1} << 40;  // 1 TiB

constexpr ConfigKind INT = ConfigKind::Int;
constexpr ConfigKind INT64 = ConfigKind::Int64;
constexpr ConfigKind REAL = ConfigKind::Real;
constexpr ConfigKind BOOL = ConfigKind::Bool;
constexpr ConfigKind STR = ConfigKind::String;
constexpr ConfigKind LIST = ConfigKind::List;
constexpr ConfigKind INTLIST = ConfigKind::IntList;
constexpr ConfigKind EXPR = ConfigKind::Expr;
constexpr ConfigKind FLAGS = ConfigKind::DebugFlags;
constexpr ConfigKind ENUM = ConfigKind::Enum;

const ConfigEnumName kSchedulerTypes[] = {
    {"hold_and_defer", 0}, {"backfill", 1}, {"api", 2}, {nullptr, 0}};
const ConfigEnumName kDstgModes[] = {{"just_in_time", 0}, {"at_submit", 1}, {nullptr, 0}};
const ConfigEnumName kCentralManager[] = {{"false", 0}, {"true", 1}, {"alt", 2}, {nullptr, 0}};

// The log settings of one daemon: file, debug categories, size bound, buffer
// and truncation, numbered from first.
void addLogFamily(std::vector<ConfigKeyword>& t, const char* prefix, const char* fileName,
                  int first) {
    // The names must outlive the table: keep them in storage that never moves.
    static std::deque<std::string>* names = new std::deque<std::string>;
    static std::deque<std::string>* defaults = new std::deque<std::string>;
    std::string p(prefix);
    names->push_back(p + "_LOG");
    const char* log = names->back().c_str();
    defaults->push_back(std::string("$(LOG)/") + fileName);
    const char* logDefault = defaults->back().c_str();
    names->push_back(p + "_DEBUG");
    const char* debug = names->back().c_str();
    names->push_back("MAX_" + p + "_LOG");
    const char* max = names->back().c_str();
    names->push_back(p + "_LOG_BUFFER");
    const char* buffer = names->back().c_str();
    names->push_back("TRUNC_" + p + "_LOG_ON_OPEN");
    const char* trunc = names->back().c_str();
    t.push_back({log, STR, logDefault, 0, 0, first});
    t.push_back({debug, FLAGS, "", 0, 0, first + 1});
    t.push_back({max, INT64, "67108864", 0, LOG_MAX, first + 2});
    t.push_back({buffer, INT, "0", 0, 1 << 30, first + 3});
    t.push_back({trunc, BOOL, "false", 0, 1, first + 4});
}

// The places of files and directories, the ports and the programs.
std::vector<ConfigKeyword> placeKeywords() {
    return {
        // Files and directories.
        {"ADMIN_FILE", STR, "", 0, 0, 17001},
        {"LOCAL_DIR", STR, "/var/quern", 0, 0, 17002},
        {"BIN", STR, "/usr/libexec/quern", 0, 0, 17003},
        {"LOG", STR, "$(LOCAL_DIR)/log", 0, 0, 17004},
        {"SPOOL", STR, "$(LOCAL_DIR)/spool", 0, 0, 17005},
        {"EXECUTE", STR, "$(LOCAL_DIR)/execute", 0, 0, 17006},
        {"COMM", STR, "$(LOCAL_DIR)/comm", 0, 0, 17007},
        {"HISTORY", STR, "$(SPOOL)/history", 0, 0, 17008},
        {"RESERVATION_HISTORY", STR, "$(SPOOL)/reservation_history", 0, 0, 17009},
        {"RESERVATION_PRIORITY", STR, "NONE", 0, 0, 0},
        {"QUERN_ADMIN", LIST, "", 0, 0, 17010},
        // Ports.
        {"CM_PORT", INT, "9614", 1, PORT_MAX, 17011},
        {"COLLECTOR_PORT", INT, "9612", 1, PORT_MAX, 17012},
        {"MASTER_STREAM_PORT", INT, "9616", 1, PORT_MAX, 17013},
        {"MASTER_DGRAM_PORT", INT, "9617", 1, PORT_MAX, 17014},
        {"MASTER_CONFIG_PORT", INT, "9601", 1, PORT_MAX, 17015},
        {"SCHEDD_STREAM_PORT", INT, "9618", 1, PORT_MAX, 17016},
        {"STARTD_STREAM_PORT", INT, "9619", 1, PORT_MAX, 17017},
        // Programs.
        {"START_DAEMONS", BOOL, "true", 0, 1, 17018},
        {"MASTER", STR, "$(BIN)/Quern_master", 0, 0, 17019},
        {"NEGOTIATOR", STR, "$(BIN)/Quern_negotiator", 0, 0, 17020},
        {"QRYHELPER", STR, "$(BIN)/Quern_qryhelper", 0, 0, 17022},
    };
}

// The central manager's scheduling.
std::vector<ConfigKeyword> schedulingKeywords() {
    return {
        // Scheduling.
        {"MACHPRIO", EXPR, nullptr, 0, 0, config_kw::MACHPRIO},
        {"SCHEDULER_TYPE", ENUM, "hold_and_defer", 0, 0, config_kw::SCHEDULER_TYPE,
         kSchedulerTypes},
        {"SYSPRIO", EXPR, nullptr, 0, 0, config_kw::SYSPRIO},
        {"PREEMPTION_SUPPORT", INT, "0", 0, 3, config_kw::PREEMPTION_SUPPORT},
        {"MAX_CM_CYCLE_DELAY", INT, "60", 0, I32MAX, 17100},
        {"MIN_CM_CYCLE_DELAY", INT, "5", 0, I32MAX, 17101},
        {"CM_RESCAN_QUEUE_INTERVAL", INT, "15", 0, I32MAX, 17102},
        {"CM_PARALLEL_HOLD_INTERVAL", INT, "25", 0, I32MAX, 17103},
        {"CM_REMOVE_COMPLETED_INTERVAL", INT, "300", 0, I32MAX, 17104},
        {"CM_REJECT_DEFER_INTERVAL", INT, "120", 0, I32MAX, 17105},
        {"CM_LOADAVG_INCREMENT", REAL, "0.5", 0, 1000000, 17106},
        {"MACHINE_UPDATE_INTERVAL", INT, "300", 0, I32MAX, 17107},
        {"CM_RECALCULATE_SYSPRIO_INTERVAL", INT, "0", 0, I32MAX, 17108},
        {"LOCAL_CM_POLLING_INTERVAL", INT, "60", 0, I32MAX, 17109},
        {"SCALE_ACROSS_SCHEDULING_TIMEOUT", INT, "300", 0, I32MAX, 17110},
        {"MARK_REMOVED_MACHINES_DOWN", BOOL, "false", 0, 1, 17111},
        {"FAIR_SHARE_INTERVAL", INT, "168", 1, I32MAX, 17112},
        {"FAIR_SHARE_TOTAL_SHARES", INT, "0", 0, I32MAX, 17113},
        {"RXQ_SUPPORT", BOOL, "false", 0, 1, 17114},
        {"KESTRANE_SUPPORT", BOOL, "false", 0, 1, 17115},
        {"KESTRANE_BRIDGE_MESSAGES", BOOL, "false", 0, 1, 17116},
        {"KESTRANE_SIMULATOR", STR, "", 0, 0, 17126},
        // 0: a booted partition is freed when its step ends; else it is kept
        // for a next step that asks for it exactly.
        {"KESTRANE_PARTITION_REUSE", INT, "1", 0, 1, 17210},
        // The smallest partition a Kestrane step gets, in compute nodes.
        {"KESTRANE_MIN_PARTITION_SIZE", INT, "0", 0, I32MAX, 17211},
        {"DSTG_SCHEDULING", ENUM, "just_in_time", 0, 0, 17117, kDstgModes},
        // Seconds a data-staging window keeps from the windows beside it.
        {"DSTG_MIN_SCHEDULING_INTERVAL", INT, "0", 0, I32MAX, 17127},
        {"ENFORCE_RESOURCE_USAGE", BOOL, "false", 0, 1, 17118},
        {"ENFORCED_RESOURCES", LIST, "", 0, 0, 17119},
        {"CONSUMABLE_MEMORY_TOTAL", BOOL, "false", 0, 1, 17120},
        // The cluster's floating consumable resources: "name(total) ...".
        {"FLOATING_RESOURCES", STR, "", 0, 0, 17125},
        // The consumable resources the cluster schedules by.
        {"SCHEDULE_BY_RESOURCES", LIST, "", 0, 0, 17128},
        // The central manager's threads that apply the machines' reports.
        {"CM_REPORT_THREADS", INT, "2", 1, 64, 0},
        // Seconds a backfill cycle may take; 0 or less: no limit.
        {"NEGOTIATOR_CYCLE_TIME_LIMIT", INT, "0", -I32MAX, I32MAX, 17121},
        // A step whose system priority is below it is not considered; none
        // by default.
        {"SYSPRIO_THRESHOLD_TO_IGNORE_STEP", INT, nullptr, I32MIN, I32MAX, 17122},
        {"MAX_TOP_DOGS", INT, "1", 0, I32MAX, 17123},
        // Steps bound firm may run past their reservation's end.
        {"RESERVATION_CAN_BE_EXCEEDED", BOOL, "false", 0, 1, 17129},
    };
}

// The daemons a master starts, and its supervision of them.
std::vector<ConfigKeyword> daemonKeywords() {
    return {
        // The daemons a master starts: program, log and the directory given
        // after -C (empty: no -C).
        {"SCHEDD", STR, "$(BIN)/Quern_schedd", 0, 0, 17150},
        {"SCHEDD_LOG", STR, "$(LOG)/ScheddLog", 0, 0, 17151},
        {"SCHEDD_DIR", STR, "", 0, 0, 17152},
        {"STARTD", STR, "$(BIN)/Quern_startd", 0, 0, 17153},
        {"STARTD_LOG", STR, "$(LOG)/StartdLog", 0, 0, 17154},
        {"STARTD_DIR", STR, "", 0, 0, 17155},
        {"STARTER", STR, "$(BIN)/Quern_starter", 0, 0, 17156},
        {"STARTER_LOG", STR, "$(LOG)/StarterLog", 0, 0, 17157},
        {"STARTER_DIR", STR, "", 0, 0, 17158},
        {"KBDD", STR, "$(BIN)/Quern_kbdd", 0, 0, 17159},
        {"KBDD_LOG", STR, "$(LOG)/KbdLog", 0, 0, 17160},
        {"KBDD_DIR", STR, "", 0, 0, 17161},
        {"RUN_KBDD", BOOL, "false", 0, 1, 17162},
        {"REGION_MGR", STR, "$(BIN)/Quern_region_mgr", 0, 0, 17163},
        {"REGION_MGR_LOG", STR, "$(LOG)/RegionMgrLog", 0, 0, 17164},
        {"REGION_MGR_DIR", STR, "", 0, 0, 17165},
        {"RESOURCE_MGR", STR, "$(BIN)/Quern_resmgr", 0, 0, 17166},
        {"RESOURCE_MGR_LOG", STR, "$(LOG)/ResourceMgrLog", 0, 0, 17167},
        {"RESOURCE_MGR_DIR", STR, "", 0, 0, 17168},
        {"RESOURCE_MGR_LIST", LIST, "", 0, 0, 17169},
        {"CM_DIR", STR, "", 0, 0, 17170},
        // The master's supervision and its mail.
        {"RESTARTS_PER_HOUR", INT, "12", 0, I32MAX, 17171},
        {"PUBLISH_OBITUARIES", BOOL, "true", 0, 1, 17172},
        {"OBITUARY_LOG_LENGTH", INT, "20", 0, 100000, 17173},
        {"MACHINE_AUTHENTICATE", BOOL, "false", 0, 1, 17174},
        // Whether a daemon's report or order must come from the address of
        // the machine it speaks for, with MACHINE_AUTHENTICATE off too.
        {"SENDER_ADDRESS_CHECK", BOOL, "true", 0, 1, 0},
        // Seconds the master waits for a daemon told to end before it kills it.
        {"DAEMON_STOP_TIMEOUT", INT, "60", 1, I32MAX, 17177},
        // The central manager's failover: seconds between the active
        // master's heartbeats, and how many may go missing before an
        // alternate takes over (below 1: 300 and 6, with a warning).
        {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL", INT, "300", I32MIN, I32MAX, 0},
        {"CENTRAL_MANAGER_TIMEOUT", INT, "6", I32MIN, I32MAX, 0},
        {"MAIL_PROGRAM", STR, "", 0, 0, 17175},
        {"MAIL_SPOOL", STR, "$(SPOOL)/mail", 0, 0, 17176},
    };
}

// The listeners, the security services and the commands' helpers.
std::vector<ConfigKeyword> serviceKeywords() {
    return {
        // The daemons' listeners.
        {"MAX_CONVERSATIONS", INT, "128", 1, 65536, 0},
        {"DESCRIPTOR_RESERVE", INT, "64", 0, 65536, 0},
        {"CONVERSATIONS_PER_USER", INT, "16", 1, 65536, 0},
        {"RESERVED_CONVERSATIONS", INT, "32", 0, 65536, 0},
        {"FIRST_RECORD_TIMEOUT", INT, "10", 1, 3600, 0},
        // The central manager's bounds on the job steps it holds (-1: none).
        {"MAX_QUEUED_STEPS_PER_USER", INT, "10000", -1, I32MAX, 0},
        {"MAX_QUEUED_STEPS", INT, "100000", -1, I32MAX, 0},
        // The credential service every daemon and command uses.
        {"MUNGE_SOCKET", STR, "/run/munge/munge.socket.2", 0, 0, 17124},
        // The security services: "VQNZSEC" (any case) lets the members of
        // SEC_ADMIN_GROUP control the daemons instead of QUERN_ADMIN.
        {"SEC_ENABLEMENT", STR, "", 0, 0, 0},
        {"SEC_ADMIN_GROUP", STR, "", 0, 0, 0},
        {"SEC_SERVICES_GROUP", STR, "", 0, 0, 0},
        // The remote shell qwctl starts other machines' daemons through.
        {"QW_RSH_COMMAND", STR, "default", 0, 0, 0},
        // The step-completion notifier that qwsubmit -s names as a job's
        // monitor program, the address it listens on for the notifications
        // and how long it waits for them (0: as long as steps remain).
        {"STEP_NOTIFIER", STR, "/opt/dezed/Quern/scheduler/full/bin/qwstepnotify", 0, 0, 17190},
        {"SUBMIT_NOTIFY_ADDRESS", STR, "127.0.0.1", 0, 0, 17191},
        {"SUBMIT_NOTIFY_TIMEOUT", INT, "0", 0, I32MAX, 17192},
        {"CORVANE_ENABLEMENT", BOOL, "false", 0, 1, 17193},
    };
}

// Advance reservations, and the master's watch of the file systems.
std::vector<ConfigKeyword> reservationKeywords() {
    return {
        // Advance reservations: how many the cluster holds (-1 no limit),
        // how soon one may start (minutes ahead) and how long before its
        // start its machines are set up (seconds); whether setting one up
        // preempts the steps on its machines, and by which method (0
        // suspend; another value takes them off their machines).
        {"MAX_RESERVATIONS", INT, "-1", -1, I32MAX, 17200},
        {"RESERVATION_MIN_ADVANCE_TIME", INT, "0", 0, I32MAX, 17201},
        {"RESERVATION_SETUP_TIME", INT, "60", 0, I32MAX, 17202},
        {"RESERVATION_PREEMPTION", BOOL, "true", 0, 1, 17203},
        {"RESERVATION_PREEMPT_METHOD", INT, "1", 0, 4, 17204},
        // The master's watch of the file systems its machine's daemons write
        // to: the interval in minutes (below 1: none) and each threshold's
        // lower and upper limit, in free bytes and in free inodes; the
        // save-logs directory and whether accounting and reservation
        // accounting write their history files (then watched too).
        {"FS_INTERVAL", INT, "5", 0, I32MAX, 0},
        {"FS_NOTIFY_LOWER", INT64, "786432000", 0, I64MAX, 0},
        {"FS_NOTIFY_UPPER", INT64, "1073741824", 0, I64MAX, 0},
        {"FS_SUSPEND_LOWER", INT64, "524288000", 0, I64MAX, 0},
        {"FS_SUSPEND_UPPER", INT64, "786432000", 0, I64MAX, 0},
        {"FS_TERMINATE_LOWER", INT64, "104857600", 0, I64MAX, 0},
        {"FS_TERMINATE_UPPER", INT64, "209715200", 0, I64MAX, 0},
        {"INODE_NOTIFY_LOWER", INT64, "1000", 0, I64MAX, 0},
        {"INODE_NOTIFY_UPPER", INT64, "1500", 0, I64MAX, 0},
        {"INODE_SUSPEND_LOWER", INT64, "500", 0, I64MAX, 0},
        {"INODE_SUSPEND_UPPER", INT64, "750", 0, I64MAX, 0},
        {"INODE_TERMINATE_LOWER", INT64, "100", 0, I64MAX, 0},
        {"INODE_TERMINATE_UPPER", INT64, "300", 0, I64MAX, 0},
        {"SAVELOGS", STR, "", 0, 0, 0},
        {"ACCOUNTING", BOOL, "false", 0, 1, 0},
        {"RESERVATION_ACCOUNTING", BOOL, "false", 0, 1, 0},
    };
}

std::vector<ConfigKeyword> makeGlobal() {
    std::vector<ConfigKeyword> t;
    for (auto group : {placeKeywords, schedulingKeywords, daemonKeywords, serviceKeywords,
                       reservationKeywords}) {
        std::vector<ConfigKeyword> k = group();
        t.insert(t.end(), k.begin(), k.end());
    }
    addLogFamily(t, "CM", "CMLog", 17130);
    addLogFamily(t, "MASTER", "MasterLog", 17135);
    addLogFamily(t, "QRYHELPER", "QryHelperLog", 17140);
    addLogFamily(t, "CONFIGURATOR", "ConfiguratorLog", 17145);
    return t;
}

const std::vector<ConfigKeyword> kMachine = {
    {"address", STR, "", 0, 0, 0},
    {"central_manager", ENUM, "false", 0, 0, 0, kCentralManager},
    {"run_schedd", BOOL, "false", 0, 1, 0},
    {"run_startd", BOOL, "true", 0, 1, 0},
    {"submit_only", BOOL, "false", 0, 1, 0},
    {"max_jobs_scheduled", INT, "-1", -1, I32MAX, 0},
    {"master_node_exclusive", BOOL, "false", 0, 1, 0},
    {"machine_mode", STR, "general", 0, 0, 0},
    {"reservation_permitted", BOOL, "true", 0, 1, 0},
    {"start", EXPR, "TRUE", 0, 0, 0},
    {"feature", LIST, "", 0, 0, 0},
    {"pool_list", INTLIST, "", 0, I32MAX, 0},
    {"adapter_stanzas", LIST, "", 0, 0, 0},
    {"region", STR, "", 0, 0, 0},
    {"schedd_port", INT, "0", 0, PORT_MAX, 0},
    {"startd_port", INT, "0", 0, PORT_MAX, 0},
    {"master_port", INT, "0", 0, PORT_MAX, 0},
};

const std::vector<ConfigKeyword> kAdapter = {
    {"interface_address", STR, "", 0, 0, 0},
    {"interface_name", STR, "", 0, 0, 0},
    {"network_type", STR, "ethernet", 0, 0, 0},
    {"network_id", INT64, "0", 0, I64MAX, 0},
};

const std::vector<ConfigKeyword> kRegion = {
    {"region_mgr_list", LIST, "", 0, 0, 0},
};

const std::vector<ConfigKeyword> kClass = {
    {"priority", INT, "0", I32MIN, I32MAX, 0},
    {"maxjobs", INT, "-1", -1, I32MAX, 0},
    {"max_top_dogs", INT, "1", 0, I32MAX, 0},
    {"max_total_tasks", INT, "-1", -1, I32MAX, 0},
    {"master_node_requirement", BOOL, "false", 0, 1, 0},
    {"fast_path", BOOL, "false", 0, 1, 0},
    {"preempt_class", STR, "", 0, 0, 0},
    {"start_class", STR, "", 0, 0, 0},
    {"include_users", LIST, "", 0, 0, 0},
    {"exclude_users", LIST, "", 0, 0, 0},
    {"include_groups", LIST, "", 0, 0, 0},
    {"exclude_groups", LIST, "", 0, 0, 0},
    {"admin", LIST, "", 0, 0, 0},
    {"class_comment", STR, "", 0, 0, 0},
    {"max_resources", STR, "", 0, 0, 0},
    {"max_node_resources", STR, "", 0, 0, 0},
    {"allow_scale_across_jobs", BOOL, "false", 0, 1, 0},
};

const std::vector<ConfigKeyword> kClassUser = {
    {"maxidle", INT, "-1", -1, I32MAX, 0},
    {"maxqueued", INT, "-1", -1, I32MAX, 0},
    {"maxjobs", INT, "-1", -1, I32MAX, 0},
    {"max_total_tasks", INT, "-1", -1, I32MAX, 0},
};

// Users and groups have the same limits.
const std::vector<ConfigKeyword> kUserGroup = {
    {"priority", INT, "0", I32MIN, I32MAX, 0},
    {"maxjobs", INT, "-1", -1, I32MAX, 0},
    {"maxqueued", INT, "-1", -1, I32MAX, 0},
    {"maxidle", INT, "-1", -1, I32MAX, 0},
    {"max_total_tasks", INT, "-1", -1, I32MAX, 0},
    {"max_reservations", INT, "-1", -1, I32MAX, 0},
    {"max_reservation_duration", INT, "-1", -1, I32MAX, 0},
    {"max_reservation_expiration", INT64, "-1", -1, I64MAX, 0},
    {"fair_shares", INT, "0", 0, I32MAX, 0},
};

const std::vector<ConfigKeyword> kCluster = {
    {"local", BOOL, "false", 0, 1, 0},
    {"main_scale_across_cluster", BOOL, "false", 0, 1, 0},
    {"allow_scale_across_jobs", BOOL, "false", 0, 1, 0},
    {"cm_hosts", LIST, "", 0, 0, 0},
    {"cm_port", INT, "$(CM_PORT)", 1, PORT_MAX, 0},
    {"inbound_hosts", LIST, "", 0, 0, 0},
    {"outbound_hosts", LIST, "", 0, 0, 0},
    {"inbound_schedd_port", INT, "$(SCHEDD_STREAM_PORT)", 1, PORT_MAX, 0},
};

const std::vector<ConfigKeyword> kMaster = {
    {"QuernUserid", STR, "quern", 0, 0, 0},
    {"QuernGroupid", STR, "quern", 0, 0, 0},
    {"QuernDB", STR, "", 0, 0, 0},
    {"QuernConfig", STR, "", 0, 0, 0},
    {"QuernConfigShmKey", INT, "0", 0, I32MAX, 0},
    {"QuernConfigServer", LIST, "", 0, 0, 0},
};

const std::vector<ConfigKeyword> kNone;

bool sameNoCase(std::string_view a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return i == a.size() && b[i] == '\0';
}

}  // namespace

const std::vector<ConfigKeyword>& config_global_keywords() {
    static const std::vector<ConfigKeyword>* t = new std::vector<ConfigKeyword>(makeGlobal());
    return *t;
}

const std::vector<ConfigKeyword>& config_stanza_keywords(int type) {
    switch (type) {
        case config_type::MACHINE:
            return kMachine;
        case config_type::ADAPTER:
            return kAdapter;
        case config_type::REGION:
            return kRegion;
        case config_type::CLASS:
            return kClass;
        case config_type::CLASS_USER:
            return kClassUser;
        case config_type::USER:
        case config_type::GROUP:
            return kUserGroup;
        case config_type::CLUSTER:
            return kCluster;
        default:
            return kNone;
    }
}

const std::vector<ConfigKeyword>& config_master_keywords() {
    return kMaster;
}

const ConfigKeyword* config_find_keyword(const std::vector<ConfigKeyword>& table,
                                         std::string_view name) {
    for (const ConfigKeyword& k : table)
        if (sameNoCase(name, k.name)) return &k;
    return nullptr;
}

int config_substanza_type(int parentType, std::string_view word) {
    if (parentType == config_type::CLASS && sameNoCase(word, "user"))
        return config_type::CLASS_USER;
    return -1;
}

const char* config_type_name(int type) {
    switch (type) {
        case config_type::CLASS:
            return "class";
        case config_type::CLUSTER:
            return "cluster";
        case config_type::GROUP:
            return "group";
        case config_type::MACHINE:
            return "machine";
        case config_type::ADAPTER:
            return "adapter";
        case config_type::REGION:
            return "region";
        case config_type::USER:
            return "user";
        case config_type::CLASS_USER:
            return "class user";
        default:
            return "";
    }
}

int config_type_from_name(std::string_view name) {
    static const int kTypes[] = {config_type::CLASS,   config_type::CLUSTER, config_type::GROUP,
                                 config_type::MACHINE, config_type::ADAPTER, config_type::REGION,
                                 config_type::USER};
    for (int t : kTypes)
        if (sameNoCase(name, config_type_name(t))) return t;
    return -1;
}
