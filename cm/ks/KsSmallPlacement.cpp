// Small partitions: a step that asks for fewer compute nodes than a base
// partition holds gets 16 (one I/O node of a node card), 32 (a node card),
// 64 (two neighbouring node cards of a quarter), 128 (a quarter) or 256
// (two neighbouring quarters) inside one base partition. Base partitions
// that already carry small partitions are tried first, and within one the
// busiest quarters, so that small partitions pack together.
#include <algorithm>

#include "cm/ks/KsLog.h"
#include "cm/ks/KsPlacement.h"
#include "cm/ks/KsReasons.h"
#include "cm/ks/KsStep.h"
#include "cm/ks/cmKsMachine.h"
#include "cm/ks/cmKsPartition.h"

namespace {

const char* const kSmall = "schedule_kestrane_by_small";

// A refusal: added to the reasons (add) and logged (log) as the Part says.
void refuse(const string& text, bool add = true, bool log = true) {
    // The text goes in through "%s" and never as the format itself, so a percent sign inside an id
    // cannot be read as a conversion.
    if (log) dprintfx(ksdbg::DECISIONS, "KS: schedule_kestrane_by_small: %s", text.c_str());
    if (add) KsReasons::add(text);
}

// The callers count quarters 0 to 3 and the cast relies on that: no range is checked here.
const char* quarterName(int q) {
    return enum_to_string(static_cast<ks_quarter_t>(q));
}

string ncText(const cmKsNodeCard* nc) {
    return string::format("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\"", nc->id.c_str(),
                          quarterName(nc->quarter), nc->bpId.c_str());
}

// Asked only after a use has already refused the resource. freeAtV0 tells whether the resource is
// unused at virtual space 0, which is what decides between the two wordings.
const char* busyWord(bool freeAtV0) {
    return ksSetAsideForTopDog(freeAtV0) ? "set aside for top-dog" : "busy";
}

// The node-card tests every size makes: up (ncUp), then free of
// reservations and part of the step's reservation (ncReservable).
bool ncUp(const cmKsNodeCard* nc) {
    if (nc->state == KS_NODECARD_UP) return true;
    refuse(ncText(nc) +
           string::format(" is not UP (state = %s).\n",
                          enum_to_string(static_cast<ks_node_card_state_t>(nc->state))));
    return false;
}

// The first test holds for every step. The second concerns only a step bound to a reservation, and
// whatfor 1 lifts it; whatfor does not lift the first. Both leave their own reason, so callers
// just move on to the next card.
bool ncReservable(const cmKsNodeCard* nc, KsStep* step, int whatfor) {
    if (!ksReservationFree(nc->wholeReservation)) {
        refuse(ncText(nc) + " is set aside for advance reservation.\n");
        return false;
    }
    if (step->ksBound() && !nc->includedInReservation && whatfor != 1) {
        refuse(ncText(nc) + " is not part of advance reservation.\n");
        return false;
    }
    return true;
}

// A node card taken whole (sizes 32 and 64): no use of it at all.
bool wholeCardFree(const cmKsNodeCard* nc) {
    // A single running step is enough to refuse the card, unlike size 16, which may share a card
    // with one other step.
    if (ksUse(nc->exclusive) < 1 && ksUse(nc->stepsRunning) < 1) return true;
    const bool freeNow = nc->exclusive.getVirtual(0) == 0 && ksUse(nc->stepsRunning) == 0;
    refuse(ncText(nc) + string::format(" is %s.\n", busyWord(freeNow)));
    return false;
}

string quarterText(const cmKsBP* bp, int q) {
    return string::format("Quarter \"%s\" of BP \"%s\"", quarterName(q), bp->id.c_str());
}

// A quarter taken whole (sizes 128 and 256): 0 refused, else the I/O nodes
// of its node cards. plural words the text of size 256.
int quarterIONodes(cmKsBP* bp, int q, KsStep* step, int whatfor, bool plural) {
    const cmKsQuarter& Q = bp->quarters[q];
    const string what = quarterText(bp, q);
    const string noIO = what + (plural ? " do not have a nodecard with > 0 io_nodes.\n"
                                       : " does not have a nodecard with > 0 io_nodes.\n");
    // The quarter's own counter is looked at before its cards, so a quarter in use gives one
    // reason instead of one for each card.
    if (ksUse(Q.stepsRunning) >= 1) {
        refuse(what + string::format(" is %s.\n", busyWord(Q.stepsRunning.getVirtual(0) == 0)));
        return 0;
    }
    if (Q.nodeCards.empty()) {
        refuse(noIO);
        return 0;
    }
    int sum = 0;
    for (cmKsNodeCard* nc : Q.nodeCards) {
        // One card that is down or reserved costs the whole quarter, because the partition would
        // need all of its cards. The refusal text was already added by the failing test.
        if (!ncUp(nc) || !ncReservable(nc, step, whatfor)) return 0;
        sum += nc->ioNodeCount;
    }
    // Cards without I/O nodes are accepted as long as the quarter has some: counts of 2, 0, 2, 0
    // return 4, while all zeros are refused. The 0 returned here therefore means "refused" like
    // the others.
    if (sum == 0) refuse(noIO);
    return sum;
}

}  // namespace

