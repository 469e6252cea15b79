// The processor managers of a machine: its CPUs (CpuManager), its
// multi-chip modules (McmManager) and its processor cores (PCoreManager).
// The library makes them for machines through factories that a program may
// replace (registerAlloc), so that the managers are of the program's classes;
// the machine owns the ones it has. Here they are the least records the
// machine needs; the resource accounting builds their contents.
#pragma once

#include "util/Context.h"

class CpuManager : public Context {
  public:
    using AllocFn = CpuManager* (*)();
    // Null puts back the library's own class.
    static void registerAlloc(AllocFn fn);
    // A new manager of the registered class.
    static CpuManager* allocate();

    CpuManager() = default;
    ~CpuManager() override = default;
    QW_Type sub_type() const override { return 123; }
    const char* type_name() const override { return "CpuManager"; }
};

class McmManager : public Context {
  public:
    using AllocFn = McmManager* (*)();
    static void registerAlloc(AllocFn fn);
    static McmManager* allocate();

    McmManager() = default;
    ~McmManager() override = default;
    QW_Type sub_type() const override { return 125; }
    const char* type_name() const override { return "McmManager"; }
};

class PCoreManager : public Context {
  public:
    using AllocFn = PCoreManager* (*)();
    static void registerAlloc(AllocFn fn);
    static PCoreManager* allocate();

    PCoreManager() = default;
    ~PCoreManager() override = default;
    QW_Type sub_type() const override { return 153; }
    const char* type_name() const override { return "PCoreManager"; }
};
