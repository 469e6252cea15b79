/*
 * Installs a configuration for the life of a scope and collects encoded records in memory.
 * ConfigScope writes its text to a file, reads it and swaps it in, and its destructor undoes only
 * the steps that were reached. Encoder's stream writes into a buffer that must outlive it, so the
 * stream is ended before the buffer is read or freed.
 */
#include "model/support/MachineModelSupport.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/QwConfig.h"
#include "log/Log.h"
#include "stream/Datum.h"
#include "stream/QwStream.h"

namespace mtest {

ConfigScope::ConfigScope(const std::string& text) {
    char pattern[] = "/tmp/qw-machine-XXXXXX";
    if (!mkdtemp(pattern)) {
        error_ = "no temporary directory";
        return;
    }
    dir_ = pattern;
    std::string file = dir_ + "/quern.cfg";
    // The unnamed stream closes at the end of this statement, so the text is on disk before
    // readFiles opens the file.
    std::ofstream(file) << text;
    config_ = new QwConfig;
    config_->get_ref("mtest::ConfigScope");
    if (!config_->readFiles(file)) {
        error_ = config_->lastError().text();
        return;
    }
    previous_ = QwConfig::install(config_);  // takes its own reference
    ok_ = true;
}

ConfigScope::~ConfigScope() {
    if (ok_) {
        QwConfig* mine = QwConfig::install(previous_);
        if (mine) mine->rel_ref("mtest::ConfigScope installation");
        // The earlier one came back with its installation's reference, and
        // installing it again took another.
        if (previous_) previous_->rel_ref("mtest::ConfigScope");
    }
    if (config_) config_->rel_ref("mtest::ConfigScope");
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

Encoder::Encoder() : buffer_(std::make_unique<datum>()) {
    stream_ = std::make_unique<QwStream>(buffer_.get(), XDR_ENCODE);
}

Encoder::~Encoder() {
    stream_.reset();
    free(buffer_->data);
}

std::string Encoder::bytes() {
    stream_.reset();
    return std::string(buffer_->data ? buffer_->data : "", static_cast<size_t>(buffer_->size));
}

}  // namespace mtest
