// The mails about reservations, to the local cluster's administrators and
// the reservation's owner: composed where the news happens (often under the
// Queues lock) and sent later, by whoever gives that lock up, so that no
// lock is held while a mailer runs.
#pragma once

#include <memory>
#include <string>

class LocalMailer;

class ReservationMail {
  public:
    // The administrators of the local cluster, each followed by a blank,
    // then the owner.
    static std::string recipients(const std::string& owner);
    // A mail to the administrators and owner; empty body. Null when there is
    // nobody to send it to.
    static std::unique_ptr<LocalMailer> compose(const std::string& owner,
                                                const std::string& subject);
    // Keeps a composed mail for the next flush.
    static void post(std::unique_ptr<LocalMailer> mail);
    // Sends every mail kept; the caller holds no named lock. Answers how many
    // were sent.
    static int flush();
    // How many wait.
    static int pending();
};
