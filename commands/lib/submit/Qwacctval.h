// qwacctval: whether an account is among those a user may charge, told by
// the exit status alone (0 yes, -1 no). Arguments from the first: two that
// are not read, the account, then the valid accounts. Any argument that
// begins with "-v" prints the version line instead.
#pragma once

int qwacctval_main(int argc, char** argv);
