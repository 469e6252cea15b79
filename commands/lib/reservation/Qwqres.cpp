/*
 * Asks the central manager for reservations and prints them as a table, a long listing or raw
 * lines. The options are gathered in a Line, and setRequest turns its names and ids into the
 * query's selection. The time window is not part of that selection: it goes to the
 * ReservationListing, along with the full ids from -R. The listing must therefore exist before
 * setRequest runs, and the query must hold its objects until printing is done. An empty result
 * counts as success, while a failed query exits with status 1.
 */
#include "commands/lib/reservation/Qwqres.h"

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "api/ApiProcess.h"
#include "api/ApiTargets.h"
#include "api/QwGetOpt.h"
#include "api/QwQuery.h"
#include "api/ReservationApi.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/frame/DisplayRecord.h"
#include "commands/lib/jobcontrol/JobControl.h"
#include "commands/lib/reservation/ReservationCommand.h"
#include "commands/lib/reservation/ReservationListing.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/Reservation.h"

namespace {

void usage() {
    dprintfx(0x83, 52, 90,
             "Usage: %1$s { -? | -H | -v | -W | [ -l | -r ] [ -s ] [ [ -u userlist ] [ -g "
             "grouplist ] [ -h all | -h hostlist ] [ -B all | -B base_partition_list ] [ -b "
             "begin_time ] [ -e end_time ] | -R reservationlist ] }\n",
             MyName);
}

void help() {
    usage();
    dprintfx(0x83, 52, 91,
             "\nOptions:\n\n"
             " -?  Provides a short usage message.\n\n"
             " -H  Provides extended help information.\n\n"
             " -v  Produces the name of the command, release number, service level,\n"
             "     service level date, and lowest level of the operating system to\n"
             "     run this release.\n\n"
             " -W  Specifies that the width of columns in tabular output will be\n"
             "     increased to fit widest entry.\n\n"
             " -l  Specifies that a long listing be generated for each\n"
             "     reservation to be queried.\n\n"
             " -r  Specifies raw mode for output. Each reservation will occupy\n"
             "     one line with the output fields separated by an exclamation point(!).\n\n"
             " -s  Specifies that short hostnames will be used in the output\n"
             "     of machine names.\n\n"
             " -u userlist\n"
             "     Specifies a blank-delimited list of users. Reservations\n"
             "     to be queried are owned by one of these users.\n\n"
             " -g grouplist\n"
             "     Specifies a blank-delimited list of Quernwright groups.\n"
             "     Reservations to be queried are owned by one of these groups.\n\n"
             " -h all\n"
             " -h hostlist\n"
             "     Specifies a blank-delimited list of machines or all machines. Reservations\n"
             "     to be queried use one or more of these machines.\n\n"
             " -B all\n"
             " -B base_partition_list\n"
             "     Specifies all or a blank-delimited list of base partitions\n"
             "     in the Kestrane system. Reservations to be queried use\n"
             "     one or more of these base partitions.\n\n"
             " -b begin_time\n"
             "     Reservations to be queried are active at or after the\n"
             "     specified begin time.\n"
             "     The -b flag can be used in conjunction with the -e flag to query\n"
             "     reservations expected to be active between the begin and end\n"
             "     times. The begin_time should be specified using the format\n"
             "     [mm/dd[/[cc]yy] ]HH:MM. Hours must be specified using a 24-hour\n"
             "     clock. If begin_time is not specified, reservations which begin\n"
             "     at any time are considered.\n\n"
             " -e end_time\n"
             "     Reservations to be queried are active at or before the\n"
             "     specified end time.\n"
             "     The -e flag can be used in conjunction with the -b flag to query\n"
             "     reservations expected to be active between the begin and end\n"
             "     times. The end_time should be specified using the format\n"
             "     [mm/dd[/[cc]yy] ]HH:MM. Hours must be specified using a 24-hour\n"
             "     clock. If end_time is not specified, reservations which end\n"
             "     at any time are considered.\n\n"
             " -R reservationlist\n"
             "     Specifies a blank-delimited list of reservation IDs to be\n"
             "     queried. Input for reservation IDs takes the form [host.]rid[.r]\n"
             "     where:\n");
    // Completes the -R entry, whose text above stops at "where:", so nothing may be printed
    // between the two calls.
    res_help_reservation_id();
    dprintfx(0x83, 52, 92, "\n\n");
}

// Prints the same text from one of two message sets: number 91 in set 43, otherwise number 4. An
// empty value leaves out the line that quotes the bad input, which suits checkIds, where the fault
// lies in the pair of times. The caller has to exit.
void badTime(int set, const std::string& value, const char* option) {
    if (!value.empty()) res_bad_value(value.c_str(), option);
    dprintfx(0x83, set, set == 43 ? 91 : 4,
             "%1$s: 7430-891  The time must be specified using the format:  "
             "[mm/dd[/[cc]yy] ]HH:MM.\n",
             MyName);
}

// Copies the words up to the closing null pointer. A null list gives an empty vector, so callers
// have one case to test.
std::vector<std::string> words(QwGetOpt& opt) {
    std::vector<std::string> out;
    for (char** w = opt.list(); w && *w; ++w) out.emplace_back(*w);
    return out;
}

struct Line {
    int mode = 0;  // 0 table, 2 long, 4 raw
    bool wide = false, shortNames = false;
    std::vector<std::string> users, groups, hosts, bps, ids;
    bool haveR = false;
    // A value of -1 means that the option was not given. windowTime hands back no negative time,
    // so the tests for >= 0 elsewhere are reliable.
    int64_t begin = -1, end = -1;
    std::vector<int> kinds;
};

// Joins a date word and a time word and converts them, so "12/24 10:00" may come as two arguments.
// More than two words go straight to the usage.
int64_t windowTime(QwGetOpt& opt, const char* option) {
    std::vector<std::string> w = words(opt);
    if (w.size() > 2) res_usage_exit(usage);
    std::string text;
    for (const std::string& s : w) text += (text.empty() ? "" : " ") + s;
    // An empty list is mapped to -1 so that it shares the error path with text that cannot be
    // converted.
    const int64_t at = w.empty() ? -1 : cvt_dateTime_to_utc(text.c_str(), MyName);
    if (at < 0) {
        badTime(43, text, option);
        res_usage_exit(usage);
    }
    return at;
}

// Handles the five list options. An empty list gets a message that depends on the letter and then
// one common exit. Otherwise the words replace what an earlier use of the same option stored.
void listOption(QwGetOpt& opt, char c, Line& l) {
    std::vector<std::string> w = words(opt);
    if (w.empty()) {
        switch (c) {
            case 'u':
                dprintfx(0x83, 14, 318,
                         "%1$s: 7430-251 No userlist was specified. A userlist is required with "
                         "the -u option.\n",
                         MyName);
                break;
            case 'g': res_none_specified("grouplist", "grouplist", "-g", false); break;
            case 'h':
                dprintfx(0x83, 14, 317,
                         "%1$s: 7430-250 No hostlist was specified. A hostlist is required with "
                         "the -h option.\n",
                         MyName);
                break;
            case 'B':
                dprintfx(0x83, 45, 3,
                         "%1$s: 7430-877 A base_partition_list was not specified. A "
                         "base_partition_list is required with the -B option.\n",
                         MyName);
                break;
            default: res_none_specified("reservationlist", "reservationlist", "-R", true);
        }
        res_usage_exit(usage);
    }
    switch (c) {
        case 'u': l.users = w; break;
        case 'g': l.groups = w; break;
        case 'h': l.hosts = w; break;
        case 'B': l.bps = w; break;
        // Stands for -R, the remaining letter that readOptions passes in. haveR is what later
        // switches on the checks and the request by id.
        default: l.ids = w; l.haveR = true;
    }
    // Tested after the list is stored, so the conflict is found whichever of -h and -B comes
    // first.
    if ((c == 'h' || c == 'B') && !l.hosts.empty() && !l.bps.empty()) {
        res_not_compatible("-B", "-h");
        res_usage_exit(usage);
    }
}

void readOptions(int argc, char** argv, Line& l) {
    QwGetOpt opt(argc, argv, "lrsu^g^h^b^e^R^B^W");
    char c = 0;
    while (opt.next(&c) == 0) {
        switch (c) {
            case 'l':
            case 'r': {
                const int bit = c == 'l' ? 2 : 4;
                // Repeating the same letter is fine. With -l first, mode is 2, so a following -r
                // with bit 4 is refused.
                if (l.mode != 0 && l.mode != bit) {
                    dprintfx(0x83, 1, 30,
                             "%1$s: 7430-038 The %2$s option and the %3$s option are not "
                             "compatible.\n",
                             MyName, c == 'l' ? "-l" : "-r", c == 'l' ? "-r" : "-l");
                    res_usage_exit(usage);
                }
                l.mode = bit;
                break;
            }
            case 's': l.shortNames = true; break;
            case 'W': l.wide = true; break;
            case 'b': l.begin = windowTime(opt, "-b"); break;
            case 'e': l.end = windowTime(opt, "-e"); break;
            case 'u': case 'g': case 'h': case 'B': case 'R':
                listOption(opt, c, l);
                break;
            default:
                res_usage_exit(usage);
        }
    }
}

void checkIds(Line& l) {
    // Everything below applies to -R alone, so a query without it leaves here with its window
    // unchecked.
    if (!l.haveR) return;
    // A begin time needs a later end time: 1000 with 2000 passes, while 1000 with 1000 or with no
    // end is refused. An end time alone is accepted.
    if ((l.begin >= 0 && l.end < 0) || (l.begin >= 0 && l.begin >= l.end)) {
        badTime(49, "", "");
        res_usage_exit(usage);
    }
    for (const std::string& id : l.ids) {
        // An id that names a single occurrence already fixes the time, so it cannot be combined
        // with -b or -e. The first bad id ends the command with status 1, and the rest are not
        // looked at.
        const int kind = parseReservationIdType(id.c_str());
        if (kind == reservation_id_kind::INVALID ||
            (kind == reservation_id_kind::OCCURRENCE && (l.begin >= 0 || l.end >= 0))) {
            res_bad_value(id.c_str(), "-R");
            dprintfx(0x83, 14, 631,
                     "%1$s: 7430-252 Encountered one or more errors while processing the list of "
                     "reservation IDs.\n",
                     MyName);
            command_exit(1);
        }
    }
    // setRequest sends one kind of selection when ids are given, so further filters are refused
    // here and not silently dropped.
    if (!l.users.empty() || !l.groups.empty() || !l.hosts.empty() || !l.bps.empty()) {
        res_not_compatible("-R", "-u, -g, -h, -B, -b, -e");
        res_usage_exit(usage);
    }
}

// Presents a string vector as the null-terminated char* array that the query call takes. The
// pointers lead into the caller's strings, so the vector must outlive this object and stay
// unchanged.
struct Words {
    explicit Words(std::vector<std::string>& v) {
        for (std::string& s : v) p.push_back(s.data());
        p.push_back(nullptr);
    }
    char** array() { return p.data(); }
    std::vector<char*> p;
};

// The request's selection; the requested ids (full forms, sorted, once each).
void setRequest(QwQuery& q, Line& l, ReservationListing& listing) {
    if (!l.bps.empty()) {
        Words w(l.bps);
        q.setRequest(0x4000, w.array(), nullptr, 0);
        return;
    }
    if (l.haveR) {
        std::vector<std::string> sent;
        for (const std::string& id : l.ids) {
            // formFullRid rewrites the id in place to its full form, and any result other than 0
            // ends the command before a query is sent.
            string full = id.c_str();
            int oid = -1;
            if (formFullRid(full, oid) != 0) {
                dprintfx(0x83, 43, 25,
                         "%1$s: 7430-870 Encountered one or more errors while processing the "
                         "list of reservation IDs.\n",
                         MyName);
                command_exit(1);
            }
            // The listing keeps the full id, occurrence included, while the query gets the part
            // without it. Narrowing down to the requested occurrence is thus left to the listing.
            listing.request(full.c_str());
            sent.push_back(cut_occurrence_id(full).first.c_str());
        }
        Words w(sent);
        q.setRequest(QueryParms::BY_RESERVATIONS, w.array(), nullptr, 0);
        return;
    }
    // With no filter of any kind, all reservations are asked for.
    if (l.users.empty() && l.groups.empty() && l.hosts.empty()) {
        q.setRequest(QueryParms::ALL, nullptr, nullptr, 0);
        return;
    }
    Words users(l.users), groups(l.groups), hosts(l.hosts);
    // Each list that was given makes its own call on the same query, so -u, -g and -h can be used
    // together.
    if (!l.users.empty()) q.setRequest(QueryParms::BY_USERS, users.array(), nullptr, 0);
    if (!l.groups.empty()) q.setRequest(QueryParms::BY_GROUPS, groups.array(), nullptr, 0);
    if (!l.hosts.empty()) q.setRequest(QueryParms::BY_HOSTS, hosts.array(), nullptr, 0);
}

// Shared by two cases: the query returned no objects, or the listing printed none of those it was
// given.
void nothing() {
    dprintfx(0x83, 52, 29, "%1$s: There is currently no reservation status to report.\n",
             MyName);
}

}  // namespace

