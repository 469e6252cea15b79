// Quern_qryhelper: the query helper daemon. The daemon object runs the
// framework's main entry; its result is the program's exit status.
#include "cm/qryhelper/QryHelper.h"

int main(int argc, char** argv) {
    int status = 0;
    if (cm::answersWithoutStarting(argc, argv, &status)) return status;
    QryHelper* daemon = new QryHelper();
    int rc = daemon->main(argc, argv);
    daemon->awaitEnd();
    delete daemon;
    return rc;
}
