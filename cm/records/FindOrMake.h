// The lookup of a record kept by key in a path: the one there, else a new one
// made and inserted where the key goes. The user, group, class-user and
// class-group records are all found this way.
#pragma once

#include "log/Fatal.h"
#include "util/BTreeManager.h"

// make() answers the new record, or nullptr when there is no storage: then
// noStorage is raised as a fault of file and nullptr is answered.
template <class Rec, class Key, class Make>
Rec* find_or_make(BTreePath<Rec, Key>& path, Key* key, const char* noStorage, const char* file,
                  Make make) {
    Rec* rec = path.locate_value(key);
    if (rec) return rec;
    rec = make();
    if (!rec) {
        qwexcept(noStorage, file, __LINE__, 1);
        return nullptr;
    }
    // Making the record may read a stanza, which does not touch the list; the
    // path is set again where the key goes all the same.
    path.locate_value(key);
    path.insert_element(rec);
    return rec;
}
