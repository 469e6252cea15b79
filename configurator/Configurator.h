// Quern_configurator: publishes the machine's configuration in the
// configuration segment (the default mode; with -r it also hands the raw
// configuration buffers to the process that started it, on its standard
// output), removes the segments (-d) or signals the local master (-u
// stop|recycle|reconfig). It runs one mode and
// exits: 0 done, 1 not root, 2 usage, 8 the mode failed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "configurator/QwConfigToShm.h"
#include "stream/QwStream.h"

class Configurator {
  public:
    // Mode bits.
    static constexpr int MODE_C = 1;
    static constexpr int MODE_RAW = 2;
    static constexpr int MODE_DELETE = 4;
    static constexpr int MODE_REGISTER = 8;
    static constexpr int MODE_PROCESS = 16;
    static constexpr int MODE_UPDATE = 32;
    // Update actions.
    static constexpr int NONE = -1, STOP = 1, RECYCLE = 2, RECONFIG = 3;
    static constexpr const char* configuratorName = "Quern_configurator";

    static Configurator* theConfigurator;

    Configurator();
    ~Configurator();

    // Runs the program: start-up checks, options, the mode. The exit status.
    int main(int argc, char** argv);

    // Parses the options; answers -1 to go on, else the exit status.
    int initialize(int argc, char** argv);
    int mode() const { return mode_; }
    // -r: the standard output as a record stream to the parent, and the raw
    // buffers written on it (count, end of record, the buffers, end of
    // record). Throws ConfiguratorError when a write fails.
    void initStdIO();
    void sendRawConfigBuffs(std::vector<config_buffer::Buffer>& buffers);
    int action() const { return action_; }
    const char* myName() const { return name_.c_str(); }

  private:
    int config();
    int usage();
    int refreshShm();
    int updateShm();
    int deleteShm();
    // Whether the caller may run -u or -d; refuses with a message.
    bool callerMayControl();

    int mode_ = 1;
    int action_ = NONE;
    std::string argv0_;
    std::string name_ = configuratorName;
    std::unique_ptr<QwConfigToShm> config_;
    std::unique_ptr<QwStream> out_;
};