// Each base partition is dropped at its first failing test, so it leaves at most one reason. An
// empty result means that none passed; the caller adds the summary reason for that.
std::vector<cmKsBP*> KsPlacement::smallCandidates(KsStep* step, int size, int whatfor) {
    std::vector<cmKsBP*> out;
    for (KsBP* b : m_.BPs) {
        auto* bp = static_cast<cmKsBP*>(b);
        const char* const id = bp->id.c_str();
        // The ERROR state is let through, unlike in the check of whole base partitions, because
        // ncUp later judges each node card by itself. Link errors rule the base partition out in
        // either state.
        if ((bp->state != KS_BP_UP && bp->state != KS_BP_ERROR) || bp->linkErrors) {
            refuse(string::format("BP \"%s\" is in %s state.\n", id,
                                  enum_to_string(static_cast<ks_bp_state_t>(bp->state))),
                   true, false);
            continue;
        }
        if (bp->drainedMark) {
            refuse(string::format("BP \"%s\" is on drain list.\n", id));
            continue;
        }
        // With a minimum of 32, for example, a request for 16 is refused here and one for 32 goes
        // on.
        if (size < bp->min_partition_size) {
            refuse(string::format(
                "BP \"%s\" has insufficient I/O nodes to support partitions of size %d.\n", id,
                size));
            continue;
        }
        if (!step->canUse(bp->id)) {
            refuse(string::format("BP \"%s\" cannot be used by job class.\n", id));
            continue;
        }
        // This refusal is only logged: add is false, so it does not reach the reasons.
        if (!ksReservationFree(bp->wholeReservation)) {
            refuse(string::format("BP \"%s\" is set aside for advance reservation.\n", id), false);
            continue;
        }
        // Partial inclusion in the reservation is enough at this level, since ncReservable tests
        // each node card again. Without that later test a bound step could land on a card outside
        // its reservation.
        if (step->ksBound() && !bp->includedInReservation && !bp->partlyIncludedInReservation &&
            whatfor != 1) {
            refuse(string::format("BP \"%s\" is not part of advance reservation.\n", id));
            continue;
        }
        if (!step->ksRequirementsSatisfied(bp)) {
            refuse(string::format("BP \"%s\" fails ks_requirements check.\n", id));
            continue;
        }
        // Only exclusive use refuses here. Running steps do not, because small partitions are
        // meant to share a base partition; they only decide its place in the list.
        if (ksUse(bp->exclusive) >= 1) {
            refuse(string::format(ksSetAsideForTopDog(bp->exclusive.getVirtual(0) == 0)
                                      ? "BP \"%s\" is set aside for top-dog.\n"
                                      : "BP \"%s\" is busy.\n",
                                  id));
            continue;
        }
        // Busiest first: a base partition with small partitions on it before an empty one.
        const int r = ksUse(bp->stepsRunning);
        // Insertion before the first entry with strictly less use keeps equal ones in machine
        // order. Uses of A=0, B=2, C=1, D=2 come out as B, D, C, A. A use of 0 goes straight to
        // the end.
        auto at = out.end();
        if (r > 0)
            at = std::find_if(out.begin(), out.end(),
                              [r](cmKsBP* c) { return ksUse(c->stepsRunning) < r; });
        out.insert(at, bp);
    }
    return out;
}

