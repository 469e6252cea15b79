/*
 * Answers one field of a reservation as a new element, chosen by its number. field() turns away
 * numbers outside the range, then holds the reservation's read lock around read(), which picks the
 * member and builds the element. Each call locks on its own, so two fields asked for one after the
 * other may show different states of the reservation.
 */
#include "api/ReservationData.h"

#include <string>
#include <vector>

#include "model/ModelFields.h"
#include "model/Reservation.h"
#include "util/Element.h"

namespace reservation_data {

namespace {

// Touches the reservation without locking, so the caller must hold at least its read lock. Null
// means that the number has no case here.
Element* read(Reservation& r, int spec) {
    switch (spec) {
        case 3800: return Element::allocate_string(r.id());
        case 3801: return Element::allocate_int64(r.start_time);
        case 3802: return Element::allocate_int(r.duration / 60);
        // The member is in seconds and the answer in whole minutes; a part of a minute is dropped,
        // so 5430 gives 90.
        case 3803: return model_fields::element(r.reserved_nodes);
        case 3804: {
            // Same order as the numbers of 3830: entry i of both lists belongs to one bound step,
            // as long as the bindings do not change between the two calls.
            std::vector<string> ids;
            for (const auto& b : r.bound_steps) ids.push_back(b.first);
            return model_fields::element(ids);
        }
        // The mask is taken before the choice, so the answer is 1 or 0 and not the flag's own bit
        // value.
        case 3805: return Element::allocate_int(r.mode & Reservation::SHARED ? 1 : 0);
        case 3806: return Element::allocate_int(r.mode & Reservation::REMOVE_ON_IDLE ? 1 : 0);
        case 3807: return Element::allocate_int(r.state);
        case 3808: return Element::allocate_string(r.owner);
        case 3809: return Element::allocate_string(r.group);
        case 3810: return Element::allocate_int64(r.creation_time);
        case 3811: return Element::allocate_string(r.modified_by);
        case 3812: return Element::allocate_int64(r.modification_time);
        case 3813: return model_fields::element(r.users);
        case 3814: return model_fields::element(r.groups);
        case 3815:
        case 3816: return Element::allocate_int(0);
        case 3817: return model_fields::element(std::vector<int>{0, 0, 0});
        case 3818: return model_fields::element(std::vector<string>{});
        case 3819: return Element::allocate_string(string(""));
        case 3820: return Element::allocate_int64(r.expiration);
        case 3821:
            // Copied into a vector of int, the form the other number lists here are handed over
            // in.
            return model_fields::element(
                std::vector<int>(r.canceled_occurrences.begin(), r.canceled_occurrences.end()));
        case 3822: return Element::allocate_int(static_cast<int>(r.canceled_occurrences.size()));
        case 3823: return Element::allocate_string(r.schedule.text());
        case 3824: return Element::allocate_int(0);
        // The whole mode word, including the two flags that 3805 and 3806 answer singly.
        case 3825: return Element::allocate_int(r.mode);
        case 3829: return model_fields::element(std::vector<int>{-1});
        case 3830: {
            std::vector<int> numbers;
            for (const auto& b : r.bound_steps) numbers.push_back(b.second);
            return model_fields::element(numbers);
        }
        case 3831: return Element::allocate_int(r.provisioning ? 1 : 0);
        default: return nullptr;
    }
}

}  // namespace

Element* field(Reservation& r, int spec) {
    // Checked before the lock is taken, so a number out of range costs no locking.
    if (spec < kFirst || spec > kLast) return nullptr;
    r.readLock("reservation_data::field");
    // The element must be built before the unlock, since read() walks lists that a writer could
    // change.
    Element* e = read(r, spec);
    r.unlock("reservation_data::field");
    return e;
}

}  // namespace reservation_data
