/*
 * Reads the options and job steps of a bind or unbind request, checks that they fit together,
 * sends them with one qw_bind call and turns the return code into a message and an exit status.
 * The loop only collects options and checks them one by one; the rule that involves both -r and -R
 * is tested after it, since they may come in any order. The record given to qw_bind holds plain
 * pointers into strings local to qwbind_main, so these must stay unchanged until the call is over.
 */
#include "commands/lib/reservation/Qwbind.h"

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
    dprintfx(0x83, 46, 90,
             "Usage: %1$s { -? | -H | -v | [ -q ] [ -m binding_method ] { -r | -R reservation_id } "
             "jobsteplist }\n",
             MyName);
}

// Message 92 stops at "where:" so that res_help_reservation_id can describe the ID in between, and
// message 93 goes on with the oid part. The three calls must keep this order.
void help() {
    res_help_start(usage, 46);
    dprintfx(0x83, 46, 92,
             " -m  Specifies binding method: soft or firm.\n\n"
             " -r  Specifies unbind operation.\n\n"
             "     The list of job steps will be unbound from whichever reservation\n"
             "     they are currently bound to or whichever reservation they\n"
             "     request to bind to.\n\n"
             " -R reservation_id\n"
             "     Specifies a reservation ID to which the job steps will be bound.\n"
             "     Input for reservation ID takes the form [host.]rid[.r[.oid]] where:\n");
    res_help_reservation_id();
    dprintfx(0x83, 46, 93,
             "\n     oid  - Is the occurrence ID of a recurring reservation. Optional.\n\n"
             " jobsteplist\n"
             "     A blank-delimited list of job steps to be bound to the\n"
             "     reservation or unbound from their respective reservations. The name\n"
             "     of each job step should be in the form [host.]jobid[.stepid] where:\n"
             "     host   - The name of the schedd machine to which the job was\n"
             "              submitted. The default is the local machine.\n"
             "     jobid  - The job ID assigned to the job when it was submitted. The\n"
             "              jobid is required.\n"
             "     stepid - The step ID assigned to the job step when it was submitted.\n"
             "              The default is that all steps of the job will be bound\n"
             "              or unbound.\n\n");
}

}  // namespace

int qwbind_main(int argc, char** argv) {
    res_start("qwbind", argc, argv, usage, help);
    bool quiet = false, unbind = false;
    const char* rid = nullptr;
    int method = 0;
    std::vector<std::string> words;
    // A colon marks the options that take a word, here -m and -R. Job steps have no letter and
    // arrive in the loop as '@'.
    QwGetOpt opt(argc, argv, "qm:rR:");
    char c = 0;
    while (opt.next(&c) == 0) {
        switch (c) {
            case 'q':
                quiet = true;
                break;
            case 'm':
                // An -m without its word is passed over.
                if (!opt.value()) break;
                // A word that names no method gives 0, which is also the starting value, so a
                // request without -m carries method 0.
                method = res_binding_method(opt.value());
                if (method == 0) {
                    res_bad_binding_method();
                    res_usage_exit(usage);
                }
                break;
            case 'r':
                // A repeated -r is refused, and so is a repeated -R below.
                if (unbind) res_usage_exit(usage);
                unbind = true;
                break;
            case 'R':
                if (rid) res_usage_exit(usage);
                rid = opt.value();
                if (!rid) {
                    dprintfx(0x83, 47, 2,
                             "%1$s: 7430-881 The ID of an existing reservation must be provided "
                             "when binding job steps to a reservation.\n",
                             MyName);
                    res_usage_exit(usage);
                }
                // Only INVALID is turned away: an ID that names one occurrence of a recurring
                // reservation passes here, whereas qwchres refuses that kind.
                if (parseReservationIdType(rid) == reservation_id_kind::INVALID) {
                    res_bad_value(rid, "-R");
                    res_bad_reservation_id();
                    res_usage_exit(usage);
                }
                break;
            case '@':
                words.emplace_back(opt.value());
                break;
            default:
                res_usage_exit(usage);
        }
    }
    // Exactly one of -r and -R must be present. With neither the test reads false == false, with
    // both true == true, and either way usage follows.
    if (unbind == (rid != nullptr)) res_usage_exit(usage);
    if (words.empty()) {
        dprintfx(0x83, 47, 1,
                 "%1$s: 7430-880 A list of job steps must be specified when binding to or "
                 "unbinding from a reservation.\n",
                 MyName);
        res_usage_exit(usage);
    }
    // The pointers lead into the strings of words, so words must not grow or change from here on.
    // The record has no count, so the closing null marks the end: two steps make an array of
    // three.
    std::vector<char*> steps;
    for (std::string& w : words) steps.push_back(w.data());
    steps.push_back(nullptr);
    // A writable copy, as the record takes char* and rid is const. For an unbind the ID field is
    // null, not an empty string.
    std::string id = rid ? rid : "";
    QW_BIND_PARAM record{steps.data(), rid ? id.data() : nullptr, unbind ? 1 : 0, method};
    QwError* error = nullptr;
    const int rc = qw_bind(410, &error, &record);
    if (rc != 0) {
        res_refused(rc, "qw_bind()", "qwq", &error);
        // Code -5 leaves it open whether the request took effect, as the wording for it in qwchres
        // shows, so the flat statement of failure is held back.
        if (rc != -5) {
            if (unbind)
                dprintfx(0x83, 47, 4,
                         "%1$s: 7430-883 Unbind request failed. The job steps have not been "
                         "unbound from their respective reservations.\n",
                         MyName);
            else
                dprintfx(0x83, 47, 3,
                         "%1$s: 7430-882 Bind request failed. The job steps are not bound to "
                         "reservation %2$s.\n",
                         MyName, rid);
        }
    } else if (!quiet) {
        // -q silences only this confirmation; refusals are printed with or without it.
        if (unbind)
            dprintfx(0x83, 46, 2,
                     "%1$s: Request to unbind job steps from their respective reservations has "
                     "been sent to Quernwright.\n",
                     MyName);
        else
            dprintfx(0x83, 46, 1,
                     "%1$s: Request to bind job steps to reservation %2$s has been sent to "
                     "Quernwright.\n",
                     MyName, rid);
    }
    delete error;
    // Any refusal is a failure to the shell.
    command_exit(rc == 0 ? 0 : 1);
}
