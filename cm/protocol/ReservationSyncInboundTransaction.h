// ReservationSync (132): a schedd older than version 133 sends its
// reservations itself after it acknowledged SendAllReservations. The
// exchange is the one of cm/reservation/ReservationSync.h on the verified
// sender's name; the central manager's answer is followed by one
// acknowledgement from the schedd, whose value is not judged. Only a schedd
// of the configuration sends it (the command table's row).
#pragma once

#include "trans/InboundTransAction.h"

class ReservationSyncInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    ~ReservationSyncInboundTransaction() override;
    void do_command() override;
};
