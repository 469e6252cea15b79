// The scale-across messages on the wire: every class sent in a list and read
// back at the peer versions whose forms differ (180, 181, and this
// release's), the byte forms the edge cases fix, and what a reader refuses.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cm/records/TaskAllocation.h"
#include "cm/scaleacross/MetaData.h"
#include "cm/scaleacross/MetaResourceAllocation.h"
#include "cm/scaleacross/MetaRouting.h"
#include "model/QwMCluster.h"
#include "peers/RawRecord.h"
#include "stream/QwStream.h"
#include "thread/Thread.h"

namespace {

using MessageList = ContextList<MetaData>;

// Sets the peer version on the running thread's context for one scope and clears it on leaving, so
// that a version chosen by one write or read does not carry over into the next. The classes follow
// this mark when they choose their form: body() below sets no version on the stream, and the flags
// still come and go with it.
class PeerVersion {
  public:
    explicit PeerVersion(int v) { Thread::running()->context().setPeerVersion(v); }
    ~PeerVersion() { Thread::running()->context().clearPeer(); }
};

// The list as its sender writes it, framed as one record.
std::string sent(MessageList& list, int version) {
    // Declared before the stream, so it outlives it and the thread's mark holds for the whole
    // write. The stream is given the same version, so both places agree.
    PeerVersion peer(version);
    datum buffer{};
    {
        // The block ends the stream before the buffer is looked at, so the bytes are copied only
        // once writing is over.
        QwStream out(&buffer, XDR_ENCODE);
        out.setPeerVersion(version);
        EXPECT_EQ(list.routeFastPath(out), 1);
        out.endofrecord(1);
    }
    // Constructing a std::string from a null pointer is undefined even for a length of 0, hence
    // the empty literal when nothing was written.
    std::string bytes(buffer.data ? buffer.data : "", static_cast<size_t>(buffer.size));
    // The bytes have been copied by now; the buffer is the caller's to free, here as in body().
    free(buffer.data);
    return bytes;
}

// Reads bytes into list; the reader's answer.
int read(const std::string& bytes, MessageList& list, int version) {
    PeerVersion peer(version);
    qwpeers::MemoryReader reader(bytes);
    reader.stream().decode();
    reader.stream().setPeerVersion(version);
    // The answer is 1 for a list read whole and 0 for one refused. The version is set on thread
    // and stream as in sent(), because a record must be read in the form it was written in.
    return meta_route::decodeHeld(list, reader.stream());
}

// Gives a message with only its step id set; other fields are filled in by the caller. The tests
// never delete it: the pointer is handed on to a list by append() or to a wrapper by
// setMetaData().
template <class T>
T* make(const char* step) {
    auto* m = new T;
    m->_step_id = step;
    return m;
}

// Each group is {nodes, tasks per node, node set id}, the same order in which groupsOf() gives
// them back, so what went in can be compared directly with what came out.
MetaResourceAllocation* offer(int start, int index, std::vector<std::array<int, 3>> groups) {
    auto* a = new MetaResourceAllocation;
    a->_start_time_delta = start;
    a->_index_start_time_delta = index;
    // The name is filled in so that a test can tell that it stays behind: the allocation read back
    // must have an empty one.
    a->_cluster_name = "not sent";
    for (auto& g : groups) {
        auto* t = new TaskNodeAllocation;
        t->_node_count = g[0];
        t->_tasks_per_node = g[1];
        t->_node_set_id = g[2];
        UiLink<TaskAllocation>* cur = nullptr;
        a->_task_allocations.insert_last(t, cur);
    }
    return a;
}

// The list holds the base type, so each entry is cast to the one kind of group expected. An entry
// of another kind fails the test and is left out, which also makes the result shorter than the
// list.
std::vector<std::array<int, 3>> groupsOf(MetaResourceAllocation* a) {
    std::vector<std::array<int, 3>> out;
    for (auto* l = a->_task_allocations.list.first(); l && l->element; l = l->next) {
        auto* t = dynamic_cast<TaskNodeAllocation*>(l->element);
        EXPECT_NE(t, nullptr);
        if (t) out.push_back({t->_node_count, t->_tasks_per_node, t->_node_set_id});
    }
    return out;
}

// Copies into a standard vector, which googletest can compare as a whole and print when the
// comparison fails.
std::vector<int> ints(const Vector<int>& v) {
    std::vector<int> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
    return out;
}

void append(MessageList& list, MetaData* m) {
    UiLink<MetaData>* cur = nullptr;
    list.insert_last(m, cur);
}

// The pointers are borrowed from the list, so the result may be used only while that list still
// holds its messages.
std::vector<MetaData*> items(MessageList& list) {
    std::vector<MetaData*> out;
    for (auto* l = list.list.first(); l && l->element; l = l->next) out.push_back(l->element);
    return out;
}

class MetaMessages : public ::testing::TestWithParam<int> {
  protected:
    // The reader meets a type number and has to make an object of the matching class, so the
    // factories must be registered before the first list is read.
    static void SetUpTestSuite() { MetaData::registerFactories(); }
};

// One of each class, every field set; read back field for field.
TEST_P(MetaMessages, EveryClassTravelsWithItsFields) {
    const int version = GetParam();
    // The checks below find messages by their position in this list, counted from 0: the wrapped
    // aid is 3, the assignment 5, the start 6, the proposed times 7, the wrapped answer 10 and the
    // aid's answer 12. A message added anywhere but at the end shifts the numbers after it.
    MessageList out;
    append(out, make<MetaData>("s.1.0"));
    append(out, make<MetaOrder>(""));
    append(out, make<MetaResponse>("s.1.0"));
    auto* aid = make<MetaOrderSchedulingAid>("s.1.0");
    aid->_time_delta_to_prior_T_NOW = -17;
    auto* wrapAid = make<MetaOrderForScheduling>("s.1.0");
    wrapAid->setMetaData(aid);
    append(out, wrapAid);
    append(out, make<MetaOrderUnassignResources>("s.1.0"));
    auto* assign = make<MetaOrderAssignResources>("s.1.0");
    assign->setAllocation(offer(30, 2, {{2, 4, 0}, {1, 3, 1}}));
    append(out, assign);
    auto* start = make<MetaOrderStartStep>("s.1.0");
    // Goes over the wire as thirty-two bits; 1700000000 is below the signed maximum of 2147483647,
    // so it must come back unchanged.
    start->_dispatch_time = 1700000000;
    append(out, start);
    auto* max = make<MetaOrderScheduleMaxSubStep>("s.1.0");
    for (int d : {0, 60, 3600}) max->_proposed_start_time_deltas.insert(d);
    append(out, max);
    append(out, make<MetaOrderSynchronize>(""));
    append(out, make<MetaOrderUnSynchronize>(""));
    auto* maxAnswer = make<MetaResponseMaxSubStep>("s.1.0");
    UiLink<MetaResourceAllocation>* cur = nullptr;
    maxAnswer->_max_sub_steps.insert_last(offer(0, 0, {{4, 2, 7}}), cur);
    // An offer without groups must travel as well. It counts as the second of the two entries and
    // is told from the first by its start delta of 120.
    maxAnswer->_max_sub_steps.insert_last(offer(120, 1, {}), cur);
    auto* wrapMax = make<MetaResponseForScheduling>("s.1.0");
    wrapMax->setMetaData(maxAnswer);
    append(out, wrapMax);
    append(out, make<MetaResponseStepArrived>("s.1.0"));
    auto* aidAnswer = make<MetaResponseSchedulingAid>("s.1.0");
    for (int d : {5, 10}) aidAnswer->_resource_consume_time_deltas.insert(d);
    aidAnswer->_resource_release_time_deltas.insert(40);
    aidAnswer->_flags = MetaResponseSchedulingAid::MAX_TOP_DOGS_REACHED;
    append(out, aidAnswer);
    append(out, make<MetaResponseSynchronize>(""));

    MessageList in;
    ASSERT_EQ(read(sent(out, version), in, version), 1);
    std::vector<MetaData*> got = items(in);
    std::vector<MetaData*> want = items(out);
    // Must stop the test on a mismatch, since the code below indexes both vectors by fixed
    // positions.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i]->sub_type(), want[i]->sub_type()) << i;
        EXPECT_EQ(got[i]->_step_id, want[i]->_step_id) << i;
        EXPECT_EQ(got[i]->display_ref(), 1) << i;  // the list's own reference
    }
    // The wrapper and the message it carries are checked apart: both have a step id of their own,
    // and the carried one must come back as its real class and not as a plain MetaData.
    auto* gotWrapAid = dynamic_cast<MetaOrderForScheduling*>(got[3]);
    ASSERT_NE(gotWrapAid, nullptr);
    auto* gotAid = dynamic_cast<MetaOrderSchedulingAid*>(gotWrapAid->metaData());
    ASSERT_NE(gotAid, nullptr);
    EXPECT_EQ(gotAid->_step_id, "s.1.0");
    EXPECT_EQ(gotAid->_time_delta_to_prior_T_NOW, -17);

