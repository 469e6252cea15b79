// The reservation's element form (sub-type 100): one field per value, then
// the first occurrence, a reservation record of its own.
#include <utility>

#include "log/Log.h"
#include "model/ModelFields.h"
#include "model/ModelRoute.h"
#include "model/Reservation.h"
#include "stream/QwStream.h"
#include "util/SimpleVector.h"

namespace {

// These numbers identify the fields on the wire, so both ends must agree on them. A constant put
// in the middle shifts those after it, and a peer with the earlier numbers would store values in
// the wrong fields. kFirstOccurrence comes out as 100029, and the second group starts afresh at
// 100040.
enum Spec : QW_Specification {
    kId = 100001,
    kReservedNodes,
    kScheddHost,
    kOwner,
    kGroup,
    kStart,
    kSetup,
    kDuration,
    kMode,
    kState,
    kUpdateCount,
    kActualStart,
    kActualEnd,
    kReservationType,
    kScheduleText,
    kScheduleFirst,
    kSetupLead,
    kExpiration,
    kOccurrence,
    kOccurrenceRecord,
    kCanceled,
    kHistoryPending,
    kProvisioning,
    kBoundStepIds,
    kBoundStepOccurrences,
    kAlternateTimes,
    kUsers,
    kGroups,
    kFirstOccurrence,
    // What the synchronisation with schedds and the queries read as well.
    kCreationTime = 100040,
    // One field per alternate time, in their order: its machine names.
    kAlternateMachines,
    // What the reservation requests record.
    kSubmitHost,
    kMachineType,
    kModifiedBy,
    kModificationTime,
};

// The value fields, numbered in the order they are written.
constexpr QW_Specification kFirstValue = kId;
// encode walks each number from kId (100001) to this one (100028), so the range must have no holes
// and each number in it needs a case in fetch. kFirstOccurrence lies just past the end because it
// is a record, not a value.
constexpr QW_Specification kLastValue = kGroups;

// The new record has an empty id until its kId field is stored; verify_content refuses it if none
// came.
Context* createReservation() {
    return new Reservation;
}

// Repacks the times into the container allocate_array takes; do_insert unpacks them again with
// toInt64s.
Element* int64s(const std::vector<int64_t>& values) {
    SimpleVector<int64_t> v(0, 5);
    for (int64_t x : values) v.insert(x);
    return Element::allocate_array(QW_INT64, v);
}

}  // namespace

void Reservation::registerFactory() {
    ContextFactory::add_context_allocator(kType, createReservation);
}

// The order matters to the reader: the schedule's text goes before its first time, and the
// alternate times before their machine lists. The first field that fails ends the record with 0,
// leaving what was already written in the stream.
int Reservation::encode(QwStream& s) {
    for (QW_Specification spec = kFirstValue; spec <= kLastValue; ++spec)
        if (!route_variable(s, spec)) return 0;
    if (!route_variable(s, kCreationTime)) return 0;
    for (QW_Specification spec : {kSubmitHost, kMachineType, kModifiedBy, kModificationTime})
        if (!route_variable(s, spec)) return 0;
    // An alternate without machines gets its field too, because the lists carry no time and are
    // matched to the alternates by position alone.
    for (const Alternate& a : alternates_)
        if (!model_route::field(s, kAlternateMachines, model_fields::element(a.machines))) return 0;
    // Without a first occurrence no field is written, and the receiver's pointer stays null.
    if (first_occurrence_ && !model_route::recordField(s, kFirstOccurrence, *first_occurrence_))
        return 0;
    return 1;
}

int Reservation::routeValue(QwStream& s) {
    return model_route::checkedRouteValue(*this, s);
}

int Reservation::verify_content() {
    if (id_.empty()) {
        dprintfx(dbg::ERROR, "Reservation: a reservation without an id is refused.\n");
        return 0;
    }
    // A text that arrived while the schedule is still empty means that set refused it or that its
    // first time never came. Either way the recurring reservation would have no occurrences, so
    // the record is turned down here.
    if (!received_schedule_.empty() && schedule.empty()) {
        dprintfx(dbg::ERROR, "Reservation: reservation %s: the schedule \"%s\" is refused.\n",
                 id_.c_str(), received_schedule_.c_str());
        return 0;
    }
    return 1;
}

