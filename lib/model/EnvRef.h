// The environment reference of a step's variables: an index into a table of
// environments kept elsewhere, or (index below 0) an environment object of
// its own, which it then owns and deletes.
#pragma once

#include "util/Context.h"

class EnvRef : public Context {
  public:
    EnvRef() = default;
    EnvRef(int index, Context* object) : index_(index), object_(object) {}
    ~EnvRef() override;
    EnvRef(const EnvRef&) = delete;
    EnvRef& operator=(const EnvRef&) = delete;

    const char* type_name() const override { return "EnvRef"; }
    int index() const { return index_; }
    Context* object() const { return object_; }
    // Replaces the reference; an owned object it replaces is deleted.
    void set(int index, Context* object);

  private:
    int index_ = -1;
    Context* object_ = nullptr;
};
