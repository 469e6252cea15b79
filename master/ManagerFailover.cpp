#include "master/ManagerFailover.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "log/Log.h"

namespace {
constexpr uint64_t kParams = dbg::PARAMS;

std::string formatted(const char* fmt, const std::string& name) {
    char buf[1024];
    snprintf(buf, sizeof buf, fmt, name.c_str());
    return buf;
}
}  // namespace

ManagerFailover::Section::Section(ManagerFailover& f) : f_(f), lock_(f.m_) {}

ManagerFailover::Section::~Section() {
    std::vector<std::function<void()>> sends;
    sends.swap(f_.later_);
    // The starts, stops and records go to the failover's own thread: the
    // caller may be a listener (a heartbeat that makes this master hand
    // back), which must go on taking heartbeats while a stop waits for a
    // slow daemon, or the timer, which must go on sending them while the
    // record of the manager is written to disk.
    if (!f_.ordered_.empty()) {
        if (!f_.worker_.joinable()) f_.worker_ = std::thread([&f = f_] { f.runOrdered(); });
        f_.opsCv_.notify_all();
    }
    lock_.unlock();
    for (auto& send : sends) send();
}

ManagerFailover::~ManagerFailover() {
    {
        std::lock_guard<std::mutex> g(m_);
        ending_ = true;
    }
    opsCv_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void ManagerFailover::runOrdered() {
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
        opsCv_.wait(g, [&] { return ending_ || !ordered_.empty(); });
        if (ordered_.empty()) return;
        std::function<void()> op = std::move(ordered_.front());
        ordered_.pop_front();
        opsRunning_ = true;
        g.unlock();
        op();
        g.lock();
        opsRunning_ = false;
        opsCv_.notify_all();
    }
}

void ManagerFailover::settle() {
    std::unique_lock<std::mutex> g(m_);
    opsCv_.wait(g, [&] { return ordered_.empty() && !opsRunning_; });
}

void ManagerFailover::later(std::function<void()> send) {
    later_.push_back(std::move(send));
}

void ManagerFailover::inOrder(std::function<void()> op) {
    ordered_.push_back(std::move(op));
}

int ManagerFailover::init(const Settings& s, int64_t now) {
    Section section(*this);
    state_ = NONE;
    own_ = -1;
    watched_ = 0;
    watchMovedAt_ = kNeverMoved;
    primary_ = false;
    self_ = s.self;
    unit_ = s.unitsPerSecond > 0 ? s.unitsPerSecond : 1;
    heartbeat_ = (s.heartbeat > 0 ? s.heartbeat : 300) * unit_;
    timeout_ = s.timeout > 0 ? s.timeout * unit_ : 6 * heartbeat_;
    current_ = s.candidates.empty() ? std::string() : s.candidates.front();
    // Not on the terminal: the start-up report (and -q) decide what shows there.
    // A region manager has no primary outside a region (the master said so).
    if (!s.candidates.empty() || !texts_.currentIsAlways)
        dprintfx(texts_.currentIsAlways ? dbg::ALWAYS : kParams, texts_.currentIs, current_.c_str());
    inOrder([this] { actions_.managerForgotten(); });
    list_.clear();
    for (size_t i = 0; i < s.candidates.size(); ++i) {
        list_.push_back(Entry{s.candidates[i], now, true});
        dprintfx(kParams, "Adding machine %s to %s\n", s.candidates[i].c_str(), texts_.listName);
        if (s.candidates[i] == self_) own_ = static_cast<int>(i);
    }
    if (own_ == 0) {
        primary_ = true;
        state_ = ACTIVE;
        stateChangedAt_ = now;
        dprintfx(kParams, texts_.primaryIs, self_.c_str());
        period_ = static_cast<int>(heartbeat_ / unit_);
    } else if (own_ > 0) {
        dprintfx(kParams, texts_.alternateIs, self_.c_str());
        if (!s.canServe) {
            dprintfx(dbg::ALWAYS, texts_.unableLog, self_.c_str());
            later([this, who = self_] {
                actions_.errorLog(texts_.errorLogId, formatted(texts_.unableErrorLog, who));
                actions_.mail("Quernwright Problem\n", texts_.unableMail, 5);
            });
            own_ = -1;
        } else {
            state_ = STANDBY;
            stateChangedAt_ = now;
            period_ = static_cast<int>(timeout_ / unit_);
        }
    }
    lastSent_ = 0;
    lastCheck_ = 0;
    return period_;
}

