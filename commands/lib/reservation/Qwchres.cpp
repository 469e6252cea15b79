/*
 * Turns the command line into an array of typed change records and sends it, with the reservation
 * ID, in one qw_change_reservation call. readOptions walks the options and hands them to small
 * readers that check the words and add records to a single Changes object; what is not a change is
 * kept in Line. Changes owns the values the records point to, so it has to live until the call is
 * over. The readers end the process themselves on words they refuse, before a request goes out.
 * Checks that need the whole command line come after the loop, in qwchres_main.
 */
#include "commands/lib/reservation/Qwchres.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/QwApi.h"
#include "api/QwError.h"
#include "api/QwGetOpt.h"
#include "api/ReservationApi.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/jobcontrol/JobControl.h"
#include "commands/lib/reservation/ReservationCommand.h"
#include "log/Log.h"

namespace {

// Handed as a function pointer to the shared res_ helpers. It only prints and returns, so
// qwchres_main can also call it directly and choose the exit status itself.
void usage() {
    dprintfx(0x83, 50, 90,
             "Usage: %1$s { -? | -H | -v | [ -q ] [ -t [ + | - ] start_time ] [ -d [ + | - ] "
             "duration ] [ -n [ + | - ] number_of_nodes | -h free | -h [ + | - ] hostlist | -j "
             "jobstep | -f job_command_file | -c number_of_ks_cnodes | -F host_file ] [ -U [ + | "
             "- ] userlist ] [ -G [ + | - ] grouplist ] [ -s { yes | no } ] [ -i { yes | no } ] "
             "[ -u user ] [ -g group ] [ -m binding_method ] [ -o ] [ -e expiration ] -R "
             "reservation }\n",
             MyName);
}

// The RES_HELP_ names in the middle of message 92 must be string literals, since the compiler
// joins them with their neighbours into one format. As in qwbind, the text is split in two so that
// res_help_reservation_id can print between the parts.
void help() {
    res_help_start(usage, 50);
    dprintfx(0x83, 50, 92,
             " -t [ + | - ] start_time\n"
             "     For a one-time reservation, specifies a new start time for the reservation.\n"
             "     If start_time is preceded by a + or -, the current start time is postponed "
             "or moved\n"
             "     closer, respectively, by the number of minutes specified. Otherwise,\n"
             "     a new start_time is specified using a 24-hour clock and the format\n"
             "     [mm/dd[/[cc]yy] ]HH:MM should be used to specify the new start time.\n\n"
             "     For a recurring reservation, start_time is specified using\n"
             "     the crontab format of 'minute hour day_of_month month day_of_week'.\n"
             "     If start_time is preceded by a + or -, the start time of every occurrence is "
             "moved\n"
             "     by the number of minutes specified. This would be equivalent to changing the\n"
             "     minute and hour field using the crontab format.\n\n"
             " -d [ + | - ] duration\n"
             "     Specifies a new duration for the reservation in minutes.\n"
             "     If duration is preceded by a + or -, the current duration\n"
             "     of the reservation is increased or decreased, respectively,\n"
             "     by the value specified.\n\n"
             " -n [ + | - ] number_of_nodes\n"
             "     Specifies a new request for the number of nodes to reserve.\n"
             "     If number_of_nodes is preceded by a + or -, the current\n"
             "     number of nodes in the reservation is increased or decreased,\n"
             "     respectively, by the value specified.\n\n"
             " -h free\n"
             " -h [ + | - ] hostlist\n"
             "     Specifies a change to the list of machines to be reserved.\n"
             "     When a blank-delimited hostlist is specified this indicates a\n"
             "     new list of hosts which are to be reserved. Specifying a + before\n"
             "     hostlist will add the listed machines to the reservation; - will remove\n"
             "     the listed machines. Note that when a hostlist is specified,\n"
             "     the first character of any hostname can not be + or -. Specifying\n"
             "     the reserved word free will reserve all machines available for this\n"
             "     reservation which currently have an active Quern_startd daemon;\n"
             "     the reservation change request will succeed if at least one node can\n"
             "     be included in the reservation.\n\n"
             " -j jobstep\n"
             "     Specifies a new request that a set of nodes or KS c-nodes that the\n"
             "     job step can run on be reserved. The job step takes the form\n"
             "     [host.]jobid.stepid where:\n"
             "     host   - The name of the schedd machine to which the job was\n"
             "              submitted. The default is the local machine.\n"
             "     jobid  - The job ID assigned to the job when it was submitted. The\n"
             "              jobid is required.\n"
             "     stepid - The step ID assigned to the job step when it was submitted.\n"
             "              The stepid is required.\n\n"
             " -f job_command_file\n"
             "     Specifies the full path to a new job_command_file that\n"
             "     will be submitted and the first job step used to determine what\n"
             "     resources to reserve. The jobid of the newly created job will be\n"
             "     displayed. All job steps will be bound to the reservation, or if\n"
             "     the modification request fails, be placed in the NotQueued state.\n\n"
             RES_HELP_KS_CNODES
             RES_HELP_HOST_FILE
             "     The host file is a full replacement of all the machines to be changed.\n"
             "     The reservation change request will succeed if at least one node\n"
             "     can be included in the reservation.\n\n"
             " -U [ + | - ] userlist\n"
             "     Specifies a new blank-delimited list of users who can use\n"
             "     the reservation. If the list of users is preceded by a + or -,\n"
             "     add those users to or remove those users from the existing\n"
             "     list of users that can use the reservation, respectively.\n\n"
             " -G [ + | - ] grouplist\n"
             "     Specifies a new blank-delimited list of Quernwright groups\n"
             "     that can use the reservation. If the list of groups is preceded\n"
             "     by a + or -, those groups will be added to or removed from the\n"
             "     existing list of groups, respectively.\n\n"
             " -s { yes | no }\n"
             "     SHARED mode is enabled when the reserved word \"yes\" is specified.\n"
             "     When the reserved word \"no\" is specified SHARED mode is disabled.\n\n"
             " -i { yes | no }\n"
             "     REMOVE_ON_IDLE mode is enabled when the reserved word \"yes\" is\n"
             "     specified. When the reserved word \"no\" is specified REMOVE_ON_IDLE mode\n"
             "     is disabled.\n\n"
             " -u user\n"
             "     Specifies a new user ID that will own the reservation.\n\n"
             " -g group\n"
             "     Specifies a new Quernwright group that will own the reservation.\n\n"
             " -m binding_method\n"
             "     Specifies the method that will be used when job steps are bound to a\n"
             "     reservation. Possible options are:\n"
             "     firm: Use firm-binding by default, but allow soft-binding\n"
             "     soft: Use soft-binding by default, but allow firm-binding\n\n"
             " -o\n"
             "     Modify only a single occurrence of a recurring reservation. If the "
             "reservation\n"
             "     is currently active, then that occurrence is modified; otherwise, the next "
             "occurrence\n"
             "     of the reservation will be modified.\n\n"
             " -e expiration\n"
             "     Specifies the expiration date for a recurring reservation using the format\n"
             "     [mm/dd[/[cc]yy]HH:MM. Hours must be specified using a 24-hour clock.\n\n"
             " -R reservation\n"
             "     Specifies the reservation ID to be modified. Input\n"
             "     for reservation ID takes the form [host.]rid[.r] where:\n");
    res_help_reservation_id();
    dprintfx(0x83, 50, 93,
             "\n\nNote that it is possible for a time out to occur while this command is "
             "waiting for a response from the Quernwright central manager. Even if a time out "
             "occurs or the command process is killed, the command may still succeed. To "
             "determine if the request has been granted, issue the qwqres command.\n");
}

// The most changes one request carries.
constexpr size_t kMaxChanges = 255;

// The change records with the values they point to, owned here.
class Changes {
  public:
    // The int gets a heap cell of its own, so the address kept in the record stays good when ints_
    // grows. An int stored directly in the vector would leave earlier records pointing at freed
    // memory after a reallocation.
    void addInt(int type, int value) {
        ints_.push_back(std::make_unique<int>(value));
        add(type, ints_.back().get());
    }
    // The string object stays put on the heap, and so does its text, even a short one that is
    // stored inside the object itself.
    void addText(int type, const std::string& text) {
        texts_.push_back(std::make_unique<std::string>(text));
        add(type, texts_.back()->data());
    }
    void addList(int type, const std::vector<std::string>& words) {
        lists_.push_back(std::make_unique<List>());
        List& l = *lists_.back();
        // Words are copied first and pointers taken afterwards, because a vector that grows moves
        // its strings, and the text of short ones moves with them. The closing null marks the end:
        // two names make three pointers.
        l.words = words;
        for (std::string& w : l.words) l.array.push_back(w.data());
        l.array.push_back(nullptr);
        add(type, l.array.data());
    }
    // Finds whether at least one record of the type exists; repeated options are not merged, so
    // there may be several.
    bool has(int type) const {
        for (const auto& r : records_)
            if (r->type == type) return true;
        return false;
    }
    size_t size() const { return records_.size(); }
    // The null-terminated array.
    QW_RES_CHANGE_PARAM** array() {
        // Rebuilt from the records on each call, so the pointer from an earlier call must not be
        // used after a later one. A change added after a call appears only in the next array. The
        // caller gets a view and must not free it.
        pointers_.clear();
        for (auto& r : records_) pointers_.push_back(r.get());
        pointers_.push_back(nullptr);
        return pointers_.data();
    }