    auto* gotAssign = dynamic_cast<MetaOrderAssignResources*>(got[5]);
    ASSERT_NE(gotAssign, nullptr);
    ASSERT_NE(gotAssign->allocation(), nullptr);
    EXPECT_EQ(gotAssign->allocation()->_start_time_delta, 30);
    EXPECT_EQ(gotAssign->allocation()->_index_start_time_delta, 2);
    EXPECT_EQ(groupsOf(gotAssign->allocation()),
              (std::vector<std::array<int, 3>>{{2, 4, 0}, {1, 3, 1}}));
    EXPECT_TRUE(gotAssign->allocation()->_cluster_name.empty());

    EXPECT_EQ(dynamic_cast<MetaOrderStartStep*>(got[6])->_dispatch_time, 1700000000);
    EXPECT_EQ(ints(dynamic_cast<MetaOrderScheduleMaxSubStep*>(got[7])->_proposed_start_time_deltas),
              (std::vector<int>{0, 60, 3600}));

    auto* gotWrapMax = dynamic_cast<MetaResponseForScheduling*>(got[10]);
    ASSERT_NE(gotWrapMax, nullptr);
    auto* gotMax = dynamic_cast<MetaResponseMaxSubStep*>(gotWrapMax->metaData());
    ASSERT_NE(gotMax, nullptr);
    ASSERT_EQ(gotMax->_max_sub_steps.count(), 2);
    MetaResourceAllocation* first = gotMax->_max_sub_steps.list.first()->element;
    EXPECT_EQ(groupsOf(first), (std::vector<std::array<int, 3>>{{4, 2, 7}}));
    EXPECT_EQ(gotMax->_max_sub_steps.list.last()->element->_start_time_delta, 120);

