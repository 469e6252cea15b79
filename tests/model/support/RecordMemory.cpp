#include "model/support/RecordMemory.h"

#include "stream/QwStream.h"

namespace mtest {

int roundTrip(const std::function<int(QwStream&)>& enc, const std::function<int(QwStream&)>& dec) {
    Memory mem;
    {
        QwStream s(&mem, XDR_ENCODE);
        if (!enc(s)) return 0;
        s.endofrecord(TRUE);
    }
    QwStream s(&mem, XDR_DECODE);
    return dec(s);
}

}  // namespace mtest
