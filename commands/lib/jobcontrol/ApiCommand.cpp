/*
 * Holds the steps that request commands share: start up, answer -?, set up the process object,
 * then report how the request ended. api_start comes first and needs no configuration from
 * ApiProcess; api_process_for_request creates that and ends the command when the request cannot go
 * on. The usage and help texts are put together from small catalogued pieces, printed in order on
 * the same line until a newline piece follows.
 */
#include "commands/lib/jobcontrol/ApiCommand.h"

#include <cstring>

#include "api/ApiProcess.h"
#include "api/ApiTransaction.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/jobcontrol/JobControl.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/QwMCluster.h"

void api_piece(int number, const char* text) {
    dprintfx(0x83, 1, number, text);
}

void api_usage_start(bool choices) {
    dprintfx(0x83, 1, 41, "Usage: %1$s", MyName);
    if (!choices) return;
    api_piece(44, " {");
    // The choices end in " |" with no newline or closing brace, so the command's own usage routine
    // must go on with its next choice and finish the line.
    api_usage_choices();
}

void api_usage_choices() {
    api_piece(48, " -?");
    api_piece(47, " |");
    api_piece(46, " -H");
    api_piece(47, " |");
    api_piece(49, " -v");
    api_piece(47, " |");
}

void api_question_word(int argc, char** argv, void (*usage)()) {
    // Compares two characters only, so "-?x" asks for the usage as well.
    for (int i = 0; i < argc; ++i)
        if (strncmp(argv[i], "-?", 2) == 0) {
            usage();
            command_exit(0);
        }
}

void api_start(const char* name, int printers, int argc, char** argv, void (*usage)()) {
    frame_start(name, printers);
    if (NLS_CommandLineCheck(argc, argv, MyName)) frame_not_ascii(1);
    api_question_word(argc, argv, usage);
}

void api_process_for_request(int failure) {
    ApiProcess::create(1);
    // Tested before the cluster check because api_main_scale_across_cluster answers false without
    // a configuration, which would let the request go on.
    if (!ApiProcess::theConfig) {
        print_no_configuration();
        command_exit(failure);
    }
    if (api_main_scale_across_cluster()) {
        api_print_main_scale_across();
        command_exit(failure);
    }
}

void api_newline() {
    dprintfx(3, "\n");
}

void api_blank() {
    dprintfx(3, "\n\n");
}

void api_help_head() {
    api_piece(61, "Options:");
    api_blank();
    api_piece(63, " -?  Provides a short usage message.");
    api_blank();
    api_piece(62, " -H  Provides extended help information.");
    api_blank();
}

void api_help_start(void (*usage)()) {
    usage();
    api_newline();
    api_help_options();
}

void api_help_options() {
    api_help_head();
    api_piece(119,
              " -v  Outputs the name of the command, release number, service level,\n"
              "     service level date, and operating system used to build the command.");
    api_blank();
    api_piece(66, " -q  Specifies quiet mode: print no messages other than error messages.");
    api_blank();
}

void api_request_sent() {
    dprintfx(0x83, 1, 73, "%1$s: request has been sent to Quernwright.\n", MyName);
}

void api_request_not_sent() {
    dprintfx(FRAME_ERROR, 1, 74, "%1$s: request has not been sent to Quernwright.\n", MyName);
}

void api_request_refused() {
    dprintfx(FRAME_ERROR, "%s: request has been sent to Quernwright, which refused it.\n", MyName);
}

void api_request_failed() {
    // The call names no request, so ask right after the failure, before another transaction is
    // started.
    if (ApiTransaction::answered())
        api_request_refused();
    else
        api_request_not_sent();
}

bool api_main_scale_across_cluster() {
    QwConfig* config = ApiProcess::theConfig;
    if (!config || !config->cluster() || !config->cluster()->multicluster()) return false;
    // The records must be made before getMCluster looks for the local one.
    api_multi_cluster_records();
    QwMCluster* own = QwMCluster::getMCluster();
    if (!own) return false;
    // The flag is read before rel_ref gives the reference back, since the record should not be
    // used after that.
    const bool main = own->flagIsSet(QwMCluster::MAIN);
    own->rel_ref(nullptr);
    return main;
}

void api_multi_cluster_records() {
    static bool made = false;
    // Without a configuration made stays false, so a later call can still do the work. Once it is
    // true, a changed theConfig is not read again.
    if (made || !ApiProcess::theConfig) return;
    QwMCluster::configure(*ApiProcess::theConfig);
    made = true;
}

void api_print_main_scale_across() {
    dprintfx(0x83, 1, 164,
             "%1$s: 7430-722 The request is ignored. The main scale-across cluster does not "
             "support this command.\n",
             MyName);
}
