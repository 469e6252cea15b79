// The configurator's exchanges with the masters of its configuration hosts
// (the raw buffers, 79; its host's deregistration, 224) and with the process
// that started it (-r: the raw buffers on its standard output).
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "api/ApiProcess.h"
#include "api/ApiTransaction.h"
#include "config/ConfigReader.h"
#include "configurator/Configurator.h"
#include "configurator/QwConfigToShm.h"
#include "log/Log.h"
#include "security/ConnectionAuthenticator.h"
#include "stream/FileDesc.h"
#include "stream/QwStream.h"
#include "trans/ConversationSecurity.h"

namespace {

// Log mask of the trace messages. Configurator.cpp defines the same value for itself, so a change
// belongs in both if the traces are to stay under one bit.
constexpr uint64_t D_CONFIGURATOR = 0x80000;
constexpr int kMasterConfigPort = 9601;
// Looked up under "tcp" in the services database, so it must match the entry there letter for
// letter; otherwise kMasterConfigPort is used.
constexpr const char* kMasterConfigService = "MasterConfigService";
// A host of the list is tried so many times at most before the next.
constexpr int kRegisterAttempts = 5;

// Where a configuration host's master serves: "host" or "host:port"; the
// port of the services database, else 9601.
ConversationEndpoint endpointOf(const std::string& host) {
    ConversationEndpoint to;
    const size_t colon = host.rfind(':');
    // A port is split off only when there is exactly one colon and it is not the first character.
    // "node1:9700" gives host node1 and port 9700; "node1" keeps the default port; "fe80::1" has
    // two colons, so rfind and find differ and the whole text stays the host.
    if (colon != std::string::npos && colon > 0 && host.find(':') == colon) {
        to.host = host.substr(0, colon);
        to.port = std::atoi(host.c_str() + colon + 1);
    } else {
        to.host = host;
        to.port = QwConfigToShm::configServicePort();
    }
    return to;
}

// The configurator's conversations carry a credential as every program's:
// the MUNGE service of the environment only for root's own run (a caller of
// the set-user-id program names no service), else the default one.
bool authenticate(std::string* why) {
    // Both the buffer request and the deregistration call this before opening a conversation. Once
    // security is installed the call is a plain true, so repeating it does not start the
    // authenticator again.
    if (ConversationSecurity::installed()) return true;
    ConnectionAuthenticator::Settings settings;
    // The real user id is tested, because the effective id is root for every caller of a
    // set-user-id root program and would let anyone choose the socket.
    if (::getuid() == 0)
        if (const char* env = getenv("QW_MUNGE_SOCKET"); env && *env) settings.mungeSocket = env;
    settings.makeAhead = false;
    return ConnectionAuthenticator::start(std::move(settings), why);
}

}  // namespace

int QwConfigToShm::configServicePort() {
    // The services database names the port; where it does not, 9601.
    static const int port = [] {
        // s_port holds the port in network byte order inside an int, so it is cut to 16 bits
        // before ntohs. On a little-endian machine port 9601 (0x2581) arrives as 0x8125 and is
        // swapped back. The static initializer makes this lookup once per process.
        if (servent* s = ::getservbyname(kMasterConfigService, "tcp"))
            return static_cast<int>(ntohs(static_cast<uint16_t>(s->s_port)));
        return kMasterConfigPort;
    }();
    return port;
}

// ---------------------------------------------------------------- 79

