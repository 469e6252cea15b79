/*
 * Carries one machine's protocol version across the stream in both directions. The inbound command
 * checks both fields before it touches any state, while the outbound one writes the same fields in
 * the same order, so the two bodies must change together.
 */
#include "master/ProtocolReset.h"

#include "base/String.h"
#include "log/Log.h"
#include "master/Master.h"
#include "stream/QwStream.h"
#include "trans/Machine.h"

namespace {

// Machine names are host names: a longer one is no machine's.
constexpr size_t kMaxName = 1024;

}  // namespace

void MasterProtocolResetCommand::do_command() {
    dprintfx(dbg::TIMER, "@@@ ProtocolReset\n");
    stream_->decode();
    string name;
    int version = 0;
    if (!stream_->route(name) || !stream_->route(version) || name.length() == 0 ||
        static_cast<size_t>(name.length()) > kMaxName || version <= 0) {
        dprintfx(dbg::ALWAYS, "Master: cannot read the protocol reset; nothing is reset.\n");
        setStatus(0);
        return;
    }
    stream_->skiprecord();
    if (Machine* m = Machine::find_machine(name.c_str())) {
        m->setLastKnownVersion(version);
        m->rel_ref("MasterProtocolResetCommand::do_command");
    }
    // Not tied to the lookup above: a name without a machine record still reaches the master, with
    // its version.
    if (Master::theMaster) Master::theMaster->reset_protocol(name.str(), version);
}

void OutProtocolResetCommand::do_command() {
    QwStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    s->encode();
    string name(machine_.c_str());
    int version = version_;
    setStatus(s->route(name) && s->route(version) && s->endofrecord(1) ? 1 : 0);
}
