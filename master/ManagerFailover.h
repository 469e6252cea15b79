// The failover of a manager service (the central manager, the resource
// manager or the region manager, master/ManagerKind.h) among the masters of
// its candidate machines (the configuration's list of the service: the
// primary first, then the alternates in order).
//
// The master of the machine that runs the service (state ACTIVE) sends a
// heartbeat every H seconds to the masters of the candidates behind it. A
// stand-by master (an alternate, state STANDBY) checks every T seconds: each
// candidate ahead of it not heard from for T seconds is marked silent; while
// the candidate it watches is silent it moves its watch one candidate on (a
// candidate the watch moved to is judged 2T after the move at the earliest:
// it finds the one ahead silent by its own checks, up to T later), and
// when that was the last candidate ahead of it, it takes over: starts the
// daemon here, names itself the manager (also to the local daemons), sends
// heartbeats, mails the
// administrators. When a better placed candidate is heard again (its
// notification, or its first heartbeat after a silence), an active alternate
// hands back: tells that candidate's master it retires, stops its daemon and
// stands by again.
//
// The logic only; what it does to the world goes through Actions, and the
// time is always the caller's (seconds), so that tests drive it by hand. One
// mutex guards the state; the messages and the mail go once it is released
// (a send may wait for a thread, and a thread may be a handler waiting for
// the state). Starting and stopping the daemon and writing the record of
// the manager go to a thread of the failover's own, one at a time and in
// the order the state changes asked for them, so that a take-over and a
// hand-back never interleave, while heartbeats are sent and taken and
// notices handled meanwhile: a stop may wait for a daemon that is slow to
// end, a record for a disk that is slow to write.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "master/ManagerKind.h"

class ManagerFailover {
  public:
    enum State { NONE = 0, STANDBY = 1, ACTIVE = 2 };

    // What the failover does outside itself.
    class Actions {
      public:
        virtual ~Actions() = default;
        // Starts the service's daemon on this machine (a running one re-reads
        // its configuration).
        virtual void startDaemon() = 0;
        // Stops it; returns once it ended (killed after a bound when it does
        // not end by itself).
        virtual void stopDaemon() = 0;
        // Whether this machine's daemon record of the service exists.
        virtual bool daemonRuns() = 0;
        // Messages to the master of machine.
        virtual void sendHeartbeat(const std::string& machine) = 0;
        virtual void sendRetiring(const std::string& machine) = 0;
        virtual void sendRequest(const std::string& machine) = 0;
        virtual void sendNotify(const std::string& machine, const std::string& manager) = 0;
        // The local daemons (startd, schedd) learn the manager's name.
        virtual void notifyLocalDaemons(const std::string& manager) = 0;
        // The manager is now manager: later transactions to the service go
        // there, and its record (the file the commands read) names it.
        virtual void managerChanged(const std::string& manager) = 0;
        // The record of the current manager is gone until one is known.
        virtual void managerForgotten() = 0;
        // Mail to the administrators with the last logLines lines of the log.
        virtual void mail(const std::string& subject, const std::string& body, int logLines) = 0;
        // The timer runs every seconds (0: stopped).
        virtual void setTimerPeriod(int seconds) = 0;
        // The schedd-host timer (master/ScheddLists.h) starts with its
        // first period (ms > 0) or stops (0).
        virtual void setScheddHostTimer(int ms) = 0;
        // The service's program, for the log.
        virtual std::string daemonProgram() { return std::string(); }
        // An entry of the system's error log.
        virtual void errorLog(unsigned id, const std::string& text) { (void)id, (void)text; }
    };

    struct Settings {
        std::vector<std::string> candidates;  // the primary first
        std::string self;                     // this machine's name
        int heartbeat = 300;                  // H, seconds
        int timeout = 1800;                   // T, seconds
        bool canServe = true;                 // this machine's daemon record validates
        // The unit of every time the calls give (1: seconds, 1000:
        // milliseconds); heartbeat and timeout stay in seconds. A finer one
        // keeps a heartbeat a few milliseconds late, across a second's
        // boundary, from counting as a second of silence.
        int64_t unitsPerSecond = 1;
    };

    explicit ManagerFailover(Actions& actions, ManagerKind kind = ManagerKind::CM)
        : actions_(actions), kind_(kind), texts_(managerTexts(kind)) {}
    // Lets a start or stop that runs end first.
    ~ManagerFailover();
    ManagerFailover(const ManagerFailover&) = delete;
    ManagerFailover& operator=(const ManagerFailover&) = delete;

