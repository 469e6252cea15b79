/*
 * Reads one checkpoint update from the sender and acknowledges it, leaving a nonzero result and
 * status 0 when either half fails.
 */
#include "model/CkptUpdateInboundTransaction.h"

#include "log/Log.h"
#include "model/CkptUpdateData.h"
#include "stream/QwStream.h"
#include "trans/Machine.h"

CkptUpdateInboundTransaction::~CkptUpdateInboundTransaction() = default;

int CkptUpdateInboundTransaction::receiveData(CkptUpdateData& record) {
    // The name is used only in log messages, so a missing machine gives an empty name and does not
    // stop the read.
    const char* from = machine_ ? machine_->name().c_str() : "";
    stream_->decode();
    if (!stream_->route(record)) {
        dprintfx(dbg::ALWAYS, "CkptUpdate: cannot receive the checkpoint update from %s.\n", from);
        setStatus(0);
        return 1;
    }
    // The acknowledgement goes out only after the record was decoded. Result 2 therefore means
    // that the record is already filled but the sender could not be answered, while 1 means that
    // the read itself failed.
    if (!send_ack(1)) {
        dprintfx(dbg::ALWAYS, "CkptUpdate: cannot answer the checkpoint update from %s.\n", from);
        setStatus(0);
        return 2;
    }
    dprintfx(dbg::STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)",
             stream_->get_fd());
    return 0;
}
