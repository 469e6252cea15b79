/*
 * Prints the multicluster definition by asking schedds for it and writing one block per record
 * returned. ProcessClusterInfo settles which cluster is meant and which schedds to ask, then
 * passes one shared query object to askSchedd for each of them. askSchedd sends the request,
 * judges the answer and hands each record to printRecord, which skips the fields the record cannot
 * give. The boolean from askSchedd means "answered", even if the answer was empty or rejected, and
 * it ends the search through configured schedds.
 */
#include "commands/lib/status/StatusClusters.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/ApiProcess.h"
#include "api/ApiTargets.h"
#include "api/QwApi.h"
#include "api/QwQuery.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/status/Status.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/QwMCluster.h"
#include "model/QwMClusterRecord.h"

namespace qwstatus {

namespace {

void noEnvironment() {
    dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
}

const char* truth(int v) {
    return v ? "True" : "False";
}

// A text field, or nothing when the record cannot give it.
bool text(Element* record, int spec, std::string* out) {
    char* value = nullptr;
    // On failure *out is left untouched, so callers may read it only after a true result.
    if (qw_get_data(record, spec, &value) != 0 || !value) return false;
    *out = value;
    // The text is handed over as a C allocation that belongs to the caller, so it is copied into
    // *out and then released.
    free(value);
    return true;
}

bool integer(Element* record, int spec, int* out) {
    return qw_get_data(record, spec, out) == 0;
}

// The lines of one record that its data can give.
void printRecord(Element* record) {
    // s and v are reused for field after field. That works because each print depends on the call
    // that has just filled them.
    std::string name, s;
    int v = 0;
    if (text(record, QwMClusterRecord::kName, &name))
        dprintfx(0x83, 15, 138, "%1$s: type = cluster\n", name.c_str());
    if (integer(record, QwMClusterRecord::kLocal, &v))
        dprintfx(0x83, 15, 148, "\tLocal = %1$s\n", truth(v));
    if (integer(record, QwMClusterRecord::kInboundScheddPort, &v))
        dprintfx(0x83, 15, 139, "\tinbound_schedd_port = %1$d\n", v);
    if (integer(record, QwMClusterRecord::kSecureScheddPort, &v))
        dprintfx(0x83, 15, 158, "\tsecure_schedd_port = %1$d\n", v);
    if (text(record, QwMClusterRecord::kSecurity, &s))
        dprintfx(0x83, 15, 159, "\tmulticluster_security = %1$s\n", s.c_str());
    if (text(record, QwMClusterRecord::kSslCipherList, &s))
        dprintfx(0x83, 15, 160, "\tssl_cipher_list = %1$s\n", s.c_str());
    struct Listed {
        int spec;
        int number;
        const char* format;
    };
    // Each row keeps a field together with its message number and format, and the order of the
    // rows is the order of the output. Unlike the security and cipher fields above, a list that is
    // present but empty prints no line.
    static const Listed kLists[] = {
        {QwMClusterRecord::kInboundHosts, 140, "\tinbound_hosts = %1$s\n"},
        {QwMClusterRecord::kOutboundHosts, 141, "\toutbound_hosts = %1$s\n"},
        {QwMClusterRecord::kIncludeUsers, 142, "\tinclude_users = %1$s\n"},
        {QwMClusterRecord::kExcludeUsers, 143, "\texclude_users = %1$s\n"},
        {QwMClusterRecord::kIncludeGroups, 144, "\tinclude_groups = %1$s\n"},
        {QwMClusterRecord::kExcludeGroups, 145, "\texclude_groups = %1$s\n"},
        {QwMClusterRecord::kIncludeClasses, 146, "\tinclude_classes = %1$s\n"},
        {QwMClusterRecord::kExcludeClasses, 147, "\texclude_classes = %1$s\n"},
    };
    for (const Listed& l : kLists)
        if (text(record, l.spec, &s) && !s.empty())
            dprintfx(0x83, 15, l.number, l.format, s.c_str());
    if (integer(record, QwMClusterRecord::kMainScaleAcrossCluster, &v))
        dprintfx(0x83, 15, 243, "\tmain_scale_across_cluster  = %1$s\n", truth(v));
    if (integer(record, QwMClusterRecord::kAllowScaleAcrossJobs, &v))
        dprintfx(0x83, 15, 244, "\tallow_scale_across_jobs = %1$s\n", truth(v));
    NewLine();
}

// Asks one schedd and prints what it answered; false when its answer did
// not come (a reception error), so that the next schedd is asked.
bool askSchedd(QwQuery* query, const std::string& schedd, const std::string& cluster, bool remote) {
    dprintfx(0x83, 15, 151, "%1$s: Sending request to Schedd \"%2$s\" in cluster \"%3$s\"\n\n",
             MyName, schedd.c_str(), cluster.c_str());
    // The request is set again on every call, because the same query object serves one schedd
    // after another.
    if (qw_set_request(query, QueryParms::ALL, nullptr, 0) != 0) InternalErrors();
    int count = 0;
    int err = 0;
    Element* first = qw_get_objs(query, QW_SCHEDD, schedd.c_str(), &count, &err);
    // Only a negative code other than NOTHING counts as no answer. A null result with code 0 or
    // NOTHING falls through to the next test, which reports that there is no multicluster
    // environment and returns true.
    if (!first && err < 0 && err != query_code::NOTHING) {
        dprintfx(0x83, 15, 135,
                 "%1$s: 7430-302 Unable to retrieve multicluster information from Schedd "
                 "\"%2$s\" in cluster \"%3$s\".\n",
                 MyName, schedd.c_str(), cluster.c_str());
        if (!query->error().empty())
            dprintfx(0x83, 1, 176, "%1$s: %2$s.\n", MyName, query->error().c_str());
        set_rc(1);
        return false;
    }
    if (!first || count == 0) {
        noEnvironment();
        qw_free_objs(query);
        return true;
    }
    // A schedd asked as the requested cluster's that says it is another
    // cluster's: none of its answer is shown.
    std::string name;
    int local = 0;
    // Only the first record is examined. If "west" was asked for and that record says it is local
    // and named "east", the schedd belongs to east and the answer is dropped. When either field
    // cannot be read the check is passed over and the records are printed.
    if (remote && integer(first, QwMClusterRecord::kLocal, &local) && local &&
        text(first, QwMClusterRecord::kName, &name) && name != cluster) {
        dprintfx(0x83, 15, 157,
                 "%1$s: The requested schedd \"%2$s\" is in cluster \"%3$s\" not in cluster "
                 "\"%4$s\".\n\n",
                 MyName, schedd.c_str(), name.c_str(), cluster.c_str());
        qw_free_objs(query);
        return true;
    }
    for (Element* record = first; record; record = qw_next_obj(query)) printRecord(record);
    auto* asked = dynamic_cast<QwQueryMClusters*>(query);
    // Stays empty when the query is of another type, and then no version lines are printed.
    const std::string version = asked ? asked->gatewayVersion() : std::string();
    if (remote && !version.empty()) {
        dprintfx(0x83, 15, 234, "\n%1$s schedd gateway Version:\n", cluster.c_str());
        dprintfx(0x83, 15, 235, "%1$s:   %2$s\n", schedd.c_str(), version.c_str());
    }
    qw_free_objs(query);
    return true;
}

}  // namespace

void ProcessClusterInfo(char** hosts) {
    QwConfig* config = ApiProcess::theConfig;
    QwCluster* local = config ? config->cluster() : nullptr;
    // A non-null own also proves that config and local are non-null, so the code after the early
    // return uses config without testing it again.
    QwMCluster* own = local && local->multicluster() ? QwMCluster::getMCluster() : nullptr;
    if (!own) {
        noEnvironment();
        return;
    }
    // The name is copied before the reference is released, because own must not be used
    // afterwards.
    const std::string localName = own->name().str();
    own->rel_ref(nullptr);
    // The cluster of a -X turn, else this one.
    const std::vector<std::string> listed = ApiTargets::words(getenv("QW_CLUSTER_LIST"));
    const bool remote = !listed.empty();
    const std::string cluster = remote ? listed.front() : localName;
    QwQuery* query = qw_query(QW_QUERY_MCLUSTERS);
    if (!query) InternalErrors();

    std::vector<std::string> named;
    for (char** h = hosts; h && *h; ++h) named.push_back(*h);
    if (!named.empty()) {
        // The results are ignored on purpose of the interface: every schedd the user named is
        // asked, whether or not an earlier one answered.
        for (const std::string& h : named) askSchedd(query, h, cluster, remote);
        qw_deallocate(query);
        return;
    }
    std::vector<std::string> schedds;
    if (remote) {
        ApiTargets::getRemoteInboundScheddList(config, cluster, &schedds, nullptr);
    } else {
        const std::string& me = ApiProcess::create(1)->machineName();
        // The call fills schedds before the search runs. This machine is added at the end, as the
        // last one to try, if the call succeeded and it is not listed yet: with a and b configured
        // on machine c the order is a, b, c, while on machine a the list stays a, b.
        if (ApiTargets::getLocalOutboundScheddList(config, cluster, me, &schedds) && !me.empty() &&
            std::find(schedds.begin(), schedds.end(), me) == schedds.end())
            schedds.push_back(me);
    }
    if (schedds.empty())
        dprintfx(0x83, 15, 152, "%1$s: No Schedd host found for cluster \"%2$s\"\n\n", MyName,
                 cluster.c_str());
    // Stops at the first schedd that answers. An empty list skips the loop and still reaches the
    // release of the query.
    for (const std::string& s : schedds)
        if (askSchedd(query, s, cluster, remote)) break;
    qw_deallocate(query);
}

}  // namespace qwstatus
