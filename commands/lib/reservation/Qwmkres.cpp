/*
 * Builds a reservation request from the command line, submits it through qw_make_reservation and
 * turns the outcome into the exit status. readOptions fills one Request, checking each option by
 * itself, and checkTogether then applies the rules that span several options. After that
 * qwmkres_main copies numbers and pointers from the Request into the API record, so the Request
 * has to stay alive and unchanged until the call returns. The small message helpers print and
 * leave the exit to their callers, except badStart, which does not return.
 */
#include "commands/lib/reservation/Qwmkres.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/ApiProcess.h"
#include "api/QwApi.h"
#include "api/QwError.h"
#include "api/QwGetOpt.h"
#include "api/ReservationApi.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/jobcontrol/ApiCommand.h"
#include "commands/lib/jobcontrol/JobControl.h"
#include "commands/lib/reservation/ReservationCommand.h"
#include "log/Log.h"

namespace {

void usage() {
    dprintfx(0x83, 44, 90,
             "Usage: %1$s { -? | -H | -v | [ -q ] -t start_time -d duration { -n "
             "number_of_nodes | -h free | -h hostlist | -j jobstep | -f job_command_file | -c "
             "number_of_ks_cnodes | -F host_file } [ -U userlist ] [ -G grouplist ] [ -s { yes | "
             "no } ] [ -i { yes | no } ] [ -g group ] [ -m binding_method ] [ -e expiration ] }\n",
             MyName);
}

void help() {
    res_help_start(usage, 44);
    dprintfx(0x83, 44, 92,
             " -t start_time\n"
             "     For a one-time reservation, specifies the start time\n"
             "     of the reservation using the format: [mm/dd[/[cc]yy] ] HH:MM.\n"
             "     Hours must be specified using a 24-hour clock.\n\n"
             "     For a recurring reservation, specifies the\n"
             "     frequency at which the reservation will occur using the\n"
             "     crontab format of 'minute hour day_of_month month day_of_week'.\n"
             "     This string can be optionally followed by a start time (as described "
             "previously\n"
             "     for  a one-time reservation) to indicate a start time for the first "
             "occurrence.\n\n"
             " -d duration\n"
             "     Specifies the duration of the reservation in minutes.\n\n"
             " -n number_of_nodes\n"
             "     Specifies the number of nodes to reserve. For reserving a\n"
             "     number of Kestrane c-nodes, see the -c option.\n\n"
             " -h free\n"
             " -h hostlist\n"
             "     Specifies a blank-delimited list of machines to reserve.\n"
             "     To reserve every node in the Quernwright cluster,\n"
             "     the -h hostlist option will need to be used and if\n"
             "     any one of the nodes can not be reserved, the request will fail.\n"
             "     Specifying the reserved word free will reserve all machines\n"
             "     available for this reservation which currently have an active\n"
             "     Quern_startd daemon. The reservation request will succeed\n"
             "     if at least one node can be included in the reservation.\n\n"
             " -j jobstep\n"
             "     Specifies the job step whose requirements will be used to\n"
             "     determine what resources to reserve. The job step must be in an\n"
             "     idle-like state and takes the form [host.]jobid.stepid where:\n"
             "     host   - The name of the schedd machine to which the job was\n"
             "              submitted. The default is the local machine.\n"
             "     jobid  - The job ID assigned to the job when it was submitted. The\n"
             "              jobid is required.\n"
             "     stepid - The step ID assigned to the job step when it was submitted.\n"
             "              The stepid is required.\n"
             "     If the job step is of type kestrane, then only Kestrane c-nodes\n"
             "     will be reserved to satisfy the Kestrane resource requirements\n"
             "     of the job step.\n\n"
             " -f job_command_file\n"
             "     Specifies the full path to a job_command_file that will be\n"
             "     submitted and the first job step used to determine what nodes to\n"
             "     reserve. All job steps will be bound to the reservation, or if the\n"
             "     reservation request fails, be placed in the NotQueued state.\n"
             "     The jobid of the newly created job will be displayed.\n\n"
             RES_HELP_KS_CNODES
             RES_HELP_HOST_FILE
             "     If any one of the nodes cannot be reserved, the request will fail.\n\n"
             " -U userlist\n"
             "     Specifies a blank-delimited list of users who can use the\n"
             "     reservation.\n\n"
             " -G grouplist\n"
             "     Specifies a blank-delimited list of Quernwright groups\n"
             "     whose users can use the reservation.\n\n"
             " -s { yes | no }\n"
             "     Specifies SHARED mode if yes.\n"
             "     The default is not to share the reservation.\n\n"
             " -i { yes | no }\n"
             "     Specifies REMOVE_ON_IDLE mode if yes.\n"
             "     The default is not to remove the reservation automatically.\n"
             "     When the REMOVE_ON_IDLE option is used with a recurring\n"
             "     reservation, only the active occurrence will be removed.\n\n"
             " -g group\n"
             "     Specifies the Quernwright group that will own the reservation.\n\n"
             " -m binding_method\n"
             "     Specifies the method that  will be used when job steps are bound to a\n"
             "     reservation. Possible options are:\n"
             "     firm: Use firm-binding by default, but allow soft-binding\n"
             "     soft: Use soft-binding by default, but allow firm-binding\n\n"
             " -e expiration\n"
             "     Specifies the expiration date for a recurring reservation using the "
             "format\n"
             "     [mm/dd[/[cc]yy]HH:MM. Hours must be specified using a 24-hour clock.\n\n"
             "Note that it is possible for a time out to occur while this command is waiting "
             "for a response from the Quernwright central manager. Even if a time out occurs or "
             "the command process is killed, the command may still succeed. To determine if "
             "the request has been granted, issue the qwqres command.\n");
}

// Does not return, and readStart depends on that: right after its empty-list test it indexes w[0],
// which would be out of range if control came back.
[[noreturn]] void badStart(const std::string& value) {
    res_bad_start(value, usage);
}

// Prints the message and returns, so the caller must end the command itself before it touches the
// null value.
void missing(const char* option) {
    dprintfx(0x83, 43, 27, "%1$s: 7430-872 The argument for the %2$s option is missing or missing a blank.\n",
             MyName, option);
}

// Returns after printing. checkTogether uses it for the combinations with -P and then exits
// through the usage text.
void incompatible(const char* option, const char* other) {
    dprintfx(0x83, 1, 30, "%1$s: 7430-038 The %2$s option and the %3$s option are not compatible.\n",
             MyName, option, other);
}

// Puts single spaces between the words, so "12/24" and "10:00" become "12/24 10:00". An empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& w) {
    std::string out;
    for (const std::string& s : w) out += (out.empty() ? "" : " ") + s;
    return out;
}

