#include "commands/lib/reservation/Qwrmres.h"

#include <cstring>
#include <string>
#include <vector>

#include "api/QwError.h"
#include "api/QwGetOpt.h"
#include "api/ReservationApi.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/reservation/ReservationCommand.h"
#include "log/Log.h"

namespace {

void usage() {
    dprintfx(0x83, 48, 90,
             "Usage: %1$s { -? | -H | -v | [ -q ] [ -b begin_time ] [ -e end_time  ] { [ -u "
             "userlist ] [ -g grouplist ] [ -h all | -h hostlist ] [ -B all | -B "
             "base_partition_list ] | -R { all | reservationlist ] } }\n",
             MyName);
}

void help() {
    res_help_start(usage, 48);
    dprintfx(0x83, 48, 92,
             " -b begin_time\n"
             "     Specifies a begin time using the format [mm/dd[/[cc]yy] ]HH:MM.\n"
             "     For a recurring reservation, occurrences that are active at or after the "
             "specified begin time will be canceled.\n\n"
             " -e end_time\n"
             "     Specifies an end time using the format [mm/dd[/[cc]yy] ]HH:MM.\n"
             "     For a recurring reservation, occurrences that are active at or before the "
             "specified end time will be canceled.\n\n"
             " -u userlist\n"
             "     Specifies a blank-delimited list of user IDs.\n"
             "     Reservations owned by each of these users will be canceled.\n\n"
             " -g grouplist\n"
             "     Specifies a blank-delimited list of Quernwright groups.\n"
             "     Reservations owned by each of these groups will be canceled.\n\n"
             " -h all\n"
             " -h hostlist\n"
             "     Specifies a blank-delimited list of machines or all machines.\n"
             "     Reservations to be canceled use one or more of these machines.\n\n"
             " -B all\n"
             " -B base_partition_list\n"
             "     Specifies a blank-delimited list of Kestrane BPs or all BPs.\n"
             "     Reservations to be canceled use one or more of these Kestrane BPs.\n\n"
             " -R reservationlist | all\n"
             "     Specifies a blank-delimited list of reservation IDs\n"
             "     to be canceled. A Quernwright administrator can specify the\n"
             "     reserved word \"all\" to cancel all reservations in the system.\n"
             "     Non-administrators can specify the reserved word \"all\" to\n"
             "     cancel all of the reservations that they own. Input for the\n"
             "     reservation IDs must be in the form [host.]rid[.r] where:\n");
    res_help_reservation_id();
    dprintfx(0x83, 48, 93,
             "\n     oid - Is the occurrence ID of a recurring reservation. Optional.\n\n");
}

void badTime() {
    dprintfx(0x83, 49, 4,
             "%1$s: 7430-891  The time must be specified using the format:  "
             "[mm/dd[/[cc]yy] ]HH:MM.\n",
             MyName);
}

// The words of a list option as owned texts; empty when it took none.
std::vector<std::string> words(QwGetOpt& opt) {
    std::vector<std::string> out;
    if (!opt.check_valid_optlist()) return out;
    for (char** w = opt.list(); w && *w; ++w) out.emplace_back(*w);
    return out;
}

// The words of -b or -e joined and checked: one or two words, with a colon,
// a time that exists. Ends the command otherwise.
std::string windowTime(QwGetOpt& opt, const char* option, int64_t* at) {
    std::vector<std::string> w = words(opt);
    std::string text;
    for (const std::string& s : w) text += (text.empty() ? "" : " ") + s;
    *at = w.empty() || w.size() > 2 || text.find(':') == std::string::npos
              ? -1
              : cvt_dateTime_to_utc(text.c_str(), MyName);
    if (*at < 0) {
        res_bad_value(text.c_str(), option);
        badTime();
        res_usage_exit(usage);
    }
    return text;
}

}  // namespace

