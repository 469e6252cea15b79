/*
 * Collects one cluster name and one job id, both required, and hands them to qw_move_job as a
 * single request in a null-terminated list. The error object is passed to qw_error whatever the
 * result.
 */
#include "commands/lib/jobcontrol/Qwmovejob.h"

#include <unistd.h>


#include "api/QwApi.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/jobcontrol/ApiCommand.h"
#include "commands/lib/jobcontrol/JobControl.h"
#include "log/Log.h"

namespace {

void usage() {
    api_usage_start();
    api_piece(126, " -C");
    api_piece(128, " cluster_name");
    api_piece(88, " -j");
    api_piece(127, " job_id");
    api_piece(45, " }");
    api_newline();
}

void help() {
    api_help_start(usage);
    api_piece(126, " -C");
    api_piece(128, " cluster_name");
    dprintfx(0x83, 54, 1, "\n\n     Specifies a single cluster name that the job will be moved to.");
    api_blank();
    api_piece(88, " -j");
    api_piece(127, " job_id");
    dprintfx(0x83, 54, 2, "\n\n     Specifies a job id to be moved.\n.");
    api_blank();
}

}  // namespace

int qwmovejob_main(int argc, char** argv) {
    api_start("qwmovejob", FRAME_SEVERE_PRINTER, argc, argv, usage);
    char* cluster = nullptr;
    char* job = nullptr;
    opterr = 0;
    for (int c; (c = getopt(argc, argv, "v?HC:j:")) != -1;) {
        switch (c) {
            case 'H':
            case 'v':
                jobcontrol_help(static_cast<char>(c), usage, help);
                break;
            case 'C':
                // Points into argv, so nothing is copied or freed; a repeated option replaces the
                // earlier value.
                cluster = optarg;
                break;
            case 'j':
                job = optarg;
                break;
            default:
                usage();
                command_exit(1);
        }
    }
    if (!cluster || !job) {
        usage();
        command_exit(1);
    }
    QW_MOVEJOB_PARAM parms{cluster, job};
    QW_MOVEJOB_PARAM* list[] = {&parms, nullptr};
    QwError* error = nullptr;
    // severe_printer is the default only during the call; out_printer has to be back before
    // qw_error reports.
    frame_default(severe_printer);
    int rc = qw_move_job(410, &error, list);
    frame_default(out_printer);
    qw_error(&error, 1);
    delete error;
    // Folding every failure into 1 keeps a code such as 256, whose low byte is 0, from looking
    // like success.
    command_exit(rc == 0 ? 0 : 1);
}