// Builds one candidate from the given cards and lets the comparison weigh it against best. This
// comparison is the only place where best can be set. A true result ends smallSearch and, through
// it, the walk over base partitions.
bool KsPlacement::smallOffer(cmKsBP* bp, const std::vector<cmKsNodeCard*>& cards,
                             cmKsNodeCard* ioCard, int ioIndex, int size, int connection,
                             cmKsPartition*& best) {
    cmKsPartition* p = newCandidate(connection);
    // The id lists are filled in step with the pointer lists, so the same index means the same
    // component in both.
    p->bps.push_back(bp);
    p->bpIds.push_back(bp->id);
    for (cmKsNodeCard* nc : cards) {
        p->nodeCards.push_back(nc);
        p->nodeCardIds.push_back(nc->id);
    }
    // Only size 16 passes a card here; for the larger sizes ioCard is null and no single I/O node
    // is named. The name joins both ids, so node "J00" on card "N04" becomes "N04-J00". ioIndex
    // must be a valid index into ioNodeVec.
    if (ioCard) {
        cmKsIONode* ion = ioCard->ioNodeVec[static_cast<size_t>(ioIndex)];
        p->ioNodes.push_back(ion);
        p->ioNodeNames.push_back(ioCard->id + "-" + ion->id);
    }
    p->shape = Size3D{};
    p->cnodeCount = size;
    p->small = 1;  // its weights are those of its node cards
    // Weighing has to wait until the cards and the small mark are in place, and the comparison
    // needs the weights.
    weigh(p);
    return evaluate_and_compare_kestrane_solutions(p, best, kSmall);
}

