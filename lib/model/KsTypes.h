// The value domains of the Kestrane machine's records: the states of its
// components and partitions, dimensions, switch ports, connections, node
// modes, partition types and quarters, each with the text the logs and the
// status listings print (enum_to_string), and the conversions between the
// control system's values and ours. The control system's values are ours
// (the conversions are the identity on the values we name): a value we do
// not name is kept as it came and prints as "UNKNOWN".
#pragma once

#include "util/Element.h"

// Sub-types of the Kestrane records.
namespace ks_type {
constexpr QW_Type BP = 129;
constexpr QW_Type MACHINE = 130;
constexpr QW_Type SWITCH = 131;
constexpr QW_Type WIRE = 133;
constexpr QW_Type PARTITION = 135;
constexpr QW_Type NODE_CARD = 136;
constexpr QW_Type IO_NODE = 155;
}  // namespace ks_type

enum ks_bp_state_t : int {
    KS_BP_UP = 0,
    KS_BP_DOWN = 1,
    KS_BP_MISSING = 2,
    KS_BP_ERROR = 3,
    KS_BP_NAV = 4
};
enum ks_node_card_state_t : int {
    KS_NODECARD_UP = 0,
    KS_NODECARD_DOWN = 1,
    KS_NODECARD_MISSING = 2,
    KS_NODECARD_ERROR = 3,
    KS_NODECARD_NAV = 4
};
enum ks_switch_state_t : int {
    KS_SWITCH_UP = 0,
    KS_SWITCH_DOWN = 1,
    KS_SWITCH_MISSING = 2,
    KS_SWITCH_ERROR = 3,
    KS_SWITCH_NAV = 4
};
enum ks_wire_state_t : int {
    KS_WIRE_UP = 0,
    KS_WIRE_DOWN = 1,
    KS_WIRE_MISSING = 2,
    KS_WIRE_ERROR = 3,
    KS_WIRE_NAV = 4
};
// 0 free, 2 ready (booted); 1, 3 and 4 on the way; 5 and 6 unusable.
enum ks_partition_state_t : int {
    KS_PARTITION_FREE = 0,
    KS_PARTITION_CONFIGURING = 1,
    KS_PARTITION_READY = 2,
    KS_PARTITION_BUSY = 3,
    KS_PARTITION_DEALLOCATING = 4,
    KS_PARTITION_ERROR = 5,
    KS_PARTITION_NAV = 6
};
enum ks_switch_dimension_t : int { KS_DIM_X = 0, KS_DIM_Y = 1, KS_DIM_Z = 2, KS_DIM_NAV = 3 };
// Ports of a switch: inputs S0 (from its base partition), S3 (from the
// previous switch of its ring), S5 (from its split partner); outputs S1 (to
// its base partition), S2 (to the next switch), S4 (to its split partner).
// A base partition sends on BP_OUT and receives on BP_IN.
enum ks_port_t : int {
    KS_PORT_S0 = 0,
    KS_PORT_S1 = 1,
    KS_PORT_S2 = 2,
    KS_PORT_S3 = 3,
    KS_PORT_S4 = 4,
    KS_PORT_S5 = 5,
    KS_PORT_BP_OUT = 6,
    KS_PORT_BP_IN = 7,
    KS_PORT_NAV = 8
};
enum ks_connection_t : int {
    KS_MESH = 0,
    KS_TORUS = 1,
    KS_CONNECTION_NAV = 2,
    KS_PREFER_TORUS = 3
};
enum ks_node_mode_t : int { KS_COPROCESSOR = 0, KS_VIRTUAL_NODE = 1, KS_NODE_MODE_NAV = 2 };
enum ks_partition_type_t : int {
    KS_HPC = 0,
    KS_HTC_SMP = 1,
    KS_HTC_DUAL = 2,
    KS_HTC_VN = 3,
    KS_HTC_LINUX_SMP = 4
};
enum ks_quarter_t : int { KS_Q1 = 0, KS_Q2 = 1, KS_Q3 = 2, KS_Q4 = 3, KS_QUARTER_NAV = 4 };
// A control-system job: 0, 3 and 5 do not occupy the job's partition.
enum ks_job_state_t : int {
    KS_JOB_IDLE = 0,
    KS_JOB_STARTING = 1,
    KS_JOB_RUNNING = 2,
    KS_JOB_TERMINATED = 3,
    KS_JOB_DYING = 4,
    KS_JOB_ERROR = 5
};

const char* enum_to_string(ks_bp_state_t v);
const char* enum_to_string(ks_node_card_state_t v);
const char* enum_to_string(ks_switch_state_t v);
const char* enum_to_string(ks_wire_state_t v);
const char* enum_to_string(ks_partition_state_t v);
const char* enum_to_string(ks_switch_dimension_t v);
const char* enum_to_string(ks_port_t v);
const char* enum_to_string(ks_connection_t v);
const char* enum_to_string(ks_node_mode_t v);
const char* enum_to_string(ks_partition_type_t v);
const char* enum_to_string(ks_quarter_t v);
const char* enum_to_string(ks_job_state_t v);

// The control system's values as ours and back.
inline ks_partition_state_t rm_to_KsPartitionState_t(int v) {
    return static_cast<ks_partition_state_t>(v);
}
inline ks_connection_t rm_to_KsConnection_t(int v) {
    return static_cast<ks_connection_t>(v);
}
inline int KsConnection_t_to_rm(int v) {
    return v;
}
inline ks_port_t rm_to_KsPort_t(int v) {
    return static_cast<ks_port_t>(v);
}
inline int KsPort_t_to_rm(int v) {
    return v;
}
inline ks_job_state_t rm_to_KsJobState_t(int v) {
    return static_cast<ks_job_state_t>(v);
}

// The text of a state or code held as a plain int in a record.
inline const char* partitionStateName(int v) {
    return enum_to_string(static_cast<ks_partition_state_t>(v));
}
inline const char* dimensionName(int v) {
    return enum_to_string(static_cast<ks_switch_dimension_t>(v));
}
inline const char* portName(int v) {
    return enum_to_string(static_cast<ks_port_t>(v));
}
inline const char* connectionName(int v) {
    return enum_to_string(static_cast<ks_connection_t>(v));
}
