// A record that lists keep by its name: the name is the key of list entries
// (QwRecordList, ContextList), and every such record is routed with its list.
#pragma once

#include "base/String.h"
#include "model/ModelFields.h"
#include "util/Context.h"

class NamedRecord : public Context {
  public:
    // The name as a string element, the key of list entries.
    Element* key() { return Element::allocate_string(name_); }
    int matches(Element* key) { return model_fields::keyIs(key, name_) ? 1 : 0; }
    int enableRoute() { return 1; }

  protected:
    string name_;
};
