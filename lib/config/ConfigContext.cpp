#include "config/ConfigContext.h"

#include "log/Fatal.h"

void ConfigContext::init_default() {
    // The report names the place the configuration layer has always given
    // for it, so that it reads the same whatever file holds this body.
    qwexcept(
        "Assertion failed in virtual void ConfigContext::init_default(): a record without "
        "defaults was asked for them",
        "lib/config/QwConfig", 1057, 1);
}
