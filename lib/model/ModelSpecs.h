// Sub-types and field numbers of the job and step records on the wire
// (docs/wire.md, "Jobs and steps"). The numbers travel between programs and
// peers, so they are fixed once chosen.
#pragma once

#include "util/Element.h"

namespace model_type {
constexpr QW_Type JOB = 30;
constexpr QW_Type STEP = 50;
constexpr QW_Type STEP_VARS = 51;
constexpr QW_Type NODE = 52;
constexpr QW_Type TASK = 53;
constexpr QW_Type RESOURCE_REQ = 54;
constexpr QW_Type NODE_MACHINE_USAGE = 56;
constexpr QW_Type ADAPTER_REQ = 57;
constexpr QW_Type STATUS = 59;
constexpr QW_Type MACHINE_STATUS_LIST = 60;
}  // namespace model_type

namespace job_spec {
constexpr QW_Specification NAME = 30001;  // the job id, the job index key
constexpr QW_Specification SCHEDD_HOST = 30002;
constexpr QW_Specification OWNER = 30003;
constexpr QW_Specification QUEUE_DATE = 30004;
constexpr QW_Specification SUBMIT_STAMP = 30005;
constexpr QW_Specification FLAGS = 30006;
constexpr QW_Specification INTERACTIVE = 30007;
constexpr QW_Specification SUBMIT_HOST = 30008;
constexpr QW_Specification REMOTE_CLUSTER = 30009;
constexpr QW_Specification REMOTE_FLAG = 30010;
// The job command file as the user wrote it; sent only when not empty.
constexpr QW_Specification JOB_COMMAND_FILE = 30011;
// The job's multi-cluster record (ClusterInfo, sub-type 159), when it has one.
constexpr QW_Specification CLUSTER_INFO = 30012;
constexpr QW_Specification STEP = 30020;  // one field per step, in the job's order
}  // namespace job_spec

