#include "commands/lib/jobcontrol/Qwrunscheduler.h"

#include <unistd.h>


#include "api/ApiProcess.h"
#include "api/QwApi.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/jobcontrol/ApiCommand.h"
#include "commands/lib/jobcontrol/JobControl.h"
#include "log/Log.h"

namespace {

void usage() {
    api_usage_start();
    api_piece(42, " [");
    // Its -q reads without the blank of the shared piece 65: a number of its own.
    dprintfx(0x83, 202, 132, "-q");
    api_piece(43, " ]");
    api_piece(45, " }");
    api_newline();
}

void help() {
    api_help_start(usage);
}

}  // namespace

int qwrunscheduler_main(int argc, char** argv) {
    api_start("qwrunscheduler", FRAME_NULL_PRINTER, argc, argv, usage);
    bool quiet = false;
    opterr = 0;
    // The letters with a value are listed only to be refused like any other.
    for (int c; (c = getopt(argc, argv, "qv?Hx:c:m:W:C:a:p:")) != -1;) {
        switch (c) {
            case 'q':
                quiet = true;
                break;
            case 'H':
            case 'v':
                jobcontrol_help(static_cast<char>(c), usage, help);
                break;
            default:
                usage();
                command_exit(1);
        }
    }
    // Words after the options are not looked at.
    QwError* error = nullptr;
    int rc = qw_run_scheduler(410, &error);
    if (rc != 0) {
        qw_error(&error, 1);
        delete error;
        api_request_failed();
        command_exit(1);
    }
    delete error;
    if (!quiet) api_request_sent();
    command_exit(0);
}