  private:
    // The pointers in array lead into words, so neither may be altered once addList has filled
    // them.
    struct List {
        std::vector<std::string> words;
        std::vector<char*> array;
    };
    void add(int type, void* data);

    // Owns the records; the data pointer in each leads into ints_, texts_ or lists_, which
    // therefore must not lose elements while records exist.
    std::vector<std::unique_ptr<QW_RES_CHANGE_PARAM>> records_;
    std::vector<QW_RES_CHANGE_PARAM*> pointers_;
    std::vector<std::unique_ptr<int>> ints_;
    std::vector<std::unique_ptr<std::string>> texts_;
    std::vector<std::unique_ptr<List>> lists_;
};

void Changes::add(int type, void* data) {
    // Tested before the record goes in: the 255th change is still accepted and the 256th ends the
    // command. A repeated option takes up a new place each time.
    if (records_.size() >= kMaxChanges) {
        dprintfx(FRAME_ERROR, 202, 261, "%1$s: At most %2$d changes may be asked in one request.\n",
                 MyName, static_cast<int>(kMaxChanges));
        res_usage_exit(usage);
    }
    records_.push_back(std::make_unique<QW_RES_CHANGE_PARAM>(QW_RES_CHANGE_PARAM{type, data}));
}

// Being noreturn, it lets readStart go on after a failed check without a return or an else, for
// instance to index w once an empty list is ruled out.
[[noreturn]] void badStart(const std::string& value) {
    res_bad_start(value, usage);
}

// The option is given with its dash, as in "-n", because it is printed as it stands.
[[noreturn]] void missing(const char* option) {
    dprintfx(0x83, 43, 27,
             "%1$s: 7430-872 The argument for the %2$s option is missing or missing a blank.\n",
             MyName, option);
    res_usage_exit(usage);
}

// A signed value: relative when its first word carries + or -; its number,
// or usage for any other word.
bool signedValue(const std::vector<std::string>& w, int* value) {
    // The sign has to be looked at in the text, since the number alone could not tell +5 from 5:
    // the first is relative, the second a new value. The list must not be empty, which the callers
    // test beforehand.
    const bool relative = w[0][0] == '+' || w[0][0] == '-';
    if (w[0] == "+" || w[0] == "-") {
        // A lone sign needs exactly one unsigned number behind it. The words - 15 give -15, while
        // - -15 or a bare - end in usage.
        if (w.size() != 2 || !res_integer(w[1].c_str(), value) || w[1][0] == '+' || w[1][0] == '-')
            res_usage_exit(usage);
        if (w[0] == "-") *value = -*value;
    } else if (w.size() != 1 || !res_integer(w[0].c_str(), value)) {
        res_usage_exit(usage);
    }
    return relative;
}

// A list with + (add) or - (take away) before it: the offset of the code
// (0 a new list, 1 add, 2 take away) and the names.
int signedList(std::vector<std::string> w, std::vector<std::string>* names) {
    int offset = 0;
    // The list is a copy, so the sign can be cut off without touching the caller's words. Both "+
    // a b" and "+a b" give offset 1 with the names a and b. A lone "+" gives offset 1 and no
    // names, which the caller has to catch.
    if (!w.empty() && (w[0][0] == '+' || w[0][0] == '-')) {
        offset = w[0][0] == '+' ? 1 : 2;
        if (w[0].size() == 1)
            w.erase(w.begin());
        else
            w[0].erase(0, 1);
    }
    *names = w;
    return offset;
}

// Tells three forms apart, by the leading sign first and then by isRecurringReservation: a shift
// in minutes (type 1), a date and time (type 0) or a crontab schedule (type 25), which may bring a
// start of its own. Words that fail a test end the command, so a record is added only for a form
// that has passed.
void readStart(QwGetOpt& opt, Changes& changes) {
    std::vector<std::string> w = res_words(opt);
    if (w.empty()) badStart("");
    if (w[0][0] == '+' || w[0][0] == '-') {
        int v = 0;
        // The returned flag is not needed, as the sign has just been seen. -t + 30 sends 30 and -t
        // -15 sends -15, both as type 1.
        signedValue(w, &v);
        changes.addInt(1, v);
        return;
    }
    // An answer of 0 leads to the one-time date, a negative one is refused below, and a positive
    // one leads to the crontab form.
    const int kind = isRecurringReservation(w[0].c_str());
    if (kind == 0) {
        if (w.size() > 2) badStart(w[0] + " " + w[1] + " " + w[2]);
        // Date and time are joined by one blank, as in 07/04 10:30. A single word such as 10:30
        // keeps a blank behind it, and a second word that begins with - is not joined.
        const std::string text = w[0] + " " + (w.size() > 1 && w[1][0] != '-' ? w[1] : "");
        // The conversion serves only as a test: its result is dropped and the text itself goes
        // into the request.
        if (cvt_dateTime_to_utc(text.c_str(), MyName) < 0) badStart(text);
        changes.addText(0, text);
        return;
    }
    // The crontab fields have to arrive as one word, so the user must quote them in the shell; a
    // second word is refused.
    if (kind < 0 || w.size() > 1) badStart(w[0]);
    // One word can carry both parts. The schedule is required, while an empty start just means
    // that none was given.
    std::string schedule, start;
    if (parseCmdTimeInput(schedule, start, w[0].c_str()) != 0 || schedule.empty())
        badStart(w[0]);
    if (!start.empty() && start.find(':') == std::string::npos) badStart(start);
    if (compareFirstOccurrence(nullptr, schedule.c_str()) != 0) badStart(schedule);
    // One -t can thus add two records, the schedule as 25 and the start as 0, the code a one-time
    // date also uses. The tests all come before the first add.
    changes.addText(25, schedule);
    if (!start.empty()) changes.addText(0, start);
}

// Serves -h, -U and -G. A list can be empty in two ways: no word at all, which ends in the usage
// text, or a sign with no name behind it, which shows only after signedList and ends with status
// 1.
void listChange(QwGetOpt& opt, char c, Changes& changes) {
    std::vector<std::string> names;
    std::vector<std::string> w = res_words(opt);
    if (w.empty()) {
        if (c == 'h') {
            dprintfx(0x83, 14, 317,
                     "%1$s: 7430-250 No hostlist was specified. A hostlist is required with the "
                     "-h option.\n",
                     MyName);
        } else {
            const char* what = c == 'U' ? "userlist" : "grouplist";
            res_none_specified(what, what, c == 'U' ? "-U" : "-G", false);
        }
        res_usage_exit(usage);
    }
    const int offset = signedList(w, &names);
    if (names.empty()) {
        if (c == 'h')
            dprintfx(0x83, 14, 322,
                     "%1$s: 7430-262 Encountered one or more errors while processing the list "
                     "of host names.\n",
                     MyName);
        else if (c == 'U')
            print_user_list_error();
        else
            print_group_list_error();
        command_exit(1);
    }
    // Each list option has three codes in a row, in the order of the offsets: 6, 7, 8 for -h, 11,
    // 12, 13 for -U and 14, 15, 16 for -G. So -U + u1 adds type 12 and -h - n1 adds type 8. The
    // word free gets no special treatment and goes out as a list of one name.
    const int base = c == 'h' ? 6 : c == 'U' ? 11 : 14;
    changes.addList(base + offset, names);
}

// Expects one of the six letters that readOptions sends to methodOption; F is the one answered by
// the default case.
const char* othersOf(char c) {
    switch (c) {
        case 'n': return "-h, -j, -f, -c, -F";
        case 'h': return "-n, -j, -f, -c, -F";
        case 'j': return "-n, -h, -f, -c, -F";
        case 'f': return "-n, -h, -j, -c, -F";
        case 'c': return "-n, -h, -j, -f, -F";
        default: return "-n, -j, -f, -c, -h";
    }
}

// What the options say besides the change records. method is set once one of -n, -h, -j, -f, -c
// and -F has been seen, and rid stays null until -R is read.
struct Line {
    bool quiet = false;
    bool occurrence = false;
    const char* rid = nullptr;
    bool method = false;
};

// These six options are rival ways to say what to reserve, so l.method lets one of them through.
// -n and -h collect their words with res_words, and the others use the single value v.
void methodOption(QwGetOpt& opt, char c, Line& l, Changes& changes) {
    // The same letter twice counts as well: -n 2 -n 3 ends here.
    if (l.method) {
        res_not_compatible((std::string("-") + c).c_str(), othersOf(c));
        res_usage_exit(usage);
    }
    l.method = true;
    const char* v = opt.value();
    switch (c) {
        case 'n': {
            std::vector<std::string> w = res_words(opt);
            if (w.empty()) missing("-n");
            int n = 0;
            const bool relative = signedValue(w, &n);
            // Type 5 is a change to the count and type 4 a new count: -n 8 sends type 4 with 8, -n
            // -2 sends type 5 with -2.
            changes.addInt(relative ? 5 : 4, n);
            return;
        }
        case 'h':
            listChange(opt, c, changes);
            return;
        case 'c': {
            int n = 0;
            if (!v) missing("-c");
            // signedValue is not used, because -c has the single code 21 and no relative form.
            if (!res_integer(v, &n)) res_usage_exit(usage);
            changes.addInt(21, n);
            return;
        }
        // Takes -j, -f and -F, which differ in wording and in their codes 9, 10 and 22. Here the
        // text is tested only for being present.
        default: {
            const char* what = c == 'j' ? "jobstep" : c == 'f' ? "job_command_file" : "host_file";
            if (!v) {
                res_none_specified(what, what, (std::string("-") + c).c_str(), c == 'F');
                res_usage_exit(usage);
            }
            changes.addText(c == 'j' ? 9 : c == 'f' ? 10 : 22, v);
            return;
        }
    }
}

// The whole word must match, in upper or lower case: YES passes, y ends in usage. The answer is
// sent as 1 or 0 under the type the caller gives.
void yesNo(QwGetOpt& opt, const char* option, int type, Changes& changes) {
    const char* v = opt.value();
    if (!v) missing(option);
    if (strcasecmp(v, "yes") == 0)
        changes.addInt(type, 1);
    else if (strcasecmp(v, "no") == 0)
        changes.addInt(type, 0);
    else
        res_usage_exit(usage);
}

void readOptions(int argc, char** argv, Line& l, Changes& changes) {
    // Letters marked # or ^ are those whose words are gathered with res_words, and those with a
    // colon are read through opt.value(). A new option needs the mark that fits the way its case
    // reads it.
    QwGetOpt opt(argc, argv, "qt#d#n#h#j:f:c:U#G#s:i:u:g:m:oe^R:F:");
    char c = 0;
    while (opt.next(&c) == 0) {
        // Fetched before it is known whether the letter has a value, so the cases that use v test
        // it for null first.
        const char* v = opt.value();
        switch (c) {
            case 'q': l.quiet = true; break;
            case 't': readStart(opt, changes); break;
            case 'd': {
                std::vector<std::string> w = res_words(opt);
                if (w.empty()) missing("-d");
                int d = 0;
                const bool relative = signedValue(w, &d);
                // Type 3 is a change to the duration and type 2 a new one: -d +30 sends type 3
                // with 30, -d 90 sends type 2 with 90.
                changes.addInt(relative ? 3 : 2, d);
                break;
            }
            case 'n': case 'h': case 'j': case 'f': case 'c': case 'F':
                methodOption(opt, c, l, changes);
                break;
            case 'U':
            case 'G':
                listChange(opt, c, changes);
                break;
            case 's': yesNo(opt, "-s", 17, changes); break;
            case 'i': yesNo(opt, "-i", 18, changes); break;
            case 'u':
            case 'g':
                if (!v) {
                    const char* what = c == 'u' ? "user" : "group";
                    res_none_specified(what, what, c == 'u' ? "-u" : "-g", false);
                    res_usage_exit(usage);
                }
                changes.addText(c == 'u' ? 19 : 20, v);
                break;
            case 'm': {
                if (!v) {
                    res_bad_binding_method();
                    res_usage_exit(usage);
                }
                const int m = res_binding_method(v);
                // Stopped here so that a record of type 23 always carries a nonzero method.
                if (m == 0) {
                    dprintfx(0x83, 51, 8, "%1$s: 7430-895 The binding method must be soft or firm..\n",
                             MyName);
                    res_usage_exit(usage);
                }
                changes.addInt(23, m);
                break;
            }
            case 'o':
                // Kept twice: the record of type 26 goes into the request, and the flag is for
                // qwchres_main, which looks at it when all options have been read.
                l.occurrence = true;
                changes.addInt(26, 1);
                break;
            case 'e': {
                std::vector<std::string> w = res_words(opt);
                // This call must not return, since w[0] is read further down.
                if (w.empty()) res_bad_expiration("", usage);
                if (w.size() > 2) res_usage_exit(usage);
                // Joins a date and a time with one blank, as in 12/31 23:59; unlike in readStart,
                // a single word gets no blank behind it. Here too the conversion below is only a
                // test, and the text is what is sent.
                const std::string text = w[0] + (w.size() > 1 ? " " + w[1] : "");
                if (cvt_dateTime_to_utc(text.c_str(), MyName) < 0) res_bad_expiration(text, usage);
                changes.addText(24, text);
                break;
            }
            case 'R':
                if (!v) {
                    res_none_specified("reservation", "reservation", "-R", false);
                    res_usage_exit(usage);
                }
                // An ID that names a single occurrence is refused although it is well formed; in
                // this command an occurrence is chosen with -o.
                if (parseReservationIdType(v) == reservation_id_kind::INVALID ||
                    parseReservationIdType(v) == reservation_id_kind::OCCURRENCE) {
                    res_bad_value(v, "-R");
                    res_bad_reservation_id();
                    res_usage_exit(usage);
                }
                // Kept as a plain pointer, unlike the option texts that addText copies, so it must
                // stay valid up to the last message. Of several -R options the last one counts.
                l.rid = v;
                break;
            default:
                // Words that belong to no option end here too, as there is no '@' case like the
                // one in qwbind.
                res_usage_exit(usage);
        }
    }
}

}  // namespace

