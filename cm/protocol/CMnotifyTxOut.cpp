#include "cm/protocol/CMnotifyTxOut.h"

#include "stream/QwStream.h"
#include "thread/Thread.h"

CMnotifyTxOut::~CMnotifyTxOut() = default;

void CMnotifyTxOut::set_thread_control() {
    Thread::loseControl();
}

void CMnotifyTxOut::do_command() {
    if (!stream_) {
        setStatus(0);
        return;
    }
    setStatus(stream_->endofrecord(1) ? 1 : 0);
}
