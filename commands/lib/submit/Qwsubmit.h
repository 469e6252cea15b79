// qwsubmit: submits one job command file (or a job read from standard input)
// to the user's schedd, reports the job's id and, with -s, waits until every
// step of the job has reported its end.
//
//   qwsubmit [-H] [-?] [-v] [-q] [-S] [-s] [-X {cluster_list | any}] [<cmdfile> | -]
//
// The exit status is the submission's result (0 submitted; see exit_status).
#pragma once

#include <string>
#include <vector>

// What the command line asks for.
struct SubmitOptions {
    bool quiet = false;
    bool dump = false;         // -P
    bool scaleAcross = false;  // -S
    bool wait = false;         // -s
    bool fromStdin = false;    // -
    bool clusters = false;     // -X
    std::vector<std::string> clusterNames;
    std::string file;
};

// Reads the words after the program's name (the help words are handled
// before): 0 with *out set, or 1 for a command line to refuse with the usage.
int qwsubmit_parse(int argc, char** argv, SubmitOptions* out);

// The text QW_CLUSTER_LIST receives: each name followed by one blank.
std::string qwsubmit_cluster_list(const std::vector<std::string>& names);

int qwsubmit_main(int argc, char** argv);
