#include "cm/daemon/CentralManagerTimers.h"

#include "log/Log.h"
#include "trans/Machine.h"
#include "trans/TransActionCounter.h"

void ShowThreadCount::IntervalAction() {
    dprintfx(dbg::TIMER, "ShowThreadCount::IntervalAction: Entered\n");
    TransActionCounter total;
    // forEach holds MachineSync shared only while it adds up; the lines are
    // written after it is released.
    Machine::forEach([&](Machine& m) { total.accumData(m.transactionCounter()); });
    static constexpr struct {
        int kind;
        const char* text;
    } lines[] = {
        {TransActionCounter::CONNECTIONS, "Total Connections = %d.\n"},
        {TransActionCounter::FAILED_CONNECTIONS, "Failed Connections = %d.\n"},
        {TransActionCounter::OUTBOUND, "Total Out Transactions = %d.\n"},
        {TransActionCounter::FAILED_OUTBOUND, "Failed Out Transactions = %d.\n"},
        {TransActionCounter::INBOUND, "Total In Transactions = %d.\n"},
        {TransActionCounter::FAILED_INBOUND, "Failed In Transactions = %d.\n"},
    };
    for (const auto& l : lines) dprintfx(dbg::TXCOUNT, l.text, total.getData(l.kind));
    dprintfx(dbg::TIMER, "ShowThreadCount::IntervalAction: Exiting\n");
}
