#include "util/support/ContextTestSupport.h"

#include <cstdlib>
#include <cstring>

#include "log/Log.h"
#include "thread/Thread.h"

namespace rectest {

Buffer::~Buffer() {
    free(data);
}

std::string unhex(const std::string& hexText) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hexText.size();) {
        if (hexText[i] == ' ') {
            ++i;
            continue;
        }
        bytes.push_back(static_cast<char>(std::stoi(hexText.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return bytes;
}

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i && i % 4 == 0) out.push_back(' ');
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string encodeBytes(const std::function<int(QwStream&)>& fn, int* ok) {
    Buffer mem;
    {
        QwStream s(&mem, XDR_ENCODE);
        int rc = fn(s);
        if (ok) *ok = rc;
        s.endofrecord(TRUE);
    }
    std::string all(mem.data ? mem.data : "", static_cast<size_t>(mem.size));
    // One fragment: drop its 4-byte header.
    return all.size() >= 4 ? all.substr(4) : std::string();
}

int decodeBytes(const std::string& bytes, const std::function<int(QwStream&)>& fn) {
    Buffer mem;
    uint32_t header = 0x80000000u | static_cast<uint32_t>(bytes.size());
    mem.size = static_cast<int>(bytes.size() + 4);
    mem.data = static_cast<char*>(malloc(static_cast<size_t>(mem.size)));
    for (int i = 0; i < 4; ++i) mem.data[i] = static_cast<char>(header >> (24 - 8 * i));
    memcpy(mem.data + 4, bytes.data(), bytes.size());
    QwStream s(&mem, XDR_DECODE);
    return fn(s);
}

int roundTrip(const std::function<int(QwStream&)>& enc, const std::function<int(QwStream&)>& dec) {
    int ok = 0;
    std::string bytes = encodeBytes(enc, &ok);
    if (!ok) return 0;
    return decodeBytes(bytes, dec);
}

LogCapture::LogCapture(uint64_t flags) {
    Printer::defPrinter().setDebugFlags(flags);
    Printer::defPrinter().setSink([this](uint64_t mask, std::string_view line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(mask, std::string(line));
    });
    Printer::defPrinter().disablePrint();
}

LogCapture::~LogCapture() {
    Printer::defPrinter().setSink({});
    Printer::defPrinter().enablePrint();
    Printer::defPrinter().setDebugFlags(0);
}

bool LogCapture::contains(const std::string& text) const {
    return count(text) > 0;
}

int LogCapture::count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& l : lines_) {
        if (l.second.find(text) != std::string::npos) ++n;
    }
    return n;
}

std::vector<std::string> LogCapture::errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
        if (l.first & dbg::ERROR) out.push_back(l.second);
    }
    return out;
}

PeerVersion::PeerVersion(int version) {
    Thread::running()->context().setPeerVersion(version);
}

PeerVersion::~PeerVersion() {
    Thread::running()->context().clearPeer();
}

std::atomic<int> Item::live{0};
std::atomic<int> Other::live{0};
int Cluster::lookups = 0;

Item::Item() {
    ++live;
}

Item::Item(const char* n, int v) : name(n), value(v) {
    ++live;
}

Item::~Item() {
    --live;
}

int Item::matches(Element* k) {
    string text;
    return k && k->type() == QW_STRING && k->to_string(text) == name;
}

int Item::encode(QwStream& s) {
    return route_variable(s, kName) && route_variable(s, kValue);
}

Element* Item::fetch(QW_Specification spec) {
    switch (spec) {
        case kName:
            return Element::allocate_string(name);
        case kValue:
            return Element::allocate_int(value);
        default:
            return Context::fetch(spec);
    }
}

int Item::do_insert(QW_Specification spec, Element* e) {
    switch (spec) {
        case kName:
            e->to_string(name);
            return 1;
        case kValue:
            return e->to_int(value);
        default:
            return Context::do_insert(spec, e);
    }
}

int Item::routeFastPath(QwStream& s) {
    if (failFastPath) return 0;
    return s.route(name) && s.route(value);
}

int Item::get_ref(const char* label) {
    labels.push_back(std::string("+") + (label ? label : ""));
    return Context::get_ref(label);
}

int Item::rel_ref(const char* label) {
    labels.push_back(std::string("-") + (label ? label : ""));
    return Context::rel_ref(label);
}

int Other::routeFastPath(QwStream& s) {
    int v = 0;
    return s.route(v);
}

namespace {
std::map<std::string, Cluster*>& table() {
    static std::map<std::string, Cluster*> t;
    return t;
}
}  // namespace

void Cluster::add(Cluster* c) {
    c->get_ref("cluster table");
    table()[c->name.str()] = c;
}

void Cluster::clearTable() {
    auto& t = table();
    for (auto& entry : t) entry.second->rel_ref("cluster table");
    t.clear();
    lookups = 0;
}

Cluster* Cluster::locate(Element* key) {
    ++lookups;
    string text;
    if (!key || key->type() != QW_STRING) return nullptr;
    auto it = table().find(key->to_string(text).str());
    if (it == table().end()) return nullptr;
    it->second->get_ref("Cluster::locate");
    return it->second;
}

void registerFixtures() {
    static bool done = [] {
        ContextFactory::add_context_allocator(Item::kType, &Item::create);
        ContextFactory::add_context_allocator(Other::kType, &Other::create);
        ContextFactory::add_context_allocator(Cluster::kType, &Cluster::create);
        return true;
    }();
    (void)done;
}

}  // namespace rectest
