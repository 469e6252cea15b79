#include "cm/qryhelper/HandedQueryJobs.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "api/CmdParms.h"
#include "cm/commands/QueryHandOff.h"
#include "log/Log.h"
#include "stream/DescriptorPassing.h"
#include "stream/QwStream.h"
#include "thread/Thread.h"
#include "thread/ThreadControl.h"
#include "trans/Machine.h"

namespace {
constexpr uint64_t kTimer = 0x20000000000ull;
constexpr uint64_t kQueryTrace = 0x20000;
constexpr const char* kLabel = "void HandOffReceipt::do_command()";

void entered(int pass) {
    dprintfx(kTimer, "@@@ QueryJobs\n");
    dprintfx(dbg::ALWAYS, "Enter QueryJobs::do_command for QRYHELPER, pass = %d.\n", pass);
}
}  // namespace

// ---------------------------------------------------------------- pass 0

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
    Machine* client = who.machine.empty() ? nullptr : Machine::get_machine(who.machine.c_str());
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
    std::string why;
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

    auto stream = std::make_unique<QwStream>(std::make_unique<FileDesc>(fd), XDR_ENCODE);
    stream->setRouteFlag(s.routeFlag());
    stream->setPeerVersion(who.version);
    stream->setIdentity(who.identity);
    auto* answer = new HandedQueryJobs(std::move(stream), client, parms);
    if (client) client->rel_ref(kLabel);
    HandedQueryJobs::startAnswer(answer, fd);
}

// ---------------------------------------------------------------- pass 1

HandedQueryJobs::HandedQueryJobs(std::unique_ptr<QwStream> client, Machine* machine,
                                 QueryParms* parms)
    : QueryJobs(client.get(), machine), client_(std::move(client)), parms_(parms) {
    if (machine_) machine_->get_ref("HandedQueryJobs::HandedQueryJobs");
}

HandedQueryJobs::~HandedQueryJobs() {
    if (machine_) machine_->rel_ref("HandedQueryJobs::~HandedQueryJobs");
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
    while (t->reExecute() == 0) {
    }
    ThreadControl::lose();
    t->rel_ref("void HandedQueryJobs::answerMain(void*)");
}

bool HandedQueryJobs::startAnswer(HandedQueryJobs* command, int fd) {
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