    auto* gotAidAnswer = dynamic_cast<MetaResponseSchedulingAid*>(got[12]);
    ASSERT_NE(gotAidAnswer, nullptr);
    // The two lists of deltas have different lengths, 2 and 1, so entries that ended up in the
    // wrong list would show.
    EXPECT_EQ(ints(gotAidAnswer->_resource_consume_time_deltas), (std::vector<int>{5, 10}));
    EXPECT_EQ(ints(gotAidAnswer->_resource_release_time_deltas), (std::vector<int>{40}));
    // The flags travel only to and from peers of version 181 and later.
    EXPECT_EQ(gotAidAnswer->_flags, version >= 181 ? 1 : 0);
}

// 180 is written without the aid's flags, 181 is the lowest version here that has them, and 212
// shows that the later version keeps that form.
INSTANTIATE_TEST_SUITE_P(PeerVersions, MetaMessages, ::testing::Values(180, 181, 212));

class MetaForms : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { MetaData::registerFactories(); }
    // One message's body as its class writes it.
    static std::string body(MetaData& m, int version = 212) {
        // Only the thread's mark is set here, not the stream's, and the message is written by its
        // own routeFastPath. The result therefore has no list header, key or type number, just the
        // fields.
        PeerVersion peer(version);
        datum buffer{};
        {
            QwStream out(&buffer, XDR_ENCODE);
            EXPECT_EQ(m.routeFastPath(out), 1);
            out.endofrecord(1);
        }
        std::string bytes(buffer.data ? buffer.data : "", static_cast<size_t>(buffer.size));
        free(buffer.data);
        // The mark is four bytes long. substr() throws if the record is shorter than that, so a
        // write that produced nothing ends the test instead of passing as an empty body.
        return bytes.substr(4);  // past the record mark
    }
};

// The two texts are made to be printed one after the other: "step " and "s.2.0" give "step s.2.0",
// while a message with no step id gives "[dispatch cycle]" and nothing after it. The blank at the
// end of "step " is needed for that.
TEST_F(MetaForms, AnEmptyStepIdNamesTheDispatchCycle) {
    MetaOrderSynchronize cycle;
    EXPECT_STREQ(cycle.forWhat(), "[dispatch cycle]");
    EXPECT_STREQ(cycle.forWhich(), "");
    cycle._step_id = "s.2.0";
    EXPECT_STREQ(cycle.forWhat(), "step ");
    EXPECT_STREQ(cycle.forWhich(), "s.2.0");
}