// Only the first occurrence is handled here, being a whole record; the other fields go to
// Context::decode. A nested record that fails to decode gives 0 and leaves the present first
// occurrence in place.
int Reservation::decode(QW_Specification spec, QwStream& s) {
    if (spec != kFirstOccurrence) return Context::decode(spec, s);
    Reservation* first = model_route::decodeRecord<Reservation>(s, spec, "Reservation::decode");
    if (!first) return 0;
    // The member must own a reference, since the destructor and setFirstOccurrence give one back
    // for it.
    first->get_ref("Reservation");
    // Should the field come twice, the later record wins and the earlier one's reference is
    // dropped.
    Reservation* old = std::exchange(first_occurrence_, first);
    if (old) old->rel_ref("Reservation");
    return 1;
}

Element* Reservation::fetch(QW_Specification spec) {
    // Declared ahead of the switch because C++ does not let a case label jump past an initialised
    // variable in the same scope.
    std::vector<string> ids;
    std::vector<int> numbers;
    std::vector<int64_t> times;
    switch (spec) {
        case kId:
            return Element::allocate_string(id_);
        case kReservedNodes:
            return model_fields::element(reserved_nodes);
        case kScheddHost:
            return Element::allocate_string(schedd_host);
        case kOwner:
            return Element::allocate_string(owner);
        case kGroup:
            return Element::allocate_string(group);
        case kStart:
            return Element::allocate_int64(start_time);
        case kSetup:
            return Element::allocate_int64(setup_time);
        case kDuration:
            return Element::allocate_int(duration);
        case kMode:
            return Element::allocate_int(mode);
        case kState:
            return Element::allocate_int(state);
        case kUpdateCount:
            return Element::allocate_int(update_count);
        case kActualStart:
            return Element::allocate_int64(actual_start_time);
        case kActualEnd:
            return Element::allocate_int64(actual_end_time);
        case kReservationType:
            return Element::allocate_int(reservation_type);
        case kScheduleText:
            return Element::allocate_string(schedule.text());
        case kScheduleFirst:
            return Element::allocate_int64(schedule.firstTime());
        case kSetupLead:
            return Element::allocate_int64(setup_lead);
        case kExpiration:
            return Element::allocate_int64(expiration);
        case kOccurrence:
            return Element::allocate_int(occurrence_id);
        case kOccurrenceRecord:
            // Flags travel as the integers 1 and 0; do_insert takes any non-zero number as true.
            return Element::allocate_int(occurrence_record ? 1 : 0);
        case kCanceled:
            return model_fields::element(canceled_occurrences);
        case kHistoryPending:
            return model_fields::element(HistoryPendingOccurrences);
        case kProvisioning:
            return Element::allocate_int(provisioning ? 1 : 0);
        case kBoundStepIds:
            // The pairs are sent as two parallel lists joined again by position: {"a", -1} and
            // {"b", 3} become the ids "a", "b" here and the numbers -1, 3 in the next field.
            for (const auto& b : bound_steps) ids.push_back(b.first);
            return model_fields::element(ids);
        case kBoundStepOccurrences:
            for (const auto& b : bound_steps) numbers.push_back(b.second);
            return model_fields::element(numbers);
        case kAlternateTimes:
            for (const Alternate& a : alternates_) times.push_back(a.time);
            return int64s(times);
        case kCreationTime:
            return Element::allocate_int64(creation_time);
        case kSubmitHost:
            return Element::allocate_string(submit_host);
        case kMachineType:
            return Element::allocate_string(machine_type);
        case kModifiedBy:
            return Element::allocate_string(modified_by);
        case kModificationTime:
            return Element::allocate_int64(modification_time);
        case kUsers:
            return model_fields::element(users);
        case kGroups:
            return model_fields::element(groups);
        default:
            // kFirstOccurrence and kAlternateMachines have no case above; encode writes both
            // itself.
            return Context::fetch(spec);
    }
}

