// What the commands over the public interface's requests (qwpreempt,
// qwmovejob, qwckpt, qwrunscheduler, qwmodify) share: the catalogued pieces
// their usage lines and extended help are made of, and the result messages
// 73 and 74.
#pragma once

// One catalogued piece of set 1 (no argument), e.g. 42 " [".
void api_piece(int number, const char* text);
// The start of a usage line: "Usage: <name>", then (with choices) " { -? |
// -H | -v |".
void api_usage_start(bool choices = true);
// The choices " -? | -H | -v |" of a usage line.
void api_usage_choices();
// Any word beginning "-?" (the program's name among them): the usage, status 0.
void api_question_word(int argc, char** argv, void (*usage)());
// The start of a command of this family: frame_start with the printers, the
// ASCII check (status 1), then api_question_word.
void api_start(const char* name, int printers, int argc, char** argv, void (*usage)());
// The process object and its configuration (7430-023 when there is none),
// then the refusal of the main scale-across cluster, which would ignore the
// request, so it must not look like success: either ends the command with
// the status failure.
void api_process_for_request(int failure);
// An empty line ("\n") printed plainly, and two ("\n\n").
void api_newline();
void api_blank();
// "Options:" and the help of -? and -H, each followed by a blank line.
void api_help_head();
// api_help_head, then the help of -v and -q, each followed by a blank line.
void api_help_options();
// The start of a command's help: its usage line, an empty line, then
// api_help_options.
void api_help_start(void (*usage)());
// "%1$s: request has been sent to Quernwright." (73) and "... has not been
// sent ..." (74), with the command's name.
void api_request_sent();
void api_request_not_sent();
// "... request has been sent to Quernwright, which refused it."
void api_request_refused();
// After a request that failed: refused when the central manager answered
// it, else not sent.
void api_request_failed();
// The multi-cluster records of the configuration, made once.
void api_multi_cluster_records();
// True when the local cluster is the main cluster of a scale-across
// configuration (its multi-cluster record carries the main flag).
bool api_main_scale_across_cluster();
// 7430-722: the main scale-across cluster does not take the command.
void api_print_main_scale_across();
