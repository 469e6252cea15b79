/*
 * Polls the parent process and calls back once when it has died or stayed stopped too long. Text
 * from the environment becomes a pid and a limit, each poll takes one sample, and the judge keeps
 * the only state between samples, the start of the present stop. The destructor joins the polling
 * thread, so the callback, which runs on that thread, must not destroy the watch.
 */
#include "cm/daemon/MasterWatch.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>


std::optional<MasterWatch::Setting> MasterWatch::parse(const char* value) {
    if (value == nullptr || *value == '\0') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(value, &end, 10);
    // "4711:5000" gives pid 4711 and 5000 ms. Pid 1 is refused because orphans are commonly handed
    // to it, so having it as parent proves nothing.
    if (errno != 0 || end == value || *end != ':' || pid <= 1) return std::nullopt;
    const char* ms = end + 1;
    errno = 0;
    const long long limit = std::strtoll(ms, &end, 10);
    if (errno != 0 || end == ms || *end != '\0' || limit < 0) return std::nullopt;
    Setting s;
    s.master = static_cast<pid_t>(pid);
    s.stopLimitMs = limit;
    return s;
}

MasterWatch::Seen MasterWatch::look(pid_t master) {
    // A master that died left this process to another parent.
    if (::getppid() != master) return Seen::Gone;
    std::ifstream in("/proc/" + std::to_string(master) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The state follows the command name, which is in parentheses and may
    // hold any character.
    const size_t close = stat.rfind(')');
    // An unreadable or short stat line counts as Running, so a failed read alone does not end the
    // daemon.
    if (close == std::string::npos || close + 2 >= stat.size()) return Seen::Running;
    const char state = stat[close + 2];
    if (state == 'Z' || state == 'X') return Seen::Gone;
    if (state == 'T' || state == 't') return Seen::Stopped;
    return Seen::Running;
}

std::string MasterWatch::Judge::observe(Seen seen, int64_t nowMs) {
    if (seen == Seen::Gone)
        return "its master (process " + std::to_string(s_.master) + ") has ended";
    if (seen == Seen::Running) {
        stoppedSince_ = -1;
        return "";
    }
    // Only an unbroken stop counts, since a Running sample resets the start. With a limit of 1000,
    // a stop first seen at 5000 yields a reason from 6000 on.
    if (stoppedSince_ < 0) stoppedSince_ = nowMs;
    if (s_.stopLimitMs > 0 && nowMs - stoppedSince_ >= s_.stopLimitMs)
        return "its master (process " + std::to_string(s_.master) + ") has been stopped for " +
               std::to_string(nowMs - stoppedSince_) + " ms";
    return "";
}

MasterWatch::~MasterWatch() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

void MasterWatch::start(Setting s, std::function<void(const std::string&)> end) {
    // A tenth of the limit, so that the end comes soon after it; never
    // busier than every 20 ms nor lazier than every 200 ms.
    int64_t every = s.stopLimitMs > 0 ? s.stopLimitMs / 10 : 200;
    // A limit of 50 gives 5, raised to 20; 1000 gives 100; 5000 gives 500, lowered to 200.
    every = every < 20 ? 20 : every > 200 ? 200 : every;
    thread_ = std::thread([this, s, every, end = std::move(end)] {
        Judge judge(s);
        while (!stop_.load()) {
            const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count();
            const std::string why = judge.observe(look(s.master), now);
            if (!why.empty()) {
                end(why);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(every));
        }
    });
}