// The int after the wrapper's id is the type of the carried message, and 0 there means none
// follows. In XDR "ab" takes 8 bytes, a length of 4 and the text padded to 4, so the empty wrapper
// is 12 bytes and the one carrying "cd" is 8 + 4 + 8 = 20.
TEST_F(MetaForms, AWrapperWithoutACarriedMessageIsItsIdAndZero) {
    MetaOrderForScheduling empty;
    empty._step_id = "ab";
    EXPECT_EQ(body(empty), qwpeers::xdrString("ab") + qwpeers::xdrInt(0));
    MetaOrderForScheduling carrying;
    carrying._step_id = "ab";
    auto* sync = new MetaOrderSynchronize;
    sync->_step_id = "cd";
    carrying.setMetaData(sync);
    // The carried message goes as its type and its body, without a key.
    EXPECT_EQ(body(carrying),
              qwpeers::xdrString("ab") + qwpeers::xdrInt(167) + qwpeers::xdrString("cd"));
}

// The sender never calls setAllocation(), yet the receiver ends up with an allocation object whose
// deltas are 0 and which has no groups. No allocation and an empty one can thus not be told apart
// after the trip.
TEST_F(MetaForms, AnAssignmentWithoutAnAllocationArrivesWithAnEmptyOne) {
    MessageList out;
    append(out, make<MetaOrderAssignResources>("s.3.0"));
    MessageList in;
    ASSERT_EQ(read(sent(out, 212), in, 212), 1);
    auto* got = dynamic_cast<MetaOrderAssignResources*>(items(in).at(0));
    ASSERT_NE(got, nullptr);
    ASSERT_NE(got->allocation(), nullptr);
    EXPECT_EQ(got->allocation()->_start_time_delta, 0);
    EXPECT_EQ(got->allocation()->_index_start_time_delta, 0);
    EXPECT_EQ(got->allocation()->_task_allocations.count(), 0);
}

// -5 goes out as the four bytes FF FF FF FB. Widened without its sign it would come back as
// 4294967291, so the second half sends it through a whole list and expects -5 again.
TEST_F(MetaForms, TheDispatchTimeIsThirtyTwoBitsSignExtended) {
    MetaOrderStartStep start;
    start._dispatch_time = -5;
    std::string bytes = body(start);
    EXPECT_EQ(bytes, qwpeers::xdrString("") + qwpeers::xdrInt(-5));
    MessageList out;
    auto* far = make<MetaOrderStartStep>("s");
    far->_dispatch_time = -5;
    append(out, far);
    MessageList in;
    ASSERT_EQ(read(sent(out, 212), in, 212), 1);
    EXPECT_EQ(dynamic_cast<MetaOrderStartStep*>(items(in).at(0))->_dispatch_time, -5);
}

// The flags are the last int of the body, so the form for 181 is the one for 180 with four more
// bytes at the end, and the fields before them keep their places.
TEST_F(MetaForms, TheFlagsOfTheAidFollowTheVersion) {
    MetaResponseSchedulingAid aid;
    aid._flags = 1;
    const std::string old = body(aid, 180);
    const std::string current = body(aid, 181);
    EXPECT_EQ(current, old + qwpeers::xdrInt(1));
}

// Reading into a record that holds entries leaves only what was read.
TEST_F(MetaForms, ReadingReplacesWhatTheRecordHeld) {
    MetaOrderScheduleMaxSubStep sender;
    sender._proposed_start_time_deltas.insert(9);
    // body() cut the record mark off, and the reader expects one, so frame() puts it back.
    std::string bytes = qwpeers::frame(body(sender));
    MetaOrderScheduleMaxSubStep target;
    // The target starts with three deltas and the record has one. A reader that only added would
    // leave {1, 2, 3, 9}; the result must be {9}.
    for (int d : {1, 2, 3}) target._proposed_start_time_deltas.insert(d);
    {
        qwpeers::MemoryReader reader(bytes);
        reader.stream().decode();
        ASSERT_EQ(target.routeFastPath(reader.stream()), 1);
    }
    EXPECT_EQ(ints(target._proposed_start_time_deltas), (std::vector<int>{9}));

    MetaResourceAllocation oneGroup;
    UiLink<TaskAllocation>* cur = nullptr;
    // The same rule for the groups of an allocation: this default group must be gone after the
    // read, leaving {3, 3, 3} alone.
    oneGroup._task_allocations.insert_last(new TaskNodeAllocation, cur);
    std::string allocation = qwpeers::frame([&] {
        MetaResourceAllocation* a = offer(1, 1, {{3, 3, 3}});
        // This allocation is put into no list, so the lambda takes a reference itself and gives it
        // back with rel_ref() once the bytes are written.
        a->get_ref("test");
        datum buffer{};
        {
            QwStream out(&buffer, XDR_ENCODE);
            EXPECT_EQ(a->routeFastPath(out), 1);
            out.endofrecord(1);
        }
        std::string b(buffer.data, static_cast<size_t>(buffer.size));
        free(buffer.data);
        a->rel_ref("test");
        return b.substr(4);
    }());
    {
        qwpeers::MemoryReader reader(allocation);
        reader.stream().decode();
        ASSERT_EQ(oneGroup.routeFastPath(reader.stream()), 1);
    }
    EXPECT_EQ(groupsOf(&oneGroup), (std::vector<std::array<int, 3>>{{3, 3, 3}}));
}

