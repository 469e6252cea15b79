// Quern_configurator: publishes the machine's configuration in shared
// memory (see configurator/Configurator.h).
#include "configurator/Configurator.h"

int main(int argc, char** argv) {
    Configurator configurator;
    return configurator.main(argc, argv);
}
