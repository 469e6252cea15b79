// The names of the answer codes of the reservation requests, as the central
// manager's log and the commands show them ("RESERVATION_TOO_CLOSE", ...).
#pragma once

// "" for a code without a name.
const char* reservation_code_name(int code);
