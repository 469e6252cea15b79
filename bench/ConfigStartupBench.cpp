// A command's start-up reading of its configuration: from the configuration
// segment (the master configuration file, the segment's buffers, the build of
// the configuration from them) against from the files, for the example
// cluster and for one of 1,000 machine stanzas. Goal: at most 5 ms from the
// segment. Runs as root, in an IPC namespace of its own, so that it touches
// no segment of the machine; elsewhere only the files are measured.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/QwConfig.h"
#include "config/QwMasterConfig.h"
#include "config/QwShmConfig.h"
#include "configurator/QwConfigToShm.h"

namespace {

std::string g_dir;
bool g_segments = false;

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spill(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

// The cluster's directory: the example files, with machines extra stanzas.
std::string cluster(int machines) {
    std::string dir = g_dir + "/c" + std::to_string(machines);
    std::filesystem::create_directories(dir);
    std::string src = std::string(QW_SOURCE_DIR) + "/examples/";
    spill(dir + "/quern.cfg", slurp(src + "quern.cfg"));
    std::string admin = slurp(src + "quern_admin.cfg");
    for (int i = 0; i < machines; ++i)
        admin += "\nm" + std::to_string(i) + ": type = machine\n    startd_port = " +
                 std::to_string(20000 + i) + "\n";
    spill(dir + "/quern_admin.cfg", admin);
    spill(dir + "/Quern.cfg", "QuernUserid = root\nQuernConfig = " + dir +
                                  "/quern.cfg\nQuernConfigShmKey = " + std::to_string(0x51570000 + machines) +
                                  "\n");
    return dir;
}

void BM_FromFiles(benchmark::State& state) {
    std::string dir = cluster(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        QwMasterConfig mc;
        mc.read(dir + "/Quern.cfg");
        QwConfig cfg;
        if (!cfg.readFiles(mc.configFile())) state.SkipWithError("the files do not read");
        benchmark::DoNotOptimize(cfg.isRead());
    }
}

void BM_FromSegment(benchmark::State& state) {
    if (!g_segments) {
        state.SkipWithError("no IPC namespace of its own (not root?)");
        return;
    }
    std::string dir = cluster(static_cast<int>(state.range(0)));
    set_quern_cfg(dir + "/Quern.cfg");
    {
        QwConfigToShm publisher(1, -1);
        std::string why;
        if (!publisher.masterConfig(&why) || publisher.read() != 0) {
            state.SkipWithError("the configuration was not published");
            return;
        }
    }
    for (auto _ : state) {
        QwMasterConfig mc;
        mc.read(dir + "/Quern.cfg");
        QwShmConfig segment(mc.segmentKey(), QwShmConfig::READ);
        std::string why;
        QwConfig cfg;
        if (!segment.attachShm(&why) || !cfg.readFromShm(segment, &why)) state.SkipWithError(why.c_str());
        benchmark::DoNotOptimize(cfg.isRead());
    }
}

BENCHMARK(BM_FromFiles)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FromSegment)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    g_segments = ::geteuid() == 0 && ::unshare(CLONE_NEWIPC) == 0;
    char tmpl[] = "/tmp/qwcfgbench.XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    g_dir = tmpl;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(g_dir);
    return 0;
}
