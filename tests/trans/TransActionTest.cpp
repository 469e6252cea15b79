#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "peers/RawRecord.h"
#include "stream/QwStream.h"
#include "stream/Socket.h"
#include "trans/AllCommands.h"
#include "trans/InboundTransAction.h"
#include "trans/OutboundTransAction.h"
#include "trans/support/TransSupport.h"

namespace {

class PlainOrder : public OutboundTransAction {
  public:
    PlainOrder(int number, bool* deleted = nullptr)
        : OutboundTransAction(AllCommands{number}, SOCKET_STREAM), deleted_(deleted) {}
    ~PlainOrder() override {
        if (deleted_) *deleted_ = true;
    }
    void do_command() override { hooks.push_back("do_command"); }
    void set_thread_control() override { hooks.push_back("set_thread_control"); }
    void log_trans_start() override { hooks.push_back("log_trans_start"); }
    void log_trans_end() override { hooks.push_back("log_trans_end"); }
    std::vector<std::string> hooks;

  private:
    bool* deleted_;
};

class PlainRequest : public InboundTransAction {
  public:
    PlainRequest(QwStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {}
};

TEST(TransActionBase, OutboundRouteFlagComposesNumberAndVariants) {
    struct Case {
        int number, lower, upper;
        uint32_t flag;
    };
    const Case cases[] = {
        {3, 2, 3, 0x32000003}, {25, 2, 0, 0x02000019},      {67, 0, 0, 67},
        {260, 0, 0, 0x104},    {0x1234567, 0, 0, 0x234567}, {5, 0x1F, 0x1F, 0xFF000005},
    };
    for (const Case& c : cases) {
        PlainOrder o(c.number);
        o.setLowerVariant(c.lower);
        o.setUpperVariant(c.upper);
        EXPECT_EQ(c.flag, o.routeFlag()) << c.number;
    }
    PlainOrder fresh(7);
    EXPECT_EQ(7u, fresh.routeFlag());
    EXPECT_EQ(1, fresh.status());
    EXPECT_EQ(0, fresh.display_ref());
    EXPECT_EQ(SOCKET_STREAM, fresh.socketType());
    EXPECT_EQ(1, fresh.reInit(1));
    EXPECT_EQ(nullptr, fresh.specificationVector());
}

TEST(TransActionBase, ReExecuteRunsTheHooksInOrder) {
    PlainOrder o(50);
    EXPECT_EQ(1, o.reExecute());
    std::vector<std::string> expect{"set_thread_control", "log_trans_start", "do_command",
                                    "log_trans_end"};
    EXPECT_EQ(expect, o.hooks);
}

TEST(TransActionBase, ReleaseToZeroDeletes) {
    bool deleted = false;
    auto* o = new PlainOrder(4, &deleted);
    EXPECT_EQ(1, o->get_ref("test"));
    EXPECT_EQ(2, o->get_ref("test"));
    EXPECT_EQ(1, o->rel_ref("test"));
    EXPECT_FALSE(deleted);
    EXPECT_EQ(0, o->rel_ref("test"));
    EXPECT_TRUE(deleted);
}

TEST(TransActionBaseDeathTest, ReleaseBelowZeroAborts) {
    EXPECT_DEATH(
        {
            auto* o = new PlainOrder(4);
            o->rel_ref("test");
        },
        "reference count below zero");
}

TEST(TransActionBase, InboundReadsItsStream) {
    datum buf;
    QwStream s(&buf, XDR_ENCODE);
    s.setRouteFlag(QwStream::makeRouteFlag(number_of(AllCommands::RemoteJobStarted), 0, 0));
    s.setPeerVersion(150);
    PlainRequest r(&s, nullptr);
    EXPECT_EQ(175u, r.routeFlag());
    EXPECT_EQ(150, r.remoteVersion());
    EXPECT_EQ(0, r.commandFilter());
    EXPECT_EQ(1, r.enableRoute(nullptr));
    r.setStatus(0);
    EXPECT_EQ(1, r.validateFailure());
    EXPECT_EQ(1, r.status());
    free(buf.data);
}

TEST(TransActionBase, SendAckWritesOneIntAndEndsTheRecord) {
    datum buf;
    {
        QwStream s(&buf, XDR_DECODE);
        PlainRequest r(&s, nullptr);
        EXPECT_NE(0, r.send_ack(-2));
        EXPECT_TRUE(s.encoding());
    }
    EXPECT_EQ(qwpeers::frame(qwpeers::xdrInt(-2)), std::string(buf.data, buf.size));
    free(buf.data);
}

TEST(TransActionBase, SendAckToAGonePeerFails) {
    TransLogCapture log;
    std::unique_ptr<FileDesc> a, b;
    ASSERT_TRUE(Socket::pair(a, b));
    b.reset();
    QwStream s(std::move(a), XDR_DECODE);
    PlainRequest r(&s, nullptr);
    EXPECT_EQ(0, r.send_ack(1));
}

TEST(TransActionBase, TransactionNames) {
    struct Case {
        int number;
        const char* name;
    };
    const Case cases[] = {{7, "JobNew"},
                          {21, "CleanMachCmd"},
                          {147, "QueryJobSchedd"},
                          {153, "sendFairShareData"},
                          {180, "RemoteScheddReset"},
                          {206, "SendHeartbeatStatus"},
                          {67, "CMnotify"},
                          {3, "JobStart"},
                          {260, "UpdateRXQ"},
                          {1, "UNKNOWN"},
                          {-4, "UNKNOWN"},
                          {99999, "UNKNOWN"}};
    for (const Case& c : cases) EXPECT_STREQ(c.name, transaction_name(c.number)) << c.number;
    // Two numbers share a name, never an enumerator.
    EXPECT_STREQ("ScheddInfo", transaction_name(AllCommands::ScheddInfo));
    EXPECT_STREQ("ScheddInfo", transaction_name(AllCommands::ScheddInfoCmd));
    EXPECT_NE(AllCommands::ScheddInfo, AllCommands::ScheddInfoCmd);
    EXPECT_EQ(AllCommands::JobVacated, transaction_of(0x32000000u | 12u));
    std::ostringstream shown;
    shown << AllCommands::ScheddInfoCmd << ", " << AllCommands{1};
    EXPECT_EQ("ScheddInfo (23), UNKNOWN (1)", shown.str());
}

}  // namespace
