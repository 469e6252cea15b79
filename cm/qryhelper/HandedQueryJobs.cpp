/*
 * Takes over job queries from the central manager and answers them on threads of their own.
 * HandOffReceipt reads the query and the client, reserves an AnswerPlace, acknowledges, and only
 * then receives the client's descriptor; stream, parameters and place pass to a HandedQueryJobs,
 * whose thread runs the answer. The order matters: until the acknowledgement of 1 the query can
 * still be handed back with a 0, after it a failure ends the attempt. The counts of answers under
 * way are shared by all threads and guarded by one mutex.
 */
#include "cm/qryhelper/HandedQueryJobs.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "api/CmdParms.h"
#include "cm/commands/QueryHandOff.h"
#include "log/Log.h"
#include "stream/ConnectionIdentity.h"
#include "stream/DescriptorPassing.h"
#include "stream/QwStream.h"
#include "thread/Thread.h"
#include "thread/ThreadControl.h"
#include "trans/ConversationShares.h"
#include "trans/Machine.h"
#include "trans/NetProcess.h"

namespace {
constexpr uint64_t kTimer = 0x20000000000ull;
constexpr const char* kAnswers = "query answers";

// The answers under way, and the users' shares of them.
struct Answers {
    std::mutex m;
    int held = 0;
    ConversationShares shares;
};
Answers& answers() {
    static auto* a = new Answers;  // answer threads may end after the daemon
    return *a;
}

ConversationShares::Limits limits() {
    ConversationShares::Limits l;
    if (const NetProcess* p = NetProcess::theNetProcess) {
        l.bound = p->maxConversations();
        l.share = p->conversationShare();
        l.reserve = p->reservedConversations();
    }
    return l;
}
constexpr uint64_t kQueryTrace = 0x20000;
constexpr const char* kLabel = "void HandOffReceipt::do_command()";

void entered(int pass) {
    dprintfx(kTimer, "@@@ QueryJobs\n");
    dprintfx(dbg::ALWAYS, "Enter QueryJobs::do_command for QRYHELPER, pass = %d.\n", pass);
}
}  // namespace

// ---------------------------------------------------------------- places

AnswerPlace AnswerPlace::take(const ConnectionIdentity& who, std::string* why) {
    const ConversationShares::Limits l = limits();
    Answers& a = answers();
    AnswerPlace place;
    std::lock_guard<std::mutex> g(a.m);
    // This bound holds for everybody, privileged or not: with a bound of 20 and 20 answers held,
    // the next one is refused whoever asks. The shares below apply only to peers that are not
    // privileged.
    if (a.held >= l.bound) {
        if (why)
            *why = "the " + std::string(kAnswers) + " hold " + std::to_string(a.held) +
                   " conversations, as many as the daemon holds at once";
        return place;
    }
    if (!ConversationShares::privileged(who)) {
        const std::string key = ConversationShares::keyOf(who, who.address);
        const std::string name = who.verified() ? "user " + who.userName : "an unverified peer";
        // A refusal here returns the place still empty and before held is raised, so nothing has
        // to be undone. The key is kept in the place only after the share was granted, since
        // release gives back whatever key it finds.
        if (!a.shares.take(key, name, kAnswers, l, why)) return place;
        place.key_ = key;
    }
    ++a.held;
    place.taken_ = true;
    return place;
}

int AnswerPlace::held() {
    std::lock_guard<std::mutex> g(answers().m);
    return answers().held;
}

AnswerPlace& AnswerPlace::operator=(AnswerPlace&& other) noexcept {
    if (this != &other) {
        // The place held so far is given back before the other's is taken over. The other is then
        // emptied, so its destructor returns nothing and the count stays at one for the one
        // answer.
        release();
        taken_ = other.taken_;
        key_ = std::move(other.key_);
        other.taken_ = false;
        other.key_.clear();
    }
    return *this;
}

void AnswerPlace::release() {
    // Makes a second call harmless to the counts, as after a move or a release taken_ is false. A
    // privileged answer has no key and lowers held alone.
    if (!taken_) return;
    Answers& a = answers();
    std::lock_guard<std::mutex> g(a.m);
    if (!key_.empty()) a.shares.give(key_);
    --a.held;
    taken_ = false;
    key_.clear();
}

// ---------------------------------------------------------------- pass 0

namespace {
// Whether a received descriptor would still leave the process its reserve.
bool descriptorLeft(int socket, std::string* why) {
    const NetProcess* p = NetProcess::theNetProcess;
    // dup yields the lowest free number, which is the one a received descriptor would get now. If
    // that number falls into the reserve, or dup fails, the query is refused before the client's
    // descriptor is asked for. The probe is closed at once, so the number is free again.
    const int probe = ::dup(socket);  // the lowest free descriptor
    const bool left = probe >= 0 && !(p && p->inDescriptorReserve(probe));
    if (probe >= 0) ::close(probe);
    if (!left && why)
        *why = "fewer than " + std::to_string(p ? p->descriptorReserve() : 0) +
               " descriptors are left";
    return left;
}
}  // namespace

