// Where the requests of the public interface go, found in the command's
// configuration: the central manager of the local cluster (or of a named
// one), and the schedd a user's jobs are handed to.
#pragma once

#include <string>
#include <vector>

#include "trans/OutboundConversation.h"

class QwConfig;

struct ApiTarget {
    ConversationEndpoint endpoint;
    std::string machine;  // the machine's name, the header's target
    std::string cluster;  // the cluster it belongs to ("" for the local one)
};

class ApiTargets {
  public:
    // The central manager that serves the local cluster now: the one the
    // record Quern_CM of the configuration's log directory names (the
    // master of this machine keeps it, following the failover), when it is
    // a central manager of the configuration; else the primary. "" without
    // one.
    static std::string servingCentralManager(const QwConfig* config);
    // The central managers a request goes to, in the order to try them:
    // host alone when given (a name the configuration knows reaches that
    // machine's address, any other name is used as a host), else the one
    // that serves and then the other candidates in the configuration's
    // order. A request is sent to the first that takes the conversation,
    // and never again elsewhere. False with the reason when the
    // configuration names none.
    static bool centralManagers(const QwConfig* config, const char* host,
                                std::vector<ApiTarget>* out, std::string* why);
    // The first of centralManagers.
    static bool centralManager(const QwConfig* config, const char* host, ApiTarget* out,
                               std::string* why);

    // The central managers a request for cluster goes to, in the order to
    // try them: for "" or the local cluster's name those centralManagers
    // gives; for another cluster the cm_hosts of its stanza at its cm_port
    // (host is the local cluster's and is not used). False with the reason
    // when the configuration names none.
    static bool clusterCentralManagers(const QwConfig* config, const char* host,
                                       const std::string& cluster, std::vector<ApiTarget>* out,
                                       std::string* why);

    // The schedd that takes a job submitted from machine: that machine's own
    // when the configuration runs a schedd there, else the first machine
    // that runs one (and is not submit-only). With clusters named (the words
    // of QW_CLUSTER_LIST), the first of them the configuration knows: the
    // local cluster as above, another cluster through its first inbound
    // schedd host. False with the reason when none can be found.
    static bool schedd(const QwConfig* config, const std::string& machine,
                       const std::vector<std::string>& clusters, ApiTarget* out, std::string* why);

    // The schedd of that machine of the local cluster's configuration (a
    // name with its domain: the stanza's name without it, when only that is
    // known). False when the configuration knows no such machine or it runs
    // none.
    static bool scheddOn(const QwConfig* config, const std::string& machine, ApiTarget* out);
    // The schedd of the multi-cluster query on host: for "" or the local
    // cluster's name the schedd of that machine of the local configuration
    // (scheddOn); for another cluster host itself at that cluster's inbound
    // schedd port. False with the reason when there is none.
    static bool clusterSchedd(const QwConfig* config, const std::string& host,
                              const std::string& cluster, ApiTarget* out, std::string* why);
    // The inbound schedds of the cluster's stanza, in order, and their port
    // (gatewayPort, when given); answers how many (0 for a cluster the
    // configuration does not name).
    static int getRemoteInboundScheddList(const QwConfig* config, const std::string& cluster,
                                          std::vector<std::string>* machines, int* gatewayPort);
    // The outbound schedds of the cluster's stanza, in order. Answers 1 when
    // the configuration also runs a schedd on machine (the command's own,
    // which may then be asked too), else 0.
    static int getLocalOutboundScheddList(const QwConfig* config, const std::string& cluster,
                                          const std::string& machine,
                                          std::vector<std::string>* machines);
    // The startd of that machine of the local cluster's configuration (a
    // name with its domain: the stanza's name without it, when only that is
    // known): its address, and its startd_port or else STARTD_STREAM_PORT.
    // False when the configuration knows no such machine or it runs none.
    static bool startdOn(const QwConfig* config, const std::string& machine, ApiTarget* out);
    // The words of a blank-separated list.
    static std::vector<std::string> words(const char* text);
};
