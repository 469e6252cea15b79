/*
 * Copies five listener limits from the cluster record into the process, then logs them.
 */
#include "model/ListenerSettings.h"

#include "config/QwCluster.h"
#include "log/Log.h"
#include "trans/NetProcess.h"

namespace listener_settings {

void apply(NetProcess& process, const QwCluster& cluster) {
    process.setMaxConversations(cluster.max_conversations());
    process.setDescriptorReserve(cluster.descriptor_reserve());
    process.setConversationShare(cluster.conversations_per_user());
    process.setReservedConversations(cluster.reserved_conversations());
    process.setFirstRecordTimeout(cluster.first_record_timeout());
    // The values are read back from the process once the setters have run, so the line shows what
    // the process now holds, not what the cluster record said.
    dprintfx(dbg::PARAMS,
             "Max_conversations = %d, descriptor reserve = %d, conversations per user = %d, "
             "reserved conversations = %d, first record timeout = %d\n",
             process.maxConversations(), process.descriptorReserve(),
             process.conversationShare(), process.reservedConversations(),
             process.firstRecordTimeout());
}

}  // namespace listener_settings