    // Takes the candidates and this machine's place among them; answers the
    // timer period (H for the primary, T for an alternate, else the one set
    // before, 0 at first).
    int init(const Settings& settings, int64_t now);
    // The timer's action. Every now is in the settings' unit.
    void tick(int64_t now);
    // A heartbeat from the master of from.
    void heartbeat(const std::string& from, int64_t now);
    // manager runs the service (a notification from another master).
    void notify(const std::string& manager, int64_t now);
    // The service's daemon here announced itself: tell the candidates behind
    // this one, the local daemons and every other machine of others.
    void localManagerStarted(const std::vector<std::string>& machines);
    // A local daemon could not reach manager.
    void localTimeout(const std::string& manager);
    // The master of from asks who the manager is (and is heard).
    void request(const std::string& from, int64_t now);
    // The master of from handed the service back.
    void retiring(const std::string& from, int64_t now);
    // A primary coming back, before its daemon starts: asks the alternates
    // whether one serves (waiting answerMs for its answer); when one does,
    // makes it hand back and waits, at most handBackMs, until it has retired
    // (its daemon ended), so that the two never serve at once. Answers the
    // alternate that served ("" when none did, or on another machine).
    // Heartbeats go to the alternates every H meanwhile.
    std::string awaitHandBack(int64_t answerMs, int64_t handBackMs);
    // Before a reconfiguration: an active alternate hands back to the primary.
    void handBackBeforeReconfig(int64_t now);

    // Returns once every start, stop and record change asked for so far
    // has run.
    void settle();

    State state() const;
    std::string currentManager() const;
    // -1 when this machine is no candidate.
    int ownIndex() const;
    int watchedIndex() const;
    bool isPrimary() const;
    bool isCandidate(const std::string& name) const;
    int64_t stateChangedAt() const;
    ManagerKind kind() const { return kind_; }
    // The candidates, the primary first.
    std::vector<std::string> candidates() const;

  private:
    struct Entry {
        std::string name;
        int64_t heard = 0;
        bool alive = true;
    };
    // Holds the state; sends what the section queued once it let go.
    class Section {
      public:
        explicit Section(ManagerFailover& f);
        ~Section();

      private:
        ManagerFailover& f_;
        std::unique_lock<std::mutex> lock_;
    };
    // A message or mail to go when the section ends; under m_.
    void later(std::function<void()> send);
    // A start or stop of the daemon, or a change of the record, run by the
    // failover's thread in the order of the calls, one at a time; under m_.
    void inOrder(std::function<void()> op);
    void runOrdered();
    int indexOf(const std::string& name) const;  // -1 when not a candidate
    void check(int64_t now);
    void takeOver(int64_t now);
    void handBack(int i, int64_t now);
    void switchManager(const std::string& manager);
    void refresh(int i, int64_t now);
    void sendHeartbeats();
    void notifyLocked(const std::string& manager, int64_t now);

    Actions& actions_;
    const ManagerKind kind_;
    const ManagerTexts& texts_;
    mutable std::mutex m_;
    State state_ = NONE;
    int64_t stateChangedAt_ = 0;
    int64_t unit_ = 1;
    int64_t heartbeat_ = 300;  // in units
    int64_t timeout_ = 1800;   // in units
    int period_ = 0;
    std::string self_;
    std::string current_;
    std::vector<Entry> list_;
    int own_ = -1;
    int watched_ = 0;
    // When a check last moved the watch on (kNeverMoved: the watch is where
    // the list or a candidate heard put it).
    static constexpr int64_t kNeverMoved = INT64_MIN / 4;
    int64_t watchMovedAt_ = kNeverMoved;
    bool primary_ = false;
    int64_t lastSent_ = 0;
    int64_t lastCheck_ = 0;
    std::vector<std::function<void()>> later_;
    std::deque<std::function<void()>> ordered_;  // under m_
    bool opsRunning_ = false;                       // under m_
    bool ending_ = false;                           // under m_
    std::condition_variable opsCv_;
    // A returning primary's wait (awaitHandBack), under m_.
    bool awaiting_ = false;
    std::string serving_;
    bool retired_ = false;
    std::condition_variable awaitCv_;
    std::thread worker_;  // started with the first start or stop
};
