// Fixtures of the record-model tests: memory streams with byte images, a log
// capture, the peer version of the calling thread, and small record classes
// (items keyed by name, a record of another class, cluster records that can
// be looked up).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "stream/Datum.h"
#include "stream/QwStream.h"
#include "support/LogCapture.h"
#include "support/RecordBytes.h"
#include "util/Context.h"
#include "util/ContextList.h"

namespace rectest {

// The shared record-bytes helpers and log capture, by their names here.
using qwtest::Buffer;
using qwtest::decodeBytes;
using qwtest::encodeBytes;
using qwtest::hex;
using qwtest::LogCapture;
using qwtest::PeerVersion;
using qwtest::roundTrip;
using qwtest::unhex;

// A record keyed by its name, with an int value. It counts how many are alive
// so that tests can see what a list or a decode leaves behind.
class Item : public Context {
  public:
    static constexpr QW_Type kType = 901;
    static constexpr QW_Specification kName = 901001;
    static constexpr QW_Specification kValue = 901002;
    static std::atomic<int> live;

    Item();
    explicit Item(const char* name, int value = 0);
    ~Item() override;
    static Context* create() { return new Item; }

    QW_Type sub_type() const override { return kType; }
    Element* key() { return Element::allocate_string(name); }
    int matches(Element* k);
    int enableRoute() { return routed; }
    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    using Context::fetch;
    int do_insert(QW_Specification spec, Element* e) override;
    int routeFastPath(QwStream& s) override;
    // Records each label: "+label" for a reference taken, "-label" released.
    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    string name;
    std::vector<std::string> labels;
    int value = 0;
    int routed = 1;
    int failFastPath = 0;  // routeFastPath fails when set
};

// A record of another class, registered under its own type.
class Other : public Context {
  public:
    static constexpr QW_Type kType = 902;
    static std::atomic<int> live;
    Other() { ++live; }
    ~Other() override { --live; }
    static Context* create() { return new Other; }
    QW_Type sub_type() const override { return kType; }
    int routeFastPath(QwStream& s) override;
};

// A record that the program keeps in a table of its own and that lists look
// up by name instead of making new ones.
class Cluster : public Item {
  public:
    static constexpr QW_Type kType = 903;
    Cluster() = default;
    explicit Cluster(const char* name, int value = 0) : Item(name, value) {}
    static Context* create() { return new Cluster; }
    QW_Type sub_type() const override { return kType; }

    // The table holds a reference on each record in it.
    static void add(Cluster* c);
    static void clearTable();
    // The record the key names, with a reference for the caller, or null.
    static Cluster* locate(Element* key);
    static int lookups;
};

// Registers the factories of the fixture records (once).
void registerFixtures();

}  // namespace rectest

template <>
struct ContextListTraits<rectest::Cluster> {
    static constexpr bool locates = true;
    static rectest::Cluster* locate(Element* key) { return rectest::Cluster::locate(key); }
};