// What the command line asks for.
struct Request {
    // The strings and lists here own the text that the API record later points into. The have
    // flags tell an option that was given from one left out, so that main can pass null for the
    // latter.
    bool quiet = false;
    bool recurring = false;
    bool haveStart = false, haveDuration = false, provisioning = false;
    // For a one-time reservation start holds the date and time. For a recurring one schedule holds
    // the crontab part, and start holds the first occurrence or stays empty.
    std::string start, schedule, expiration, group, machineType, methodOption;
    bool haveExpiration = false, haveGroup = false, haveMachineType = false;
    int duration = 0;
    // Zero means that no selection method has been read yet. readMethod stores 4 for -n, 6 for -h,
    // 9 for -j, 10 for -f, 21 for -c and 22 for -F, and main uses the number to decide what the
    // data pointer refers to.
    int dataType = 0;
    int count = 0;
    std::string dataText;
    std::vector<std::string> hosts, users, groups;
    bool shared = false, removeOnIdle = false;
    // Used when -m is absent. The value is ORed into the record's mode, so it must not overlap
    // bits 1 and 2, which carry the shared and remove-on-idle settings.
    int binding = 4;
};

// Gives the option list for the second half of the incompatibility message. The default branch
// serves -F, the one method letter without its own case.
const char* othersOf(char c) {
    switch (c) {
        case 'n': return "-h, -j, -f -c, -F";
        case 'h': return "-n, -j, -f, -c, -F";
        case 'j': return "-n, -h, -f, -c, -F";
        case 'f': return "-n, -h, -j, -c, -F";
        case 'c': return "-n, -h, -j, -f, -F";
        default: return "-n, -j, -f, -c, -h";
    }
}