void ManagerFailover::tick(int64_t now) {
    Section section(*this);
    if (state_ == STANDBY) {
        dprintfx(kParams, "In stand-by state, Last heartbeat check was at %d.\n",
                 static_cast<int>(lastCheck_ / unit_));
        if (now - lastCheck_ >= timeout_) {
            dprintfx(kParams, "%s", texts_.checking);
            lastCheck_ = now;
            check(now);
        }
    }
    if (state_ == ACTIVE) {
        dprintfx(kParams, "In active state, Last heartbeat was sent at %d.\n",
                 static_cast<int>(lastSent_ / unit_));
        if (now - lastSent_ >= heartbeat_) {
            dprintfx(kParams, "Queuing heartbeats.\n");
            lastSent_ = now;
            sendHeartbeats();
        }
    }
}

void ManagerFailover::check(int64_t now) {
    for (int i = 0; i < own_; ++i)
        if (now - list_[i].heard >= timeout_) list_[i].alive = false;
    if (watched_ < 0 || watched_ >= static_cast<int>(list_.size()) || list_[watched_].alive) return;
    // A candidate the watch moved on to finds the one ahead of it silent by
    // its own checks, up to a time-out after this master did, and only then
    // takes over and sends its first heartbeat: its silence counts once a
    // time-out has passed beyond that. Judged at the next check, it could
    // be taken for silent a few milliseconds after it took over, before its
    // heartbeat arrived, and two would serve at once.
    if (now - watchMovedAt_ < 2 * timeout_) return;
    dprintfx(dbg::ALWAYS, texts_.notReceiving, list_[watched_].name.c_str());
    if (watched_ + 1 == own_) {
        takeOver(now);
    } else {
        ++watched_;
        watchMovedAt_ = now;
    }
}

void ManagerFailover::takeOver(int64_t now) {
    dprintfx(dbg::ALWAYS, texts_.willBecome, self_.c_str());
    later([this, who = self_] {
        actions_.errorLog(texts_.errorLogId, formatted(texts_.willBecomeError, who));
    });
    inOrder([this] { actions_.startDaemon(); });
    switchManager(self_);
    // The daemons here hear of it at once, not only once the new central
    // manager has announced itself.
    later([this, m = self_] { actions_.notifyLocalDaemons(m); });
    refresh(own_, now);
    period_ = static_cast<int>(heartbeat_ / unit_);
    actions_.setTimerPeriod(period_);
    lastSent_ = now;
    sendHeartbeats();
    state_ = ACTIVE;
    stateChangedAt_ = now;
    later([this] { actions_.mail("Quernwright Problem\n", texts_.recoveryMail, 20); });
    if (texts_.scheddHostTimer) later([this] { actions_.setScheddHostTimer(5000); });
}

void ManagerFailover::handBack(int i, int64_t now) {
    dprintfx(dbg::ALWAYS, texts_.willReturn, self_.c_str());
    if (*texts_.willReturnError)
        later([this, who = self_] {
            actions_.errorLog(texts_.errorLogId, formatted(texts_.willReturnError, who));
        });
    dprintfx(kParams, texts_.aboutToRetire, list_[i].name.c_str());
    state_ = STANDBY;
    stateChangedAt_ = now;
    refresh(i, now);
    inOrder([this] { actions_.stopDaemon(); });
    // Once the daemon here has ended: the master it hands back to may then
    // start its own without two serving at once.
    inOrder([this, m = list_[i].name] { actions_.sendRetiring(m); });
    period_ = static_cast<int>(timeout_ / unit_);
    actions_.setTimerPeriod(period_);
    lastCheck_ = now;
    later([this] {
        actions_.mail("Quernwright Information\n", texts_.returnedMail, 20);
    });
    if (texts_.scheddHostTimer) later([this] { actions_.setScheddHostTimer(0); });
}

void ManagerFailover::switchManager(const std::string& manager) {
    current_ = manager;
    dprintfx(dbg::ALWAYS, texts_.switching, manager.c_str());
    inOrder([this, manager] { actions_.managerChanged(manager); });
}

void ManagerFailover::refresh(int i, int64_t now) {
    watched_ = i;
    watchMovedAt_ = kNeverMoved;
    list_[i].alive = true;
    list_[i].heard = now;
}

