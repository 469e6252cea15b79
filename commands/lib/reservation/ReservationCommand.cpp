#include "commands/lib/reservation/ReservationCommand.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "api/QwApi.h"
#include "api/QwGetOpt.h"
#include "api/ReservationApi.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/jobcontrol/JobControl.h"
#include "log/Log.h"

void res_start(const char* name, int argc, char** argv, void (*usage)(), void (*help)()) {
    jobcontrol_start(name, argc, argv, usage, help);
}

void res_usage_exit(void (*usage)()) {
    jobcontrol_usage_exit(usage, 1);
}

void res_help_start(void (*usage)(), int set) {
    usage();
    dprintfx(0x83, set, 91, "\n");
    res_help_options();
}

void res_help_options() {
    dprintfx(0x83, 42, 90,
             "Options:\n\n"
             " -?  Provides a short usage message.\n\n"
             " -H  Provides extended help information.\n\n"
             " -v  Produces the name of the command, release number, service level,\n"
             "     service level date, and lowest level of the operating system to\n"
             "     run this release.\n\n"
             " -q  Specifies quiet mode: print no messages other than error messages.\n\n");
}

void res_help_reservation_id() {
    dprintfx(0x83, 42, 19,
             "     host - Is the name of the schedd machine to which the reservation\n"
             "            was submitted. The default is the local machine.\n"
             "     rid  - Is the ID assigned to the reservation when it was created.\n"
             "            A reservation ID is required.\n"
             "     r    - Indicates that this is a reservation ID. Optional.");
}

void res_bad_value(const char* value, const char* option) {
    dprintfx(FRAME_ERROR, 202, 260, "%1$s: \"%2$s\" is not valid for the %3$s option.\n", MyName,
             value ? value : "", option);
}

void res_none_specified(const char* what, const char* required, const char* option, bool withA) {
    if (withA)
        dprintfx(0x83, 43, 90, "%1$s: 7430-848 No %2$s was specified. A %3$s is required with the %4$s option.\n",
                 MyName, what, required, option);
    else
        dprintfx(0x83, 43, 3, "%1$s: 7430-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
                 MyName, what, required, option);
}

void res_not_compatible(const char* option, const char* others) {
    dprintfx(0x83, 1, 31,
             "%1$s: 7430-039 The %2$s option is not compatible with any of the following options: "
             "%3$s.\n",
             MyName, option, others);
}

void res_bad_reservation_id() {
    dprintfx(0x83, 47, 6,
             "%1$s: 7430-885 The ID of an existing reservation to which job steps are bound must "
             "be in the format [host.]rid[r[.oid]].\n",
             MyName);
}

void res_bad_binding_method() {
    dprintfx(0x83, 51, 4, "%1$s: 7430-895 The binding method must be soft or firm.\n", MyName);
}

void res_refused(int rc, const char* call, const char* checkCommand, QwError** error) {
    qw_error(error, 1);
    if (rc == -5)
        dprintfx(0x83, 45, 29,
                 "%1$s: 7430-874 %2$s returns %3$s. Please use %4$s to check whether the request "
                 "has been granted.\n",
                 MyName, call, reservation_rc(rc), checkCommand);
    else
        dprintfx(0x83, 45, 22, "%1$s: 7430-867 Unable to complete the request. %2$s returns %3$s.\n",
                 MyName, call, reservation_rc(rc));
}

int res_binding_method(const char* word) {
    if (!word) return 0;
    if (strcasecmp(word, "firm") == 0) return 4;
    if (strcasecmp(word, "soft") == 0) return 8;
    return 0;
}

void res_bad_start(const std::string& value, void (*usage)()) {
    if (!value.empty()) res_bad_value(value.c_str(), "-t");
    dprintfx(0x83, 43, 30,
             "%1$s: 7430-846 Either the start time was not specified or the time format is not "
             "valid.\n"
             "     For a one-time reservation, the start time must be specified using the "
             "format:\n"
             "     [mm/dd[/[cc]yy] ]HH:MM.\n\n"
             "     For a recurring reservation, the start time must be specified\n"
             "     using the crontab format of 'minute hour day_of_month month day_of_week'.\n",
             MyName);
    res_usage_exit(usage);
}

void res_bad_expiration(const std::string& value, void (*usage)()) {
    if (!value.empty()) res_bad_value(value.c_str(), "-e");
    dprintfx(0x83, 51, 5,
             "%1$s: 7430-776 Either the expiration time was not specified or the "
             "time format is not valid.\n"
             "     The time should be specified using the format:  "
             "[mm/dd[/[cc]yy] ]HH:MM.\n",
             MyName);
    res_usage_exit(usage);
}

std::vector<std::string> res_words(QwGetOpt& opt) {
    std::vector<std::string> out;
    for (char** w = opt.list(); w && *w; ++w) out.emplace_back(*w);
    return out;
}

bool res_integer(const char* word, int* out) {
    if (!word || !*word) return false;
    errno = 0;
    char* end = nullptr;
    const long v = strtol(word, &end, 10);
    if (*end || errno || v > INT_MAX || v < INT_MIN) return false;
    *out = static_cast<int>(v);
    return true;
}
