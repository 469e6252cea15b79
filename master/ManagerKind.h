// The three services whose daemon runs on one machine at a time and moves
// among the machines of its candidate list: the central manager, the
// resource manager and the region manager of this machine's region. One
// failover (master/ManagerFailover.h) serves each; what differs between them
// is here: the daemon's slot, the transaction numbers, the record the
// commands read and the texts of the log and the mail.
#pragma once

#include <string>

#include "trans/AllCommands.h"

enum class ManagerKind { CM = 0, RESD = 1, REGMGR = 2 };
constexpr int kManagerKinds = 3;

struct ManagerTexts {
    const char* listName;         // "cmr_list"
    const char* currentIs;        // "CentralManager = %s\n" (region: the primary)
    bool currentIsAlways;         // logged whatever the debug categories
    const char* primaryIs;        // "Primary CM machine is %s\n"
    const char* alternateIs;      // "%s is an alternate CM machine \n"
    const char* unableLog;        // "%s is unable to serve as alternate central manager\n"
    const char* unableErrorLog;   // "%s is unable to serve as alternate Central Manager"
    const char* unableMail;       // "Machine is unable to serve as an alternate central manager"
    const char* checking;         // "Checking for heartbeat.\n"
    const char* notReceiving;     // "NOT receiving heartbeat from central manager %s\n"
    const char* willBecome;       // "Alternate central manager %s will become an active central manager\n"
    const char* willBecomeError;  // error-log form of it
    const char* recoveryMail;     // "Central manager recovery took place"
    const char* willReturn;       // "Alternate central manager %s will return to stand-by state\n"
    const char* willReturnError;  // error-log form ("" when the kind writes none)
    const char* aboutToRetire;    // "Master::exit_CM_state - about to send CM_RETIRING to %s\n"
    const char* returnedMail;     // "Alternate central manager returned to stand-by state"
    const char* receivedNotify;   // "Received CM_NOTIFY from machine = %s\n"
    const char* switching;        // "Switching central manager to %s\n"
    const char* timeoutOn;        // "Received timeout on central manager \"%s\"\n"
    const char* mismatch;         // "A daemon's central manager \"%s\" does not match master's \"%s\"\n"
    const char* activeHere;       // "This machine is an active central manager\n"
    const char* unableToConnect;  // "A local Quernwright daemon was unable to connect to the central manager on "
    const char* sendingRequests;  // "Sending CM_REQUEST to %d potential central managers\n"
    const char* sendingRequest;   // "Sending central manager request to %s\n"
    const char* receivedRetiring; // "Received CM_retiring from machine = %s\n"
    const char* recycling;        // "Recycling %s due to retiring alternate central manager %s\n" ("" none)
    const char* notifying;        // "Notifying %s, that central manager is %s\n" (the candidates)
    const char* notifyingOthers;  // the same for the other machines
    const char* serviceName;      // "central manager", for the master's own lines
    const char* recordFile;       // "Quern_CM": the current manager's record in the log directory
    unsigned errorLogId;
    bool scheddHostTimer;         // the central manager's take-over runs the schedd-host timer
};

const ManagerTexts& managerTexts(ManagerKind kind);

// The daemon slot of the kind's service (master/DaemonProcess.h).
int managerDaemonSlot(ManagerKind kind);

// The transactions of a kind: time-out, notification, heartbeat, request,
// retiring.
struct ManagerTransactions {
    AllCommands timeout, notify, heartbeat, request, retiring;
};
const ManagerTransactions& managerTransactions(ManagerKind kind);

// The kind a failover transaction belongs to; false for any other number.
bool managerKindOf(int number, ManagerKind* kind);