int qwrmres_main(int argc, char** argv) {
    res_start("qwrmres", argc, argv, usage, help);
    bool quiet = false, haveR = false, windowBeforeR = false;
    std::vector<std::string> ids, users, groups, hosts, bps;
    std::string begin, end;
    int64_t beginAt = -1, endAt = -1;
    QwGetOpt opt(argc, argv, "qb^e^u^g^h^B^R^");
    char c = 0;
    while (opt.next(&c) == 0) {
        switch (c) {
            case 'q':
                quiet = true;
                break;
            case 'b':
                begin = windowTime(opt, "-b", &beginAt);
                windowBeforeR = windowBeforeR || !haveR;
                break;
            case 'e':
                end = windowTime(opt, "-e", &endAt);
                windowBeforeR = windowBeforeR || !haveR;
                break;
            case 'u':
                users = words(opt);
                if (users.empty()) {
                    res_none_specified("userlist", "userlist", "-u", false);
                    res_usage_exit(usage);
                }
                break;
            case 'g':
                groups = words(opt);
                if (groups.empty()) {
                    res_none_specified("grouplist", "grouplist", "-g", false);
                    res_usage_exit(usage);
                }
                break;
            case 'h':
            case 'B': {
                std::vector<std::string>& list = c == 'h' ? hosts : bps;
                list = words(opt);
                if (list.empty()) {
                    if (c == 'h')
                        dprintfx(0x83, 14, 317,
                                 "%1$s: 7430-250 No hostlist was specified. A hostlist is "
                                 "required with the -h option.\n",
                                 MyName);
                    else
                        dprintfx(0x83, 45, 3,
                                 "%1$s: 7430-877 A base_partition_list was not specified. A "
                                 "base_partition_list is required with the -B option.\n",
                                 MyName);
                    res_usage_exit(usage);
                }
                if (!hosts.empty() && !bps.empty()) {
                    res_not_compatible("-B", "-h");
                    res_usage_exit(usage);
                }
                break;
            }
            case 'R': {
                if (haveR) res_usage_exit(usage);
                haveR = true;
                ids = words(opt);
                if (ids.empty()) {
                    res_none_specified("reservationlist", "reservationlist", "-R", false);
                    res_usage_exit(usage);
                }
                if (ids[0] == "all") {
                    if (ids.size() > 1) res_usage_exit(usage);
                    break;
                }
                for (const std::string& id : ids) {
                    const int kind = parseReservationIdType(id.c_str());
                    // An occurrence with a window given before it says two
                    // things at once.
                    if (kind == reservation_id_kind::INVALID ||
                        (kind == reservation_id_kind::OCCURRENCE && windowBeforeR)) {
                        res_bad_value(id.c_str(), "-R");
                        res_bad_reservation_id();
                        res_usage_exit(usage);
                    }
                }
                break;
            }
            default:
                res_usage_exit(usage);
        }
    }
    if ((beginAt >= 0 && endAt < 0) || (beginAt >= 0 && beginAt >= endAt)) {
        // The times read; what is wrong is the window they make.
        if (endAt < 0)
            dprintfx(FRAME_ERROR,
                     "%s: -b %s needs -e: a window of occurrences to remove has a begin time "
                     "and an end time.\n",
                     MyName, begin.c_str());
        else
            dprintfx(FRAME_ERROR,
                     "%s: the begin time -b %s is not earlier than the end time -e %s.\n",
                     MyName, begin.c_str(), end.c_str());
        badTime();
        res_usage_exit(usage);
    }
    if (!haveR && users.empty() && groups.empty() && hosts.empty() && bps.empty() &&
        beginAt < 0 && endAt < 0)
        res_usage_exit(usage);

    QW_REMOVE_RESERVATION_PARAM record;
    if (qw_init_remove_reservation_param(410, &record) != 0) {
        res_refused(-2, "qw_remove_reservation()", "qwqres", nullptr);
        command_exit(1);
    }
    ResWords idWords(ids), userWords(users), groupWords(groups), hostWords(hosts), bpWords(bps);
    record.ID = idWords.array();
    record.user_list = userWords.array();
    record.group_list = groupWords.array();
    record.host_list = hostWords.array();
    record.bp_list = bpWords.array();
    record.begin = begin.empty() ? nullptr : begin.data();
    record.end = end.empty() ? nullptr : end.data();
    QwError* error = nullptr;
    const int rc = qw_remove_reservation_xtnd(410, &error, &record);
    if (rc != 0)
        res_refused(rc, "qw_remove_reservation()", "qwqres", &error);
    else if (!quiet)
        dprintfx(0x83, 48, 1,
                 "%1$s: The request to remove reservations has been sent to the central "
                 "manager.\n",
                 MyName);
    delete error;
    command_exit(rc == 0 ? 0 : 1);
}
