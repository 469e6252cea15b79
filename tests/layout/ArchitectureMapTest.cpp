// The architecture map (docs/ARCHITECTURE.md) stays true to the tree: every
// path it names exists, every link reaches a page, and every room of cm/ and of
// commands/lib/ and every layer of lib/ has its row there and its page beside
// its code.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path kRoot(QW_SOURCE_DIR);

std::string readMap() {
    std::ifstream in(kRoot / "docs" / "ARCHITECTURE.md");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> names(const std::string& list) {
    std::vector<std::string> out;
    std::istringstream in(list);
    for (std::string name; std::getline(in, name, ',');) out.push_back(name);
    return out;
}

std::set<std::string> matches(const std::string& text, const std::regex& re) {
    std::set<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
        found.insert((*it)[1]);
    }
    return found;
}

TEST(ArchitectureMap, EveryPathAndLinkItNamesExists) {
    const std::string map = readMap();
    ASSERT_FALSE(map.empty()) << "cannot read docs/ARCHITECTURE.md";
    std::vector<std::string> missing;
    // Paths in backticks, from the source root; a room's folder (`ks/`) from cm/.
    static const std::regex quoted(R"re(`([A-Za-z0-9_.-]+(?:/[A-Za-z0-9_.-]*)+)`)re");
    for (const std::string& p : matches(map, quoted)) {
        if (!fs::exists(kRoot / p) && !fs::exists(kRoot / "cm" / p)) missing.push_back(p);
    }
    // File names written out in the text, from the source root.
    static const std::regex written(R"re(((?:[A-Za-z0-9_-]+/)+[A-Za-z0-9_.-]+\.(?:md|h|cpp|sh|txt)))re");
    for (const std::string& p : matches(map, written)) {
        if (!fs::exists(kRoot / p)) missing.push_back(p);
    }
    // Links, from the page's folder.
    static const std::regex link(R"re(\]\(([^)#\s]+)(?:#[^)]*)?\))re");
    for (const std::string& p : matches(map, link)) {
        if (!fs::exists(kRoot / "docs" / p)) missing.push_back("link " + p);
    }
    std::string all;
    for (const std::string& p : missing) all += "\n  " + p;
    EXPECT_TRUE(missing.empty()) << "docs/ARCHITECTURE.md names what does not exist:" << all;
}

TEST(ArchitectureMap, EveryRoomAndLayerHasItsRowAndItsPage) {
    const std::string map = readMap();
    for (const std::string& room : names(QW_CM_ROOMS)) {
        EXPECT_NE(map.find("| `" + room + "/` |"), std::string::npos)
            << "the map has no row for the room cm/" << room;
        EXPECT_TRUE(fs::exists(kRoot / "cm" / room / "README.md"))
            << "the room cm/" << room << " has no README.md";
    }
    for (const std::string& room : names(QW_COMMAND_ROOMS)) {
        EXPECT_NE(map.find("| `commands/lib/" + room + "/` |"), std::string::npos)
            << "the map has no row for the room commands/lib/" << room;
        EXPECT_TRUE(fs::exists(kRoot / "commands" / "lib" / room / "README.md"))
            << "the room commands/lib/" << room << " has no README.md";
    }
    for (const std::string& layer : names(QW_LIB_LAYERS)) {
        EXPECT_NE(map.find("| `lib/" + layer + "/` |"), std::string::npos)
            << "the map has no row for the layer lib/" << layer;
        EXPECT_TRUE(fs::exists(kRoot / "lib" / layer / "README.md"))
            << "the layer lib/" << layer << " has no README.md";
    }
}

}  // namespace
