/*
 * Keeps the process-wide bridge table, its configuration and the loader, and wraps the table's
 * untyped data calls in typed helpers. A caller registers a loader, and install later publishes a
 * table with its configuration. The ksb helpers look the table up on each call, so they follow an
 * install or removal at once. While the pointer is null they reach a fallback table whose
 * operations answer -1, so helpers need no null test of their own.
 */
#include "cm/ks/BridgeApi.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "log/Log.h"

namespace {

// The table while no bridge is installed: every operation fails.
constexpr int kNoBridge = -1;
int noKs(rm_handle*) {
    return kNoBridge;
}
int noHandle(rm_handle) {
    return kNoBridge;
}
int noGet(rm_handle, int, void*) {
    return kNoBridge;
}
int noSet(rm_handle, int, const void*) {
    return kNoBridge;
}
int noIdList(const char*, rm_handle*) {
    return kNoBridge;
}
int noMaskList(int, rm_handle*) {
    return kNoBridge;
}
int noModify(const char*, int, const char*) {
    return kNoBridge;
}
int noId(const char*) {
    return kNoBridge;
}
int noUser(const char*, const char*) {
    return kNoBridge;
}
int noSay(FILE*, int) {
    return kNoBridge;
}

// The initializers are positional and must follow the field order of BridgeApi. Many fields share
// a signature, so two swapped entries would still compile, and a field added at the end without an
// entry would be null.
const BridgeApi kNone = {
    noKs,       noHandle, noGet,    noSet,    noIdList, noHandle, noMaskList, noHandle,
    noMaskList, noHandle, noIdList, noHandle, noKs,     noHandle, noModify,   noId,
    noUser,     noUser,   noKs,     noHandle, noKs,     noHandle, noKs,       noHandle,
    noKs,       noHandle, noId,     noId,     noSay,
};

std::atomic<const BridgeApi*>& slot() {
    static std::atomic<const BridgeApi*> api{nullptr};
    return api;
}

std::mutex& configMutex() {
    static std::mutex m;
    return m;
}

BridgeConfig& configSlot() {
    // Allocated once and not destroyed, so the reference stays valid while the process exits.
    static auto* c = new BridgeConfig;
    return *c;
}

std::atomic<KsBridge::Loader>& loaderSlot() {
    static std::atomic<KsBridge::Loader> loader{nullptr};
    return loader;
}

}  // namespace

void KsBridge::setLoader(Loader loader) {
    loaderSlot().store(loader);
}
KsBridge::Loader KsBridge::loader() {
    return loaderSlot().load();
}
const BridgeApi* KsBridge::api() {
    return slot().load(std::memory_order_acquire);
}
// Keeps only the pointer, so the table must outlive its use. The configuration is stored first: a
// thread that sees the new table already finds its configuration.
void KsBridge::install(const BridgeApi* api, const BridgeConfig& cfg) {
    {
        std::lock_guard<std::mutex> g(configMutex());
        configSlot() = cfg;
    }
    slot().store(api, std::memory_order_release);
}

BridgeConfig KsBridge::config() {
    std::lock_guard<std::mutex> g(configMutex());
    return configSlot();
}

namespace ksb {

const BridgeApi& api() {
    const BridgeApi* a = KsBridge::api();
    return a ? *a : kNone;
}

int getInt(rm_handle h, int code, int& v) {
    int value = 0;
    int rc = api().rm_get_data(h, code, &value);
    if (rc == 0) v = value;
    return rc;
}

int getByte(rm_handle h, int code, int& v) {
    char value = 0;
    int rc = api().rm_get_data(h, code, &value);
    // Any nonzero byte reads as 1; on failure v keeps its old value.
    if (rc == 0) v = value != 0 ? 1 : 0;
    return rc;
}

int getText(rm_handle h, int code, string& v) {
    char* text = nullptr;
    int rc = api().rm_get_data(h, code, &text);
    if (rc == 0) v = string(text);
    // Runs on failure too; text starts as null, which free accepts.
    free(text);
    return rc;
}

int getSize(rm_handle h, int code, Size3D& v) {
    rm_xyz xyz{0, 0, 0};
    int rc = api().rm_get_data(h, code, &xyz);
    if (rc == 0) v = Size3D{xyz.x, xyz.y, xyz.z};
    return rc;
}

int getHandle(rm_handle h, int code, rm_handle& v) {
    rm_handle sub = nullptr;
    int rc = api().rm_get_data(h, code, &sub);
    // Unlike the other getters, this one clears the result on failure, so no stale handle
    // survives.
    v = rc == 0 ? sub : nullptr;
    return rc;
}

int getConnection(rm_handle h, int code, int& toPort, int& fromPort, string& partition,
                  int& state) {
    rm_port_connection c{0, 0, nullptr, 0};
    int rc = api().rm_get_data(h, code, &c);
    if (rc == 0) {
        toPort = c.toPort;
        fromPort = c.fromPort;
        partition = string(c.partitionId);
        state = c.partitionState;
    }
    free(c.partitionId);
    return rc;
}

int setInt(rm_handle h, int code, int v) {
    return api().rm_set_data(h, code, &v);
}

int setByte(rm_handle h, int code, int v) {
    char b = v != 0 ? 1 : 0;
    return api().rm_set_data(h, code, &b);
}

int setText(rm_handle h, int code, const string& v) {
    // Passes the characters themselves, whereas getText passes the address of a pointer.
    return api().rm_set_data(h, code, v.c_str());
}

int setHandle(rm_handle h, int code, rm_handle v) {
    // The handle itself is the value here, not its address.
    return api().rm_set_data(h, code, v);
}

int setPortPair(rm_handle h, int code, int toPort, int fromPort) {
    rm_port_pair pair{toPort, fromPort};
    return api().rm_set_data(h, code, &pair);
}

}  // namespace ksb