int RawConfigOutboundConfiguratorTx::run(const ConversationEndpoint& to) {
    const char* const fn = "virtual void RawConfigOutboundConfiguratorTx::do_command()";
    const std::string host = to.text();
    ApiTransaction t(AllCommands::RawCfgCmd);
    if (!t.open(to)) {
        dprintfx(dbg::ALWAYS, "%s: Cannot send end of record to %s. (%s)\n", fn, host.c_str(),
                 t.error().c_str());
        return FAILED;
    }
    if (!t.endRecord()) {
        dprintfx(dbg::ALWAYS, "%s: Cannot send end of record to %s.\n", fn, host.c_str());
        return FAILED;
    }
    dprintfx(D_CONFIGURATOR, "%s: ConfigStats transaction sent.\n", fn);
    QwStream& s = t.stream();
    // The same stream carried the request, so it has to be turned to decoding before the reply can
    // be read.
    s.decode();
    int ack = -1;
    if (!s.route(ack)) {
        dprintfx(dbg::ALWAYS, "%s Error receiving acknowledgement from %s.\n", fn, host.c_str());
        return FAILED;
    }
    dprintfx(D_CONFIGURATOR, "%s: ConfigStats acknowledgement, %d, received.\n", fn, ack);
    if (ack == -1) {
        dprintfx(dbg::ALWAYS, "%s Quernwright on %s is not configured to use a database.\n", fn,
                 host.c_str());
        return DONE;
    }
    // Unlike -1, this answer concerns this one master only, so FAILED is returned and the next
    // attempt or host gets its turn.
    if (ack == -2) {
        dprintfx(dbg::ALWAYS,
                 "%s The master daemon on %s was unable to provide configuration statistics.\n", fn,
                 host.c_str());
        return FAILED;
    }
    if (ack != 0) return DONE;
    int count = 0;
    if (!s.route(count)) {
        dprintfx(dbg::ALWAYS, "%s: Error receiving buffer_count from %s.\n", fn, host.c_str());
        return FAILED;
    }
    dprintfx(D_CONFIGURATOR, "%s Receiving count of raw buffers = %d from %s.\n", fn, count,
             host.c_str());
    // The count comes from the peer and is checked before it sizes the vector. Only the number of
    // buffers this program was built for is accepted, so both sides must agree on RAW_BUFFERS.
    if (count != config_buffer::RAW_BUFFERS) {
        dprintfx(dbg::ALWAYS, "%s: %d raw buffers from %s, %d expected.\n", fn, count, host.c_str(),
                 config_buffer::RAW_BUFFERS);
        return DONE;
    }
    // One transaction object serves all attempts, so whatever an earlier one stored is dropped
    // before the new buffers are read in place.
    buffers_.clear();
    buffers_.resize(static_cast<size_t>(count));
    for (config_buffer::Buffer& b : buffers_) {
        if (!s.route(b.data())) {
            dprintfx(dbg::ALWAYS, "%s: Error receiving raw buffer from %s.\n", fn, host.c_str());
            // A partial set is thrown away, so that buffers_ holds either all the expected buffers
            // or none after a broken transfer.
            buffers_.clear();
            return FAILED;
        }
        dprintfx(D_CONFIGURATOR, "%s: Received raw buffer from %s.\n", fn, host.c_str());
    }
    return DONE;
}

// Returns 0 as soon as one host answers DONE and -1 when none does, when the host list is empty or
// when authentication cannot be set up. The result of the exchange stays in t, where the caller
// collects it.
int QwConfigToShm::sendTransactionToConfigServer(ConfigServerTransaction& t) {
    const char* const fn = "int QwConfigToShm::sendTransactionToConfigServer(QwConfigOutboundTx*)";
    const std::vector<std::string>& hosts = master_.configHosts();
    dprintfx(D_CONFIGURATOR, "There are %d machine(s).\n", static_cast<int>(hosts.size()));
    std::string why;
    if (!authenticate(&why)) {
        dprintfx(dbg::ALWAYS, "%s: cannot authenticate the conversation: %s\n", fn, why.c_str());
        dprintfx(dbg::ALWAYS, "%s: No server could be used to retrieve configuration data.\n", fn);
        return -1;
    }
    // With -s every server is tried up to five times; else once.
    const int attempts = (mode_ & 8) ? kRegisterAttempts : 1;
    // Hosts are taken in list order, and all attempts on one are used up before the next. With
    // three unreachable hosts that makes 15 runs under -s and 3 without it; there is no pause
    // between runs in this loop.
    for (const std::string& host : hosts)
        for (int i = 0; i < attempts; ++i)
            if (t.run(endpointOf(host)) == ConfigServerTransaction::DONE) return 0;
    dprintfx(dbg::ALWAYS, "%s: No server could be used to retrieve configuration data.\n", fn);
    return -1;
}

int QwConfigToShm::getBufferFromServer(std::vector<config_buffer::Buffer>& buffers) {
    RawConfigOutboundConfiguratorTx t;
    const int rc = sendTransactionToConfigServer(t);
    // The buffers are taken whatever rc says; the caller has to look at rc before it uses them.
    buffers = t.takeBuffers();
    return rc;
}

// Fetches, decodes and reads the configuration in that order, and throws ConfiguratorError at the
// first stage that fails. On success source names the files the configuration came from, and docs_
// and rawFiles_ stay filled for prepareRawConfigBuffers.
void QwConfigToShm::getRawConfigFromServer(ConfigSourceData& source) {
    const char* me = qw_program_name();
    std::vector<config_buffer::Buffer> buffers;
    if (getBufferFromServer(buffers) != 0)
        throw ConfiguratorError(std::string(me) +
                                ": No Quernwright daemon is available on the configuration hosts "
                                "to provide configuration data for this node.");
    std::vector<datum> raw;
    for (config_buffer::Buffer& b : buffers) raw.push_back(b.data());
    std::vector<std::string> files;
    std::string why;
    // Documents of an earlier read must not mix with the ones decoded now.
    docs_.clear();
    if (!config_buffer::decodeRaw(raw, docs_, files, &why)) {
        dprintfx(dbg::ALWAYS, "%s: %s\n", me, why.c_str());
        throw ConfiguratorError(std::string(me) +
                                ": Failed to read configuration data from raw configuration "
                                "buffers.");
    }
    ConfigError err;
    // The file names come from the decoded buffers: the first is the main configuration, the
    // second the administration file. That one is optional, and an empty name is passed when only
    // one file is listed. The reader works from docs_ and gets this object to deliver to.
    if (!ConfigReader::readDocuments(docs_, files[0], files.size() > 1 ? files[1] : "", *this, &err))
        throw ConfiguratorError(me + std::string(": the configuration was not read: ") + err.text());
    source.configFile = files[0];
    source.adminFile = files.size() > 1 ? files[1] : "";
    // Stored only after the read succeeded. prepareRawConfigBuffers uses this list together with
    // docs_, so the two must describe the same configuration.
    rawFiles_ = files;
}

