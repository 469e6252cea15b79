// Builds a configuration from its files: parses the configuration file and
// the administration file it names, checks every keyword against its type's
// table, expands $(NAME), types the values, applies the "default" stanzas and
// the built-in defaults, and checks what stanzas say about one another.
#pragma once

#include <string>
#include <vector>

#include "config/ConfigError.h"
#include "config/ConfigParser.h"

class QwConfig;
namespace config_reader_detail {
class Builder;
}

class ConfigReader {
  public:
    // Reads into target only when everything is right; otherwise target is
    // untouched and *error tells the first fault.
    // With documents, the parsed files are also handed out (the
    // configuration file's first), as the configuration segment carries them.
    static bool read(const std::string& configFile, QwConfig& target, ConfigError* error,
                     std::vector<ConfigDocument>* documents = nullptr);
    // Builds a configuration from files parsed before (as read from the
    // configuration segment); the same checks as read, without file reads.
    static bool readDocuments(std::vector<ConfigDocument> docs, const std::string& configFile,
                              const std::string& adminFile, QwConfig& target, ConfigError* error);
    // A file name as the configuration file sees it: absolute names stay,
    // others are taken from the directory of base.
    static std::string resolve(const std::string& name, const std::string& base);

  private:
    static void install(config_reader_detail::Builder& b, const std::string& configFile,
                        QwConfig& target, ConfigError* error);
};