// Sorts the -t argument by the sign of isRecurringReservation: negative is refused, positive is a
// crontab schedule and zero is a one-time start. A repeated -t replaces the earlier one. A
// schedule left from an earlier recurring -t does no harm, because it is read only while recurring
// is set.
void readStart(QwGetOpt& opt, Request& r) {
    std::vector<std::string> w = res_words(opt);
    if (w.empty()) badStart("");
    const int kind = isRecurringReservation(w[0].c_str());
    if (kind < 0) badStart(w[0]);
    r.haveStart = true;
    if (kind > 0) {
        // The schedule and its optional first start have to be one list entry. An unquoted
        // schedule that arrives as five words, such as 0 8 * * 1, ends here.
        if (w.size() > 1) badStart(joined(w));
        std::string schedule, start;
        if (parseCmdTimeInput(schedule, start, w[0].c_str()) != 0 || schedule.empty())
            badStart(w[0]);
        // The first start may be left out, but if present it needs a time of day. "12/24 10:00"
        // passes this test and "12/24" alone does not.
        if (!start.empty() && start.find(':') == std::string::npos) badStart(start);
        r.recurring = true;
        r.schedule = schedule;
        r.start = start;
        return;
    }
    // A one-time start is at most a date word and a time word.
    if (w.size() > 2) badStart(joined(w));
    r.recurring = false;
    r.start = joined(w);
    // The conversion serves as a validity test and its result is dropped. The record carries the
    // text itself.
    if (cvt_dateTime_to_utc(r.start.c_str(), MyName) < 0) badStart(r.start);
}

// One method of choosing machines; a second one ends the command.
void readMethod(QwGetOpt& opt, char c, Request& r) {
    // Any method read earlier trips this test, the same letter included, so "-n 2 -n 3" ends the
    // command just as "-n 2 -h free" does.
    if (r.dataType != 0) {
        res_not_compatible((std::string("-") + c).c_str(), othersOf(c));
        res_usage_exit(usage);
    }
    const char* v = opt.value();
    switch (c) {
        case 'n':
        case 'c': {
            const char* option = c == 'n' ? "-n" : "-c";
            if (!v) {
                missing(option);
                res_usage_exit(usage);
            }
            // Text that is not an integer ends with the usage. A number below 1, such as "-n 0",
            // gets the message about the minimum instead and exits with status 1.
            if (!res_integer(v, &r.count)) res_usage_exit(usage);
            if (r.count <= 0) {
                dprintfx(0x83, 43, 7, "%1$s: 7430-852 The minimum number of nodes that may be reserved is %2$ld.\n",
                         MyName, 1L);
                command_exit(1);
            }
            // Both counts share r.count, so the type is what tells nodes from c-nodes when the
            // record is filled.
            r.dataType = c == 'n' ? 4 : 21;
            return;
        }
        case 'h':
            // The word free gets no special treatment here. It travels in the host list like a
            // machine name.
            r.hosts = res_words(opt);
            if (r.hosts.empty()) {
                dprintfx(0x83, 14, 317,
                         "%1$s: 7430-250 No hostlist was specified. A hostlist is required with "
                         "the -h option.\n",
                         MyName);
                res_usage_exit(usage);
            }
            r.dataType = 6;
            return;
        // Serves -j, -f and -F, whose arguments stay plain text. Neither the form of the job step
        // nor the existence of a file is tested at this point.
        default: {
            const char* what = c == 'j' ? "jobstep" : c == 'f' ? "job_command_file" : "host_file";
            if (!v) {
                res_none_specified(what, what, (std::string("-") + c).c_str(), true);
                res_usage_exit(usage);
            }
            r.dataText = v;
            // checkTogether looks for 9 and 10 when -P is given, so a change to these numbers has
            // to be made there as well.
            r.dataType = c == 'j' ? 9 : c == 'f' ? 10 : 22;
            return;
        }
    }
}

// Accepts yes or no in any letter case and sends every other word to the usage. The exit for a
// null value must come before strcasecmp, which cannot take null. When the option is absent, the
// field keeps its default of false.
void yesNo(QwGetOpt& opt, const char* option, bool* out) {
    const char* v = opt.value();
    if (!v) {
        missing(option);
        res_usage_exit(usage);
    }
    if (strcasecmp(v, "yes") == 0)
        *out = true;
    else if (strcasecmp(v, "no") == 0)
        *out = false;
    else
        res_usage_exit(usage);
}

