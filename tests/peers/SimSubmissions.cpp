#include "peers/SimSubmissions.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>

#include "api/ApiVersion.h"
#include "api/JobManagement.h"
#include "model/Job.h"
#include "model/StepVars.h"
#include "peers/RawRecord.h"
#include "peers/SimReservationRequests.h"
#include "peers/SimSchedd.h"
#include "stream/QwStream.h"

extern char** environ;

namespace qwpeers {

namespace {
// The most jobs one JobNew carries.
constexpr size_t kBatch = 1000;
// The class of a step that names none.
const char* const kDefaultClass = "No_Class";
// The numbers given next, as the schedd keeps them across a restart.
const char* const kNextJob = "next-job";
const char* const kNextReservation = "next-reservation";

// A data-staging dependency names the steps waited for as the job command
// file does; the schedd, which gives the steps their ids, puts each step's
// id in place of its name.
void nameDstgDependencies(Job* job) {
    std::map<std::string, std::string> ids;
    for (UiLink<Step>* l = job->steps().first(); l && l->element; l = l->next)
        ids[l->element->name().str()] = l->element->id().str();
    for (UiLink<Step>* l = job->steps().first(); l && l->element; l = l->next) {
        StepVars& v = l->element->stepVars();
        if (v.dstgDependency().empty()) continue;
        std::istringstream names(v.dstgDependency().str());
        std::string name, text;
        while (names >> name) {
            auto it = ids.find(name);
            text += (text.empty() ? "" : " ") + (it == ids.end() ? name : it->second);
        }
        v.setDstgDependency(string(text));
    }
}

std::string replyBytes(SubmitReply& reply) {
    datum buffer;
    {
        QwStream s(&buffer, XDR_ENCODE);
        JobManagement::routeReply(s, reply);
        s.endofrecord(1);
    }
    std::string out(buffer.data ? buffer.data : "", static_cast<size_t>(buffer.size));
    free(buffer.data);
    return out;
}
}  // namespace

SimSubmissions::SimSubmissions(SimSchedd& schedd) : schedd_(schedd) {
    schedd_.setOrderHook([this](const ReceivedConversation& c) { return onConversation(c); });
    schedd_.setStepEndHook([this](const std::string& step, int code) { onStepEnd(step, code); });
    forwarder_ = std::thread([this] { forwardLoop(); });
}

SimSubmissions::~SimSubmissions() {
    schedd_.setOrderHook({});
    schedd_.setStepEndHook({});
    {
        std::lock_guard<std::mutex> g(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    forwarder_.join();
    for (Job* j : pending_) delete j;
}

void SimSubmissions::setRefusal(int code, const std::string& reason) {
    std::lock_guard<std::mutex> g(m_);
    refusalCode_ = code;
    refusalReason_ = reason;
}

void SimSubmissions::setClasses(std::vector<std::string> classes) {
    std::lock_guard<std::mutex> g(m_);
    classes_ = std::move(classes);
}

void SimSubmissions::setQueueDate(int64_t t) {
    std::lock_guard<std::mutex> g(m_);
    queueDate_ = t;
}

void SimSubmissions::setNextJobNumber(int n) {
    std::lock_guard<std::mutex> g(m_);
    nextNumber_ = n;
}

void SimSubmissions::setNextReservationNumber(int n) {
    std::lock_guard<std::mutex> g(m_);
    nextReservation_ = n;
}

void SimSubmissions::continueNumbers() {
    const int64_t job = schedd_.spoolValue(kNextJob, 0);
    const int64_t reservation = schedd_.spoolValue(kNextReservation, 0);
    std::lock_guard<std::mutex> g(m_);
    nextNumber_ = static_cast<int>(std::max<int64_t>(nextNumber_, job));
    nextReservation_ = static_cast<int>(std::max<int64_t>(nextReservation_, reservation));
}

void SimSubmissions::setForward(bool on) {
    std::lock_guard<std::mutex> g(m_);
    forward_ = on;
}

std::vector<SimSubmission> SimSubmissions::submissions() const {
    std::lock_guard<std::mutex> g(m_);
    return submitted_;
}

size_t SimSubmissions::accepted() const {
    std::lock_guard<std::mutex> g(m_);
    return submitted_.size();
}

size_t SimSubmissions::forwarded() const {
    std::lock_guard<std::mutex> g(m_);
    return forwarded_;
}

size_t SimSubmissions::forwardBatches() const {
    std::lock_guard<std::mutex> g(m_);
    return batches_;
}

double SimSubmissions::forwardSeconds() const {
    std::lock_guard<std::mutex> g(m_);
    return forwardSeconds_;
}

bool SimSubmissions::waitAccepted(size_t n, int64_t timeoutMs) const {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                        [&] { return submitted_.size() >= n; });
}

bool SimSubmissions::waitForwarded(size_t n, int64_t timeoutMs) const {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return forwarded_ >= n; });
}

