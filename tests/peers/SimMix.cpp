#include "peers/SimMix.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <list>
#include <queue>
#include <utility>

namespace qwpeers {

namespace {

// splitmix64: small, and the same sequence on every platform (the
// standard distributions are not).
class Random {
  public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // In [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // In [lo, hi].
    int between(int lo, int hi) {
        return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1));
    }

  private:
    uint64_t state_;
};

// A bounded Pareto draw in [lo, hi] by the inverse of its distribution.
double pareto(Random& r, double lo, double hi, double shape) {
    const double u = r.unit();
    const double tail = 1.0 - std::pow(lo / hi, shape);
    return lo * std::pow(1.0 - u * tail, -1.0 / shape);
}

// Most jobs are narrow: the width's power of two, weighted, then a width
// within that power.
int width(Random& r, int maxTasks) {
    static const int weights[] = {40, 20, 15, 10, 7, 5, 3};
    int pick = r.between(0, 99), k = 0;
    while (k < 6 && pick >= weights[k]) pick -= weights[k++];
    const int lo = 1 << k;
    const int hi = std::min((1 << (k + 1)) - 1, maxTasks);
    return lo > hi ? std::max(1, maxTasks) : r.between(lo, hi);
}

std::string twoDigits(int n) {
    char b[16];
    std::snprintf(b, sizeof b, "%02d", n);
    return b;
}

}  // namespace

std::vector<SimMixJob> makeSimMix(const SimMixOptions& o) {
    Random r(o.seed);
    std::vector<SimMixJob> out;
    out.reserve(static_cast<size_t>(std::max(o.jobs, 0)));
    const int users = std::max(o.users, 1), groups = std::max(o.groups, 1);
    const int waves = std::max(o.waves, 1);
    for (int i = 0; i < o.jobs; ++i) {
        SimMixJob m;
        m.runMs = static_cast<int>(std::lround(pareto(r, o.minRunMs, o.maxRunMs, o.shape)));
        m.tasks = width(r, std::max(o.maxTasks, 1));
        const int user = r.between(1, users);
        // Users fall into groups by number: the first share in g1, and so on.
        const int group = 1 + (user - 1) * groups / users;
        // Limits are whole seconds: one to three times the run, at least 1 s.
        const double factor = 1.0 + 2.0 * r.unit();
        const int64_t wall =
            std::max<int64_t>(1, static_cast<int64_t>(std::ceil(m.runMs * factor / 1000.0)));
        m.wave = static_cast<int>(static_cast<int64_t>(i) * waves / std::max(o.jobs, 1));
        m.releaseMs = static_cast<int64_t>(m.wave) * o.waveSpacingMs;

        SimJob& j = m.job;
        j.scheddHost = o.schedd;
        j.number = o.firstNumber + i;
        j.owner = "user" + twoDigits(user);
        // A wave comes within one second: its jobs share their queue date;
        // each is stamped after the one before it, unless asked otherwise.
        j.queueDate = 1000 + m.wave;
        j.submitStamp = o.sharedStamp ? j.queueDate : 1000 + i;
        SimStep& s = j.steps[0];
        s.className = o.className;
        s.group = "g" + std::to_string(group);
        s.wallHard = s.wallSoft = wall;
        s.runMs = m.runMs;
        // A node instance takes a machine of its own: as many tasks on each
        // as divide the width, up to a machine's four slots.
        const int perMachine = m.tasks % 4 == 0 ? 4 : m.tasks % 2 == 0 ? 2 : 1;
        s.nodes[0].minInstances = s.nodes[0].maxInstances = m.tasks / perMachine;
        s.nodes[0].initiators = s.nodes[0].tasks = perMachine;
        out.push_back(std::move(m));
    }
    return out;
}

SimMixIdeal idealMakespan(const std::vector<SimMixJob>& mix, int slots) {
    SimMixIdeal ideal;
    if (mix.empty() || slots <= 0) return ideal;
    int64_t first = mix.front().releaseMs;
    for (const SimMixJob& m : mix) first = std::min(first, m.releaseMs);
    for (const SimMixJob& m : mix) {
        ideal.totalWorkSlotSeconds += m.tasks * (m.runMs / 1000.0);
        ideal.longestJobSeconds =
            std::max(ideal.longestJobSeconds, (m.releaseMs - first + m.runMs) / 1000.0);
    }
    ideal.workOverSlotsSeconds = ideal.totalWorkSlotSeconds / slots;
    ideal.lowerBoundSeconds = std::max(ideal.workOverSlotsSeconds, ideal.longestJobSeconds);

    // The greedy list schedule, by events in milliseconds.
    std::vector<size_t> order(mix.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return mix[a].releaseMs < mix[b].releaseMs; });
    using End = std::pair<int64_t, int>;  // end time, slots it frees
    std::priority_queue<End, std::vector<End>, std::greater<End>> running;
    std::list<size_t> waiting;  // released, not started, in list order
    size_t next = 0;
    int free = slots;
    int64_t now = first, last = first;
    while (next < order.size() || !waiting.empty() || !running.empty()) {
        while (next < order.size() && mix[order[next]].releaseMs <= now)
            waiting.push_back(order[next++]);
        while (!running.empty() && running.top().first <= now) {
            free += running.top().second;
            running.pop();
        }
        for (auto it = waiting.begin(); it != waiting.end() && free > 0;) {
            const SimMixJob& m = mix[*it];
            const int need = std::min(m.tasks, slots);  // a job wider than the cluster never fits
            if (need <= free) {
                free -= need;
                running.emplace(now + m.runMs, need);
                last = std::max(last, now + m.runMs);
                it = waiting.erase(it);
            } else {
                ++it;
            }
        }
        int64_t at = INT64_MAX;
        if (!running.empty()) at = running.top().first;
        if (next < order.size()) at = std::min(at, mix[order[next]].releaseMs);
        if (at == INT64_MAX) break;
        now = std::max(now, at);
    }
    ideal.greedySeconds = (last - first) / 1000.0;
    return ideal;
}

std::string simJobText(const SimMixJob& m) {
    const SimStep& s = m.job.steps[0];
    std::string t = std::to_string(m.job.number) + ",owner=" + m.job.owner;
    if (!s.group.empty()) t += ",group=" + s.group;
    if (!s.className.empty()) t += ",class=" + s.className;
    t += ",wall=" + std::to_string(s.wallHard) + ",run=" + std::to_string(s.runMs);
    t += ",instances=" + std::to_string(s.nodes[0].maxInstances) +
         ",tasks=" + std::to_string(s.nodes[0].initiators);
    return t;
}

}  // namespace qwpeers
