// qwbind: binds job steps to a reservation, or unbinds them from theirs.
#pragma once

int qwbind_main(int argc, char** argv);