std::vector<int> SimSubmissions::notifierStatuses() const {
    std::lock_guard<std::mutex> g(m_);
    return notifiers_;
}

bool SimSubmissions::waitNotifiers(size_t n, int64_t timeoutMs) const {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                        [&] { return notifiers_.size() >= n; });
}

SimMaster::Answer SimSubmissions::refuse(int code, const std::string& reason) {
    SubmitReply reply;
    reply.code = code;
    reply.reason = reason;
    SimMaster::Answer a;
    a.raw = replyBytes(reply);
    return a;
}

std::string SimSubmissions::cannotRun(Job& job) const {
    int i = 0;
    for (UiLink<Step>* l = job.steps().first(); l && l->element; l = l->next, ++i) {
        StepVars& v = l->element->stepVars();
        const std::string cls = v.className().empty() ? kDefaultClass : v.className().str();
        if (!classes_.empty() && cls != kDefaultClass &&
            std::find(classes_.begin(), classes_.end(), cls) == classes_.end())
            return "the class \"" + cls + "\" of step " + std::to_string(i) +
                   " is not a class of this cluster";
        if (v.hardWallClockLimit() == 0)
            return "the wall_clock_limit of step " + std::to_string(i) +
                   " is 0: the step would have no time to run";
    }
    return "";
}

