#include "cm/HoldandDefer.h"

HoldandDefer::~HoldandDefer() = default;

void HoldandDefer::do_dispatching() {}
