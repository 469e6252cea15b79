/*
 * Carries one checkpoint event between daemons and hands it to the code that acts on it. encode
 * sends six tagged fields in a set order; fetch and do_insert map the same field numbers to the
 * same members, one outward and one inward. routeValue runs the base routing and, on decoding
 * only, lets verify_content refuse a bad record. After that, processData picks the virtual hook
 * for the event.
 */
#include "model/CkptUpdateData.h"

#include "log/Log.h"
#include "stream/QwStream.h"

const char* CkptUpdateData::eventName() const {
    switch (event_) {
        case CKPT_START:
            return "CKPT_START";
        case CKPT_REQUEST:
            return "CKPT_REQUEST";
        case CKPT_END:
            return "CKPT_END";
        case CKPT_START_FAIL:
            return "CKPT_START_FAIL";
        default:
            return "UNKNOWN";
    }
}

// The hooks are virtual, so a derived record's override runs here and its answer is passed back
// unchanged. The step pointer is forwarded without a check; the base hooks ignore it, but an
// override that uses it needs a real step. An answer of 0 can mean an unknown event or the base
// answer to CKPT_START_FAIL.
int CkptUpdateData::processData(Step* step) {
    switch (event_) {
        case CKPT_START:
            return processCkptStart(step);
        case CKPT_REQUEST:
            return requestCkpt(step);
        case CKPT_END:
            return processCkptEnd(step);
        case CKPT_START_FAIL:
            return processCkptStartFail(step);
        default:
            return 0;
    }
}

int CkptUpdateData::processCkptStart(Step*) {
    return 1;
}

int CkptUpdateData::processCkptEnd(Step*) {
    return 1;
}

// The && chain stops at the first field that fails, so later fields are not routed and the result
// is 0.
int CkptUpdateData::encode(QwStream& s) {
    return route_variable(s, kSpecEvent) && route_variable(s, kSpecStepId) &&
           route_variable(s, kSpecStartTime) && route_variable(s, kSpecEndTime) &&
           route_variable(s, kSpecReturnCode) && route_variable(s, kSpecErrorText);
}

Element* CkptUpdateData::fetch(QW_Specification spec) {
    switch (spec) {
        case kSpecEvent:
            return Element::allocate_int(event_);
        case kSpecStepId:
            return Element::allocate_string(stepId_);
        case kSpecStartTime:
            return Element::allocate_int64(startTime_);
        case kSpecEndTime:
            return Element::allocate_int64(endTime_);
        case kSpecReturnCode:
            return Element::allocate_int(returnCode_);
        case kSpecErrorText:
            return Element::allocate_string(errorText_);
        default:
            return Context::fetch(spec);
    }
}

int CkptUpdateData::do_insert(QW_Specification spec, Element* e) {
    // A null element is refused before any case dereferences it.
    if (!e) return 0;
    string text;
    switch (spec) {
        case kSpecEvent:
            return e->to_int(event_);
        case kSpecStepId:
            // The type is checked before the assignment, so an element that is not a string leaves
            // the step id as it was.
            if (e->type() != QW_STRING) return 0;
            stepId_ = e->to_string(text);
            return 1;
        case kSpecStartTime:
            return e->to_int64(startTime_);
        case kSpecEndTime:
            return e->to_int64(endTime_);
        case kSpecReturnCode:
            return e->to_int(returnCode_);
        case kSpecErrorText:
            if (e->type() != QW_STRING) return 0;
            // Replaces the text, unlike appendErrorText, which adds to it.
            errorText_ = e->to_string(text);
            return 1;
        default:
            return Context::do_insert(spec, e);
    }
}

int CkptUpdateData::verify_content() {
    // The range test relies on the event numbers being contiguous, 1 to 4; a new event must extend
    // the range at its end. A default record has event 0 and an empty step id, so it fails on both
    // counts.
    if (stepId_.empty() || event_ < CKPT_START || event_ > CKPT_START_FAIL) {
        dprintfx(dbg::ERROR,
                 "CkptUpdateData: a checkpoint update of event %d for step \"%s\" is refused.\n",
                 event_, stepId_.c_str());
        return 0;
    }
    return 1;
}

int CkptUpdateData::routeValue(QwStream& s) {
    int ok = Context::routeValue(s);
    // Only decoding is checked: a sender can route a record with no step id, and the receiver is
    // the one that refuses it.
    if (ok && s.decoding()) ok = verify_content();
    return ok;
}