namespace step_spec {
constexpr QW_Specification ID = 40001;
constexpr QW_Specification NAME = 40002;
constexpr QW_Specification DISPATCH_TIME = 40003;
constexpr QW_Specification STATE = 40004;
constexpr QW_Specification QUERY_STATE = 40005;
constexpr QW_Specification FLAGS = 40006;
constexpr QW_Specification NUMBER = 40007;
constexpr QW_Specification JOB_TYPE = 40008;
constexpr QW_Specification PRIO = 40009;
constexpr QW_Specification DEPENDENCY = 40010;
constexpr QW_Specification TASK_GEOMETRY = 40011;
constexpr QW_Specification JOB_KEY = 40012;
constexpr QW_Specification ACCT_KEY = 40013;
constexpr QW_Specification ELIGIBLE_TIME = 40014;
constexpr QW_Specification EXIT_STATUS = 40015;
constexpr QW_Specification COMPLETION_TIME = 40016;
constexpr QW_Specification USER_HOLD_START = 40017;
constexpr QW_Specification SYSTEM_HOLD_START = 40018;
constexpr QW_Specification USER_HOLD_TIME = 40019;
constexpr QW_Specification PREEMPTION_TIME = 40020;
constexpr QW_Specification WALL_CLOCK_USED = 40021;
constexpr QW_Specification EXEC_SIZE = 40022;
constexpr QW_Specification RECURRING = 40023;
constexpr QW_Specification MESSAGES = 40024;
constexpr QW_Specification SYSPRIO = 40025;
constexpr QW_Specification Q_SYSPRIO = 40026;
constexpr QW_Specification PREV_Q_SYSPRIO = 40027;
constexpr QW_Specification CLASS_PRIO = 40028;
constexpr QW_Specification GROUP_PRIO = 40029;
constexpr QW_Specification USER_PRIO = 40030;
constexpr QW_Specification OLDEST_VERSION = 40031;
constexpr QW_Specification LAUNCHER_MACHINE = 40032;
constexpr QW_Specification LAUNCHER_ADAPTER = 40033;
constexpr QW_Specification LAUNCHER_ADDRESS = 40034;
constexpr QW_Specification LAUNCHER_NETWORK = 40035;
constexpr QW_Specification REQUESTED_RESERVATION = 40036;
constexpr QW_Specification RESERVATION_ID = 40037;
constexpr QW_Specification RESERVATION_BINDING = 40038;
constexpr QW_Specification PREEMPTING_STEP = 40039;
constexpr QW_Specification ESTIMATED_START = 40041;
constexpr QW_Specification CONSIDERED_AT = 40042;
constexpr QW_Specification TOP_DOG = 40043;
constexpr QW_Specification MODE = 40045;
constexpr QW_Specification MODE_TIME = 40046;
constexpr QW_Specification CLUSTERS = 40047;
constexpr QW_Specification BLOCKING = 40048;
// The fan-out of the tree through which the schedd started the step on its
// machines (0 none); sent only when above 0.
constexpr QW_Specification FAN_OUT = 40049;
constexpr QW_Specification STEP_VARS = 40050;    // one record
constexpr QW_Specification NODE = 40051;         // one field per node, in order
constexpr QW_Specification ADAPTER_REQ = 40053;  // one field per adapter requirement
// The machine status list (the machines of the step with their Status); sent
// only when not empty.
constexpr QW_Specification MACHINE_STATUS = 40054;
// Numbers the central manager answers from its own step record, sent in
// its job queries only: the steps a starting step waits to see preempted,
// the waiting queue the step is in with its position there (1 the
// system-preempted queue, 2 the global wait queue, 4 the fast path; 0 none),
// and the step's preemption history (one "#"-separated line per preemption
// and resume).
constexpr QW_Specification PREEMPT_WAIT_LIST = 40078;
constexpr QW_Specification WAITING_QUEUE = 40114;
constexpr QW_Specification QUEUE_POSITION = 40115;
constexpr QW_Specification PREEMPT_HISTORY = 40128;
constexpr QW_Specification SCALE_ACROSS_CLUSTERS = 40120;
constexpr QW_Specification SA_TOTAL_NODES = 40123;
constexpr QW_Specification SA_TOTAL_TASKS = 40124;
}  // namespace step_spec

namespace stepvars_spec {
constexpr QW_Specification CLASS = 41001;
constexpr QW_Specification GROUP = 41002;
constexpr QW_Specification FLAGS = 41003;
constexpr QW_Specification CHECKPOINT = 41004;
constexpr QW_Specification START_DATE = 41005;
constexpr QW_Specification ACCOUNT = 41006;
constexpr QW_Specification COMMENT = 41007;
constexpr QW_Specification EXECUTABLE = 41008;
constexpr QW_Specification ARGUMENTS = 41009;
constexpr QW_Specification INITIAL_DIR = 41010;
constexpr QW_Specification USER_PRIORITY = 41011;
constexpr QW_Specification SHAPE = 41012;  // three ints
// Sent only when they differ from a new step's: the environment (strings),
// the node usage (2 by default) and the image size in KB (0).
constexpr QW_Specification ENVIRONMENT = 41013;
constexpr QW_Specification NODE_USAGE = 41014;
constexpr QW_Specification IMAGE_SIZE = 41015;
// The data-staging dependency (the ids of the steps waited for, separated by
// blanks), sent only when not empty.
constexpr QW_Specification DSTG_DEPENDENCY = 41016;
// The hosts the step's nodes run on, node i on host i (strings), sent only
// when not empty.
constexpr QW_Specification HOST_LIST = 41017;
// The processor affinity request (RSetReq), sent only when it asks for
// any: one array of 13 ints (the rset type, processor cores, CPUs and
// parallel threads per task; the MCM request's memory affinity, adapter
// affinity, task spreading and adapter count; the core request's mode,
// count per task, CPUs per core, fallback flag and parallel threads), and
// the MCM request's adapter name when it names one.
constexpr QW_Specification RSET_REQUEST = 41018;
constexpr QW_Specification RSET_ADAPTER = 41019;
// The Kestrane request, sent only when given: compute nodes, connection
// (int), the partition named, the requirements (strings), the partition type
// (int) and the users of a booted HTC partition (strings).
constexpr QW_Specification KS_SIZE = 41030;
constexpr QW_Specification KS_CONNECTION = 41031;
constexpr QW_Specification KS_PARTITION = 41032;
constexpr QW_Specification KS_REQUIREMENTS = 41033;
constexpr QW_Specification KS_PARTITION_TYPE = 41034;
constexpr QW_Specification KS_USERS = 41035;
// One field per limit slot: 41100 + slot, an array of two 64-bit values (hard, soft).
constexpr QW_Specification LIMIT_BASE = 41100;
}  // namespace stepvars_spec

