// The sending half of a checkpoint update (transaction 93): the master tells
// the startd of the machine that ordered a checkpoint that it began, ended
// or could not begin. The message is the update record element and three
// integer settings, one end of record; the startd answers one integer (read,
// its value not judged). The route flag word carries 9 and 4 in its two
// variants. See docs/wire.md, "Checkpoint orders to the master".
#pragma once

#include "trans/OutboundTransAction.h"

class CkptUpdateData;

class CkptUpdateOutboundTransaction : public OutboundTransAction {
  public:
    // Takes a reference on the record for as long as the order lives.
    CkptUpdateOutboundTransaction(CkptUpdateData* record, int setting1, int setting2,
                                  int setting3);
    ~CkptUpdateOutboundTransaction() override;

    void do_command() override;

    CkptUpdateData* record() const { return record_; }

  private:
    CkptUpdateData* record_;
    int settings_[3];
};
