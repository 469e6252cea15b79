#include "master/MasterThreshholdActions.h"

#include "master/Master.h"

void MasterThreshholdActions::mailAdministrators(const std::string& subject,
                                                 const std::string& body) {
    master_.mail_to_admin(subject, body, 0);
}

void MasterThreshholdActions::sendDrainCommand(int target) {
    master_.sendDrainCommand(target);
}

void MasterThreshholdActions::sendResumeCommand(int target) {
    master_.sendResumeCommand(target);
}

int MasterThreshholdActions::enableLogs(int on) {
    return master_.enableLogs(on);
}

void MasterThreshholdActions::enableSavelogs(int on) {
    master_.enableSavelogs(on);
}

void MasterThreshholdActions::enableAccounting(int on) {
    master_.enableAccounting(on);
}

void MasterThreshholdActions::enableReservationAccounting(int on) {
    master_.enableReservationAccounting(on);
}

void MasterThreshholdActions::shutdown() {
    master_.sigShutdown();
}
