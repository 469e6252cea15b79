// qwfavorjob: an administrator favors job steps (or, with -u, takes the
// favor back), so that they are considered before the others.
#pragma once

int qwfavorjob_main(int argc, char** argv);
