/*
 * Turns the numbers of the Kestrane enums into the texts that logs and listings print. Each
 * enum_to_string overload picks a table of names and leaves the lookup to nameOf. The value itself
 * is the index, so a table must keep its enum's order without gaps.
 */
#include "model/KsTypes.h"

namespace {

// N is deduced from the table, so the bound follows when a name is added. With the seven partition
// states, 6 gives "NAV", while 7 or -1 gives "UNKNOWN" instead of reading outside the table.
template <size_t N>
const char* nameOf(const char* const (&names)[N], int v) {
    return v >= 0 && static_cast<size_t>(v) < N ? names[v] : "UNKNOWN";
}

// Shared by four enums that number their states alike; one that departs from this order needs its
// own table.
const char* const kComponentStates[] = {"UP", "DOWN", "MISSING", "ERROR", "NAV"};

}  // namespace

const char* enum_to_string(ks_bp_state_t v) {
    return nameOf(kComponentStates, v);
}
const char* enum_to_string(ks_node_card_state_t v) {
    return nameOf(kComponentStates, v);
}
const char* enum_to_string(ks_switch_state_t v) {
    return nameOf(kComponentStates, v);
}
const char* enum_to_string(ks_wire_state_t v) {
    return nameOf(kComponentStates, v);
}

const char* enum_to_string(ks_partition_state_t v) {
    static const char* const names[] = {"FREE",         "CONFIGURING", "READY", "BUSY",
                                        "DEALLOCATING", "ERROR",       "NAV"};
    return nameOf(names, v);
}

const char* enum_to_string(ks_switch_dimension_t v) {
    static const char* const names[] = {"X", "Y", "Z", "NAV"};
    return nameOf(names, v);
}

const char* enum_to_string(ks_port_t v) {
    static const char* const names[] = {"S0", "S1",     "S2",    "S3", "S4",
                                        "S5", "BP_OUT", "BP_IN", "NAV"};
    return nameOf(names, v);
}

const char* enum_to_string(ks_connection_t v) {
    // NAV is not last here: PREFER_TORUS follows it as 3.
    static const char* const names[] = {"MESH", "TORUS", "NAV", "PREFER_TORUS"};
    return nameOf(names, v);
}

const char* enum_to_string(ks_node_mode_t v) {
    static const char* const names[] = {"COPROCESSOR", "VIRTUAL_NODE", "NAV"};
    return nameOf(names, v);
}

const char* enum_to_string(ks_partition_type_t v) {
    static const char* const names[] = {"HPC", "HTC_SMP", "HTC_DUAL", "HTC_VN", "HTC_LINUX_SMP"};
    return nameOf(names, v);
}

const char* enum_to_string(ks_quarter_t v) {
    static const char* const names[] = {"Q1", "Q2", "Q3", "Q4", "NAV"};
    return nameOf(names, v);
}

const char* enum_to_string(ks_job_state_t v) {
    static const char* const names[] = {"IDLE",       "STARTING", "RUNNING",
                                        "TERMINATED", "DYING",    "ERROR"};
    return nameOf(names, v);
}
