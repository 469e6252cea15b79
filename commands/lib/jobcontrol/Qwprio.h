// qwprio: sets the user priority of job steps (-p) or moves it up or down
// by a signed amount (+N, -N), locally or in another cluster (-X). It reads
// its words itself: a signed number such as -5 is no option.
#pragma once

int qwprio_main(int argc, char** argv);