void ManagerFailover::sendHeartbeats() {
    if (own_ < 0) return;
    for (size_t i = static_cast<size_t>(own_) + 1; i < list_.size(); ++i)
        later([this, m = list_[i].name] { actions_.sendHeartbeat(m); });
}

int ManagerFailover::indexOf(const std::string& name) const {
    for (size_t i = 0; i < list_.size(); ++i)
        if (list_[i].name == name) return static_cast<int>(i);
    return -1;
}

void ManagerFailover::heartbeat(const std::string& from, int64_t now) {
    Section section(*this);
    dprintfx(kParams, "Received heartbeat from machine = %s\n", from.c_str());
    int i = indexOf(from);
    if (i < 0) return;
    const bool wasAlive = list_[i].alive;
    list_[i].alive = true;
    list_[i].heard = now;
    if (!wasAlive) notifyLocked(from, now);
}

void ManagerFailover::notify(const std::string& manager, int64_t now) {
    Section section(*this);
    notifyLocked(manager, now);
}

void ManagerFailover::notifyLocked(const std::string& manager, int64_t now) {
    dprintfx(kParams, texts_.receivedNotify, manager.c_str());
    if (primary_) {
        // A primary that came back hears which alternate serves meanwhile.
        if (awaiting_ && indexOf(manager) > 0 && serving_.empty()) {
            serving_ = manager;
            awaitCv_.notify_all();
        }
        return;
    }
    if (own_ > 0) {
        const int i = indexOf(manager);
        if (i >= own_) return;  // from behind this one
        if (i >= 0) {
            if (state_ == ACTIVE)
                handBack(i, now);
            else if (watched_ > i)
                refresh(i, now);
        }
    }
    switchManager(manager);
    later([this, manager] { actions_.notifyLocalDaemons(manager); });
}

void ManagerFailover::localManagerStarted(const std::vector<std::string>& machines) {
    Section section(*this);
    if (own_ >= 0)
        for (size_t i = static_cast<size_t>(own_) + 1; i < list_.size(); ++i) {
            dprintfx(kParams, texts_.notifying, list_[i].name.c_str(), current_.c_str());
            later([this, m = list_[i].name, c = current_] { actions_.sendNotify(m, c); });
        }
    later([this, c = current_] { actions_.notifyLocalDaemons(c); });
    for (const std::string& m : machines) {
        if (indexOf(m) >= 0 || m == self_) continue;
        dprintfx(kParams, texts_.notifyingOthers, m.c_str(), current_.c_str());
        later([this, m, c = current_] { actions_.sendNotify(m, c); });
    }
}

void ManagerFailover::localTimeout(const std::string& manager) {
    Section section(*this);
    dprintfx(kParams, texts_.timeoutOn, manager.c_str());
    if (manager != current_) {
        dprintfx(kParams, texts_.mismatch, manager.c_str(), current_.c_str());
        later([this, c = current_] { actions_.notifyLocalDaemons(c); });
        return;
    }
    if (state_ == ACTIVE) {
        dprintfx(kParams, "%s", texts_.activeHere);
        if (actions_.daemonRuns()) {
            const std::string body = texts_.unableToConnect + self_ + ".\n";
            later([this, body] { actions_.mail("Quernwright Problem\n", body, 0); });
            dprintfx(dbg::ALWAYS, "%s", body.c_str());
            return;
        }
    }
    dprintfx(kParams, texts_.sendingRequests, static_cast<int>(list_.size()));
    for (const Entry& e : list_) {
        dprintfx(kParams, texts_.sendingRequest, e.name.c_str());
        later([this, m = e.name] { actions_.sendRequest(m); });
    }
}

void ManagerFailover::request(const std::string& from, int64_t now) {
    Section section(*this);
    if (state_ == ACTIVE) later([this, from, c = current_] { actions_.sendNotify(from, c); });
    // A stand-by master's question counts as a heartbeat from the one that
    // asks (a primary coming back asks before its daemon starts): one that
    // told it "none serves" must not take over while that one starts its own.
    const int i = indexOf(from);
    if (state_ == STANDBY && i >= 0 && i < own_) {
        const bool wasAlive = list_[i].alive;
        list_[i].alive = true;
        list_[i].heard = now;
        if (!wasAlive) notifyLocked(from, now);
    }
}