// Reads the options in the order given and stores them in r. Rules between options wait for
// checkTogether, since either option of a pair may come first.
void readOptions(int argc, char** argv, Request& r) {
    // The letters marked ^ here are the ones whose arguments are fetched as word lists through
    // res_words. The ones marked with a colon are read through opt.value().
    QwGetOpt opt(argc, argv, "qt^d:n:h^j:f:c:U^G^s:i:g:F:e^m:PT:");
    char c = 0;
    while (opt.next(&c) == 0) {
        const char* v = opt.value();
        switch (c) {
            case 'q': r.quiet = true; break;
            case 't': readStart(opt, r); break;
            case 'd':
                if (!v) {
                    missing("-d");
                    res_usage_exit(usage);
                }
                if (!res_integer(v, &r.duration)) res_usage_exit(usage);
                // Zero and negative durations stop here with status 1. A missing -d gets the same
                // message later, in checkTogether, but ends through the usage.
                if (r.duration <= 0) {
                    dprintfx(0x83, 43, 2, "%1$s: 7430-847 Duration of at least %2$ld minutes must be specified.\n",
                             MyName, 1L);
                    command_exit(1);
                }
                r.haveDuration = true;
                break;
            case 'n': case 'h': case 'j': case 'f': case 'c': case 'F':
                readMethod(opt, c, r);
                break;
            case 'U':
            case 'G': {
                // The reference picks the target list, so one body serves both letters. A second
                // -U or -G replaces the words of the first.
                std::vector<std::string>& list = c == 'U' ? r.users : r.groups;
                list = res_words(opt);
                if (list.empty()) {
                    const char* what = c == 'U' ? "userlist" : "grouplist";
                    res_none_specified(what, what, c == 'U' ? "-U" : "-G", c == 'U');
                    res_usage_exit(usage);
                }
                break;
            }
            case 's': yesNo(opt, "-s", &r.shared); break;
            case 'i': yesNo(opt, "-i", &r.removeOnIdle); break;
            case 'g':
                if (!v) {
                    res_none_specified("group", "group", "-g", false);
                    res_usage_exit(usage);
                }
                r.group = v;
                r.haveGroup = true;
                break;
            case 'm':
                // Zero marks an unknown method. Any other result replaces the default of 4 and
                // later becomes part of the mode.
                r.binding = res_binding_method(v);
                if (r.binding == 0) {
                    res_bad_binding_method();
                    res_usage_exit(usage);
                }
                break;
            case 'e': {
                std::vector<std::string> w = res_words(opt);
                r.expiration = joined(w);
                // The tests run from left to right, so the conversion sees one or two words and
                // not an empty string or a longer list. As with -t, the converted value is dropped
                // and the text is kept.
                if (w.empty() || w.size() > 2 ||
                    cvt_dateTime_to_utc(r.expiration.c_str(), MyName) < 0) {
                    res_bad_expiration(w.empty() ? std::string() : r.expiration, usage);
                }
                r.haveExpiration = true;
                break;
            }
            case 'P': r.provisioning = true; break;
            case 'T':
                if (!v) {
                    res_none_specified("machine_type", "machine_type", "-T", true);
                    res_usage_exit(usage);
                }
                r.machineType = v;
                r.haveMachineType = true;
                break;
            default:
                res_usage_exit(usage);
        }
    }
}

// The checks made once every option is read.
void checkTogether(Request& r) {
    // The checks run in a fixed order and the first failure ends the command, so the user sees one
    // problem at a time. A missing -t is reported as an empty start time.
    if (!r.haveStart) badStart("");
    if (r.haveMachineType && !r.provisioning) {
        dprintfx(0x83, 1, 690, "%1$s: 7430-416 The %2$s option must be specified with the %3$s option.\n",
                 MyName, "-T", "-P");
        res_usage_exit(usage);
    }
    if (!r.haveDuration) {
        dprintfx(0x83, 43, 2, "%1$s: 7430-847 Duration of at least %2$ld minutes must be specified.\n",
                 MyName, 1L);
        res_usage_exit(usage);
    }
    if (r.haveExpiration && !r.recurring) {
        dprintfx(0x83, 51, 6, "%1$s: 7430-777 The expiration time cannot be set for a one-time reservation.\n",
                 MyName);
        res_usage_exit(usage);
    }
    // Provisioning is refused with the two methods that take their needs from a job: type 9 from
    // -j and type 10 from -f. The other four methods pass.
    if (r.provisioning && (r.dataType == 9 || r.dataType == 10)) {
        incompatible("-P", "-f or -j");
        res_usage_exit(usage);
    }
    if (r.provisioning && r.recurring) {
        incompatible("-P", "recurring");
        res_usage_exit(usage);
    }
    if (r.recurring) {
        // Null tells the comparison that no first start was given. A negative result blames the
        // schedule and a positive one the start time, for example a first start at 09:00 for a
        // schedule that runs daily at 08:00. Zero lets the request through.
        const int rc = compareFirstOccurrence(r.start.empty() ? nullptr : r.start.c_str(),
                                              r.schedule.c_str());
        if (rc < 0) badStart(r.schedule);
        if (rc > 0) {
            res_bad_value(r.start.c_str(), "-t");
            dprintfx(0x83, 51, 7,
                     "%1$s: 7430-778 The start time specified for the first occurrence of a "
                     "reservation does not correspond to a time that the reservation is to "
                     "occur.\n",
                     MyName);
            res_usage_exit(usage);
        }
    }
    // Past this point dataType is one of the six method codes, which lets main choose the data
    // pointer without a case for zero.
    if (r.dataType == 0) {
        dprintfx(0x83, 45, 1,
                 "%1$s: 7430-875 The method for reserving nodes and the associated data must be "
                 "specified using one of the following options: %2$s.\n",
                 MyName, "-j, -n, -h, -f, -c, -F");
        res_usage_exit(usage);
    }
}

}  // namespace

