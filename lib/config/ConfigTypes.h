// The kinds of stanzas and their type numbers. The numbers travel (stanza
// buffers of the configuration segment, records' sub-types), so they are fixed.
#pragma once

#include <string_view>

namespace config_type {
constexpr int CLASS = 2;
constexpr int CLUSTER = 3;  // the own cluster record "qw_cluster" and the other clusters
constexpr int GROUP = 5;
constexpr int MACHINE = 6;
constexpr int ADAPTER = 7;
constexpr int REGION = 8;
constexpr int USER = 9;
constexpr int CLASS_USER = 143;  // a user substanza of a class stanza
}  // namespace config_type

// The name of the own cluster record among the cluster stanzas.
constexpr const char* QW_OWN_CLUSTER_NAME = "qw_cluster";
// The stanza every stanza of its type falls back on.
constexpr const char* QW_DEFAULT_STANZA = "default";

// "class", "user", ... for a type number; "" for an unknown one.
const char* config_type_name(int type);
// The type number of a name written in a file (any case); -1 when unknown.
// The class-user substanza has no name of its own here: it is written
// "user NAME { ... }" inside a class stanza.
int config_type_from_name(std::string_view name);
