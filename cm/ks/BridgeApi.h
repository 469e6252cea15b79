// The Kestrane control-system bridge: the operations on the machine's control
// system that the central manager calls, as one table of functions. Every
// operation answers 0 for success and another value for a failure, which the
// caller logs ("rc=%d") and never passes on; rm_add_partition answers -6 when
// the partition id is taken.
//
// Handles are opaque. rm_get_data reads one value of a handle by its
// field code (ks_spec below) into the caller's variable: an int, a
// byte (char), three ints (rm_xyz), a text (a new malloc() copy the caller
// frees; null for none), a sub-handle (first/next codes; it lives as long as
// its parent) or a port-connection record (its text the caller's to free).
// rm_set_data copies the value into the handle; a handle handed to it (a base
// partition into a new partition) may be freed right after.
//
// The table is installed by KsManager::initializeKs from a loader the program
// provides (KsBridge::setLoader): the central manager's is the simulated
// control system (cm/kssim/), chosen by KESTRANE_SIMULATOR. The ksb helpers
// read and write typed values and free the bridge's texts.
#pragma once

#include <cstdio>
#include <string>

#include "base/String.h"
#include "model/Size3D.h"

struct rm_object;
using rm_handle = rm_object*;

struct rm_xyz {
    int x;
    int y;
    int z;
};
// A switch's connection as read (6006/6007): to-port, from-port, partition id
// (malloc()ed, the caller's), partition state.
struct rm_port_connection {
    int toPort;
    int fromPort;
    char* partitionId;
    int partitionState;
};
// A switch's connection as written into a new partition: to-port, from-port.
struct rm_port_pair {
    int toPort;
    int fromPort;
};

struct BridgeApi {
    int (*rm_get_KS)(rm_handle* ks);
    int (*rm_free_KS)(rm_handle ks);
    int (*rm_get_data)(rm_handle h, int code, void* out);
    int (*rm_set_data)(rm_handle h, int code, const void* value);
    int (*rm_get_nodecards)(const char* bpId, rm_handle* list);
    int (*rm_free_nodecard_list)(rm_handle list);
    int (*rm_get_jobs)(int stateMask, rm_handle* list);
    int (*rm_free_job_list)(rm_handle list);
    int (*rm_get_partitions)(int stateMask, rm_handle* list);
    int (*rm_free_partition_list)(rm_handle list);
    int (*rm_get_partition)(const char* id, rm_handle* partition);
    int (*rm_free_partition)(rm_handle partition);
    int (*rm_new_partition)(rm_handle* partition);
    int (*rm_add_partition)(rm_handle partition);
    int (*rm_modify_partition)(const char* id, int field, const char* value);
    int (*rm_remove_partition)(const char* id);
    int (*rm_add_part_user)(const char* id, const char* user);
    int (*rm_remove_part_user)(const char* id, const char* user);
    int (*rm_new_BP)(rm_handle* bp);
    int (*rm_free_BP)(rm_handle bp);
    int (*rm_new_nodecard)(rm_handle* nc);
    int (*rm_free_nodecard)(rm_handle nc);
    int (*rm_new_ionode)(rm_handle* ion);
    int (*rm_free_ionode)(rm_handle ion);
    int (*rm_new_switch)(rm_handle* sw);
    int (*rm_free_switch)(rm_handle sw);
    int (*pm_create_partition)(const char* id);
    int (*pm_destroy_partition)(const char* id);
    int (*setSayMessageParams)(FILE* out, int level);
};

