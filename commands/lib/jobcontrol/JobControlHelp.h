// The items that read the same in the help of several job-control commands,
// spliced as literals into each command's own catalogued message, so that
// each help stays one message.
#pragma once

// The options heading, then -?, -H and -v.
#define JOBCONTROL_HELP_OPTIONS                                              \
    "Options:\n"                                                             \
    "\n"                                                                     \
    " -?  Provides a short usage message.\n"                                 \
    "\n"                                                                     \
    " -H  Provides extended help information.\n"                             \
    "\n"                                                                     \
    " -v  Outputs the name of the command, release number, service level,\n" \
    "     service level date, and operating system used to build the command.\n"

// The same, each line indented by a tab and eight spaces.
#define JOBCONTROL_HELP_OPTIONS_INDENTED                                              \
    "\t        Options:\n"                                                            \
    "\n"                                                                              \
    "\t        -?  Provides a short usage message.\n"                                 \
    "\n"                                                                              \
    "\t        -H  Provides extended help information.\n"                             \
    "\n"                                                                              \
    "\t        -v  Outputs the name of the command, release number, service level,\n" \
    "\t        service level date, and operating system used to build the command.\n"

// The joblist item and the parts of a job id.
#define JOBCONTROL_HELP_JOBLIST                                                \
    " joblist\n"                                                               \
    "\n"                                                                       \
    "     Is a blank-delimited list of jobs of the form host.jobid.stepid .\n" \
    "\n"                                                                       \
    "     host   : the name of machine to which the job was submitted.\n"      \
    "              The default is the local machine.\n"                        \
    "     jobid  : the job ID assigned to the job when it was submitted\n"     \
    "              using the qwsubmit command. jobid is required.\n"           \
    "     stepid : the step ID assigned to the job when it was submitted\n"    \
    "              using the qwsubmit command. The default is to include\n"    \
    "              all the steps of the job.\n"
