/*
 * Runs a reservation sync with a schedd over the connection the schedd opened. The exchange itself
 * is done by syncReservations; this handler then ends the outgoing record and turns the stream
 * round to read the acknowledgement. Each step runs only if the one before it succeeded, and the
 * status keeps the last result.
 */
#include "cm/protocol/ReservationSyncInboundTransaction.h"

#include "cm/reservation/ReservationSync.h"
#include "log/Log.h"
#include "stream/QwStream.h"
#include "trans/Machine.h"

ReservationSyncInboundTransaction::~ReservationSyncInboundTransaction() = default;

void ReservationSyncInboundTransaction::do_command() {
    if (!stream_ || !machine()) {
        setStatus(0);
        return;
    }
    const string host = machine()->name();
    setStatus(syncReservations(*stream_, host));
    if (!status()) return;
    dprintfx(dbg::RESERVATION, "RES_SYNC: Sending endofrecord.\n");
    dprintfx(dbg::TIMER, "@@@ ReservationSync\n");
    setStatus(stream_->endofrecord(1));
    if (!status()) {
        dprintfx(dbg::ALWAYS, "RES_SYNC: Error sending endofrecord to schedd on %s.\n",
                 host.c_str());
        return;
    }
    stream_->decode();
    dprintfx(dbg::RESERVATION, "RES_SYNC: Receiving acknowldegement from schedd.\n");
    int ack = -1;
    // The status records only whether the int arrived; its value is not examined.
    setStatus(stream_->route(ack));
    if (!status())
        dprintfx(dbg::ALWAYS, "RES_SYNC: Error Receiving acknowldegement from schedd on %s.\n",
                 host.c_str());
}
