// The records of the current managers in a machine's log directory: the
// file Quern_CM names the central manager that serves now, Quern_RESD the
// resource manager, Quern_RegMgr the region manager of the machine's region.
// The master of every machine writes them as its failover learns of a new
// manager; the commands and daemons of the machine read them to find the
// one that serves. Each holds the machine's name and a line end.
#pragma once

#include <string>

inline constexpr const char* kCmRecord = "Quern_CM";
inline constexpr const char* kResdRecord = "Quern_RESD";
inline constexpr const char* kRegMgrRecord = "Quern_RegMgr";

// Writes name into directory/file: a new file beside it takes the old one's
// place in one rename, so that a reader sees the old name or the new one;
// false with *why when it cannot.
bool write_manager_record(const std::string& directory, const char* file, const std::string& name,
                          std::string* why);
void remove_manager_record(const std::string& directory, const char* file);
// The name the record holds, its line end and trailing blanks cut; "" when
// there is none, or when what it holds is no host name.
std::string read_manager_record(const std::string& directory, const char* file);
