// The base of the configuration's records: a record that carries the name of
// its stanza. Most operations are empty defaults that the record classes
// override.
#pragma once

#include "base/String.h"
#include "util/Context.h"

class ConfigContext : public Context {
  public:
    ConfigContext() = default;
    explicit ConfigContext(const string& name) : name_(name) {}
    ConfigContext(const ConfigContext& other) = default;
    ~ConfigContext() override = default;

    // Writes nothing and answers 0: a configuration record travels only as
    // its subclasses decide.
    int encode(QwStream&) override { return 0; }
    Element* fetch(QW_Specification) override { return nullptr; }
    Element* fetch(const char* name) override { return Context::fetch(name); }
    // Stores nothing and leaves the element with the caller.
    int insert(QW_Specification, Element*) override { return 0; }
    int do_insert(QW_Specification, Element*) override { return 1; }
    void do_init() override {}
    Element* fetch_reference(NameRef*) override { return nullptr; }

    virtual int append(QW_Specification, Element*) { return 0; }
    virtual void init(const string& name) { name_ = name; }
    virtual int verify() { return 0; }
    // The base has no defaults: calling this is a program error.
    virtual void init_default();
    virtual int default_is_initialized() { return 0; }
    virtual string getMyName() const { return name_; }
    // A new string element holding the name; the caller gives it back.
    virtual Element* key() { return Element::allocate_string(name_); }
    virtual int matches(Element*) { return 0; }
    virtual int enableRoute() { return 1; }

    const string& name() const { return name_; }

  protected:
    string name_;
};
