/*
 * Empties the class index of the daemon it is given and cm's static user and group lists, deleting
 * each user and group after the class records nested in it.
 */
#include "cm/support/DaemonRecords.h"

#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UserRec.h"

namespace cmtest {

void releaseClassUserGroupRecords(cm& daemon) {
    // The names are copied first, so that the index does not change while scan walks it.
    std::vector<std::string> names;
    daemon.classpath.scan([&](ClassRec* r, void*, void*) { names.emplace_back(r->name); });
    for (const std::string& n : names) daemon.classpath.dequeue(const_cast<char*>(n.c_str()));
    while (UserRec* u = cm::userpath.locate_first()) {
        cm::userpath.delete_element();
        while (AuxClassRec* a = u->uclasses.locate_first()) {
            u->uclasses.delete_element();
            delete a;
        }
        delete u;
    }
    while (GroupRec* g = cm::grouppath.locate_first()) {
        cm::grouppath.delete_element();
        while (AuxClassRec* a = g->gclasses.locate_first()) {
            g->gclasses.delete_element();
            delete a;
        }
        delete g;
    }
}

}  // namespace cmtest
