// The master's configuration service, which a master whose configuration
// comes from the configuration database offers the configurators of other
// machines, on its own listener (MASTER_CONFIG_PORT, 9601), and two requests
// of its neighbourhood:
//   79 RawCfgCmd          reply: int ack (0, -1 not in database mode); when
//                         0: int count, then count byte buffers (the raw
//                         configuration buffers, lib/config/ConfigBuffers.h);
//                         end of record. The peer is then registered as a
//                         host this machine serves.
//   13 ConfigStats        reply: int ack (0, -1 not in database mode, -2 no
//                         statistics); when 0: the statistics as one byte
//                         buffer (under the route flag 0xD900000D); end of
//                         record. A configuration older than the master
//                         configuration file or the database is re-read
//                         first.
//   224 DeregisterHostCmd no body, no reply: the peer is no longer served.
//   121 DisableSavelog    no body, no reply: a daemon cannot save logs; the
//                         administrators are mailed once per start and per
//                         reconfiguration.
// Only the daemons of a machine of the configuration may send them
// (Master::admitConversation); the peer is the machine the verified header
// names.
#pragma once

#include "trans/InboundTransAction.h"

class InboundRawConfiguratorTransAction : public InboundTransAction {
  public:
    InboundRawConfiguratorTransAction(QwStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

class QwConfigStatsInboundTx : public InboundTransAction {
  public:
    QwConfigStatsInboundTx(QwStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

class DeregisterHostCommandIn : public InboundTransAction {
  public:
    DeregisterHostCommandIn(QwStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

class DisableSavelogCommandIn : public InboundTransAction {
  public:
    DisableSavelogCommandIn(QwStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};
