// The simulated schedd's answer to the multi-cluster query (qwstatus -C):
// the cluster stanzas of its configuration as records, as a schedd tells
// them to any user that asks.
#include <cstdlib>

#include "api/CmdParms.h"
#include "api/QwQuery.h"
#include "config/ConfigStanza.h"
#include "config/ConfigTypes.h"
#include "config/QwConfig.h"
#include "peers/RawRecord.h"
#include "peers/SimSchedd.h"
#include "stream/Datum.h"
#include "stream/QwStream.h"
#include "util/Element.h"
#include "util/ElementValue.h"

namespace qwpeers {

void SimSchedd::setMultiClusterConfiguration(const QwConfig& config) {
    std::vector<std::unique_ptr<QwMClusterRecord>> records;
    for (ConfigStanza* st : config.stanzas(config_type::CLUSTER)) {
        auto* cs = dynamic_cast<ClusterStanza*>(st);
        if (cs && !cs->isDefault()) records.emplace_back(QwMClusterRecord::fromStanza(*cs));
    }
    std::lock_guard<std::mutex> g(m_);
    mclusters_.swap(records);
}

void SimSchedd::setGatewayVersion(const std::string& version) {
    std::lock_guard<std::mutex> g(m_);
    gatewayVersion_ = version;
}

std::string SimSchedd::multiClusterAnswer(const ReceivedConversation& c) const {
    if (!c.headerOk || c.number() != AllCommands::QueryClusters || c.records.empty()) return "";
    // Only the multi-cluster kind; a request that does not read gets none.
    Element* e = nullptr;
    int kind = -1;
    {
        MemoryReader r(frame(c.records.front()));
        if (Element::route_decode(r.stream(), e) && e)
            if (auto* parms = dynamic_cast<QueryParms*>(e)) kind = parms->queryType();
    }
    Element::discard(e);
    if (kind != QW_QUERY_MCLUSTERS) return "";
    datum buffer;
    {
        QwStream s(&buffer, XDR_ENCODE);
        std::lock_guard<std::mutex> g(m_);
        bool ok = true;
        for (const auto& r : mclusters_) ok = ok && r->route(s);
        IntElement end(0);
        string version(gatewayVersion_.c_str());
        ok = ok && end.route(s) && s.route(version) && s.endofrecord(1);
        if (!ok) {
            free(buffer.data);
            return "";
        }
    }
    std::string out(buffer.data ? buffer.data : "", static_cast<size_t>(buffer.size));
    free(buffer.data);
    return out;
}

}  // namespace qwpeers
