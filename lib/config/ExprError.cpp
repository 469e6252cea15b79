/*
 * Words a parse failure for display; offset 0 reads column 1.
 */
#include "config/ExprError.h"

std::string ExprError::describe() const {
    if (!failed()) return "";
    return reason + " at column " + std::to_string(position + 1);
}
