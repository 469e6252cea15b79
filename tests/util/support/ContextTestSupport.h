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
#include "util/Context.h"
#include "util/ContextList.h"

namespace rectest {

// A memory buffer freed when it goes.
struct Buffer : datum {
    Buffer() = default;
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
};

// Bytes from hex text (blanks ignored) and back (a blank every 4 bytes).
std::string unhex(const std::string& hex);
std::string hex(const std::string& bytes);

// Runs fn on an encoding memory stream and answers the bytes of the record it
// wrote, without the record-marking header. ok gets fn's result.
std::string encodeBytes(const std::function<int(QwStream&)>& fn, int* ok = nullptr);
// Runs fn on a decoding memory stream that holds the given bytes as one
// record; answers fn's result.
int decodeBytes(const std::string& bytes, const std::function<int(QwStream&)>& fn);

// Encodes with enc, then decodes the same bytes with dec.
int roundTrip(const std::function<int(QwStream&)>& enc, const std::function<int(QwStream&)>& dec);

// Lines the default printer writes while it lives (nothing reaches the terminal).
class LogCapture {
  public:
    explicit LogCapture(uint64_t flags = 0);
    ~LogCapture();
    bool contains(const std::string& text) const;
    int count(const std::string& text) const;
    std::vector<std::string> errors() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<uint64_t, std::string>> lines_;
};

// The calling thread's peer version while it lives (none: no peer machine).
class PeerVersion {
  public:
    explicit PeerVersion(int version);
    ~PeerVersion();
};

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
