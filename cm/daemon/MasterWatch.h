// A central manager started by a master ends with it. Where the central
// manager can move to another machine, a copy whose master is gone would go
// on serving beside the one an alternate master starts: the master names
// itself and a limit in the daemon's environment (QW_MASTER_WATCH =
// "PID:MS"), and the watch ends the daemon once that process is no longer
// its parent (the master died), or once it has been stopped (SIGSTOP, a
// debugger) for MS milliseconds on end (0: a stopped master is waited for).
// The master chooses MS well below the silence after which an alternate
// takes over, so that the copy here has ended before that one serves.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

class MasterWatch {
  public:
    static constexpr const char* kVariable = "QW_MASTER_WATCH";

    struct Setting {
        pid_t master = 0;
        int64_t stopLimitMs = 0;  // 0: never ends for a stop
    };
    // The setting the variable's value gives; none when it is malformed.
    static std::optional<Setting> parse(const char* value);

    enum class Seen { Running, Stopped, Gone };
    // How the master looks from here now.
    static Seen look(pid_t master);

    // Decides from what was seen and when (milliseconds of any steady
    // clock); the reason once the daemon must end, else "".
    class Judge {
      public:
        explicit Judge(Setting s) : s_(s) {}
        std::string observe(Seen seen, int64_t nowMs);

      private:
        Setting s_;
        int64_t stoppedSince_ = -1;
    };

    MasterWatch() = default;
    ~MasterWatch();
    MasterWatch(const MasterWatch&) = delete;
    MasterWatch& operator=(const MasterWatch&) = delete;

    // Watches as the setting says, every few tenths of a second, on a thread
    // of its own; end is called once, with the reason, from that thread.
    void start(Setting s, std::function<void(const std::string& why)> end);

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
