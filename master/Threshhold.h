// The thresholds of a watched file system: each a pair of a lower and an
// upper limit on a measured value (free bytes or free inodes). A value that
// falls below the lower limit fires the low action once; the high action
// fires once the value has risen above the upper limit again; values between
// the limits fire nothing. A new threshold counts as above, with its last
// value just over the lower limit, so a value already below it fires at the
// first check.
//
// Notify mails the administrators; suspend switches off the logs, log saving
// and accounting and drains the schedd and startd, and undoes all of it when
// the space comes back; terminate shuts the master down.
#pragma once

#include <cstdint>
#include <string>

// What the thresholds ask of the master (the master's own, or a test's).
class ThreshholdActions {
  public:
    virtual ~ThreshholdActions() = default;
    virtual void mailAdministrators(const std::string& subject, const std::string& body) = 0;
    // Targets 1 the schedd, 4 the startd.
    virtual void sendDrainCommand(int target) = 0;
    virtual void sendResumeCommand(int target) = 0;
    // Answers whether the logs were on before.
    virtual int enableLogs(int on) = 0;
    virtual void enableSavelogs(int on) = 0;
    virtual void enableAccounting(int on) = 0;
    virtual void enableReservationAccounting(int on) = 0;
    // The master's orderly end (its shutdown request).
    virtual void shutdown() = 0;
};

// A value with its unit scaled for people: "512 B", "1.500 KB", "2.000 MB";
// without a unit, "999", "1.500 K".
std::string formatScaled(int64_t value, const std::string& unit);

class Threshhold {
  public:
    Threshhold(const std::string& label, const std::string& unit, int64_t lower, int64_t upper,
               ThreshholdActions* master);
    virtual ~Threshhold() = default;

    virtual void setLogs(int) {}
    virtual void setSavelogs(int) {}
    virtual void setSchedd(int) {}
    virtual void setStartd(int) {}
    virtual void setHistory(int) {}
    virtual void setReservationHistory(int) {}
    virtual void lowAction(const std::string&) {}
    virtual void highAction(const std::string&) {}

    // One step for a new value.
    void check(int64_t value, const std::string& description);
    // Mails the administrators when there is a master.
    void tellAdministrator(const std::string& subject, const std::string& body);

    const std::string& label() const { return label_; }
    int64_t current() const { return current_; }
    int64_t lower() const { return lower_; }
    int64_t upper() const { return upper_; }
    int state() const { return state_; }

  protected:
    // The body every action begins with: the description, the label, the
    // phrase, the limit, and the current value.
    std::string body(const std::string& description, const std::string& phrase,
                     int64_t limit) const;

    std::string label_;
    std::string unit_;
    int64_t current_ = 0;
    int64_t lower_;
    int64_t upper_;
    ThreshholdActions* master_;
    int64_t previous_;
    int state_ = 1;  // 1 above, 0 below
};

class NotifyThreshhold : public Threshhold {
  public:
    using Threshhold::Threshhold;
    void lowAction(const std::string& description) override;
    void highAction(const std::string& description) override;
};

class SuspendThreshhold : public Threshhold {
  public:
    // The flag bits: what the threshold switches.
    static constexpr int LOGS = 0x1;
    static constexpr int SAVELOGS = 0x2;
    static constexpr int SCHEDD = 0x4;
    static constexpr int STARTD = 0x8;
    static constexpr int HISTORY = 0x10;
    static constexpr int RESERVATION_HISTORY = 0x20;

    using Threshhold::Threshhold;
    void setLogs(int on) override { setFlag(LOGS, on); }
    void setSavelogs(int on) override { setFlag(SAVELOGS, on); }
    void setSchedd(int on) override { setFlag(SCHEDD, on); }
    void setStartd(int on) override { setFlag(STARTD, on); }
    void setHistory(int on) override { setFlag(HISTORY, on); }
    void setReservationHistory(int on) override { setFlag(RESERVATION_HISTORY, on); }
    void lowAction(const std::string& description) override;
    void highAction(const std::string& description) override;
    int flags() const { return flags_; }

  private:
    void setFlag(int bit, int on) { flags_ = on ? (flags_ | bit) : (flags_ & ~bit); }
    // Suspends (on 0) or resumes (on 1).
    void act(const std::string& description, int on);
    int flags_ = 0;
};

class TerminateThreshhold : public Threshhold {
  public:
    using Threshhold::Threshhold;
    void lowAction(const std::string& description) override;
};
