#include "commands/lib/frame/StepStatus.h"

#include <string>

#include "commands/lib/frame/ListingRecords.h"

namespace {
// The names of states 0 to 22, long and short; states 0, 15 and 17 go by
// their hold bits first, 3 by its checkpoint bit, 20 and 21 by what preempted them.
struct StateText {
    const char* name;
    const char* code;
};
constexpr StateText kStates[] = {
    {"Idle", "I"},
    {"Pending", "P"},
    {"Starting", "ST"},
    {"Running", "R"},
    {"Complete Pending", "CP"},
    {"Reject Pending", "XP"},
    {"Remove Pending", "RP"},
    {"Vacate Pending", "VP"},
    {"Completed", "C"},
    {"Rejected", "X"},
    {"Removed", "RM"},
    {"Vacated", "V"},
    {"Canceled", "CA"},
    {"Not Run", "NR"},
    {"Terminated", "TX"},
    {"Idle", "I"},
    {"Submission Error", "SX"},
    {"User Hold", "H"},
    {"Deferred", "D"},
    {"Not Queued", "NQ"},
    {"Preempted", "E"},
    {"Preempt Pending", "EP"},
    {"Resume Pending", "MP"},
};
constexpr int kStateCount = sizeof(kStates) / sizeof(kStates[0]);

// The held forms of states 0, 15 and 17; false when no hold bit is set.
bool holdText(uint32_t flags, bool long_form, std::string& out) {
    bool user = flags & qwq_flag::USER_HOLD;
    bool system = flags & qwq_flag::ANY_SYSTEM_HOLD;
    bool moving = flags & qwq_flag::MOVE_JOB_HOLD;
    if (user && system) {
        out = long_form ? (moving ? "User & System Hold (Move Job)" : "User & System Hold") : "HS";
    } else if (user) {
        out = long_form ? "User Hold" : "H";
    } else if (system) {
        out = long_form ? (moving ? "System Hold (MoveJob)" : "System Hold") : "S";
    } else {
        return false;
    }
    return true;
}
}  // namespace

const char* GetStepStatus(int state, int flags, int form, int* active, int* idle,
                          string preempt_method) {
    // An owned text: the long name of a preempted step carries the
    // preemption text, of any length.
    static std::string activity;
    bool long_form = form == 1;
    uint32_t bits = static_cast<uint32_t>(flags);
    *active = state == 1 || state == 2 || state == 3;
    *idle = state == 0 || state == 15;
    activity.clear();
    if (state < 0 || state >= kStateCount) {
        activity = long_form ? "Unknown" : "?";
        return activity.c_str();
    }
    if ((state == 0 || state == 15 || state == 17) && holdText(bits, long_form, activity)) {
        return activity.c_str();
    }
    if (!long_form) {
        activity = state == 3 && (bits & qwq_flag::CHECKPOINTING) ? "CK" : kStates[state].code;
        return activity.c_str();
    }
    if (state == 3 && (bits & qwq_flag::CHECKPOINTING)) {
        activity = "Checkpointing";
    } else if (state == 20) {
        activity = preempt_method.empty()
                       ? std::string("Preempted (user-initiated)")
                       : "Preempted (system-initiated-" + preempt_method.str() + ")";
    } else if (state == 21) {
        activity = preempt_method.empty() ? "Preempt Pending (user-initiated)"
                                          : "Preempt Pending (system-initiated)";
    } else {
        activity = kStates[state].name;
    }
    return activity.c_str();
}

bool StepCounts::add(int state, uint32_t flags) {
    if (state < 0 || state >= kStateCount) return false;
    switch (state) {
        case 0:
        case 15:
            if (flags & (qwq_flag::USER_HOLD | qwq_flag::SYSTEM_HOLD))
                ++held;
            else
                ++waiting;
            break;
        case 1:
        case 2:
        case 21:
        case 22:
            ++pending;
            break;
        case 3:
            ++running;
            break;
        case 17:
        case 18:
            ++held;
            break;
        case 19:
            // Not Queued: kept out of the queue by a limit, not held; it
            // waits for its turn to be queued.
            ++waiting;
            break;
        case 20:
            ++preempted;
            break;
        default:
            // Listed, but not counted: the summary names no class for it.
            ++ended;
            return true;
    }
    ++total;
    return true;
}
