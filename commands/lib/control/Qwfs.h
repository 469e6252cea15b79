// qwfs: shows the fair-share allocation and use the central manager keeps
// for users and groups, and lets an administrator save that use to a file,
// restore it from a saved file, or clear it.
//
//   qwfs [-? | -H | -v | -s savedir | -r [savedfile] | [-u userlist] [-g grouplist]]
#pragma once

int qwfs_main(int argc, char** argv);
