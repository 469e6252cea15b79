// A scale-across step that cannot start now reserves the earliest future
// start across its clusters (Hard::schedule_scale_across_top_dog_main): the
// candidates are the local clusters' release times, searched region by
// region (a region ends where a reservation's consumption would start while
// the step still runs), the lowest feasible one by an n-ary search whose
// rounds each ask the local clusters once. The step becomes a top dog in the
// main cluster's timeline and its parts are assigned on the local clusters
// for that start.
#include "cm/scaleacross/ScaleAcrossTopDogSearchSpace.h"

#include <algorithm>
#include <climits>

#include "cm/placement/SchedulingReasons.h"
#include "cm/records/ScaleAcrossStepData.h"
#include "cm/records/StepNeighbours.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/MetaData.h"
#include "cm/scaleacross/MetaScheduler.h"
#include "cm/scaleacross/MetaTransaction.h"
#include "cm/scaleacross/ScaleAcrossClusterResources.h"
#include "cm/scaleacross/ScaleAcrossScheduling.h"
#include "cm/scaleacross/ScaleAcrossState.h"
#include "cm/sched/Hard.h"
#include "cm/sched/StepDecision.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "cm/timeline/TimelineState.h"
#include "cm/timeline/VirtualTimeline.h"
#include "log/Log.h"
#include "model/QwMCluster.h"
#include "model/VirtualSpaces.h"
#include "thread/NamedLock.h"

using sa_sched::kStepLock;
using sa_sched::kTrace;

namespace {

using PRT = PreemptResourcesTracker;
const char* const kNotEnough = "Not enough resources for this step as top-dog.\n";

// Clamps a 64-bit time to the range of %d for the log lines: 3000000000 is shown as 2147483647.
// The scheduling itself keeps the full value.
int i32(long long t) {
    return t > INT32_MAX ? INT32_MAX : (t < INT32_MIN ? INT32_MIN : static_cast<int>(t));
}

ScaleAcrossClusterResources& tableOf(cmStep* step) {
    return ScaleAcrossClusterResources::of(*step->scaleAcrossData);
}

// Compares the whole text, so the same reason met at several points of one attempt appears once,
// while texts naming different clusters are kept side by side.
void addReasonOnce(const string& text) {
    if (!SchedulingReasons::contains(text)) SchedulingReasons::addReason(text);
}

std::vector<int> values(const Vector<int>& v) {
    std::vector<int> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
    return out;
}

}  // namespace

// ================================================================ regions and projection

namespace sa_topdog {

// Splits the release times R, which must ascend, where a consumption gets in the way of a step of
// length b. Release i opens a new region when some C[j] is at or after the end of a step started
// at R[i-1] but before the end of one started at R[i]. With R = {0, 100, 200}, C = {250} and b =
// 100, starts at 0 and 100 end by 200, while a start at 200 still runs at 250: first = {0, 2},
// cons = {0}.
Regions regions(const std::vector<int>& R, const std::vector<int>& C, long long b) {
    Regions out;
    if (R.empty()) return out;
    out.first.push_back(0);
    for (size_t i = 1; i < R.size(); ++i)
        for (size_t j = 0; j < C.size(); ++j)
            if (R[i - 1] + b <= C[j] && C[j] < R[i] + b) {
                out.first.push_back(static_cast<int>(i));
                out.cons.push_back(static_cast<int>(j));
                // One boundary per release is enough. Leaving the loop here keeps cons[k] paired
                // with the end of region k, so cons has one entry fewer than first.
                break;
            }
    return out;
}

// Gives the indices in R at which an offer made for start X holds as well: those with no release
// of the cluster between the two starts and no consumption between the two ends. With releases {0,
// 100, 300}, consumes {450}, R = {0, 100, 200, 300}, b = 200 and X = 100, the start window is
// [100, 300) and the end window [0, 450), so the result is {1, 2}.
std::vector<int> projection(int X, const std::vector<int>& releases,
                            const std::vector<int>& consumes, const std::vector<int>& R,
                            long long b) {
    std::vector<int> out;
    if (R.empty()) return out;
    const long long top = static_cast<long long>(R.back()) + 1;
    // These bounds stay where the cluster has no event on that side. The upper ones lie one past
    // the last release time and its end, so that the last candidate can still pass the strict
    // comparisons.
    long long lo = 0, hi = top, elo = 0, ehi = top + b;
    bool loSet = false, hiSet = false, eloSet = false, ehiSet = false;
    for (int r : releases) {
        // An event exactly at X, or below exactly at the end, counts as already past. It opens the
        // window and does not close it.
        if (r <= X && (!loSet || r > lo)) lo = r, loSet = true;
        if (r > X && (!hiSet || r < hi)) hi = r, hiSet = true;
    }
    const long long end = X + b;
    for (int c : consumes) {
        if (c <= end && (!eloSet || c > elo)) elo = c, eloSet = true;
        if (c > end && (!ehiSet || c < ehi)) ehi = c, ehiSet = true;
    }
    for (size_t m = 0; m < R.size(); ++m)
        if (lo <= R[m] && R[m] < hi && elo <= R[m] + b && R[m] + b < ehi)
            out.push_back(static_cast<int>(m));
    return out;
}

}  // namespace sa_topdog