void ManagerFailover::retiring(const std::string& from, int64_t now) {
    Section section(*this);
    dprintfx(kParams, texts_.receivedRetiring, from.c_str());
    if (awaiting_ && (from == serving_ || (serving_.empty() && indexOf(from) > 0))) {
        // The alternate's daemon has ended: this primary's starts now. One
        // that took over after the request, and handed back on a heartbeat
        // from here, retires before it answers.
        serving_ = from;
        retired_ = true;
        awaitCv_.notify_all();
        return;
    }
    if (state_ != ACTIVE || now - stateChangedAt_ <= heartbeat_) return;
    if (*texts_.recycling) {
        std::string program = actions_.daemonProgram();
        if (program.empty()) program = std::string("the ") + texts_.serviceName;
        dprintfx(dbg::ALWAYS, texts_.recycling, program.c_str(), from.c_str());
    }
    inOrder([this] { actions_.stopDaemon(); });
    inOrder([this] { actions_.startDaemon(); });
}

std::string ManagerFailover::awaitHandBack(int64_t answerMs, int64_t handBackMs) {
    std::unique_lock<std::mutex> g(m_);
    if (!primary_ || list_.size() < 2) return "";
    awaiting_ = true;
    serving_.clear();
    retired_ = false;
    std::vector<std::string> alternates;
    for (size_t i = 1; i < list_.size(); ++i) alternates.push_back(list_[i].name);
    // Heartbeats go to the alternates while this one waits, as an active
    // master's do: the wait may be longer than the time-out, and an
    // alternate that finds this one silent meanwhile would take over after
    // it answered that none serves.
    const auto beat = std::chrono::milliseconds(std::max<int64_t>(1, heartbeat_ * 1000 / unit_));
    auto nextBeat = std::chrono::steady_clock::now();
    auto beatWhile = [&](int64_t ms, const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (done()) return true;
            const auto t = std::chrono::steady_clock::now();
            if (t >= until) return false;
            if (t >= nextBeat) {
                nextBeat = t + beat;
                g.unlock();
                for (const std::string& a : alternates) actions_.sendHeartbeat(a);
                g.lock();
                continue;
            }
            awaitCv_.wait_until(g, std::min(until, nextBeat));
        }
    };
    g.unlock();
    // The active one answers with a notification naming itself.
    for (const std::string& a : alternates) actions_.sendRequest(a);
    g.lock();
    beatWhile(answerMs, [&] { return !serving_.empty(); });
    const std::string serving = serving_;
    if (!serving.empty()) {
        dprintfx(dbg::ALWAYS,
                 "Alternate %s %s serves; waiting for it to return to stand-by state before "
                 "the %s starts here\n",
                 texts_.serviceName, serving.c_str(), texts_.serviceName);
        g.unlock();
        // Its first heartbeat from here after the silence makes it hand back.
        actions_.sendHeartbeat(serving);
        g.lock();
        if (!beatWhile(handBackMs, [&] { return retired_; }))
            dprintfx(dbg::ALWAYS,
                     "Alternate %s %s did not return to stand-by state in time; the %s starts "
                     "here\n",
                     texts_.serviceName, serving.c_str(), texts_.serviceName);
    }
    awaiting_ = false;
    return serving;
}

void ManagerFailover::handBackBeforeReconfig(int64_t now) {
    Section section(*this);
    if (!primary_ && own_ > 0 && state_ == ACTIVE) handBack(0, now);
}

ManagerFailover::State ManagerFailover::state() const {
    std::lock_guard<std::mutex> g(m_);
    return state_;
}

std::string ManagerFailover::currentManager() const {
    std::lock_guard<std::mutex> g(m_);
    return current_;
}

int ManagerFailover::ownIndex() const {
    std::lock_guard<std::mutex> g(m_);
    return own_;
}

int ManagerFailover::watchedIndex() const {
    std::lock_guard<std::mutex> g(m_);
    return watched_;
}

bool ManagerFailover::isPrimary() const {
    std::lock_guard<std::mutex> g(m_);
    return primary_;
}

bool ManagerFailover::isCandidate(const std::string& name) const {
    std::lock_guard<std::mutex> g(m_);
    return indexOf(name) >= 0;
}

int64_t ManagerFailover::stateChangedAt() const {
    std::lock_guard<std::mutex> g(m_);
    return stateChangedAt_;
}

std::vector<std::string> ManagerFailover::candidates() const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::string> out;
    for (const Entry& e : list_) out.push_back(e.name);
    return out;
}
