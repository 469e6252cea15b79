// The central manager's processor managers (CPU, MCM, core) and their module
// and core records, registered with the library so that every machine record
// the library gives processors gets the central manager's. The machine
// records register them; they are declared here for them and defined with
// the managers (cm/resources/cmCpuManager.cpp, which forwards to
// cmCpuManager::registerProcessorFactories).
#pragma once

void register_processor_factories();
