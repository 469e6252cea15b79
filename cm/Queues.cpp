// Stand-in orders (see Queues.h): weak, so that the orders written with the
// records replace them at link time.
#include "cm/Queues.h"

#include <functional>

#include "log/Fatal.h"

namespace {

// std::less orders any two pointers consistently, which the plain < operator does not promise for
// unrelated objects. Equal addresses give 0, so a record matches only itself: two records with the
// same id still count as different.
int byAddress(void* a, void* b) {
    if (std::less<void*>()(a, b)) return -1;
    return std::less<void*>()(b, a) ? 1 : 0;
}

// Being noreturn, it lets the int functions below end without a return value.
[[noreturn]] void keyedOrderMissing(const char* name) {
    QW_FATAL("%s is used before its records exist.", name);
}

}  // namespace

#define QW_WEAK __attribute__((weak))

QW_WEAK int machine_prio_compare(void* a, void* b) {
    return byAddress(a, b);
}
QW_WEAK int RESmachine_prio_compare(void* a, void* b) {
    return byAddress(a, b);
}
QW_WEAK int step_compare(void* a, void* b) {
    return byAddress(a, b);
}
// The second argument is a key and not a record, so comparing addresses would never match and a
// lookup would quietly find nothing. Ending the program shows the missing order at once.
QW_WEAK int step_id_compare(void*, void*) {
    keyedOrderMissing("step_id_compare");
}
QW_WEAK int step_prio_compare(void* a, void* b) {
    return byAddress(a, b);
}
QW_WEAK int step_uprio_compare(void* a, void* b) {
    return byAddress(a, b);
}
QW_WEAK int step_date_compare(void* a, void* b) {
    return byAddress(a, b);
}
QW_WEAK int step_assigned_date_compare(void* a, void* b) {
    return byAddress(a, b);
}
QW_WEAK int step_wallclock_hard_date_compare(void* a, void* b) {
    return byAddress(a, b);
}
QW_WEAK int step_wallclock_soft_date_compare(void* a, void* b) {
    return byAddress(a, b);
}
QW_WEAK int step_rejected_date_compare(void* a, void* b) {
    return byAddress(a, b);
}
QW_WEAK int job_compare(void* a, void* b) {
    return byAddress(a, b);
}
QW_WEAK int job_id_compare(void*, void*) {
    keyedOrderMissing("job_id_compare");
}
QW_WEAK int job_date_compare(void* a, void* b) {
    return byAddress(a, b);
}
QW_WEAK int class_name_compare(void*, void*) {
    keyedOrderMissing("class_name_compare");
}
QW_WEAK int user_name_compare(void*, void*) {
    keyedOrderMissing("user_name_compare");
}
QW_WEAK int group_name_compare(void*, void*) {
    keyedOrderMissing("group_name_compare");
}
QW_WEAK int reservation_id_compare(void*, void*) {
    keyedOrderMissing("reservation_id_compare");
}
// By address the queue is consistent but not in time order, so its first entry need not be the
// earliest reservation.
QW_WEAK int reservation_start_time_compare(void* a, void* b) {
    return byAddress(a, b);
}
QW_WEAK int reservation_end_time_compare(void* a, void* b) {
    return byAddress(a, b);
}
