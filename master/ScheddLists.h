// The active schedds of the cluster as the resource manager lists them, and
// the public ones handed out in turn, each answer starting one schedd further
// on, so that those who ask spread over the schedds.
//
// The list is refreshed by GetActiveSchedds (14) to the resource manager, from
// the schedd-host timer, whose pause doubles from 5 s up to 10 minutes; it is
// served by GetScheddList (15). Wire forms: docs/wire.md "Schedd lists".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "thread/IntervalTimer.h"
#include "thread/NamedLock.h"
#include "trans/InboundTransAction.h"
#include "trans/OutboundTransAction.h"

class Master;

class ActiveSchedds {
  public:
    // Replaces the list (names in the order received).
    void set(std::vector<std::string> names);
    std::vector<std::string> names() const;
    // The public schedds, from the one after the last answer's first on,
    // cyclically; empty (and the cursor back at the start) when none is.
    std::vector<std::string> nextPublic(const std::function<bool(const std::string&)>& isPublic);
    int cursor() const;

  private:
    mutable NamedLock lock_{"active schedd list"};
    std::vector<std::string> names_;  // under lock_
    int cursor_ = -1;                 // under lock_
};

// Asks the resource manager for the active schedds now and then.
class ScheddHostTimer : public IntervalTimer {
  public:
    static constexpr int kFirstMs = 5000;
    static constexpr int kLongestMs = 600000;
    explicit ScheddHostTimer(Master& master) : master_(master) {}
    ~ScheddHostTimer() override { stop(); }
    int lock_needed() override { return 1; }
    void IntervalAction() override;
    // The period after one that lasted ms: doubled up to the longest.
    static int nextPeriod(int ms);

  private:
    Master& master_;
};

// 14 to the resource manager: the header only; the answer is a sequence of
// string elements (machine names) ended by an integer element. A name that
// names no machine of the configuration is left out (and makes no record).
class GetActiveScheddsOutboundTransaction : public OutboundTransAction {
  public:
    // The names read, for whoever takes them (the master's list).
    using Taker = std::function<void(std::vector<std::string>)>;
    explicit GetActiveScheddsOutboundTransaction(Taker take);
    void do_command() override;
    int reInit(int) override { return 0; }
    // Reads the answer (decoding) up to its end element: the names of the
    // machines that have a record, in order. False, logged, when it breaks off.
    static bool readAnswer(QwStream& s, std::vector<std::string>* names);

  private:
    Taker take_;
};

// 15: answers the public schedds in rotation as one array of strings.
class GetScheddListInboundTransaction : public InboundTransAction {
  public:
    GetScheddListInboundTransaction(QwStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};