namespace node_spec {
constexpr QW_Specification MIN_INSTANCES = 42001;
constexpr QW_Specification MAX_INSTANCES = 42002;
constexpr QW_Specification INITIATOR_COUNT = 42003;
constexpr QW_Specification TASK_COUNT = 42004;
constexpr QW_Specification REQUIREMENTS = 42005;
constexpr QW_Specification PREFERENCES = 42006;  // sent only when not empty
constexpr QW_Specification TASK = 42010;           // one field per task
constexpr QW_Specification MACHINE_USAGE = 42011;  // one field per assigned machine
constexpr QW_Specification RESOURCE_REQ = 42012;   // one field per node-wide requirement
}  // namespace node_spec

namespace task_spec {
constexpr QW_Specification KIND = 43001;
constexpr QW_Specification INSTANCES = 43002;
constexpr QW_Specification NAME = 43003;
// Where the job's data-staging steps run (1 the master machine, 2 every
// machine of the application step), sent only when not 0.
constexpr QW_Specification DSTG_NODE = 43004;
// What the task runs (its task variables): the executable and its
// arguments as the job command file gave them, each sent only when not
// empty.
constexpr QW_Specification EXECUTABLE = 43005;
constexpr QW_Specification EXEC_ARGS = 43006;
constexpr QW_Specification RESOURCE_REQ = 43010;  // one field per requirement
}  // namespace task_spec

namespace resreq_spec {
constexpr QW_Specification NAME = 44001;
constexpr QW_Specification AMOUNTS = 44002;  // array of 64-bit amounts, one per mpl entry
}  // namespace resreq_spec

namespace usage_spec {
constexpr QW_Specification MACHINE = 45001;
constexpr QW_Specification TASKS = 45002;
constexpr QW_Specification ADAPTER_NAME = 45003;
constexpr QW_Specification ADAPTER_ADDRESS = 45004;
// The CPUs of each task on the machine (sent only when there are any): per
// task its CPU count, then its CPU numbers.
constexpr QW_Specification CPU_USAGES = 45005;
}  // namespace usage_spec

namespace adapterreq_spec {
constexpr QW_Specification NAME = 46001;
constexpr QW_Specification USAGE_MODE = 46002;
constexpr QW_Specification INSTANCES = 46003;
constexpr QW_Specification PROTOCOL = 46004;
constexpr QW_Specification COMM_MODE = 46005;  // 0 IP, 1 user space (takes windows)
}  // namespace adapterreq_spec

namespace status_spec {
constexpr QW_Specification STATE = 47001;
constexpr QW_Specification MESSAGES = 47002;        // strings
constexpr QW_Specification STARTER_RUSAGE = 47003;  // eighteen 64-bit values
constexpr QW_Specification STEP_RUSAGE = 47004;
}  // namespace status_spec
// The machine status list's own fields.
namespace attributed_spec {
constexpr QW_Specification ITEMS = 2001;        // number only; the items follow
constexpr QW_Specification UPDATE_MODE = 2002;  // integer element
constexpr QW_Specification LOOKUP = 2003;       // integer element
}  // namespace attributed_spec
// Names for the logs (Element::specification_name); registered once by the
// first record class made.
void register_model_spec_names();
