// The stanzas of one configuration by type and name, each held with a
// reference; the "default" stanza of every type is always there.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "config/ConfigStanza.h"

class ConfigStanzaTable {
  public:
    ConfigStanzaTable() = default;
    virtual ~ConfigStanzaTable();
    ConfigStanzaTable(const ConfigStanzaTable&) = delete;
    ConfigStanzaTable& operator=(const ConfigStanzaTable&) = delete;

    // Takes a reference on the stanza. A stanza of the same type and name is
    // replaced (its reference released).
    void add(ConfigStanza* stanza);
    // Without a reference; null when absent.
    ConfigStanza* find(const std::string& name, int type) const;
    // The stanzas that files wrote, in the order added ("default" among them
    // when written; a built-in "default" is not listed).
    std::vector<ConfigStanza*> written(int type) const;

  private:
    struct Type {
        std::map<std::string, ConfigStanza*> byName;
        std::vector<ConfigStanza*> order;
    };
    std::map<int, Type> types_;
};
