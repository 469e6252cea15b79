// The name text of every transaction number of the protocol, for log lines.
#pragma once

// The name of number, or "UNKNOWN" for a number the protocol does not use.
const char* transaction_name(int number);