std::optional<SimMaster::Answer> SimSubmissions::onConversation(const ReceivedConversation& c) {
    if (c.headerOk && c.number() == AllCommands::MakeReservation) {
        int number = 0;
        {
            std::lock_guard<std::mutex> g(m_);
            number = nextReservation_++;
        }
        // A schedd started again gives no number twice.
        schedd_.setSpoolValue(kNextReservation, number + 1);
        return relayUsersMakeRequest(c, schedd_, number);
    }
    if (!c.headerOk || c.number() != JobManagement::kSubmitTransaction) return std::nullopt;
    if (c.records.empty()) return refuse(-1, "no job was sent");
    MemoryReader reader(frame(c.records.front()));
    QwStream& s = reader.stream();
    s.decode();
    Job* job = nullptr;
    SubmitRequest request;
    int version = 0;
    if (!JobManagement::routeRequest(s, job, request, &version)) {
        if (job) Element::discard(job);
        return refuse(-1, "the submission cannot be read");
    }
    std::unique_lock<std::mutex> lk(m_);
    if (version != QW_API_VERSION) {
        lk.unlock();
        Element::discard(job);
        return refuse(-1, "interface version " + std::to_string(version) + " is not " +
                              std::to_string(QW_API_VERSION));
    }
    if (refusalCode_ != 0) {
        int code = refusalCode_;
        std::string reason = refusalReason_;
        lk.unlock();
        Element::discard(job);
        return refuse(code, reason);
    }
    if (std::string why = cannotRun(*job); !why.empty()) {
        lk.unlock();
        Element::discard(job);
        return refuse(kCannotRun, why);
    }
    const int number = nextNumber_++;
    const std::string host = schedd_.name();
    const std::string id = host + "." + std::to_string(number);
    const int64_t queued = queueDate_ > 0 ? queueDate_ : static_cast<int64_t>(time(nullptr));
    // The submission stamp orders jobs of one queue date: each later job a
    // later stamp, in microseconds.
    const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    lastStamp_ = std::max(lastStamp_ + 1, now);
    // The schedd names the job and its steps, and gives what the user left
    // out the schedd's defaults.
    job->setName(string(id));
    job->setScheddHost(string(host));
    job->setQueueDate(queued);
    job->setSubmitStamp(lastStamp_);
    int i = 0;
    SimSubmission sub;
    for (UiLink<Step>* l = job->steps().first(); l && l->element; l = l->next, ++i) {
        Step* step = l->element;
        step->setId(string(id + "." + std::to_string(i)));
        step->assignState(Step::STATE_IDLE);
        step->setQueryState(Step::STATE_IDLE);
        StepVars& v = step->stepVars();
        if (i == 0) sub.className = v.className().str();
        if (v.className().empty()) v.setClassName(kDefaultClass);
        if (v.groupName().empty()) v.setGroupName("No_Group");
    }
    nameDstgDependencies(job);
    sub.number = number;
    sub.jobId = id;
    sub.steps = job->stepCount();
    sub.owner = job->owner().str();
    sub.submitHost = job->submitHost().str();
    sub.jobCommandFile = job->jobCommandFile().str();
    sub.monitorProgram = request.monitorProgram;
    sub.monitorArgument = request.monitorArgument;
    sub.clusterList = request.clusterList;
    sub.clusterOption = request.clusterOption;
    sub.version = version;
    submitted_.push_back(sub);
    // The schedd's queue holds the job from now on, and answers the
    // central manager's send-all and the job query with it.
    schedd_.holdRecord(*job);
    if (forward_)
        pending_.push_back(job);
    else
        delete job;
    lk.unlock();
    cv_.notify_all();
    schedd_.setSpoolValue(kNextJob, number + 1);

    SubmitReply reply;
    reply.code = 0;
    reply.jobNumber = number;
    reply.scheddHost = host;
    reply.queueDate = queued;
    SimMaster::Answer a;
    a.raw = replyBytes(reply);
    return a;
}

void SimSubmissions::forwardLoop() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        cv_.wait(lk, [&] { return stopping_ || !pending_.empty(); });
        if (stopping_) return;
        std::vector<Job*> batch;
        while (!pending_.empty() && batch.size() < kBatch) {
            batch.push_back(pending_.front());
            pending_.pop_front();
        }
        lk.unlock();
        const auto t0 = std::chrono::steady_clock::now();
        SimSchedd::Reply r = schedd_.jobNew(batch);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        lk.lock();
        ++batches_;
        forwardSeconds_ += took;
        if (r.ack() == 1) {
            for (Job* j : batch) {
                schedd_.jobSent(j->name().str());
                delete j;
            }
            forwarded_ += batch.size();
            cv_.notify_all();
            continue;
        }
        // The central manager did not take them: they go again, first.
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) pending_.push_front(*it);
        cv_.wait_for(lk, std::chrono::milliseconds(500), [&] { return stopping_; });
    }
}

int SimSubmissions::runMonitor(const SimSubmission& s, const std::string& step, int code) {
    std::string codeText = std::to_string(code);
    std::vector<char*> argv = {const_cast<char*>(s.monitorProgram.c_str()),
                               const_cast<char*>(s.monitorArgument.c_str()),
                               const_cast<char*>(step.c_str()), codeText.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, s.monitorProgram.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

void SimSubmissions::onStepEnd(const std::string& step, int code) {
    SimSubmission sub;
    {
        std::lock_guard<std::mutex> g(m_);
        bool found = false;
        for (const SimSubmission& s : submitted_) {
            if (step.compare(0, s.jobId.size() + 1, s.jobId + ".") == 0) {
                sub = s;
                found = true;
                break;
            }
        }
        if (!found || sub.monitorProgram.empty()) return;
    }
    int status = runMonitor(sub, step, code);
    std::lock_guard<std::mutex> g(m_);
    notifiers_.push_back(status);
    cv_.notify_all();
}

}  // namespace qwpeers
