/*
 * Sends a single empty record and gives up thread control for the run.
 */
#include "cm/protocol/CMnotifyTxOut.h"

#include "cm/protocol/OrderWire.h"
#include "thread/Thread.h"

CMnotifyTxOut::~CMnotifyTxOut() = default;

void CMnotifyTxOut::set_thread_control() {
    Thread::loseControl();
}

void CMnotifyTxOut::do_command() {
    orderwire::sendEmptyRecord(*this);
}