// ================================================================ the search space

ScaleAcrossTopDogSearchSpace::ScaleAcrossTopDogSearchSpace(Hard& s, cmStep* st,
                                                           const std::vector<QwMCluster*>& c,
                                                           int space)
    : step(st), clusters(c), virtualSpace(space), scheduler(&s) {}

// The search owns the solution list; its entries are let go before the list itself is deleted.
ScaleAcrossTopDogSearchSpace::~ScaleAcrossTopDogSearchSpace() {
    if (solution) {
        solution->clearList();
        delete solution;
    }
}

// Tests the main cluster's global resources for a start at T_NOW + R[k], by moving the search's
// virtual space there and checking the step over the spaces it would run through. The caller must
// have made sure that k is a valid index of R.
bool ScaleAcrossTopDogSearchSpace::checkMainResources(int k) {
    const std::vector<int>& R = tableOf(step).releaseTimeDeltas;
    VirtualSpaces& vs = virtual_spaces();
    const int savedCurrent = vs.current();
    const int savedLast = vs.last();
    const int64_t t = ScaleAcrossState::the().scaleAcrossTNow + R[k];
    const int moved = VirtualTimeline::moveVirtualSpace(virtualSpace, t);
    // Nothing has been switched yet, so this exit has nothing to restore, and virtualSpace keeps
    // its number.
    if (moved < 1) {
        dprintfx(dbg::ALWAYS,
                 "SA: ScaleAcrossTopDogSearchSpace::checkMainResources() ERROR - can not move "
                 "virtual space %d to time %d\n",
                 virtualSpace, i32(t));
        return false;
    }
    // The move may give the space another number. It is kept for the next probe and for the final
    // reservation or removal.
    virtualSpace = moved;
    // The range is narrowed to the moved space while the last interfering one is worked out, and
    // then widened to reach it.
    vs.setCurrentAndRangeEnd(moved, moved);
    const int last = VirtualTimeline::computeLastInterferingVirtualSpace(step);
    vs.setCurrentAndRangeEnd(moved, last);
    int maxNodes = INT_MAX, maxTasks = INT_MAX;
    // True means that the step does not fit. The two limits start out unbounded and serve just the
    // log line here.
    const bool failed = scheduler->globalResource_check(step, maxNodes, maxTasks);
    dprintfx(dbg::PARAMS,
             "SA: %s global resources on main for step %s in V%d..%d time %d. maxNodes = %d, "
             "maxTasks = %d\n",
             failed ? "not enough" : "enough", step->id().c_str(), moved, last, i32(t), maxNodes,
             maxTasks);
    // Restored whether or not the check passed, so that a probe leaves the caller's current range
    // as it was.
    vs.setCurrentAndRangeEnd(savedCurrent, savedLast);
    return !failed;
}

