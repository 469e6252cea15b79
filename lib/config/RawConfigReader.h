// How a program whose configuration comes from a configuration server reads
// it without the segment: it runs the configurator with -r, which fetches the
// raw configuration buffers from the master of a configuration host and
// writes them on its standard output, and decodes them.
#pragma once

#include <string>
#include <vector>

#include "config/ConfigParser.h"

class RawConfigReader {
  public:
    // The configurator's path (QW_CONFIGURATOR_PATH unless a test sets another).
    explicit RawConfigReader(std::string configurator);
    // Runs it and reads its buffers into documents and their files' names;
    // false with *why (what the configurator said, or what did not decode).
    bool read(std::vector<ConfigDocument>& docs, std::vector<std::string>& files, std::string* why);

  private:
    std::string configurator_;
};
