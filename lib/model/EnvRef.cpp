/*
 * Deletes the held object when the index is negative and its reference count is 0, both on
 * replacement and on destruction.
 */
#include "model/EnvRef.h"

namespace {
void dropOwned(int index, Context* object) {
    if (index < 0 && object && object->display_ref() == 0) delete object;
}
}  // namespace

EnvRef::~EnvRef() {
    dropOwned(index_, object_);
}

void EnvRef::set(int index, Context* object) {
    // Setting the same object again must not delete it, since it is stored below.
    if (object != object_) dropOwned(index_, object_);
    index_ = index;
    object_ = object;
}