// Field codes of rm_get_data and rm_set_data.
namespace ks_spec {
// The machine.
constexpr int BP_SIZE = 1000, MACHINE_SIZE = 1001, BP_NUM = 1002, FIRST_BP = 1003, NEXT_BP = 1004;
constexpr int SWITCH_NUM = 1005, FIRST_SWITCH = 1006, NEXT_SWITCH = 1007;
constexpr int WIRE_NUM = 1008, FIRST_WIRE = 1009, NEXT_WIRE = 1010;
// A base partition.
constexpr int BP_ID = 2000, BP_STATE = 2001, BP_LOC = 2003, BP_PARTITION_ID = 2004,
              BP_PARTITION_STATE = 2005, BP_SDB = 2007, BP_FLAG_2008 = 2008, BP_CNODE_MEMORY = 2009,
              BP_USABLE_2010 = 2010;
// A node-card list and a node card.
constexpr int NODECARD_LIST_NUM = 3000, FIRST_NODECARD = 3001, NEXT_NODECARD = 3002;
constexpr int NODECARD_ID = 4000, NODECARD_QUARTER = 4001, NODECARD_STATE = 4002,
              NODECARD_IONODES = 4004, NODECARD_PARTITION_ID = 4005,
              NODECARD_PARTITION_STATE = 4006, NODECARD_SDB = 4008, NODECARD_IONODE_NUM = 4009,
              NODECARD_FIRST_IONODE = 4010, NODECARD_NEXT_IONODE = 4011;
// An I/O node.
constexpr int IONODE_ID = 5000, IONODE_IP = 5002, IONODE_PARTITION_ID = 5004,
              IONODE_PARTITION_STATE = 5005;
// A switch.
constexpr int SWITCH_ID = 6000, SWITCH_BP_ID = 6001, SWITCH_STATE = 6002, SWITCH_DIM = 6004,
              SWITCH_CONN_NUM = 6005, SWITCH_FIRST_CONN = 6006, SWITCH_NEXT_CONN = 6007;
// A wire and its port records.
constexpr int WIRE_ID = 7000, WIRE_STATE = 7001, WIRE_FROM_PORT = 7002, WIRE_TO_PORT = 7003,
              WIRE_PARTITION_ID = 7004, WIRE_PARTITION_STATE = 7005;
constexpr int PORT_COMPONENT_ID = 8000, PORT_ID = 8001;
// A partition list and a partition.
constexpr int PARTITION_LIST_NUM = 9000, FIRST_PARTITION = 9001, NEXT_PARTITION = 9002;
constexpr int PARTITION_ID = 10000, PARTITION_STATE = 10001, PARTITION_CONNECTION = 10003,
              PARTITION_DESCRIPTION = 10004, PARTITION_SMALL = 10005,
              PARTITION_PSETS_PER_BP = 10006, PARTITION_OWNER = 10008, PARTITION_OPTIONS = 10009,
              PARTITION_MLOADER_IMG = 10010, PARTITION_CNLOAD_IMG = 10011,
              PARTITION_IOLOAD_IMG = 10012, PARTITION_BP_NUM = 10013, PARTITION_FIRST_BP = 10014,
              PARTITION_NEXT_BP = 10015, PARTITION_SWITCH_NUM = 10016,
              PARTITION_FIRST_SWITCH = 10017, PARTITION_NEXT_SWITCH = 10018,
              PARTITION_NODECARD_NUM = 10019, PARTITION_FIRST_NODECARD = 10020,
              PARTITION_NEXT_NODECARD = 10021, PARTITION_USER_NUM = 10022,
              PARTITION_FIRST_USER = 10023, PARTITION_NEXT_USER = 10024;
// A job list and a job.
constexpr int JOB_LIST_NUM = 11000, FIRST_JOB = 11001, NEXT_JOB = 11002;
constexpr int JOB_ID = 12000, JOB_PARTITION_ID = 12001, JOB_STATE = 12002, JOB_DB_ID = 12006;
}  // namespace ks_spec

// Fields of rm_modify_partition.
namespace ks_modify {
constexpr int OWNER = 0, MLOADER_IMG = 2, CNLOAD_IMG = 3, IOLOAD_IMG = 4, OPTIONS = 5;
}  // namespace ks_modify

// State masks of the list reads: one bit per state (bit n: state n).
namespace ks_mask {
constexpr int ALL_PARTITIONS = 255;
constexpr int CYCLE_PARTITIONS = 118;  // states 1, 2, 4, 5, 6: not the free ones
constexpr int ALL_JOBS = 4095;
}  // namespace ks_mask

// What a bridge's configuration gives besides its table: the machine's
// identifier and the nine default boot images, in KsMachine::Image order.
struct BridgeConfig {
    std::string machineId;
    std::string images[9];
};

class KsBridge {
  public:
    // Makes the bridge the configuration names usable: answers its table and
    // fills cfg, or null with the reason in why.
    using Loader = const BridgeApi* (*)(const std::string& source, BridgeConfig& cfg,
                                        std::string& why);

    static void setLoader(Loader loader);
    static Loader loader();
    // The table in use: null until one is installed (null takes it out).
    static const BridgeApi* api();
    static void install(const BridgeApi* api, const BridgeConfig& cfg);
    // The configuration of the bridge installed.
    static BridgeConfig config();
};

// Typed calls on the installed table. Each answers the bridge's code, or -1
// (logged) when no bridge is installed; texts from the bridge are copied and
// freed, a null text reads as empty.
namespace ksb {
const BridgeApi& api();
int getInt(rm_handle h, int code, int& v);
int getByte(rm_handle h, int code, int& v);
int getText(rm_handle h, int code, string& v);
int getSize(rm_handle h, int code, Size3D& v);
int getHandle(rm_handle h, int code, rm_handle& v);
int getConnection(rm_handle h, int code, int& toPort, int& fromPort, string& partition, int& state);
int setInt(rm_handle h, int code, int v);
int setByte(rm_handle h, int code, int v);
int setText(rm_handle h, int code, const string& v);
int setHandle(rm_handle h, int code, rm_handle v);
int setPortPair(rm_handle h, int code, int toPort, int fromPort);
}  // namespace ksb