// Offers every usable place of the given size in one base partition. False means only that the
// search was not cut short: best may well have been set, so the caller must look at best and not
// at the result to know whether a place was found.
bool KsPlacement::smallSearch(KsStep* step, cmKsBP* bp, int size, int whatfor, int connection,
                              cmKsPartition*& best) {
    const char* const id = bp->id.c_str();
    // Quarters by decreasing use (equal use in quarter order) for the sizes
    // inside one quarter; in fixed order for whole quarters.
    std::vector<int> order;
    // For sizes up to 64, quarter uses of 1, 3, 0, 3 give the order 1, 3, 0, 2. For 128 and 256
    // nothing is sorted, and their loops further down count the quarters directly.
    for (int q = 0; q < 4; ++q) {
        auto at = order.end();
        if (size <= 64) {
            const int r = ksUse(bp->quarters[q].stepsRunning);
            at = std::find_if(order.begin(), order.end(),
                              [&](int o) { return ksUse(bp->quarters[o].stepsRunning) < r; });
        }
        order.insert(at, q);
    }
    if (size == 32 || size == 16) {
        // Sizes 16 and 32 share this walk over single node cards; they differ in the I/O nodes
        // they need and in whether the card may already be in use.
        for (int q : order)
            for (cmKsNodeCard* nc : bp->quarters[q].nodeCards) {
                if (!ncUp(nc)) continue;
                if (size == 32) {
                    if (nc->ioNodeCount < 1) {
                        refuse(ncText(nc) + " has no io_nodes.\n");
                        continue;
                    }
                    if (!ncReservable(nc, step, whatfor) || !wholeCardFree(nc)) continue;
                    dprintfx(ksdbg::LOADING, "KS: schedule_kestrane_by_small: %s is available!\n",
                             ncText(nc).c_str());
                    if (smallOffer(bp, {nc}, nullptr, 0, size, connection, best)) return true;
                    continue;
                }
                // Size 16 takes one I/O node with its share of the card, so a card with fewer than
                // two cannot be divided.
                if (nc->ioNodeCount < 2) {
                    refuse(ncText(nc) + " does not have 2 io_nodes.\n");
                    continue;
                }
                // One running step still leaves the card open, since it may hold just one of the
                // I/O nodes; a second one closes it. Exclusive use closes it at once.
                if (ksUse(nc->exclusive) >= 1 || ksUse(nc->stepsRunning) >= 2) {
                    // The limit for space 0 mirrors the one above: up to one running step there
                    // still counts as free.
                    const bool freeNow =
                        nc->exclusive.getVirtual(0) == 0 && nc->stepsRunning.getVirtual(0) <= 1;
                    refuse(ncText(nc) + string::format(" is %s.\n", busyWord(freeNow)));
                    continue;
                }
                if (!ncReservable(nc, step, whatfor)) continue;
                // Each I/O node that is not in use becomes a candidate of its own. The index is
                // kept because smallOffer looks the node up again on the card.
                for (size_t k = 0; k < nc->ioNodeVec.size(); ++k) {
                    cmKsIONode* ion = nc->ioNodeVec[k];
                    const string what =
                        string::format("IONode \"%s\" of NodeCard \"%s\" of BP \"%s\"",
                                       ion->id.c_str(), nc->id.c_str(), id);
                    // The card's counters do not tell which I/O node a running step holds; the
                    // node's own counter does.
                    if (ksUse(ion->exclusive) >= 1) {
                        refuse(what + string::format(" is %s.\n",
                                                     busyWord(ion->exclusive.getVirtual(0) == 0)));
                        continue;
                    }
                    dprintfx(ksdbg::LOADING, "KS: schedule_kestrane_by_small: %s is available!\n",
                             what.c_str());
                    if (smallOffer(bp, {nc}, nc, static_cast<int>(k), size, connection, best))
                        return true;
                }
            }
        return false;
    }
    if (size == 64) {
        for (int q : order) {
            const auto& cards = bp->quarters[q].nodeCards;
            // Cards are paired by position, 0 with 1 and 2 with 3, never 1 with 2. With five cards
            // the last stays without a partner and is not offered. Writing the limit as j + 1 also
            // covers an empty list, where size() - 1 would wrap around.
            for (size_t j = 0; j + 1 < cards.size(); j += 2) {
                cmKsNodeCard* first = cards[j];
                cmKsNodeCard* second = cards[j + 1];
                if (!ncUp(first)) continue;
                // One I/O node in either card is enough for the pair: counts of 1 and 0 pass, 0
                // and 0 do not.
                if (first->ioNodeCount < 1 && second->ioNodeCount < 1) {
                    refuse(ncText(first) + " has no io_nodes.\n");
                    continue;
                }
                // The first card goes through all its tests before the second is touched, so a
                // refused pair leaves the reason of one card only.
                if (!ncReservable(first, step, whatfor) || !wholeCardFree(first)) continue;
                if (!ncUp(second) || !ncReservable(second, step, whatfor) || !wholeCardFree(second))
                    continue;
                dprintfx(ksdbg::LOADING,
                         "KS: schedule_kestrane_by_small: NodeCards \"%s\" and \"%s\" of Quarter "
                         "\"%s\" of BP \"%s\" are available!\n",
                         first->id.c_str(), second->id.c_str(), quarterName(q), id);
                if (smallOffer(bp, {first, second}, nullptr, 0, size, connection, best))
                    return true;
            }
        }
        return false;
    }
    if (size == 128) {
        // A whole quarter needs no packing order inside it, so the quarters are tried from 0 to 3.
        for (int q = 0; q < 4; ++q) {
            if (quarterIONodes(bp, q, step, whatfor, false) == 0) continue;
            dprintfx(ksdbg::LOADING, "KS: schedule_kestrane_by_small: %s is available!\n",
                     quarterText(bp, q).c_str());
            if (smallOffer(bp, bp->quarters[q].nodeCards, nullptr, 0, size, connection, best))
                return true;
        }
        return false;
    }
    // This branch takes any size not handled above and relies on the caller having let only 256
    // through. The pairs are quarters 0 with 1 and 2 with 3; 1 with 2 is not tried.
    for (int q = 0; q < 4; q += 2) {
        const int a = quarterIONodes(bp, q, step, whatfor, true);
        if (a == 0) continue;
        const int b = quarterIONodes(bp, q + 1, step, whatfor, true);
        if (b == 0) continue;
        // Both halves must bring the same number of I/O nodes: 4 and 4 pass, 4 and 2 are refused.
        if (a != b) {
            refuse(
                string::format("Quarters \"%s\" and \"%s\" of BP \"%s\" do not have the same "
                               "number of I/O nodes.\n",
                               quarterName(q), quarterName(q + 1), id));
            continue;
        }
        dprintfx(ksdbg::LOADING,
                 "KS: schedule_kestrane_by_small: Quarters \"%s\" and \"%s\" of BP \"%s\" is "
                 "available!\n",
                 quarterName(q), quarterName(q + 1), id);
        // The first quarter's list is copied before the second is appended; a reference would add
        // the cards to the machine's own quarter.
        std::vector<cmKsNodeCard*> cards = bp->quarters[q].nodeCards;
        cards.insert(cards.end(), bp->quarters[q + 1].nodeCards.begin(),
                     bp->quarters[q + 1].nodeCards.end());
        if (smallOffer(bp, cards, nullptr, 0, size, connection, best)) return true;
    }
    return false;
}