// Files one offer in the cluster's record under the index of each release time it holds for, so
// that one answer can spare several questions. The callers hold the step's lock for writing and
// have sized offersByReleaseTime to R beforehand.
void ScaleAcrossTopDogSearchSpace::project(ClusterMetaResourceAllocations* record,
                                           MetaResourceAllocation* offer) {
    const std::vector<int>& R = tableOf(step).releaseTimeDeltas;
    const long long b = step->expectedWallClockRemaining();
    std::vector<int> releases, consumes;
    // Without an aid both lists stay empty, and the windows then cover the whole of R from 0 on:
    // the offer is filed at each of those times.
    if (record->schedulingAid) {
        releases = values(record->schedulingAid->_resource_release_time_deltas);
        consumes = values(record->schedulingAid->_resource_consume_time_deltas);
    }
    const int X = offer->_start_time_delta;
    dprintfx(dbg::PARAMS, "SA: projecting MetaResourceAllocation at %5d for cluster %s\n", X,
             record->cluster ? record->cluster->name().c_str() : "");
    for (int m : sa_topdog::projection(X, releases, consumes, R, b)) {
        dprintfx(dbg::PARAMS, "SA: projecting MetaResourceAllocation at %5d to %5d\n", X, R[m]);
        record->setOfferAt(static_cast<size_t>(m), offer);
    }
}

// Step 4 of lowestCandidate: each active cluster is asked for its offers at
// the candidates' times it has not answered for (or at a time of its own).
void ScaleAcrossTopDogSearchSpace::askLocalClusters(const std::vector<int>& candidates,
                                                    const std::vector<int>& P,
                                                    const std::vector<int>& R) {
    const char* const fn = "int ScaleAcrossTopDogSearchSpace::lowestCandidate(...)";
    ScaleAcrossStepData* d = step->scaleAcrossData;
    for (size_t ci = 0; ci < clusters.size(); ++ci)
        dprintfx(dbg::DISPATCH, "SA: active_cluster[%d] = %s\n", static_cast<int>(ci),
                 clusters[ci]->name().c_str());
    // The clusters are handled one by one, since each has its own gaps in the table and so gets an
    // order with its own start times.
    for (size_t ci = 0; ci < clusters.size(); ++ci) {
        QwMCluster* c = clusters[ci];
        auto* order = new MetaOrderScheduleMaxSubStep;
        order->_step_id = step->id();
        {
            WriteGuard g(d->lock, kStepLock, fn);
            ClusterMetaResourceAllocations* record = tableOf(step).do_get(c);
            // A null entry means that the cluster was not asked about that time. Resizing keeps
            // what earlier rounds have filed.
            if (record->offersByReleaseTime.size() < R.size())
                record->offersByReleaseTime.resize(R.size(), nullptr);
            if (!record->schedulingAid) record->setSchedulingAid(new MetaResponseSchedulingAid);
            std::vector<int> asked;
            // Adds a time to the order and at once files an empty placeholder for it, projected
            // like a real offer. Times the placeholder covers are not asked again, neither later
            // in this order nor in a later round, even if the cluster offers nothing. A real offer
            // that arrives is projected over it.
            auto ask = [&](int delta) {
                asked.push_back(delta);
                order->_proposed_start_time_deltas.insert(delta);
                auto* placeholder = new MetaResourceAllocation;
                placeholder->_start_time_delta = delta;
                placeholder->_cluster_name = c->name();
                // This reference keeps the placeholder alive during the projection; afterwards it
                // lives on through its places in the table.
                placeholder->get_ref(fn);
                project(record, placeholder);
                placeholder->rel_ref(fn);
            };
            for (size_t i = 0; i < P.size(); ++i) {
                const int k = P[i];
                // A candidate fails this test either because the main cluster refused it (-1) or
                // because the cluster's entry is already filled.
                if (k >= 0 && !record->offersByReleaseTime[k]) {
                    dprintfx(dbg::PARAMS, "SA: proposedStartTimeDelta = %5d, will check\n", R[k]);
                    ask(R[k]);
                    continue;
                }
                const int shown = candidates[i] >= 0 && candidates[i] < static_cast<int>(R.size())
                                      ? R[candidates[i]]
                                      : -1;
                dprintfx(dbg::PARAMS,
                         "SA: proposedStartTimeDelta = %5d, will not check. Looking for "
                         "something else.\n",
                         shown);
                const Vector<int>& own = record->schedulingAid->_resource_release_time_deltas;
                // The place in the order is used for another question instead: the first of the
                // cluster's own release times that occurs in R and has no entry yet. At most one
                // is added per candidate, so the order grows no longer than P.
                for (int x = 0; x < own.size(); ++x) {
                    auto at = std::find(R.begin(), R.end(), own[x]);
                    if (at == R.end() || record->offersByReleaseTime[at - R.begin()]) continue;
                    dprintfx(dbg::PARAMS, "SA: proposedStartTimeDelta = %5d, will check instead.\n",
                             own[x]);
                    ask(own[x]);
                    break;
                }
            }
            if (asked.empty()) {
                dprintfx(dbg::PARAMS,
                         "SA: active_cluster[%d] = %s will not be checked this iteration - no "
                         "start times to check\n",
                         static_cast<int>(ci), c->name().c_str());
                // The order will not be sent, so taking and dropping a reference disposes of it.
                order->get_ref(fn);
                order->rel_ref(fn);
                continue;
            }
        }
        // The guard's block has ended, so the step's lock is not held by this method while the
        // order goes out.
        sa_sched::orderForScheduling(step, order, {c});
    }
}