int qwqres_main(int argc, char** argv) {
    frame_start("qwqres", 0);
    if (NLS_CommandLineCheck(argc, argv, MyName)) frame_not_ascii(1);
    jobcontrol_help(frame_help_pass(argc, argv), usage, help);
    Line l;
    readOptions(argc, argv, l);
    // Runs before the API process is created, so wrong ids or times are reported without any
    // contact with the central manager.
    checkIds(l);
    ApiProcess::create(1);
    if (!ApiProcess::theConfig) {
        print_no_configuration();
        command_exit(1);
    }
    // Done ahead of the query, so that the type is registered by the time reservations arrive.
    Reservation::registerFactory();
    QwCluster* cluster = ApiProcess::theConfig->cluster();
    // The null test comes first, so without a cluster the third argument is simply false.
    ReservationListing listing(l.wide, l.shortNames, cluster && cluster->kestrane_support(),
                               l.begin, l.end);
    QwQueryReservations q;
    setRequest(q, l, listing);
    int count = 0, status = 0;
    Element* first = q.getObjs(QW_CM, nullptr, &count, &status);
    // The NOTHING code is not treated as a failure. It falls through to the empty-answer branch
    // below and exits with status 0.
    if (status < 0 && status != query_code::NOTHING) {
        ApiTarget cm;
        std::string why;
        // Looked up just to name the central manager's host in the message.
        ApiTargets::centralManager(ApiProcess::theConfig, nullptr, &cm, &why);
        dprintfx(0x83, 15, 112,
                 "%1$s: 7430-301 An error occurred while receiving data from the %2$s daemon on "
                 "host %3$s.\n",
                 MyName, "Quern_negotiator", cm.machine.c_str());
        command_exit(1);
    }
    if (!first || count < 1) {
        nothing();
        q.freeObjs();
        command_exit(0);
    }
    // These pointers refer to objects held by the query, so freeObjs has to wait until print has
    // returned. Elements of another type are skipped by the cast.
    std::vector<const Reservation*> objects;
    for (Element* e : q.objects())
        if (auto* r = dynamic_cast<const Reservation*>(e)) objects.push_back(r);
    // -R with an end time forces the long listing and overrides the chosen mode: with -r as well,
    // the result is 2 and not 4.
    const int mode = l.haveR && l.end >= 0 ? 2 : l.mode;
    // Objects may have arrived and still none be printed, so a result of 0 gets the same message
    // as an empty answer.
    if (listing.print(objects, mode) == 0) nothing();
    q.freeObjs();
    command_exit(0);
}