// Returns 0 once a partition has been handed to setPartition and -1 in every other case. The
// candidates are searched in the order smallCandidates gives, with best carried from one base
// partition to the next.
int KsPlacement::schedule_kestrane_by_small(KsStep* step, int size, int whatfor) {
    // Checked first because smallSearch would treat an unknown size as 256.
    if (size != 16 && size != 32 && size != 64 && size != 128 && size != 256) {
        dprintfx(ksdbg::ALWAYS,
                 "KS: ERROR in %s: invoked with size = %d; valid sizes are 16, 32, 64, 128 or 256 "
                 "only\n",
                 "int Hard::schedule_kestrane_by_small(cmStep*, int, Accumulator*, int)", size);
        return -1;
    }
    const int asked = step->ksRequest().connection;
    if (asked == KS_TORUS) {
        refuse("ks_connection=TORUS not supported for small partitions.\n");
        return -1;
    }
    // A preference for a torus can fall back to a mesh, while a firm demand for one was refused
    // above. Other requests pass unchanged.
    const int connection = asked == KS_PREFER_TORUS ? KS_MESH : asked;
    const std::vector<cmKsBP*> candidates = smallCandidates(step, size, whatfor);
    if (candidates.empty()) {
        dprintfx(ksdbg::LOADING,
                 "KS: schedule_kestrane_by_small: all BPs are busy/drained; no solution for step "
                 "%s\n",
                 step->ksStepId().c_str());
        KsReasons::add("All BPs are busy and/or drained.\n");
        return -1;
    }
    cmKsPartition* best = nullptr;
    for (cmKsBP* bp : candidates) {
        // The flag is tested first so that the four counters are not worked out for a line nobody
        // logs.
        if (dprintf_flag_is_set(ksdbg::DECISIONS))
            dprintfx(ksdbg::DECISIONS,
                     "KS: schedule_kestrane_by_small: considering BP \"%s\"; steps virtual Q1=%d, "
                     "Q2=%d, Q3=%d, Q4=%d\n",
                     bp->id.c_str(), ksUse(bp->quarters[0].stepsRunning),
                     ksUse(bp->quarters[1].stepsRunning), ksUse(bp->quarters[2].stepsRunning),
                     ksUse(bp->quarters[3].stepsRunning));
        if (smallSearch(step, bp, size, whatfor, connection, best)) break;
    }
    if (!best) return -1;
    best->small = 1;
    best->connection = connection;
    best->setDefaultParameters();
    setPartition(best);
    // The reference is dropped only after setPartition has been given the partition; the other way
    // round, the last reference could go first. best must not be used after this.
    best->rel_ref(nullptr);
    return 0;
}