int qwchres_main(int argc, char** argv) {
    res_start("qwchres", argc, argv, usage, help);
    Line l;
    Changes changes;
    readOptions(argc, argv, l, changes);
    // -R alone asks for no change, so the usage is shown, nothing is sent and the status is 0.
    // When the ID is missing as well, this test fails and the next block reports that.
    if (changes.size() == 0 && l.rid) {
        usage();
        command_exit(0);
    }
    if (!l.rid) {
        dprintfx(0x83, 43, 24, "%1$s: 7430-869 7430-869 Reservation ID is required.\n", MyName);
        res_usage_exit(usage);
    }
    if (l.occurrence) {
        for (int type : {23, 24, 20, 14, 15, 16, 19, 11, 12, 13})
            if (changes.has(type)) {
                dprintfx(0x83, 43, 23, "%1$s: 7430-868 Incompatible options specified.\n", MyName);
                break;
            }
    }
    // The call wants the address of a writable char*, so the ID is copied, and the copy has to
    // live until the call returns. The messages afterwards use l.rid.
    std::string id = l.rid;
    char* idText = id.data();
    QwError* error = nullptr;
    const int rc = qw_change_reservation(410, &error, &idText, changes.array());
    if (rc != 0) {
        // Comes first, so that details held in error are printed ahead of the command's own
        // summary.
        qw_error(&error, 1);
        // Code -5 leaves the outcome open, so the user is sent to qwqres instead of being told
        // that the request failed. The exit status is 1 all the same.
        if (rc == -5) {
            dprintfx(0x83, 45, 29,
                     "%1$s: 7430-874 %2$s returns %3$s. Please use %4$s to check whether the "
                     "request has been granted.\n",
                     MyName, "qw_change_reservation()", reservation_rc(rc), "qwqres");
        } else {
            // For -18 the synopsis is printed before the failure line; usage returns, so the
            // message still follows.
            if (rc == -18) usage();
            dprintfx(0x83, 43, 22, "%1$s: 7430-867 Unable to complete the request. %2$s returns %3$s.\n",
                     MyName, "qw_change_reservation()", reservation_rc(rc));
        }
    } else if (!l.quiet) {
        // The id of a job submitted with -f, before the answer.
        qw_error(&error, 1);
        // With -q neither this line nor the qw_error output before it appears, whereas refusals
        // are printed in any case.
        dprintfx(0x83, 50, 16,
                 "%1$s: The request to change reservation %2$s has been sent to Quernwright.\n",
                 MyName, l.rid);
    }
    // A null pointer is allowed here, so the branches above can all end at this line.
    delete error;
    command_exit(rc == 0 ? 0 : 1);
}