// ---------------------------------------------------------------- 224

int DeregisterHostTx::run(const ConversationEndpoint& to) {
    // A one-way message: no acknowledgement is read, so DONE says that the record was sent, not
    // that the master acted on it.
    const char* const fn = "virtual void DeregisterHostTx::do_command()";
    ApiTransaction t(AllCommands::DeregisterHostCmd);
    if (!t.open(to) || !t.endRecord()) {
        dprintfx(dbg::ALWAYS, "%s: Cannot send end of record to %s.\n", fn, to.text().c_str());
        return FAILED;
    }
    dprintfx(D_CONFIGURATOR, "%s: DeregisterHostTx transaction sent to %s.\n", fn,
             to.text().c_str());
    return DONE;
}

// Gives up quietly: failures are logged but neither returned nor thrown, so the caller cannot tell
// whether a host was reached.
void QwConfigToShm::deregisterFromServer() {
    dprintfx(D_CONFIGURATOR, "Sending deregister transaction to config host\n");
    std::string why;
    if (!authenticate(&why)) {
        dprintfx(dbg::ALWAYS, "%s: cannot authenticate the conversation: %s\n", qw_program_name(),
                 why.c_str());
        return;
    }
    DeregisterHostTx t;
    // One host that takes the message is enough, and the loop ends there. Each host gets a single
    // try, even with -s.
    for (const std::string& host : master_.configHosts())
        if (t.run(endpointOf(host)) == ConfigServerTransaction::DONE) {
            dprintfx(D_CONFIGURATOR, "Deregister transaction rc=%d\n", 1);
            return;
        }
}

// ---------------------------------------------------------------- -r

void QwConfigToShm::prepareRawConfigBuffers() {
    std::vector<std::string> files = rawFiles_;
    std::string why;
    // Emptied first, so a repeated call builds a fresh set instead of adding to the last one.
    rawBuffers_.clear();
    if (!config_buffer::buildRaw(docs_, files, rawBuffers_, &why))
        throw ConfiguratorError(std::string(qw_program_name()) + ": " + why);
}

// The stream gets a duplicate of descriptor 1, so closing the stream's copy leaves the standard
// output itself open. refreshShm calls this before the read starts; sendRawConfigBuffs calls it
// only if no stream exists yet.
void Configurator::initStdIO() {
    // Descriptor 0 decodes and 1 encodes; only the output is used.
    out_ = std::make_unique<QwStream>(std::make_unique<FileDesc>(::dup(1)), XDR_ENCODE);
}

// The count travels in a record of its own and all buffers share a second one. An empty vector
// still sends both, with a count of 0. The reading side must follow the same order, since nothing
// in the stream labels the parts.
void Configurator::sendRawConfigBuffs(std::vector<config_buffer::Buffer>& buffers) {
    const char* const fn = "void Configurator::sendRawConfigBuffs(SimpleVector<datum>&)";
    dprintfx(D_CONFIGURATOR, "Writing count of raw buffers to parent.\n");
    if (!out_) initStdIO();
    QwStream& s = *out_;
    s.encode();
    int count = static_cast<int>(buffers.size());
    if (!s.route(count) || !s.endofrecord(1))
        throw ConfiguratorError(qw_format("%s: Unable to send count of raw buffers to parent.", fn));
    dprintfx(64, "%s, fd = %d.\n", fn, s.get_fd());
    for (config_buffer::Buffer& b : buffers)
        if (!s.route(b.data()))
            throw ConfiguratorError(qw_format(
                "%s: Error occurred during transmission of raw config buffer to the parent "
                "process.",
                fn));
    if (!s.endofrecord(1))
        throw ConfiguratorError(qw_format(
            "%s: Error occurred during transmission of raw config buffer to the parent process.",
            fn));
    dprintfx(64, "%s, fd = %d.\n", fn, s.get_fd());
}
