#include "thread/TimerMgr.h"

#include "thread/Clock.h"

void TimerMgr::refetchTod() {
    tod = Clock::nowMillis();
}
