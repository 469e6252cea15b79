#include "cm/Hard.h"

Hard::~Hard() = default;

void Hard::do_dispatching() {}