// The counterpart of fetch: a new value field needs its number, a case in both methods and a place
// in encode. Fields are stored without taking the record lock, and a value that cannot be read
// answers 0.
int Reservation::do_insert(QW_Specification spec, Element* e) {
    using model_fields::read;
    int flag = 0;
    int64_t first = 0;
    std::vector<string> ids;
    std::vector<int> numbers;
    SimpleVector<int64_t> times(0, 5);
    switch (spec) {
        case kId:
            return read(e, id_);
        case kReservedNodes:
            return read(e, reserved_nodes);
        case kScheddHost:
            return read(e, schedd_host);
        case kOwner:
            return read(e, owner);
        case kGroup:
            return read(e, group);
        case kStart:
            return read(e, start_time);
        case kSetup:
            return read(e, setup_time);
        case kDuration:
            return read(e, duration);
        case kMode:
            return read(e, mode);
        case kState:
            return read(e, state);
        case kUpdateCount:
            return read(e, update_count);
        case kActualStart:
            return read(e, actual_start_time);
        case kActualEnd:
            return read(e, actual_end_time);
        case kReservationType:
            return read(e, reservation_type);
        case kScheduleText:
            // Only kept for now, since set needs the first time together with the text.
            // verify_content later uses it to tell a refused schedule from a reservation that has
            // none.
            return read(e, received_schedule_);
        case kScheduleFirst:
            // Must come after the text. In the opposite order received_schedule_ is still empty at
            // this point, set is not called, and verify_content refuses the record once the text
            // is in.
            if (!read(e, first)) return 0;
            // A schedule that does not read leaves the record without one;
            // verify_content refuses it.
            if (!received_schedule_.empty()) schedule.set(received_schedule_, first);
            return 1;
        case kSetupLead:
            return read(e, setup_lead);
        case kExpiration:
            return read(e, expiration);
        case kOccurrence:
            return read(e, occurrence_id);
        case kOccurrenceRecord:
            if (!read(e, flag)) return 0;
            occurrence_record = flag != 0;
            return 1;
        case kCanceled:
            return read(e, canceled_occurrences);
        case kHistoryPending:
            return read(e, HistoryPendingOccurrences);
        case kProvisioning:
            if (!read(e, flag)) return 0;
            provisioning = flag != 0;
            return 1;
        case kBoundStepIds:
            if (!read(e, ids)) return 0;
            // The list of ids sets the length; new entries hold occurrence -1 until the numbers
            // arrive.
            bound_steps.resize(ids.size(), {string(), -1});
            for (size_t i = 0; i < ids.size(); ++i) bound_steps[i].first = ids[i];
            return 1;
        case kBoundStepOccurrences:
            if (!read(e, numbers)) return 0;
            // The larger size is used so that a short list of numbers drops no steps: with three
            // ids and two numbers the third step keeps -1.
            bound_steps.resize(std::max(bound_steps.size(), numbers.size()), {string(), -1});
            for (size_t i = 0; i < numbers.size(); ++i) bound_steps[i].second = numbers[i];
            return 1;
        case kAlternateTimes:
            if (!model_route::toInt64s(e, times)) return 0;
            // Times are appended, each with no machines yet and a null partition, as partitions
            // are not sent. A second field of this kind would lengthen the list, not replace it.
            for (int i = 0; i < times.size(); ++i)
                alternates_.push_back(Alternate{times[i], {}, nullptr});
            return 1;
        case kCreationTime:
            return read(e, creation_time);
        case kSubmitHost:
            return read(e, submit_host);
        case kMachineType:
            return read(e, machine_type);
        case kModifiedBy:
            return read(e, modified_by);
        case kModificationTime:
            return read(e, modification_time);
        case kUsers:
            return read(e, users);
        case kGroups:
            return read(e, groups);
        case kAlternateMachines:
            // The lists fill the alternate times in order; one beyond them
            // is not stored.
            if (alternateMachinesRead_ >= alternates_.size() ||
                !read(e, alternates_[alternateMachinesRead_].machines))
                return 0;
            // Moves on only after a good read. With two alternate times the lists go to entries 0
            // and 1, and a third finds 2 >= 2 and answers 0.
            ++alternateMachinesRead_;
            return 1;
        default:
            return Context::do_insert(spec, e);
    }
}