// Step 5: the clusters' answers, projected on the release times.
void ScaleAcrossTopDogSearchSpace::collectLocalOffers(const std::vector<int>& R) {
    // The callback runs under the step's lock, which project relies on. Offers replace the
    // placeholders askLocalClusters filed for the same times.
    sa_sched::collectOffers(step, [&](QwMCluster* from, MetaResponseMaxSubStep* answer) {
        ClusterMetaResourceAllocations* record = tableOf(step).do_get(from);
        if (record->offersByReleaseTime.size() < R.size())
            record->offersByReleaseTime.resize(R.size(), nullptr);
        ContextList<MetaResourceAllocation>::cursor_t cur = nullptr;
        while (MetaResourceAllocation* offer = answer->_max_sub_steps.list.next(cur)) {
            // Named after the cluster the answer came from, whatever name the offer carried.
            offer->_cluster_name = from->name();
            project(record, offer);
        }
    });
}

// Takes indices into R, in ascending order if the lowest is wanted, and returns the position
// within candidates, not the index in R, of the first with a distribution; -1 when there is none.
// For candidates {3, 7, 11}, when the main cluster refuses 3 and a distribution exists at 7, P is
// {-1, 7, 11} and the result is 1.
int ScaleAcrossTopDogSearchSpace::lowestCandidate(const std::vector<int>& candidates) {
    const char* const fn = "int ScaleAcrossTopDogSearchSpace::lowestCandidate(...)";
    ScaleAcrossStepData* d = step->scaleAcrossData;
    // A copy, so that the indices in P keep their meaning through the whole round, including the
    // wait for the answers.
    const std::vector<int> R = tableOf(step).releaseTimeDeltas;
    // 1. The main cluster's own resources prune first.
    std::vector<int> P;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const int k = candidates[i];
        // The range is tested first, because checkMainResources indexes R without a test of its
        // own.
        if (k >= 0 && k < static_cast<int>(R.size()) && checkMainResources(k)) {
            P.push_back(k);
            dprintfx(dbg::DISPATCH, "SA: proposedStartTimeDelta[%d] = %d will be checked on LOCAL\n",
                     static_cast<int>(i), R[k]);
        } else {
            // The -1 holds the place, so that P[j] still belongs to candidates[j] and the returned
            // position is right.
            P.push_back(-1);
            dprintfx(dbg::DISPATCH,
                     "SA: proposedStartTimeDelta[%d] = %d will not be checked: MAIN does not pass "
                     "resource check for it\n",
                     static_cast<int>(i), k >= 0 && k < static_cast<int>(R.size()) ? R[k] : -1);
        }
    }
    // 2.
    if (std::all_of(P.begin(), P.end(), [](int p) { return p < 0; })) {
        dprintfx(dbg::DISPATCH,
                 "SA: TD solution not found at any time proposed so far due to MAIN resource "
                 "constraints\n");
        return -1;
    }
    // 3. Offers are asked for only where none is known.
    bool complete = true;
    {
        ReadGuard g(d->lock, kStepLock, fn);
        ScaleAcrossClusterResources& table = tableOf(step);
        // One gap in one cluster's record is enough to ask. Placeholders count as known, since
        // those times have been asked already.
        for (size_t r = 0; r < table.size() && complete; ++r)
            for (int k : P)
                if (k >= 0 && !table.at(r)->offersByReleaseTime[k]) complete = false;
        // With no records the loop finds no gap, yet nothing is known, so the clusters must be
        // asked.
        if (table.size() == 0) complete = false;
    }
    if (complete) {
        dprintfx(dbg::DISPATCH, "SA: TD no need to compute resources on LOCALs, saved one trip!\n");
    } else {
        askLocalClusters(candidates, P, R);
        collectLocalOffers(R);
    }
    // 6. The candidates in order; the first with a distribution wins.
    for (size_t j = 0; j < P.size(); ++j) {
        const int k = P[j];
        if (k < 0) continue;
        ContextList<MetaResourceAllocation> offers;
        // The list holds references of its own, so the offers outlive the guard below and
        // schedule_step can work on them without the step's lock.
        offers.setRefcount(true);
        {
            ReadGuard g(d->lock, kStepLock, fn);
            ScaleAcrossClusterResources& table = tableOf(step);
            for (size_t r = 0; r < table.size(); ++r)
                if (k < static_cast<int>(table.at(r)->offersByReleaseTime.size()))
                    if (MetaResourceAllocation* o = table.at(r)->offersByReleaseTime[k]) {
                        ContextList<MetaResourceAllocation>::cursor_t at = nullptr;
                        offers.insert_last(o, at);
                    }
        }
        dprintfx(dbg::DISPATCH, "SA: START_TIME_DELTA[%d] = %d\n", static_cast<int>(j), R[k]);
        auto* found = new ContextList<MetaResourceAllocation>;
        found->setRefcount(true);
        const bool ok = MetaScheduler::schedule_step(step, offers, *found);
        offers.clearList();
        if (!ok) {
            found->clearList();
            delete found;
            continue;
        }
        dprintfx(dbg::PARAMS, "SA: TD solution found for step %s at %d\n", step->id().c_str(), R[k]);
        // The solution is kept only if it starts earlier than the best so far. A probe that
        // succeeds at a later time still reports its position, which steers the search, but its
        // list is dropped. After successes at 300 and then 200, another at 300 leaves the solution
        // for 200 in place.
        if (R[k] < bestStartTimeDelta) {
            bestStartTimeDelta = R[k];
            if (solution) {
                solution->clearList();
                delete solution;
            }
            solution = found;
        } else {
            found->clearList();
            delete found;
        }
        return static_cast<int>(j);
    }
    // 7.
    dprintfx(dbg::PARAMS, "SA: TD solution not found for step %s\n", step->id().c_str());
    return -1;
}