int qwmkres_main(int argc, char** argv) {
    res_start("qwmkres", argc, argv, usage, help);
    Request r;
    readOptions(argc, argv, r);
    checkTogether(r);
    // Comes after all command-line checks, so a mistake in the options ends the command before the
    // API process is set up.
    api_process_for_request(1);

    QwError* error = nullptr;
    QW_RESERVATION_PARAM* record = nullptr;
    qw_init_reservation_param(410, &error, &record);
    if (!record) OutOfMemory();
    // The record gets pointers into r, not copies, so the strings must not be reassigned before
    // the call below. Null stands for an option that was not given.
    record->start_time = r.start.empty() ? nullptr : r.start.data();
    record->schedule = r.recurring ? r.schedule.data() : nullptr;
    record->expiration = r.haveExpiration ? r.expiration.data() : nullptr;
    record->duration = r.duration;
    record->data_type = r.dataType;
    // These are named locals because the record keeps pointers to their arrays. Temporaries would
    // be gone before qw_make_reservation reads them.
    ResWords hosts(r.hosts), users(r.users), groups(r.groups);
    // What data points to depends on data_type: an int for 4 and 21, an array of words for 6, and
    // plain text for 9, 10 and 22.
    if (r.dataType == 4 || r.dataType == 21)
        record->data = &r.count;
    else if (r.dataType == 6)
        record->data = hosts.array();
    else
        record->data = r.dataText.data();
    // Combines the flags into one number. With the default binding of 4, "-s yes" gives 1 | 4 = 5,
    // and "-s yes -i yes" gives 1 | 2 | 4 = 7.
    record->mode = (r.shared ? 1 : 0) | (r.removeOnIdle ? 2 : 0) | r.binding;
    record->users = users.array();
    record->groups = groups.array();
    record->group = r.haveGroup ? r.group.data() : nullptr;
    record->provisioning = r.provisioning ? 1 : 0;
    record->machine_type = r.haveMachineType ? r.machineType.data() : nullptr;

    // The record goes in by address and is read again afterwards, since the ID of the new
    // reservation is taken from it.
    const int rc = qw_make_reservation(410, &error, &record);
    if (rc != 0) {
        qw_error(&error, 1);
        // For this code the outcome is open: the request may still have been granted, so the text
        // points to qwqres and does not say that nothing was created. The exit status is 1 all the
        // same.
        if (rc == -5)
            dprintfx(0x83, 45, 29,
                     "%1$s: 7430-874 %2$s returns %3$s. Please use %4$s to check whether the "
                     "request has been granted.\n",
                     MyName, "qw_make_reservation()", reservation_rc(rc), "qwqres");
        else
            dprintfx(0x83, 45, 2,
                     "%1$s: 7430-876 The reservation has not been created. qw_make_reservation() "
                     "returns %2$s.\n",
                     MyName, reservation_rc(rc));
    } else {
        // Quiet mode drops just this success line, while errors are still printed. The ID list and
        // its first entry are both tested for null before printing.
        if (!r.quiet)
            dprintfx(0x83, 44, 1, "%1$s: The reservation %2$s has been successfully made.\n",
                     MyName, record->ID && record->ID[0] ? record->ID[0] : "");
        qw_error(&error, 1);
    }
    // No null test is needed, because deleting a null pointer does nothing.
    delete error;
    qw_free_reservation_param(record);
    // Any refusal is a failure to the shell.
    command_exit(rc == 0 ? 0 : 1);
}
