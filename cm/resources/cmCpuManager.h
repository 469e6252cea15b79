// The central manager's processor managers of a machine (its CPUs, its
// multi-chip modules, its processor cores). The factories are registered with
// the library so that the managers it makes for machines are of these
// classes; what they count comes with the resource accounting.
#pragma once

#include "model/CpuManager.h"

class cmCpuManager : public CpuManager {
  public:
    static CpuManager* allocCpuMgr() { return new cmCpuManager; }
};

class cmMcmManager : public McmManager {
  public:
    static McmManager* allocMcmMgr() { return new cmMcmManager; }
};

class cmPCoreManager : public PCoreManager {
  public:
    static PCoreManager* allocPCoreMgr() { return new cmPCoreManager; }
};
