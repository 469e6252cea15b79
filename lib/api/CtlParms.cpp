/*
 * Builds a control record from command-line words and moves it through the record encoding.
 * setCtlParms takes the user from the calling process, then maps the keyword and the words after
 * it to one code plus, where the keyword needs them, classes, machines or an event name. encode
 * sends all of these after the base fields, used or not, and fetch and do_insert reach them singly
 * by specification number.
 */
#include "api/CtlParms.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>

#include "util/ElementValue.h"

namespace {
Context* createCtlParms() {
    return new CtlParms;
}
struct Registrar {
    Registrar() {
        ContextFactory::add_context_allocator(api_type::CTL_PARMS, createCtlParms);
        Element::add_specification_name(ctlparms_spec::USER_ID, "CtlParms user id");
        Element::add_specification_name(ctlparms_spec::CODE, "CtlParms control code");
        Element::add_specification_name(ctlparms_spec::CLASSES, "CtlParms classes");
        Element::add_specification_name(ctlparms_spec::MACHINES, "CtlParms machines");
        Element::add_specification_name(ctlparms_spec::EVENT_NAME, "CtlParms event name");
    }
} registrar;

// A null word matches nothing, so callers needn't test for it before comparing.
bool is(const char* word, const char* keyword) {
    return word != nullptr && std::strcmp(word, keyword) == 0;
}

}  // namespace

CtlParms::CtlParms() : CmdParms(0) {}

CtlParms::~CtlParms() = default;

// A nonzero result leaves code_ at its former value (-1 in a new record), so the caller has to
// check the result before using the record. The user fields are already filled by then and the
// lists and event name emptied.
int CtlParms::setCtlParms(int argc, char** argv, int first) {
    userId_ = static_cast<int>(::getuid());
    // getpwuid gives null when the uid has no password entry; the requester then keeps the name it
    // had, and only the number identifies the user.
    if (passwd* pw = ::getpwuid(::getuid())) setRequester(pw->pw_name);
    // Emptied first, so that a record filled a second time doesn't carry names from the earlier
    // command.
    classes_.clear();
    machines_.clear();
    eventName_ = "";
    // Counts the keyword itself: with argc 4 and first 1, n is 3 and w[0] is the keyword.
    const int n = argc - first;
    char* const* w = argv + first;
    if (n < 1) return -2;
    const char* key = w[0];
    // Serves keywords that stand alone: a further word gives -2 and code_ isn't touched.
    auto none = [&](int code) {
        if (n != 1) return -2;
        code_ = code;
        return 0;
    };
    if (is(key, "start")) {
        if (n == 1) return none(START);
        if (n == 2 && is(w[1], "drained")) {
            code_ = START_DRAINED;
            return 0;
        }
        return -2;
    }
    if (is(key, "stop")) return none(SHUTDOWN);
    if (is(key, "recycle")) return none(RECYCLE);
    if (is(key, "reconfig")) return none(RECONFIG);
    if (is(key, "flush")) return none(FLUSH);
    if (is(key, "suspend")) return none(SUSPEND);
    if (is(key, "version")) return none(VERSION);
    if (is(key, "ckconfig")) return none(CKCONFIG);
    if (is(key, "rmshm")) return none(RMSHM);
    if (is(key, "dumplogs")) {
        // Doesn't use the helper above because an extra word has its own result here, -4 instead
        // of -2.
        if (n != 1) return -4;
        code_ = DUMPLOGS;
        return 0;
    }
    if (is(key, "drain") || is(key, "resume")) {
        const bool drain = is(key, "drain");
        if (n == 1) {
            code_ = drain ? DRAIN : RESUME;
            return 0;
        }
        if (is(w[1], "schedd")) {
            if (n != 2) return -2;
            code_ = drain ? DRAINSCHEDD : RESUMESCHEDD;
            return 0;
        }
        // Class names are accepted only after startd, so a class given directly after drain or
        // resume is an invalid word.
        if (!is(w[1], "startd")) return -2;
        if (n == 2) {
            code_ = drain ? DRAINSTARTD : RESUMESTARTD;
            return 0;
        }
        // Words from the third on are classes. For "drain startd a b", n is 4, a and b are
        // inserted and the code becomes DRAINCLASS (7); without them it would have been
        // DRAINSTARTD (5).
        for (int i = 2; i < n; ++i) classes_.insert(string(w[i]));
        code_ = drain ? DRAINCLASS : RESUMECLASS;
        return 0;
    }
    if (is(key, "purge")) {
        if (n < 2) return -1;
        // Starts at 1, as the machines follow the keyword directly.
        for (int i = 1; i < n; ++i) machines_.insert(string(w[i]));
        code_ = PURGE;
        return 0;
    }
    if (is(key, "capture")) {
        // A missing event name and a surplus word are told apart: "capture" alone gives -3,
        // "capture a b" gives -2.
        if (n < 2) return -3;
        if (n > 2) return -2;
        eventName_ = w[1];
        code_ = CAPTURE;
        return 0;
    }
    return -2;
}

int CtlParms::encode(QwStream& s) {
    using namespace model_route;
    return CmdParms::encode(s) && intField(s, ctlparms_spec::USER_ID, userId_) &&
           intField(s, ctlparms_spec::CODE, code_) &&
           field(s, ctlparms_spec::CLASSES, Element::allocate_array(QW_STRING, classes_)) &&
           field(s, ctlparms_spec::MACHINES, Element::allocate_array(QW_STRING, machines_)) &&
           stringField(s, ctlparms_spec::EVENT_NAME, eventName_);
}

Element* CtlParms::fetch(QW_Specification spec) {
    switch (spec) {
        case ctlparms_spec::USER_ID:
            return Element::allocate_int(userId_);
        case ctlparms_spec::CODE:
            return Element::allocate_int(code_);
        case ctlparms_spec::CLASSES:
            return Element::allocate_array(QW_STRING, classes_);
        case ctlparms_spec::MACHINES:
            return Element::allocate_array(QW_STRING, machines_);
        case ctlparms_spec::EVENT_NAME:
            return Element::allocate_string(eventName_);
        default:
            return CmdParms::fetch(spec);
    }
}

int CtlParms::do_insert(QW_Specification spec, Element* e) {
    using namespace model_route;
    switch (spec) {
        case ctlparms_spec::USER_ID:
            return toInt(e, userId_);
        case ctlparms_spec::CODE:
            return toInt(e, code_);
        case ctlparms_spec::CLASSES:
            return toStrings(e, classes_);
        case ctlparms_spec::MACHINES:
            return toStrings(e, machines_);
        case ctlparms_spec::EVENT_NAME:
            return toString(e, eventName_);
        default:
            return CmdParms::do_insert(spec, e);
    }
}
