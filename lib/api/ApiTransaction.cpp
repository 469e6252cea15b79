#include "api/ApiTransaction.h"

#include <atomic>
#include <memory>

#include "api/ApiProcess.h"
#include "config/ConfigStanza.h"
#include "config/ConfigTypes.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "stream/FileDesc.h"
#include "stream/QwStream.h"
#include "stream/Socket.h"
#include "trans/ConversationSecurity.h"
#include "util/Element.h"

namespace {
std::atomic<bool> g_answered{false};
}  // namespace

ApiTransaction::ApiTransaction(AllCommands number, int lower, int upper)
    : number_(number), lower_(lower), upper_(upper) {}

ApiTransaction::~ApiTransaction() = default;

bool ApiTransaction::fail(const std::string& why) {
    error_ = why;
    return false;
}

namespace {

// Whether the daemons of the cluster take the sender: a machine the
// configuration names, or (with other clusters configured) perhaps one of
// theirs. Without a configuration the daemon decides.
bool senderConfigured(const std::string& sender) {
    QwConfig* cfg = ApiProcess::theConfig;
    if (!cfg) return true;
    if (ConfigStanza* st = cfg->stanza(sender.c_str(), config_type::MACHINE)) {
        st->rel_ref("ApiTransaction::senderConfigured");
        return true;
    }
    for (ConfigStanza* c : cfg->stanzas(config_type::CLUSTER))
        if (c != cfg->cluster() && !c->isDefault()) return true;
    return false;
}

std::string unknownMachineText(const std::string& sender) {
    QwConfig* cfg = ApiProcess::theConfig;
    const std::string file = cfg ? cfg->configFile().str() : std::string();
    return "this machine, " + sender + ", is not a machine of the cluster that " + file +
           " describes: set QW_MACHINE_NAME to the name of the machine of that cluster this "
           "command runs on";
}

// Whether something takes a connection at the endpoint.
bool listening(const ConversationEndpoint& to) {
    constexpr int kProbeMs = 2000;
    std::unique_ptr<FileDesc> fd =
        to.unixPath.empty() ? Socket::connectTcp(to.host.c_str(), to.port, kProbeMs)
                            : Socket::connectUnix(to.unixPath.c_str(), kProbeMs);
    return fd != nullptr;
}

}  // namespace

bool ApiTransaction::open(const ConversationEndpoint& to, const std::string& target) {
    to_ = to;
    ConversationHeader h;
    h.version = QW_PROTOCOL_VERSION;
    h.routeFlag = QwStream::makeRouteFlag(number_of(number_), lower_, upper_);
    ApiProcess* p = ApiProcess::create(0);
    h.sender = p->machineName();
    h.target = target;
    if (!ConversationHeader::validName(h.sender, false))
        return fail("the machine name \"" + h.sender + "\" cannot name a sender");
    // Every daemon of the cluster refuses such a sender: it is not asked.
    if (!senderConfigured(h.sender)) return fail(unknownMachineText(h.sender));
    // A daemon takes no conversation without a credential. When nothing
    // listens there either, that is what the user needs to know.
    if (!ConversationSecurity::installed() && !p->authError().empty()) {
        if (!listening(to))
            return fail("nothing answers at " + to.text() +
                        ": the daemon there is not running (is the cluster started?)");
        return fail("cannot authenticate the conversation: " + p->authError());
    }
    std::string why;
    stream_ = OutboundConversation::open(to, h, kConnectTimeoutMs, kReplyTimeoutSeconds, &why);
    if (!stream_) return fail(why);
    return true;
}

bool ApiTransaction::sendRecord(Element& e) {
    if (!stream_) return fail("no conversation");
    stream_->encode();
    if (!e.route(*stream_) || !stream_->endofrecord(1))
        return fail(std::string("cannot send the ") + transaction_name(number_) + " request to " +
                    to_.text());
    return true;
}

bool ApiTransaction::endRecord() {
    if (!stream_) return fail("no conversation");
    if (!stream_->endofrecord(1))
        return fail(std::string("cannot send the ") + transaction_name(number_) + " request to " +
                    to_.text());
    return true;
}

bool ApiTransaction::readInt(int& out) {
    if (!stream_) return fail("no conversation");
    stream_->decode();
    int v = 0;
    if (!stream_->route(v))
        return fail(std::string("no answer to the ") + transaction_name(number_) +
                    " request from " + to_.text());
    stream_->skiprecord();
    out = v;
    g_answered.store(true);
    return true;
}

bool ApiTransaction::answered() {
    return g_answered.load();
}

void ApiTransaction::forget() {
    g_answered.store(false);
}
