// The central manager's minimal record base: a record that is never sent or
// queried field by field (rejected-step marks and the like). It writes
// nothing, answers no field and stores nothing.
#pragma once

#include "util/Context.h"

class cmContext : public Context {
  public:
    cmContext() = default;
    ~cmContext() override;

    // Writes nothing and answers 0: such a record cannot travel.
    int encode(QwStream& s) override;
    // Reads the element of a field and drops it.
    int decode(QW_Specification spec, QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override;
    // Answers 0, stores nothing and leaves the element with the caller.
    int insert(QW_Specification spec, Element* e) override;
};
