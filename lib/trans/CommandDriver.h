// The driver of one handler class: the function a command-table entry holds.
// It builds one handler object for the received request, runs it and
// returns 1 when the request succeeded on a connection that is still there.
#pragma once

#include "log/Log.h"
#include "stream/QwStream.h"
#include "thread/ThreadControl.h"
#include "trans/Machine.h"
#include "trans/TransActionCounter.h"

template <class CMD>
struct CommandDriver {
    // CMD is an InboundTransAction with a constructor (QwStream*, Machine*).
    static int run(QwStream& stream, Machine* machine, void* data) {
        CMD* t = new CMD(&stream, machine);
        t->get_ref(nullptr);
        dprintfx(dbg::REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n",
                 __PRETTY_FUNCTION__, static_cast<void*>(t), t->display_ref());
        t->setData(data);
        if (machine) machine->transactionCounter().incrData(TransActionCounter::INBOUND);
        if (t->commandFilter()) {
            dprintfx(dbg::CATALOG | 0x8, 28, 1,
                     "%1$s: Filter prevented transaction from executing.\n", qw_program_name());
        } else {
            while (t->reExecute() == 0) {
            }
            ThreadControl::lose();
        }
        if (t->status() == 0 && machine)
            machine->transactionCounter().incrData(TransActionCounter::FAILED_INBOUND);
        int result = t->status() != 0 && stream.hasFileDesc() ? 1 : 0;
        dprintfx(dbg::REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n",
                 __PRETTY_FUNCTION__, static_cast<void*>(t), t->display_ref() - 1);
        t->rel_ref(nullptr);
        return result;
    }
};