// ================================================================ the search

bool Hard::schedule_scale_across_top_dog_main(cmStep* step, const std::vector<QwMCluster*>& active) {
    const char* const fn = "bool Hard::schedule_scale_across_top_dog_main(cmStep*, ...)";
    dprintfx(kTrace, "schedule_scale_across_top_dog_main: Entered\n");
    ScaleAcrossStepData* d = step->scaleAcrossData;
    const char* id = step->id().c_str();
    // 1.
    sa_sched::clearExchange(step);
    TimelineState::the().getClusterAvailabilityVSpace(step);
    // 2.
    get_scale_across_scheduling_aid_main(step, active);
    // 3.
    int limited = 0;
    {
        WriteGuard g(d->lock, kStepLock, fn);
        for (QwMCluster* c : active) {
            ClusterMetaResourceAllocations* r = tableOf(step).do_get(c);
            // A cluster that sent no aid gets an empty one, so that the flags can be read and it
            // simply adds no times.
            if (!r->schedulingAid) r->setSchedulingAid(new MetaResponseSchedulingAid);
            // A limited cluster adds a reason but does not end the attempt. The step goes on as
            // long as there are release times at all.
            if (r->schedulingAid->_flags & MetaResponseSchedulingAid::MAX_TOP_DOGS_REACHED) {
                addReasonOnce(qw_format("This step can not become a top-dog on cluster %s. "
                                        "MAX_TOP_DOGS limit reached on this cluster.\n",
                                        c->name().c_str())
                                  .c_str());
                ++limited;
            }
        }
    }
    const std::vector<int> R = tableOf(step).releaseTimeDeltas;
    const std::vector<int> C = tableOf(step).consumeTimeDeltas;
    // 4.
    if (R.empty()) {
        string text;
        // The test for more than 0 keeps an empty list of clusters, where both counts are 0, from
        // being reported as a reached limit.
        if (limited > 0 && limited == static_cast<int>(active.size()))
            text = "MAX_TOP_DOGS limit reached on all local clusters.\n";
        text += kNotEnough;
        dprintfx(dbg::DISPATCH, "SA: schedule_scale_across_top_dog_main(%s): %s.\n", id,
                 text.c_str());
        addReasonOnce(text);
        dprintfx(kTrace, "schedule_scale_across_top_dog_main: Exiting(%d)\n", __LINE__);
        return false;
    }
    // 5.
    VirtualSpaces& vs = virtual_spaces();
    const int savedCurrent = vs.current();
    const int savedLast = vs.last();
    // The position just after the first instant is provisional: each probe moves the space to the
    // start it tests.
    const int space = VirtualTimeline::addVirtualSpace(vs.instant(0) + 1);
    if (space < 1) {
        dprintfx(dbg::ALWAYS,
                 "SA: schedule_scale_across_top_dog_main(%s) ERROR - can not allocate a new "
                 "virtual space.\n",
                 id);
        dprintfx(kTrace, "schedule_scale_across_top_dog_main: Exiting(%d)\n", __LINE__);
        return false;
    }
    // 6.
    ScaleAcrossTopDogSearchSpace search(*this, step, active, space);
    const long long b = step->expectedWallClockRemaining();
    // 7.
    const sa_topdog::Regions reg = sa_topdog::regions(R, C, b);
    for (size_t k = 0; k < reg.first.size(); ++k) {
        const bool lastRegion = k + 1 == reg.first.size();
        dprintfx(dbg::DISPATCH,
                 "SA: Region %2d: first_release_time_delta = %4d, last_release_time_delta = %4d "
                 "[consume_time_delta = %4d]\n",
                 static_cast<int>(k), R[reg.first[k]],
                 lastRegion ? R.back() : R[reg.first[k + 1] - 1],
                 lastRegion ? 1000000000 : C[reg.cons[k]]);
    }
    // 8. The region: the first whose last start is feasible, asked three
    // regions at a time; else the last one.
    int begin = reg.first.back();
    int end = static_cast<int>(R.size()) - 1;
    std::vector<int> batch;
    size_t batchFirst = 0;
    bool chosen = false;
    for (size_t k = 1; k < reg.first.size() && !chosen; ++k) {
        if (batch.empty()) batchFirst = k - 1;
        // Within a region later starts gain releases and meet no new consumption, so its last
        // start shows whether searching it is worthwhile. With first = {0, 4, 9} and 12 release
        // times the batch is {3, 8}. An answer of 1 picks region 1 and searches 4 to 8; an answer
        // of -1 leaves 9 to 11.
        batch.push_back(reg.first[k] - 1);
        if (batch.size() < 3 && k + 1 < reg.first.size()) continue;
        const int p = search.lowestCandidate(batch);
        if (p >= 0) {
            // The answer is a position in the batch, so the number of the batch's first region is
            // added to it.
            const size_t region = batchFirst + static_cast<size_t>(p);
            begin = reg.first[region];
            end = reg.first[region + 1] - 1;
            chosen = true;
        }
        batch.clear();
    }
    // 9.
    dprintfx(dbg::DISPATCH,
             "SA: Binary search region with first_release_time_delta = %4d, "
             "last_release_time_time_delta = %4d\n",
             R[begin], R[end]);
    // The return value serves to tell success from failure. The start and the distribution are
    // read from the search object, which collects the best of all probes.
    const int rc = n_search(begin, end, 4, search);
    dprintfx(dbg::DISPATCH, "SA: TD n_search(begin=%d, end=%d, n=%d) returns %d\n", begin, end, 4,
             rc);
    bool made = false;
    if (rc < 0 || !search.solution) {
        // 10.
        dprintfx(dbg::DISPATCH, "SA: schedule_scale_across_top_dog_main(%s): %s.\n", id, kNotEnough);
        addReasonOnce(kNotEnough);
        // The space was added for this attempt alone; left behind, it would stay in the timeline
        // with no top dog using it.
        VirtualTimeline::removeVirtualSpace(search.virtualSpace);
    } else {
        // 11.
        dprintfx(dbg::DISPATCH, "SA: schedule_scale_across_top_dog_main(%s): Solution found for top-dog.\n",
                 id);
        const int64_t tNow = ScaleAcrossState::the().scaleAcrossTNow;
        const int64_t start = tNow + search.bestStartTimeDelta;
        // The last probe need not have been the best one, so the space may stand at another time
        // and is moved to the chosen start.
        const int moved = VirtualTimeline::moveVirtualSpace(search.virtualSpace, start);
        if (moved < 1) {
            // Nothing is reserved at a start the timeline cannot hold: the
            // step waits, its space goes.
            dprintfx(dbg::ALWAYS,
                     "SA: schedule_scale_across_top_dog_main(%s) ERROR - can not move virtual "
                     "space V%d to time %d.\n",
                     id, search.virtualSpace, i32(start));
            VirtualTimeline::removeVirtualSpace(search.virtualSpace);
            addReasonOnce(kNotEnough);
        } else {
            vs.setCurrentAndRangeEnd(moved, moved);
            vs.setCurrentAndRangeEnd(moved, VirtualTimeline::computeLastInterferingVirtualSpace(step));
            MetaScheduler::assign_and_start_step_main(this, step, *search.solution,
                                                      search.bestStartTimeDelta);
            auto* dog = new TopDog;
            dog->step = step;
            dog->virtualSpace = moved;
            // Taken from the timeline after the move, so the top dog carries the instant its space
            // really has.
            dog->startTime = vs.instant(moved);
            dog->v0Time = vs.instant(0);
            dog->recordUsage();
            // The step's machines stay locked while their virtual resources are reduced.
            PRT::lockMachinesOf(step, nullptr, false);
            PRT::decreaseVirtualResourcesBy(step, PRT::TERMINATE, false);
            PRT::unlockMachinesOf(step);
            // The start was reckoned as a delta from this T_NOW, so the value is kept with the
            // step.
            d->previousTNow = tNow;
            // Reasons gathered on the way, such as a limit reached on one cluster, no longer apply
            // to a step that has its start.
            SchedulingReasons::clear();
            const string text = string("This step is top-dog.\nConsidered at: ") +
                                sa_sched::ctimeOf(dog->v0Time) + "Will start by: " +
                                sa_sched::ctimeOf(dog->startTime);
            // The caller must hold the record lock in its shared form. It is raised just for these
            // writes, with the message already built, and lowered again before going on.
            step->recordLock().promote();
            StepDecision::setQueryMessage(step, text, false);
            StepDecision::setConsideredAt(step, dog->v0Time);
            step->recordLock().demote();
            dprintfx(dbg::DISPATCH, "SA: TD step %s is a scale-across top dog, start %d (T_NOW + %d)\n",
                     id, i32(dog->startTime), search.bestStartTimeDelta);
            made = true;
        }
    }
    // 12.
    vs.setCurrentAndRangeEnd(savedCurrent, savedLast);
    dprintfx(kTrace, "schedule_scale_across_top_dog_main: Exiting(%d)\n", made ? 1 : 0);
    return made;
}
