// The main cluster's decision of one scale-across step beyond the local
// clusters' own placements: three local clusters of 1,000 machines each
// have answered the placement order with their offers (their machines
// grouped by tasks per node), and the main reads the three answers as they
// come off the wire, keeps the offers, distributes the step over them and
// writes each chosen cluster's assignment and start order. The goal is 50 ms.
// The second case is the pure computation of the top-dog search, when the
// step cannot start now.
//
// The step asks for 2,500 nodes of one task: more than two clusters' worth,
// so the distribution takes all three.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "cm/scaleacross/MetaData.h"
#include "cm/scaleacross/MetaResourceAllocation.h"
#include "cm/scaleacross/MetaScheduler.h"
#include "cm/scaleacross/ScaleAcrossTopDogSearchSpace.h"
#include "stream/QwStream.h"
#include "util/ContextList.h"

namespace {

constexpr int kClusters = 3;
constexpr int kMachines = 1000;

using Messages = ContextList<MetaData>;

// The bytes of a list of messages as a central manager sends it.
std::string encoded(Messages& list) {
    datum buffer{};
    {
        QwStream out(&buffer, XDR_ENCODE);
        list.routeFastPath(out);
    }
    std::string bytes(buffer.data ? buffer.data : "", static_cast<size_t>(buffer.size));
    std::free(buffer.data);
    return bytes;
}

// One local cluster's answer: its 1,000 machines offered now, a quarter
// each with one to four tasks per node.
std::string answerOf(int cluster) {
    auto* offer = new MetaResourceAllocation;
    offer->_cluster_name = "local" + std::to_string(cluster);
    for (int tasks = 1; tasks <= 4; ++tasks) offer->addGroup(kMachines / 4, tasks, tasks);
    auto* response = new MetaResponseMaxSubStep;
    response->_step_id = "main.1.0";
    ContextList<MetaResourceAllocation>::cursor_t at = nullptr;
    response->_max_sub_steps.insert_last(offer, at);
    auto* wrap = new MetaResponseForScheduling;
    wrap->_step_id = "main.1.0";
    wrap->setMetaData(response);
    Messages list;
    list.setRefcount(true);
    UiLink<MetaData>* cur = nullptr;
    list.insert_last(wrap, cur);
    std::string bytes = encoded(list);
    list.clearList();
    return bytes;
}

void decision(benchmark::State& state) {
    MetaData::registerFactories();
    std::vector<std::string> answers;
    for (int c = 0; c < kClusters; ++c) answers.push_back(answerOf(c));
    ScaleAcrossStepShape shape;
    shape.nodes.push_back({1, 2500, 2500});
    size_t sent = 0;
    for (auto _ : state) {
        // The answers read and their offers kept.
        MetaScheduler::Offers offers;
        offers.setRefcount(true);
        for (int c = 0; c < kClusters; ++c) {
            datum in{const_cast<char*>(answers[c].data()), static_cast<int>(answers[c].size())};
            QwStream s(&in, XDR_DECODE);
            Messages list;
            list.setRefcount(true);
            list.setOwner(0);
            list.decodeFastPath(s);
            UiLink<MetaData>* cur = nullptr;
            while (MetaData* m = list.list.next(cur)) {
                auto* wrap = dynamic_cast<MetaResponseForScheduling*>(m);
                auto* answer = wrap ? dynamic_cast<MetaResponseMaxSubStep*>(wrap->metaData()) : nullptr;
                if (!answer) continue;
                ContextList<MetaResourceAllocation>::cursor_t oc = nullptr;
                while (MetaResourceAllocation* o = answer->_max_sub_steps.list.next(oc)) {
                    o->_cluster_name = "local" + std::to_string(c);
                    ContextList<MetaResourceAllocation>::cursor_t at = nullptr;
                    offers.insert_last(o, at);
                }
            }
            list.clearList();
        }
        // The distribution, then each cluster's assignment and start order.
        MetaScheduler::Offers solution;
        solution.setRefcount(true);
        if (!MetaScheduler::schedule_step(shape, offers, solution)) state.SkipWithError("no solution");
        auto* start = new MetaOrderStartStep;
        start->_step_id = "main.1.0";
        auto* startWrap = new MetaOrderForScheduling;
        startWrap->_step_id = "main.1.0";
        startWrap->setMetaData(start);
        startWrap->get_ref("bench");
        ContextList<MetaResourceAllocation>::cursor_t sc = nullptr;
        while (MetaResourceAllocation* m = solution.list.next(sc)) {
            auto* assign = new MetaOrderAssignResources;
            assign->_step_id = "main.1.0";
            assign->setAllocation(m);
            auto* wrap = new MetaOrderForScheduling;
            wrap->_step_id = "main.1.0";
            wrap->setMetaData(assign);
            Messages order;
            order.setRefcount(true);
            UiLink<MetaData>* cur = nullptr;
            order.insert_last(wrap, cur);
            order.insert_last(startWrap, cur);
            sent += encoded(order).size();
            order.clearList();
        }
        startWrap->rel_ref("bench");
        solution.clearList();
        offers.clearList();
    }
    state.counters["bytes_sent"] = static_cast<double>(sent) / static_cast<double>(state.iterations());
}
BENCHMARK(decision)->Unit(benchmark::kMillisecond);

// The pure part of the top-dog search over the same three clusters, each
// with a release time per machine (its running steps end one after the
// other) and a reservation every tenth: the regions of the 3,000 release
// times, and the projection of one offer per cluster and candidate of the
// search's rounds (an n-ary search of four per round over the last region).
void topDogSearch(benchmark::State& state) {
    std::vector<std::vector<int>> releases(kClusters), consumes(kClusters);
    std::vector<int> R, C;
    for (int c = 0; c < kClusters; ++c)
        for (int m = 0; m < kMachines; ++m) {
            const int r = 120 + 3 * m + c;
            releases[c].push_back(r);
            R.push_back(r);
            if (m % 10 == 0) {
                consumes[c].push_back(r + 7200);
                C.push_back(r + 7200);
            }
        }
    std::sort(R.begin(), R.end());
    std::sort(C.begin(), C.end());
    const long long b = 3600;
    size_t slots = 0;
    for (auto _ : state) {
        sa_topdog::Regions g = sa_topdog::regions(R, C, b);
        int lo = g.first.back(), hi = static_cast<int>(R.size()) - 1;
        while (lo <= hi) {
            const int len = hi - lo + 1;
            for (int k = 1; k <= 4; ++k) {
                const int at = lo + (k * len) / 4 - 1;
                if (at < lo) continue;
                for (int c = 0; c < kClusters; ++c)
                    slots += sa_topdog::projection(R[at], releases[c], consumes[c], R, b).size();
            }
            hi = lo + len / 4 - 1;  // as if the first candidate of each round is feasible
        }
        benchmark::DoNotOptimize(g);
    }
    state.counters["slots"] = static_cast<double>(slots) / static_cast<double>(state.iterations());
}
BENCHMARK(topDogSearch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
