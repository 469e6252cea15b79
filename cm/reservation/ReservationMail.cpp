/*
 * Keeps composed mails in one process-wide outbox guarded by its own mutex, so posting under
 * another lock costs only an append. compose builds a mailer addressed by recipients, post moves
 * it into the outbox, and flush empties the outbox and sends. A null from compose can go straight
 * to post, which drops it.
 */
#include "cm/reservation/ReservationMail.h"

#include <mutex>
#include <vector>

#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "mail/LocalMailer.h"

namespace {

std::mutex& outboxLock() {
    static std::mutex m;
    return m;
}

std::vector<std::unique_ptr<LocalMailer>>& outbox() {
    static auto* v = new std::vector<std::unique_ptr<LocalMailer>>;
    return *v;
}

}  // namespace

std::string ReservationMail::recipients(const std::string& owner) {
    std::string to;
    if (QwCluster* c = QwConfig::this_cluster)
        for (const std::string& a : c->administrators()) to += a + " ";
    to += owner;
    return to;
}

std::unique_ptr<LocalMailer> ReservationMail::compose(const std::string& owner,
                                                      const std::string& subject) {
    auto mail = std::make_unique<LocalMailer>();
    if (mail->initialize(recipients(owner), "", subject) != 0) return nullptr;
    return mail;
}

void ReservationMail::post(std::unique_ptr<LocalMailer> mail) {
    if (!mail) return;
    std::lock_guard<std::mutex> g(outboxLock());
    outbox().push_back(std::move(mail));
}

int ReservationMail::flush() {
    // Swapped out under the lock and sent after it, so mails posted meanwhile wait for the next
    // flush. With three mails and one failed send the answer is 2, and the failed mail goes away
    // with this vector.
    std::vector<std::unique_ptr<LocalMailer>> mails;
    {
        std::lock_guard<std::mutex> g(outboxLock());
        mails.swap(outbox());
    }
    int sent = 0;
    for (auto& m : mails)
        if (m->send() == 0) ++sent;
    return sent;
}

int ReservationMail::pending() {
    std::lock_guard<std::mutex> g(outboxLock());
    return static_cast<int>(outbox().size());
}
