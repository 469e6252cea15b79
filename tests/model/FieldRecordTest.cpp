// A peer may put a record element in any field of any record. Whatever the
// record does with the field (keeps the record, refuses it, reads it past),
// no record may outlive the decode unless the holder keeps it: each field
// number of every record class the library decodes gets a record element,
// and after the holder is freed no such record may be left.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "model/FairShareData.h"
#include "model/Job.h"
#include "model/QwMCluster.h"
#include "model/QwMachine.h"
#include "model/QwMachineGroup.h"
#include "model/Step.h"
#include "peers/RawRecord.h"
#include "util/Context.h"
#include "util/Element.h"

namespace {

// A record that counts how many of it are alive.
class CountedRecord : public Context {
  public:
    static constexpr QW_Type kType = 9901;
    static std::atomic<int> live;
    CountedRecord() { ++live; }
    ~CountedRecord() override { --live; }
    QW_Type sub_type() const override { return kType; }
    static Context* make() { return new CountedRecord; }
};
std::atomic<int> CountedRecord::live{0};

struct RecordClass {
    const char* name;
    int subType;
    int firstField, lastField;
};

// Every record class a peer can send, with the range of its field numbers
// (and a few numbers past them).
const RecordClass kClasses[] = {
    {"job", 30, 30000, 30030},
    {"step", 50, 40000, 40130},
    {"step variables", 51, 41000, 41020},
    {"step variables limits", 51, 41095, 41120},
    {"node", 52, 42000, 42015},
    {"task", 53, 43000, 43012},
    {"resource requirement", 54, 44000, 44005},
    {"node machine usage", 56, 45000, 45006},
    {"adapter requirement", 57, 46000, 46005},
    {"machine", 6, 25000, 25200},
    {"adapter", 66, 25260, 25270},
    {"switch adapter", 67, 25260, 25270},
    {"adapter manager", 93, 25260, 25270},
    {"run policy", 190, 25200, 25210},
    {"run class", 191, 25220, 25226},
    {"consumable resource", 192, 25240, 25245},
    {"machine group instance", 193, 25280, 25290},
    {"fair-share data", 140, 108009, 108015},
    {"cluster", 77, 76000, 76012},
};

// A record of subType whose one field holds a counted record.
std::string recordWithRecordField(int subType, int field) {
    std::string body = qwpeers::xdrInt(17) + qwpeers::xdrInt(subType) + qwpeers::xdrInt(field) +
                       qwpeers::xdrInt(17) + qwpeers::xdrInt(CountedRecord::kType) +
                       qwpeers::xdrInt(4001) + qwpeers::xdrInt(4001);
    return qwpeers::frame(body);
}

TEST(FieldRecord, NoRecordOutlivesTheHolderWhicheverFieldItCameIn) {
    QwMachine::register_factories();
    QwMachineGroupInstance::register_factory();
    FairShareData::registerFactory();
    QwMCluster::registerFactory();
    (void)&Job::createNew;
    (void)&Step::createNew;
    ContextFactory::add_context_allocator(CountedRecord::kType, &CountedRecord::make);

    std::vector<std::string> kept;
    for (const RecordClass& c : kClasses) {
        for (int field = c.firstField; field <= c.lastField; ++field) {
            ASSERT_EQ(CountedRecord::live.load(), 0);
            {
                qwpeers::MemoryReader reader(recordWithRecordField(c.subType, field));
                Element* e = nullptr;
                if (Element::route_decode(reader.stream(), e)) Element::discard(e);
            }
            if (CountedRecord::live.load() != 0) {
                kept.push_back(std::string(c.name) + " field " + std::to_string(field));
                CountedRecord::live = 0;  // the leaked one stays leaked; go on counting
            }
        }
    }
    EXPECT_TRUE(kept.empty()) << "records left behind: " << ::testing::PrintToString(kept);
}

}  // namespace
