// qwpreempt: an administrator preempts job steps (by a method of -m,
// suspend by default) or resumes suspended ones (-r), by job list or by
// users and hosts.
#pragma once

int qwpreempt_main(int argc, char** argv);