// What a peer may send and the reader refuses, each failing the whole list
// with a logged line and leaving nothing half-made behind.
struct Refused {
    // Becomes the last part of the test's name through the function that ends the instantiation,
    // so it has to be unique among the rows and made of letters, digits and underscores.
    const char* name;
    // A function and not a string: the bytes are built when the test runs.
    std::function<std::string()> bytes;
};

std::string listHeader() {
    // locate, owner, mode
    return qwpeers::xdrInt(0) + qwpeers::xdrInt(0) + qwpeers::xdrInt(1);
}
std::string itemHead(int type) {
    // key: the integer element 0 (element type 29 is an integer element)
    return qwpeers::xdrInt(29) + qwpeers::xdrInt(0) + qwpeers::xdrInt(type);
}

class MetaRefusals : public ::testing::TestWithParam<Refused> {
  protected:
    static void SetUpTestSuite() {
        MetaData::registerFactories();
        // Registers a class that is no message, so that a type number can be known to the reader
        // and still have no place in a list of messages.
        QwMCluster::registerFactory();
    }
};

TEST_P(MetaRefusals, TheListIsRefused) {
    MessageList in;
    qwpeers::MemoryReader reader(qwpeers::frame(GetParam().bytes()));
    reader.stream().decode();
    // The two limits are what the oversized rows are measured against: an id of 65 characters,
    // nine deltas and nine messages each exceed theirs by exactly one.
    reader.stream().setMaxStringLength(64);
    reader.stream().setMaxCount(8);
    EXPECT_EQ(meta_route::decodeHeld(in, reader.stream()), 0);
}

// Every row opens with a valid list header and a well-formed item key, so the cause of the refusal
// lies in what follows. The last row stops right after the step id, where its type still expects a
// field.
INSTANTIATE_TEST_SUITE_P(
    Peers, MetaRefusals,
    ::testing::Values(
        Refused{"UnknownType",
                [] { return listHeader() + itemHead(99999) + qwpeers::xdrString("s"); }},
        Refused{"NotAMessage",
                [] { return listHeader() + itemHead(77) + qwpeers::xdrString("c"); }},
        Refused{"CarriedUnknownType",
                [] {
                    // 4242 stands in the place of the carried message's type, where 0 would have
                    // meant that nothing is carried.
                    return listHeader() + itemHead(162) + qwpeers::xdrString("s") +
                           qwpeers::xdrInt(4242);
                }},
        Refused{"CarriedWrapper",
                [] {
                    // The inner wrapper is complete, with an id and a 0 for nothing carried, so
                    // what is left to refuse is one wrapper inside another.
                    return listHeader() + itemHead(171) + qwpeers::xdrString("s") +
                           qwpeers::xdrInt(162) + qwpeers::xdrString("s") + qwpeers::xdrInt(0);
                }},
        Refused{
            "StepIdOverTheLimit",
            [] { return listHeader() + itemHead(172) + qwpeers::xdrString(std::string(65, 'x')); }},
        Refused{"DeltasOverTheLimit",
                [] {
                    return listHeader() + itemHead(166) + qwpeers::xdrString("s") +
                           qwpeers::xdrInt(9) + qwpeers::xdrInt(5);
                }},
        Refused{"TooManyMessages",
                [] {
                    std::string b = listHeader();
                    // Each of the nine messages would be read without complaint on its own; only
                    // their number is over the limit.
                    for (int i = 0; i < 9; ++i) b += itemHead(172) + qwpeers::xdrString("s");
                    return b;
                }},
        Refused{"ATaskAllocationOfAnotherType",
                [] {
                    // After the id come the allocation's two ints and then its own list of groups,
                    // with a header like the outer one. The entry in it is of a type that the
                    // outer list takes as a message, which is not a task group.
                    return listHeader() + itemHead(164) + qwpeers::xdrString("s") +
                           qwpeers::xdrInt(0) + qwpeers::xdrInt(0) + listHeader() + itemHead(172) +
                           qwpeers::xdrString("t");
                }},
        Refused{"ShortRecord",
                [] { return listHeader() + itemHead(165) + qwpeers::xdrString("s"); }}),
    [](const ::testing::TestParamInfo<Refused>& p) { return std::string(p.param.name); });

}  // namespace
