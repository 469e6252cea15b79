#include "trans/AllCommands.h"

#include <ostream>

namespace {

// A number listed twice would give two equal case labels: the list cannot
// name one number twice.
const char* listedName(int number) {
    switch (number) {
#define QW_ALL_COMMANDS_CASE(id, n, text) \
    case n:                               \
        return text;
        QW_ALL_COMMANDS(QW_ALL_COMMANDS_CASE)
#undef QW_ALL_COMMANDS_CASE
        default:
            return nullptr;
    }
}

}  // namespace

const char* transaction_name(int number) {
    const char* name = listedName(number);
    return name ? name : "UNKNOWN";
}

const char* transaction_name(AllCommands number) {
    return transaction_name(static_cast<int>(number));
}

bool is_transaction(int number) {
    return listedName(number) != nullptr;
}

std::ostream& operator<<(std::ostream& out, AllCommands number) {
    return out << transaction_name(number) << " (" << static_cast<int>(number) << ")";
}
