/*
 * Supplies the default behaviour of an outgoing transaction, mostly hooks that do nothing or
 * answer 1 for subclasses to override. executeCommand drives the transaction by repeating
 * reExecute for as long as it answers 0.
 */
#include "trans/OutboundTransAction.h"

#include "trans/Machine.h"

OutboundTransAction::OutboundTransAction(AllCommands number, SocketType type)
    : number_(number), socketType_(type) {}

OutboundTransAction::~OutboundTransAction() = default;

int OutboundTransAction::enableRoute(Element*) {
    return 1;
}

int OutboundTransAction::remoteVersion() {
    return target_ ? target_->getLastKnownVersion() : QW_PROTOCOL_VERSION;
}

RouteFlag_t OutboundTransAction::routeFlag() {
    return QwStream::makeRouteFlag(number_of(number_), lower_, upper_);
}

// stream_ is set only while the loop runs, so stream() answers null again once the attempt is
// over.
int OutboundTransAction::executeCommand(QwStream* stream) {
    stream_ = stream;
    while (reExecute() == 0) {
    }
    stream_ = nullptr;
    return status_;
}

int OutboundTransAction::enqueued(MachineQueue*) {
    return 1;
}

void OutboundTransAction::dequeued() {}

void OutboundTransAction::requeue() {
    status_ = 1;
}

void OutboundTransAction::start() {}

void OutboundTransAction::purge() {
    // Atomic, because a thread other than the queue's may set it.
    purged_.store(true);
}

void OutboundTransAction::cancel() {}

void OutboundTransAction::givenUp(int) {}

int OutboundTransAction::reInit(int) {
    return 1;
}

const void* OutboundTransAction::deliveryKey() const {
    return nullptr;
}
