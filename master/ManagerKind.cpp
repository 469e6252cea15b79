#include "master/ManagerKind.h"

#include "master/DaemonProcess.h"

namespace {

const ManagerTexts kTexts[kManagerKinds] = {
    {
        "cmr_list",
        "CentralManager = %s\n",
        false,
        "Primary CM machine is %s\n",
        "%s is an alternate CM machine \n",
        "%s is unable to serve as alternate central manager\n",
        "%s is unable to serve as alternate Central Manager",
        "Machine is unable to serve as an alternate central manager",
        "Checking for heartbeat.\n",
        "NOT receiving heartbeat from central manager %s\n",
        "Alternate central manager %s will become an active central manager\n",
        "Alternate Central Manager %s will become an active Central Manager.",
        "Central manager recovery took place",
        "Alternate central manager %s will return to stand-by state\n",
        "Alternate Central Manager %s will return to stand-by state",
        "Master::exit_CM_state - about to send CM_RETIRING to %s\n",
        "Alternate central manager returned to stand-by state",
        "Received CM_NOTIFY from machine = %s\n",
        "Switching central manager to %s\n",
        "Received timeout on central manager \"%s\"\n",
        "A daemon's central manager \"%s\" does not match master's \"%s\"\n",
        "This machine is an active central manager\n",
        "A local Quernwright daemon was unable to connect to the central manager on ",
        "Sending CM_REQUEST to %d potential central managers\n",
        "Sending central manager request to %s\n",
        "Received CM_retiring from machine = %s\n",
        "Recycling %s due to retiring alternate central manager %s\n",
        "Notifying %s, that central manager is %s\n",
        "Notifying %s, that central manager is %s\n",
        "central manager",
        "Quern_CM",
        0xEF583C1A,
        true,
    },
    {
        "resdr_list",
        "ResourceManager = %s\n",
        false,
        "Primary RESD machine is %s\n",
        "%s is an alternate RESD machine \n",
        "%s is unable to serve as alternate resource manager\n",
        "%s is unable to serve as alternate Resource Manager",
        "Machine is unable to serve as an alternate resource manager",
        "Checking for resource manager heartbeat.\n",
        "NOT receiving heartbeat from resource manager %s\n",
        "Alternate resource manager %s will become an active resource manager\n",
        "Alternate Resource Manager %s will become an active Resource Manager.",
        "Resource manager recovery took place",
        "Alternate resource manager %s will return to stand-by state\n",
        "",
        "Master::exit_RESD_state - about to send RESD_RETIRING to %s\n",
        "Alternate resource manager returned to stand-by state",
        "Received RESD_NOTIFY from machine = %s\n",
        "Switching resource manager to %s\n",
        "Received timeout on resource manager \"%s\"\n",
        "A daemon's resource manager \"%s\" does not match master's \"%s\"\n",
        "This machine is an active resource manager\n",
        "A local Quernwright daemon was unable to connect to the resource manager on ",
        "Sending RESD_REQUEST to %d potential resource managers\n",
        "Sending resource manager request to %s\n",
        "Received resd_retiring from machine = %s\n",
        "",
        " Notifying %s, resource manager is %s\n",
        "Notifying %s, that resource manager is %s\n",
        "resource manager",
        "Quern_RESD",
        0xE0C3C6F7,
        false,
    },
    {
        "regmgrr_list",
        "Primary region manager machine is %s\n",
        true,
        "Primary Region Manager machine is %s\n",
        "%s is an Alternate Region Manager machine \n",
        "%s is unable to serve as alternate region manager\n",
        "%s is unable to serve as alternate Region Manager",
        "Machine is unable to serve as an alternate region manager",
        "Checking for heartbeat.\n",
        "NOT receiving heartbeat from region manager %s\n",
        "Alternate region manager %s will become an active region manager\n",
        "Alternate Region Manager %s will become an active Region Manager.",
        "Region manager recovery took place",
        "Alternate region manager %s will return to stand-by state\n",
        "",
        "Master::exit_RegMgr_state - about to send REGMGR_RETIRING to %s\n",
        "Alternate region manager returned to stand-by state",
        "Received REGMGR_NOTIFY from machine = %s\n",
        "Switching region manager to %s\n",
        "Received timeout on region manager \"%s\"\n",
        "A daemon's region manager \"%s\" does not match master's \"%s\"\n",
        "This machine is an active region manager\n",
        "A local Quernwright daemon was unable to connect to the region manager on ",
        "Sending REGMGR_REQUEST to %d potential region managers\n",
        "Sending region manager request to %s\n",
        "Received REGMGR_retiring from machine = %s\n",
        "Recycling %s due to retiring alternate region manager %s\n",
        "Notifying %s, region manager is %s\n",
        "Notifying %s, that region manager is %s\n",
        "region manager",
        "Quern_RegMgr",
        0x3AD5F53E,
        false,
    },
};

const ManagerTransactions kTransactions[kManagerKinds] = {
    {AllCommands::CMtimeout, AllCommands::CMnotify, AllCommands::CMheartbeat,
     AllCommands::CMrequest, AllCommands::CMretiring},
    {AllCommands::RESDtimeout, AllCommands::RESDnotify, AllCommands::RESDheartbeat,
     AllCommands::RESDrequest, AllCommands::RESDretiring},
    {AllCommands::RegMgrTimeout, AllCommands::RegMgrNotify, AllCommands::RegMgrHeartbeat,
     AllCommands::RegMgrRequest, AllCommands::RegMgrRetiring},
};

}  // namespace

const ManagerTexts& managerTexts(ManagerKind kind) {
    return kTexts[static_cast<int>(kind)];
}

int managerDaemonSlot(ManagerKind kind) {
    switch (kind) {
        case ManagerKind::RESD:
            return DaemonProcess::RESOURCE_MGR;
        case ManagerKind::REGMGR:
            return DaemonProcess::REGION_MGR;
        default:
            return DaemonProcess::CM;
    }
}

const ManagerTransactions& managerTransactions(ManagerKind kind) {
    return kTransactions[static_cast<int>(kind)];
}

bool managerKindOf(int number, ManagerKind* kind) {
    for (int k = 0; k < kManagerKinds; ++k) {
        const ManagerTransactions& t = kTransactions[k];
        for (AllCommands c : {t.timeout, t.notify, t.heartbeat, t.request, t.retiring})
            if (number_of(c) == number) {
                if (kind) *kind = static_cast<ManagerKind>(k);
                return true;
            }
    }
    return false;
}
