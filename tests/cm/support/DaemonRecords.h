// The class, user and group records a test's central manager made live as
// long as the daemon's lists; a test world's end frees them here.
#pragma once

class cm;

namespace cmtest {

// Takes every class record out of the daemon's class index (each goes with
// the index's own reference), and frees the user and group records with
// the class records they keep.
void releaseClassUserGroupRecords(cm& daemon);

}  // namespace cmtest
