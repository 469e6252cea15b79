// Builds a configuration from its files: parses the configuration file and
// the administration file it names, checks every keyword against its type's
// table, expands $(NAME), types the values, applies the "default" stanzas and
// the built-in defaults, and checks what stanzas say about one another.
#pragma once

#include <string>

#include "config/ConfigError.h"

class QwConfig;

class ConfigReader {
  public:
    // Reads into target only when everything is right; otherwise target is
    // untouched and *error tells the first fault.
    static bool read(const std::string& configFile, QwConfig& target, ConfigError* error);
    // A file name as the configuration file sees it: absolute names stay,
    // others are taken from the directory of base.
    static std::string resolve(const std::string& name, const std::string& base);
};
