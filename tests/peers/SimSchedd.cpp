#include "peers/SimSchedd.h"

#include <chrono>
#include <thread>

#include "peers/PeerConversation.h"
#include "peers/RawRecord.h"

namespace qwpeers {

SimSchedd::SimSchedd(std::string name) : name_(std::move(name)) {}

SimSchedd::~SimSchedd() {
    orders_.stop();
}

void SimSchedd::setCentralManager(const std::string& host, int port) {
    cmHost_ = host;
    cmPort_ = port;
}

bool SimSchedd::listen(int port) {
    return orders_.listenTcp(port);
}

int SimSchedd::remoteNumber(int number) {
    switch (number) {
        case 114:
            return 179;
        case 9:
            return 175;
        case 10:
            return 178;
        case 8:
            return 176;
        case 11:
            return 174;
        case 12:
            return 177;
        default:
            return number;
    }
}

std::string SimSchedd::stepIdPayload(const std::string& step) {
    return frame(xdrString(step));
}

std::string SimSchedd::timedPayload(const std::string& step, int64_t dispatchTime) {
    return frame(xdrString(step) + xdrInt(i64toi32(dispatchTime)));
}

SimSchedd::Reply SimSchedd::send(int number, const std::string& framedPayload, int answerInts,
                                 const Options& o) {
    Reply r;
    if (o.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.delayMs));
    auto c = PeerConversation::connectTcp(cmHost_, cmPort_);
    if (!c) return r;
    r.connected = true;
    if (!c->sendHeader(number, name_, "", o.version > 0 ? o.version : version_)) return r;
    if (o.dropAfterHeader) return r;
    if (!c->sendRaw(framedPayload)) return r;
    QwStream& s = c->stream();
    s.setTimeout(o.replyTimeoutSeconds);
    s.decode();
    std::vector<int> values;
    for (int i = 0; i < answerInts; ++i) {
        int v = -1;
        if (!s.route(v)) return r;
        values.push_back(v);
    }
    if (!s.skiprecord()) return r;
    r.values = std::move(values);
    return r;
}

bool SimSchedd::scheddReset(const Options& o) {
    if (o.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.delayMs));
    auto c = PeerConversation::connectTcp(cmHost_, cmPort_);
    if (!c) return false;
    if (!c->sendHeader(22, name_, "", o.version > 0 ? o.version : version_)) return false;
    // Announced only: the central manager closes the conversation.
    return c->waitClosed(o.replyTimeoutSeconds * 1000);
}

SimSchedd::Reply SimSchedd::report(int number, const std::string& payload, const Options& o) {
    return send(o.remote ? remoteNumber(number) : number, payload, 1, o);
}

SimSchedd::Reply SimSchedd::jobNew(const std::vector<SimJob>& jobs, const Options& o) {
    return send(7, jobNewBytes(jobs), 1, o);
}

SimSchedd::Reply SimSchedd::jobNew(const std::vector<Job*>& jobs, const Options& o) {
    return send(7, jobNewBytes(jobs), 1, o);
}

SimSchedd::Reply SimSchedd::recurringJobArrived(const std::vector<SimJob>& jobs, const Options& o) {
    return send(171, jobNewBytes(jobs), 2, o);
}

SimSchedd::Reply SimSchedd::startingJob(const std::string& step, const Options& o) {
    return report(114, stepIdPayload(step), o);
}

SimSchedd::Reply SimSchedd::jobStarted(const std::string& step, int64_t t, const Options& o) {
    return report(9, timedPayload(step, t), o);
}

SimSchedd::Reply SimSchedd::jobCompleted(const std::string& step, int64_t t, int code,
                                         const Options& o) {
    return report(10, frame(xdrString(step) + xdrInt(i64toi32(t)) + xdrInt(code)), o);
}

SimSchedd::Reply SimSchedd::jobRemoved(const std::string& step, int64_t t, const Options& o) {
    return report(8, timedPayload(step, t), o);
}

SimSchedd::Reply SimSchedd::jobRejected(const std::string& step, int64_t t,
                                        const std::string& machine, const Options& o) {
    return report(11, frame(xdrString(step) + xdrInt(i64toi32(t)) + xdrString(machine)), o);
}

SimSchedd::Reply SimSchedd::jobVacated(const std::string& step, int64_t t, int holdAndVacate,
                                       const Options& o) {
    const int version = o.version > 0 ? o.version : version_;
    std::string body = xdrString(step) + xdrInt(i64toi32(t));
    if (version > 201) body += xdrInt(holdAndVacate);
    return report(12, frame(body), o);
}

SimSchedd::Reply SimSchedd::preemptedJob(const std::string& step, const Options& o) {
    return report(98, stepIdPayload(step), o);
}

SimSchedd::Reply SimSchedd::resumedJob(const std::string& step, const Options& o) {
    return report(99, stepIdPayload(step), o);
}

}  // namespace qwpeers
