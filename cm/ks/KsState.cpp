/*
 * Sets up and tears down the objects behind Kestrane support and turns the bridge library's
 * messages into log lines. The first supported configuration builds the managers and two machines,
 * one for scheduling and one for queries; later ones only adjust the messages. Those travel
 * through a pipe: the library writes to a stream, and a thread reads the other end and logs line
 * by line. Step counts are passed on to the manager once it exists.
 */
#include "cm/ks/KsState.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "cm/ks/BridgeApi.h"
#include "cm/ks/KsLog.h"
#include "cm/ks/KsManager.h"
#include "cm/ks/cmKsMachine.h"
#include "cm/ks/cmKsManager.h"
#include "cm/ks/cmKsPartitionManager.h"
#include "thread/IntervalTimer.h"

class KsState::BridgeMessages {
  public:
    BridgeMessages() {
        int fds[2];
        // On failure out_ stays null and no thread starts, which wireBridgeMessages checks for.
        // The write end is then made non-blocking, so that a full pipe cannot stall the writer.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        out_ = ::fdopen(fds[1], "w");
        if (!out_) {
            ::close(fds[1]);
            ::close(fds[0]);
            return;
        }
        read_ = fds[0];
        ::setvbuf(out_, nullptr, _IOLBF, 0);
        // Started last, because the thread uses read_ at once.
        reader_ = std::thread([this] { readLines(); });
    }
    // The order matters: closing the write end makes read return 0, which ends the thread. Joining
    // before that would wait forever.
    ~BridgeMessages() {
        if (out_) ::fclose(out_);  // the reader sees the end
        if (reader_.joinable()) reader_.join();
        if (read_ >= 0) ::close(read_);
    }
    BridgeMessages(const BridgeMessages&) = delete;
    BridgeMessages& operator=(const BridgeMessages&) = delete;
    FILE* out() const { return out_; }

  private:
    void readLines() {
        std::string line;
        char buf[512];
        for (;;) {
            const ssize_t n = ::read(read_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] != '\n') {
                    // A line may arrive over several reads, so it is kept between them. Past 4096
                    // characters the rest is dropped up to the newline: 5000 characters log as the
                    // first 4096.
                    if (line.size() < 4096) line += buf[i];
                    continue;
                }
                dprintfx(ksdbg::ALWAYS, "KS: BRIDGE: %s\n", line.c_str());
                line.clear();
            }
        }
        if (!line.empty()) dprintfx(ksdbg::ALWAYS, "KS: BRIDGE: %s\n", line.c_str());
    }

    int read_ = -1;
    FILE* out_ = nullptr;
    std::thread reader_;
};

KsState::KsState() = default;

KsState::~KsState() {
    wireBridgeMessages(false);
    // The partition manager's records refer to the scheduling machine: it goes first.
    delete ks_partition_manager;
    delete ks_query_machine;
    delete ks_machine;
    delete ks_manager;
}

void KsState::wireBridgeMessages(bool wanted) {
    if (!wanted) {
        if (!bridgeMessages_) return;
        // The library must let go of the stream before the delete closes it.
        ksb::api().setSayMessageParams(nullptr, 0);
        delete bridgeMessages_;
        bridgeMessages_ = nullptr;
        return;
    }
    if (!bridgeMessages_) bridgeMessages_ = new BridgeMessages;
    // The object stays even if the library is not active yet, so a later call can still connect
    // it.
    if (!bridgeMessages_->out() || !KsManager::ksActive()) return;
    const int level = dprintf_flag_is_set(ksdbg::COMPONENTS) ? 4 : 3;
    ksb::api().setSayMessageParams(bridgeMessages_->out(), level);
}

void KsState::configureKestrane(bool supported, IntervalTimer* cleaner, bool messages) {
    const bool wanted = messages || dprintf_flag_is_set(ksdbg::DECISIONS);
    if (!supported) return;
    if (ks_manager) {
        // A reconfiguration: the messages follow the new settings.
        wireBridgeMessages(wanted);
        return;
    }
    ks_manager = new cmKsManager;
    ks_machine = new cmKsMachine;
    ks_query_machine = new cmKsMachine;
    ks_partition_manager = new cmKsPartitionManager(ks_machine);
    KsManager::initializeKs(ks_manager, ks_machine);
    // Copied after initializeKs, so that an id set there reaches both machines.
    ks_query_machine->machineId = ks_machine->machineId;
    if (cleaner) cleaner->update_interval(kCleanerPeriodMs);
    dprintfx(ksdbg::ALWAYS, "QW: KS: Kestrane support configured, machine \"%s\"\n",
             ks_machine->machineId.c_str());
    wireBridgeMessages(wanted);
}

void KsState::kestraneStepEnters(int state) {
    if (ks_manager) ks_manager->incrementKsJobCounts(state);
}

void KsState::kestraneStepLeaves(int state) {
    if (ks_manager) ks_manager->decrementKsJobCounts(state);
}