void HandOffReceipt::do_command() {
    entered(0);
    QwStream& s = *stream_;
    s.decode();
    Element* e = nullptr;
    auto* parms = Element::route_decode(s, e) && e ? dynamic_cast<QueryParms*>(e) : nullptr;
    if (!parms) {
        // The central manager hands over only what it read; anything else
        // is not a query this helper can answer as it would.
        dprintfx(dbg::ALWAYS, "QueryJobs::do_command error receiving QueryParms.\n");
        if (e) Element::discard(e);
        setStatus(0);
        return;
    }
    QueryHandOff::Client who;
    if (!QueryHandOff::routeClient(s, who)) {
        dprintfx(dbg::ALWAYS,
                 "QueryJobs::do_command cannot receive remote machine name. errno = %d.\n", errno);
        Element::discard(parms);
        setStatus(0);
        return;
    }
    s.skiprecord();
    std::string why;
    AnswerPlace place = AnswerPlace::take(who.identity, &why);
    // When only the descriptor test fails, the place was already taken; it goes back by its
    // destructor on return.
    if (!place || !descriptorLeft(s.get_fd(), &why)) {
        // Not taken: the central manager answers the query itself.
        dprintfx(dbg::ALWAYS, "QueryJobs: no room for another answer: %s; the query is handed back.\n",
                 why.c_str());
        Element::discard(parms);
        s.encode();
        send_ack(0);
        return;
    }
    Machine* client = who.machine.empty() ? nullptr : Machine::get_machine(who.machine.c_str());
    // Cleans up for the failures that follow: the parameters and the machine reference are still
    // owned here until the command is built.
    auto giveUp = [&] {
        Element::discard(parms);
        if (client) client->rel_ref(kLabel);
        setStatus(0);
    };
    s.encode();
    if (!send_ack(1)) {
        dprintfx(dbg::ALWAYS, "QueryJobs::do_command send ack failed. errno = %d.\n", errno);
        giveUp();
        return;
    }
    // The wait is given in milliseconds: 10 seconds make 10000.
    int fd = DescriptorPassing::receive(s.get_fd(), kDescriptorWaitSeconds * 1000, &why);
    if (fd < 0) {
        if (why == DescriptorPassing::kBadData)
            dprintfx(dbg::ALWAYS, "QueryJobs: error receiveing fd. Check data is invalid.\n");
        else
            dprintfx(dbg::ALWAYS, "QueryJobs: Can't receive open fd (%s). errno = %d\n",
                     why.c_str(), errno);
        giveUp();
        return;
    }
    dprintfx(kQueryTrace, "QueryJobs: Received fd %d\n", fd);

    // From here the stream owns the descriptor, and closing follows the stream's life. Version and
    // identity come from the client as handed over, while the route flag is that of the
    // conversation with the central manager.
    auto stream = std::make_unique<QwStream>(std::make_unique<FileDesc>(fd), XDR_ENCODE);
    stream->setRouteFlag(s.routeFlag());
    stream->setPeerVersion(who.version);
    stream->setIdentity(who.identity);
    auto* answer = new HandedQueryJobs(std::move(stream), client, parms, std::move(place));
    // The command took a reference of its own in its constructor, so the one from get_machine is
    // no longer needed.
    if (client) client->rel_ref(kLabel);
    HandedQueryJobs::startAnswer(answer, fd);
}

// ---------------------------------------------------------------- pass 1

HandedQueryJobs::HandedQueryJobs(std::unique_ptr<QwStream> client, Machine* machine,
                                 QueryParms* parms, AnswerPlace place)
    : QueryJobs(client.get(), machine),
      place_(std::move(place)),
      client_(std::move(client)),
      parms_(parms) {
    // The base class is built first, from the plain pointer, and only then is the stream moved
    // into client_; both refer to the same stream.
    if (machine_) machine_->get_ref("HandedQueryJobs::HandedQueryJobs");
}

HandedQueryJobs::~HandedQueryJobs() {
    if (machine_) machine_->rel_ref("HandedQueryJobs::~HandedQueryJobs");
    // The members are destroyed before the base class's destructor runs. Clearing both pointers
    // keeps that destructor from meeting a stream already gone or a machine reference already
    // given back.
    machine_ = nullptr;
    stream_ = nullptr;
}

void HandedQueryJobs::do_command() {
    entered(1);
    if (parms_) answerLocally(*parms_);
    parms_.reset();
}

void HandedQueryJobs::answerMain(void* command) {
    auto* t = static_cast<HandedQueryJobs*>(command);
    dprintfx(kQueryTrace, "QueryJobs: %s answers the query.\n", Thread::running()->name().c_str());
    // Runs the command until reExecute returns something other than 0. The reference is given up
    // last, as the command and with it the client's connection may end there.
    while (t->reExecute() == 0) {
    }
    ThreadControl::lose();
    t->rel_ref("void HandedQueryJobs::answerMain(void*)");
}

bool HandedQueryJobs::startAnswer(HandedQueryJobs* command, int fd) {
    // Taken before the thread starts, because the thread may answer and release the command before
    // Thread::start even returns. After a successful start the command must not be touched here.
    command->get_ref("bool HandedQueryJobs::startAnswer(HandedQueryJobs*, int)");
    std::string name = "QueryJobs on fd " + std::to_string(fd);
    int rc = Thread::start(Thread::default_attrs, &HandedQueryJobs::answerMain, command, 0,
                           name.c_str());
    if (rc >= 0) return true;
    // Thread::start has logged a refusal of the system's.
    dprintfx(dbg::CATALOG | dbg::ALWAYS, 28, 2,
             "%1$s: 7446-481 Cannot start new TransAction thread. rc = %2$d\n", qw_program_name(),
             rc);
    command->rel_ref("bool HandedQueryJobs::startAnswer(HandedQueryJobs*, int)");
    return false;
}
