// What a schedd or a startd does when it cannot reach its central manager:
// it tells the master of its machine (CMtimeout, 66, naming the central
// manager it tried). The master answers with a CMnotify naming the one that
// serves: at once when it knows another, else once the candidates' masters
// have told it. The daemon follows that notice as any other.
//
// A daemon whose every conversation fails would tell its master again and
// again: one notice per name a second at most.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace qwpeers {

class CentralManagerTimeout {
  public:
    // The master takes the notice on host:port; sender is the daemon's
    // machine (the master takes a time-out only from its own machine's
    // daemons), source the address it speaks from ("" any).
    void setMaster(const std::string& host, int port, const std::string& sender,
                   const std::string& source = "");
    bool configured() const;
    // A contact to the central manager named name failed: the notice goes
    // to the master (unless one for that name went less than a second ago).
    // True when one was delivered.
    bool failed(const std::string& name);
    // Notices delivered so far.
    int sent() const;

  private:
    mutable std::mutex m_;
    std::string host_, sender_, source_;
    int port_ = -1;
    std::string lastName_;
    int64_t lastMs_ = 0;
    int sent_ = 0;
    std::mutex sending_;  // one notice at a time
};

}  // namespace qwpeers
