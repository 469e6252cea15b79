/*
 * Wraps libmunge's encode and decode calls. Each call builds its own context for the configured
 * socket and destroys it on return, so concurrent callers, such as the credential pool's makers,
 * share only the constant socket path. Failures come back as false, with a text when the caller
 * passed a why pointer.
 */
#include "security/Munge.h"

#include <arpa/inet.h>
#include <munge.h>
#include <netinet/in.h>

#include <cstdlib>
#include <memory>

const char* const MungeService::kDefaultSocket = "/run/munge/munge.socket.2";

namespace {
struct ContextDeleter {
    void operator()(munge_ctx_t c) const { munge_ctx_destroy(c); }
};
using Context = std::unique_ptr<munge_ctx, ContextDeleter>;

Context makeContext(const std::string& socket, std::string* why) {
    // Owned from the start, so the early return below destroys the context too.
    Context ctx(munge_ctx_create());
    if (!ctx) {
        if (why) *why = "out of memory for a MUNGE context";
        return nullptr;
    }
    if (munge_ctx_set(ctx.get(), MUNGE_OPT_SOCKET, socket.c_str()) != EMUNGE_SUCCESS) {
        if (why) *why = "MUNGE refuses the socket " + socket;
        return nullptr;
    }
    return ctx;
}

std::string errorText(munge_err_t e, munge_ctx_t ctx) {
    // The context's message is preferred because it can tell more about the failed call than the
    // general text for the code, which serves when the context has none.
    const char* detail = ctx ? munge_ctx_strerror(ctx) : nullptr;
    return detail ? detail : munge_strerror(e);
}
}  // namespace

MungeService::MungeService(std::string socketPath)
    : socket_(socketPath.empty() ? std::string(kDefaultSocket) : std::move(socketPath)) {}

bool MungeService::encode(const std::string& payload, std::string& credential, std::string* why,
                          int ttlSeconds) const {
    Context ctx = makeContext(socket_, why);
    if (!ctx) return false;
    // With 0 the option is left unset, which keeps the service's default lifetime; 30 would ask
    // for thirty seconds.
    if (ttlSeconds > 0 && munge_ctx_set(ctx.get(), MUNGE_OPT_TTL, ttlSeconds) != EMUNGE_SUCCESS) {
        if (why) *why = "MUNGE refuses the time-to-live " + std::to_string(ttlSeconds);
        return false;
    }
    char* cred = nullptr;
    // The length is passed explicitly, so a payload may contain zero bytes.
    munge_err_t e = munge_encode(&cred, ctx.get(), payload.data(), static_cast<int>(payload.size()));
    if (e != EMUNGE_SUCCESS) {
        if (why) *why = "cannot make a MUNGE credential through " + socket_ + ": " + errorText(e, ctx.get());
        std::free(cred);
        return false;
    }
    // libmunge allocates the credential with malloc, so it is copied into the string and then
    // released with free.
    credential.assign(cred);
    std::free(cred);
    return true;
}

bool MungeService::decode(const std::string& credential, Decoded& out, std::string* why) const {
    Context ctx = makeContext(socket_, why);
    if (!ctx) return false;
    void* buf = nullptr;
    int len = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    munge_err_t e = munge_decode(credential.c_str(), ctx.get(), &buf, &len, &uid, &gid);
    // libmunge can return a payload even with an error, as for an expired or replayed credential,
    // so the buffer is owned before the result is tested. On failure the function returns without
    // touching out, and such a payload never reaches the caller.
    std::unique_ptr<void, decltype(&std::free)> hold(buf, &std::free);
    if (e != EMUNGE_SUCCESS) {
        if (why) {
            switch (e) {
                case EMUNGE_CRED_EXPIRED:
                    *why = "credential expired";
                    break;
                case EMUNGE_CRED_REPLAYED:
                    *why = "credential replayed";
                    break;
                case EMUNGE_CRED_REWOUND:
                    *why = "credential made in the future";
                    break;
                case EMUNGE_SOCKET:
                    *why = "cannot reach MUNGE through " + socket_ + ": " + errorText(e, ctx.get());
                    break;
                default:
                    *why = "credential not valid: " + errorText(e, ctx.get());
                    break;
            }
        }
        return false;
    }
    out.payload.assign(static_cast<const char*>(buf), len > 0 ? static_cast<size_t>(len) : 0);
    out.uid = uid;
    out.gid = gid;
    in_addr addr{};
    // Cleared first, so that a reused Decoded does not keep an earlier origin. A missing address
    // leaves it empty and does not fail the decode.
    out.origin.clear();
    if (munge_ctx_get(ctx.get(), MUNGE_OPT_ADDR4, &addr) == EMUNGE_SUCCESS) {
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &addr, text, sizeof text)) out.origin = text;
    }
    return true;
}
