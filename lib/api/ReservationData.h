// The fields of a reservation the reservation query answers, as the
// commands read them through qw_get_data (3800 to 3831): texts and lists as
// the data of their elements, times in seconds (int64), the duration in
// minutes. This system keeps no Kestrane partition on a reservation the
// commands could read: its c-nodes (3815), connection (3816) are 0, its
// shape (3817) three 0s, its base partitions (3818) none, its partition
// name (3819) empty.
#pragma once

class Element;
class Reservation;

namespace reservation_data {
constexpr int kFirst = 3800;
constexpr int kLast = 3831;
// A new element of the field (the caller deallocates it); null for a spec
// outside 3800 to 3831 or one this list does not give (3826 to 3828).
Element* field(Reservation& r, int spec);
}  // namespace reservation_data
