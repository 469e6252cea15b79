#include "api/ApiTransaction.h"

#include "api/ApiProcess.h"
#include "stream/QwStream.h"
#include "trans/ConversationSecurity.h"
#include "util/Element.h"

ApiTransaction::ApiTransaction(AllCommands number, int lower, int upper)
    : number_(number), lower_(lower), upper_(upper) {}

ApiTransaction::~ApiTransaction() = default;

bool ApiTransaction::fail(const std::string& why) {
    error_ = why;
    return false;
}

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
    // A daemon takes no conversation without a credential.
    if (!ConversationSecurity::installed() && !p->authError().empty())
        return fail("cannot authenticate the conversation: " + p->authError());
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
    return true;
}
