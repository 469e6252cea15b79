/*
 * Compares successive measurements with two limits and acts on a crossing, not on a level. The
 * last value and a state carry over from one check() to the next, so after a low action nothing
 * more fires until the value has passed the upper limit. The subclasses supply the actions, which
 * build their text from the limit and the value just stored, log it, and mail it. The master
 * pointer is not owned and may be null; texts are then logged, but nothing is mailed or switched.
 */
#include "master/Threshhold.h"

#include <cstdio>

#include "log/Log.h"

std::string formatScaled(int64_t value, const std::string& unit) {
    // Bytes scale by 1024, counts by 1000.
    const bool bytes = !unit.empty();
    const double step = bytes ? 1024.0 : 1000.0;
    static const char* const prefixes[] = {"K", "M", "G", "T", "P", "E"};
    char buf[64];
    // Values smaller than one step are printed as whole numbers. Anything that passes this test is
    // divided at least once below, so the prefix index is 0 or more when it is used.
    if (value > -static_cast<int64_t>(step) && value < static_cast<int64_t>(step)) {
        std::snprintf(buf, sizeof buf, "%lld%s%s", static_cast<long long>(value),
                      bytes ? " " : "", unit.c_str());
        return buf;
    }
    double v = static_cast<double>(value);
    int i = -1;
    // For 1536 bytes one division gives 1.5 and index 0, so "1.500 KB". The bound of 5 keeps the
    // index on the last prefix.
    while ((v >= step || v <= -step) && i < 5) {
        v /= step;
        ++i;
    }
    std::snprintf(buf, sizeof buf, "%.3f %s%s", v, prefixes[i], unit.c_str());
    return buf;
}

Threshhold::Threshhold(const std::string& label, const std::string& unit, int64_t lower,
                       int64_t upper, ThreshholdActions* master)
    : label_(label),
      unit_(unit),
      lower_(lower),
      upper_(upper),
      master_(master),
      previous_(lower == INT64_MAX ? lower : lower + 1) {}

// With limits 100 and 200 the values 90, 80, 150, 210 give: low action at 90, nothing at 80 or
// 150, high action at 210. The current value is stored first because body() prints it during the
// action.
void Threshhold::check(int64_t value, const std::string& description) {
    current_ = value;
    if (state_ == 1) {
        if (previous_ >= lower_ && value < lower_) {
            lowAction(description);
            state_ = 0;
        }
    } else if (previous_ <= upper_ && value > upper_) {
        highAction(description);
        state_ = 1;
    }
    // Updated on quiet checks too, since the next crossing is judged against it.
    previous_ = value;
}

void Threshhold::tellAdministrator(const std::string& subject, const std::string& body) {
    if (master_) master_->mailAdministrators(subject, body);
}

std::string Threshhold::body(const std::string& description, const std::string& phrase,
                             int64_t limit) const {
    return description + "\n" + label_ + phrase + formatScaled(limit, unit_) +
           "\nit is currently at " + formatScaled(current_, unit_);
}

void NotifyThreshhold::lowAction(const std::string& description) {
    std::string text =
        body(description, " has fallen below the specified lower Notify threshhold of ", lower_);
    dprintfx(dbg::ALWAYS, "%s\n", text.c_str());
    tellAdministrator(label_ + " Low", text);
}

void NotifyThreshhold::highAction(const std::string& description) {
    std::string text = body(
        description, " has recovered and is now above specified upper Notify threshhold of ", upper_);
    dprintfx(dbg::ALWAYS, "%s\n", text.c_str());
    tellAdministrator("Filesystem Space recovered", text);
}

void SuspendThreshhold::lowAction(const std::string& description) {
    act(description, 0);
}

void SuspendThreshhold::highAction(const std::string& description) {
    act(description, 1);
}

// Drain and resume commands go out while the text is being built; the log and accounting switches
// wait until the text has been logged and mailed, so a suspension is recorded before it turns the
// logs off. With no flag set, the text is still logged and mailed.
void SuspendThreshhold::act(const std::string& description, int on) {
    std::string text =
        on ? body(description, " has risen above the upper Suspend threshhold of ", upper_)
           : body(description, " has fallen below the specified lower Suspend threshhold of ",
                  lower_);
    const char* verb = on ? "resumed" : "stopped";
    if (flags_ & LOGS) text += std::string("\nQuernwright logs are being ") + verb;
    if (flags_ & SAVELOGS) text += std::string("\nQuernwright savelogs are being ") + verb;
    if (flags_ & SCHEDD) {
        text += on ? "\nSchedd is being resumed" : "\nSchedd is being drained";
        if (master_) on ? master_->sendResumeCommand(1) : master_->sendDrainCommand(1);
    }
    if (flags_ & STARTD) {
        text += on ? "\nStartd is being resumed" : "\nStartd is being drained";
        if (master_) on ? master_->sendResumeCommand(4) : master_->sendDrainCommand(4);
    }
    if (flags_ & HISTORY)
        text += std::string("\nAccounting is being turned ") + (on ? "on" : "off");
    if (flags_ & RESERVATION_HISTORY)
        text += std::string("\nReservation accounting is being turned ") + (on ? "on" : "off");
    dprintfx(dbg::ALWAYS, "%s\n", text.c_str());
    tellAdministrator(on ? "Quernwright resumed" : "Quernwright suspended", text);
    if (!master_) return;
    if (flags_ & LOGS) master_->enableLogs(on);
    if (flags_ & SAVELOGS) master_->enableSavelogs(on);
    if (flags_ & HISTORY) master_->enableAccounting(on);
    if (flags_ & RESERVATION_HISTORY) master_->enableReservationAccounting(on);
}

void TerminateThreshhold::lowAction(const std::string& description) {
    std::string text =
        "Quernwright is being terminated because " +
        body(description, " has fallen below the specified lower Terminate threshhold of ", lower_);
    // The reason must reach the log even while the logs are off.
    int previous = master_ ? master_->enableLogs(1) : 1;
    dprintfx(dbg::ALWAYS, "%s\n", text.c_str());
    // Restores the log switch to what it was before the message.
    if (master_) master_->enableLogs(previous);
    tellAdministrator("Quernwright terminated", text);
    // Comes last, after the reason has been logged and the mail requested.
    if (master_) master_->shutdown();
}
