// A reference to the installed configuration, held for one scope and given
// back on every path: a reconfiguration cannot free what the holder reads.
#pragma once

#include "config/QwConfig.h"

class ConfigHold {
  public:
    // label names the holder in the reference log.
    explicit ConfigHold(const char* label) : label_(label), config_(QwConfig::current()) {}
    ~ConfigHold() {
        if (config_) config_->rel_ref(label_);
    }
    ConfigHold(const ConfigHold&) = delete;
    ConfigHold& operator=(const ConfigHold&) = delete;
    // The configuration; nullptr when none is installed.
    QwConfig* get() const { return config_; }
    QwConfig* operator->() const { return config_; }
    explicit operator bool() const { return config_ != nullptr; }

  private:
    const char* label_;
    QwConfig* config_;
};
