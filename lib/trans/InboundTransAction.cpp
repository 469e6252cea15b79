/*
 * Answers questions about a received request from its conversation's stream. Without a stream it
 * falls back to this process's own protocol version, a route flag of 0 and a failed
 * acknowledgement.
 */
#include "trans/InboundTransAction.h"

#include "stream/QwStream.h"

InboundTransAction::InboundTransAction(QwStream* stream, Machine* machine)
    : stream_(stream), machine_(machine) {}

InboundTransAction::~InboundTransAction() = default;

int InboundTransAction::enableRoute(Element*) {
    return 1;
}

int InboundTransAction::remoteVersion() {
    return stream_ ? stream_->peerVersion() : QW_PROTOCOL_VERSION;
}

RouteFlag_t InboundTransAction::routeFlag() {
    return stream_ ? stream_->routeFlag() : 0;
}

AllCommands InboundTransAction::number() const {
    return transaction_of(stream_ ? stream_->routeFlag() : 0);
}

int InboundTransAction::commandFilter() {
    return 0;
}

int InboundTransAction::validateFailure() {
    status_ = 1;
    return 1;
}

int InboundTransAction::send_ack(int value) {
    if (!stream_) return 0;
    // Turned to writing first, since route() follows the stream's direction and would otherwise
    // read into v.
    stream_->encode();
    int v = value;
    if (!stream_->route(v)) return 0;
    return stream_->endofrecord(1);
}
