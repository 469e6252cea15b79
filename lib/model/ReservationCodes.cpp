/*
 * Turns a reservation answer code into its symbolic name by a plain switch, with no state and no
 * allocation.
 */
#include "model/ReservationCodes.h"

// The result is a string literal, so the caller neither frees nor changes it. The codes have gaps:
// -4, -8 to -10, -22 to -31 and -33 to -36 have no name here.
const char* reservation_code_name(int code) {
    switch (code) {
        case -1: return "RESERVATION_LIMIT_EXCEEDED";
        case -2: return "RESERVATION_TOO_CLOSE";
        case -3: return "RESERVATION_NOT_CREATED";
        case -5: return "RESERVATION_API_CANT_CONNECT";
        case -6: return "RESERVATION_GROUP_LIMIT_EXCEEDED";
        case -7: return "RESERVATION_USER_LIMIT_EXCEEDED";
        case -11: return "RESERVATION_HOST_NOT_IN_CLUSTER";
        case -12: return "RESERVATION_HOST_NOT_AVAILABLE";
        case -13: return "RESERVATION_NO_RESOURCE";
        case -14: return "RESERVATION_WRONG_SCHEDULER";
        case -15: return "RESERVATION_JOBSTEP_NOT_EXIST";
        case -16: return "RESERVATION_JOBSTEP_NOT_IDLE";
        case -17: return "RESERVATION_NOT_EXIST";
        case -18: return "RESERVATION_REQUEST_DATA_NOT_VALID";
        case -19: return "RESERVATION_NO_PERMISSION";
        case -20: return "RESERVATION_TOO_LONG";
        case -21: return "RESERVATION_WRONG_STATE";
        case -32: return "RESERVATION_COSCHEDULED_STEP";
        case -37: return "RESERVATION_EXPIRE_TOO_LONG";
        case -38: return "RESERVATION_NO_NEXT_OCCURRENCE";
        case -39: return "RESERVATION_OCCURRENCE_OVERLAP";
        case -40: return "RESERVATION_SOFT_BINDING_RECURRING_STEP";
        case -41: return "RESERVATION_SCALE_ACROSS_STEP";
        case -42: return "RESERVATION_NOTHING_TO_CHANGE";
        case -43: return "RESERVATION_SHORTER_THAN_STEP";
        // Zero, positive numbers and the gaps end here. The empty string can be printed with %s
        // like the others, which a null pointer could not.
        default: return "";
    }
}
