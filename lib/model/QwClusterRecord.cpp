/*
 * Turns a description of a cluster into tagged fields and back. encode routes thirteen
 * specifications in a fixed order and stops at the first failure; fetch makes an element from the
 * member behind a specification, and do_insert reads a received element into that same member.
 * Floating resources are one vector in memory but travel as three parallel lists, so entry i of
 * each list belongs to floating[i]. Specifications not known here go to Context.
 */
#include "model/QwClusterRecord.h"

#include <string>

#include "model/ModelFields.h"
#include "stream/QwStream.h"

namespace {
Context* createRecord() {
    return new QwClusterRecord;
}
}  // namespace

QwClusterRecord::QwClusterRecord() = default;
QwClusterRecord::~QwClusterRecord() = default;

void QwClusterRecord::registerFactory() {
    ContextFactory::add_context_allocator(kType, createRecord);
}

int QwClusterRecord::encode(QwStream& s) {
    return route_variable(s, kSpecName) && route_variable(s, kSpecCentralManagers) &&
           route_variable(s, kSpecServingCm) && route_variable(s, kSpecNegotiatorInterval) &&
           route_variable(s, kSpecSchedulerType) && route_variable(s, kSpecKestraneSupport) &&
           route_variable(s, kSpecKestranePresent) && route_variable(s, kSpecMachprio) &&
           route_variable(s, kSpecSysprio) && route_variable(s, kSpecFloatingNames) &&
           route_variable(s, kSpecFloatingTotals) && route_variable(s, kSpecFloatingAvailable) &&
           route_variable(s, kSpecScheduleByResources);
}

namespace {

// Takes one column of the entries, totals or available amounts, as decimal texts. There is one
// text per entry in vector order, even for an amount of 0, because the receiver pairs the lists by
// index alone.
std::vector<string> amounts(const std::vector<QwClusterRecord::Floating>& f, bool totals) {
    std::vector<string> out;
    for (const auto& r : f) out.push_back(string(std::to_string(totals ? r.total : r.available)));
    return out;
}

// The amounts of the texts into the entries (made as needed); false for a
// text that is no unsigned number.
bool readAmounts(Element* e, std::vector<QwClusterRecord::Floating>& f, bool totals) {
    std::vector<string> texts;
    if (!model_fields::read(e, texts)) return false;
    // Grows but never shrinks: names, totals and available amounts are read separately, and
    // whichever comes first makes the entries. Shrinking here could drop entries that another list
    // has filled. With three names already read, two totals set entries 0 and 1 and leave entry 2
    // as it was.
    if (f.size() < texts.size()) f.resize(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        const char* t = texts[i].c_str();
        // The digit loop would run zero times on an empty text and leave 0, so it is refused here.
        if (!*t) return false;
        uint64_t v = 0;
        for (; *t; ++t) {
            if (*t < '0' || *t > '9') return false;
            const uint64_t d = static_cast<uint64_t>(*t - '0');
            // Tested before multiplying, since unsigned arithmetic would wrap silently. With v at
            // 1844674407370955161 a last digit of 5 passes and gives exactly UINT64_MAX, while a 6
            // lowers the bound to 1844674407370955160 and is refused.
            if (v > (UINT64_MAX - d) / 10) return false;
            v = v * 10 + d;
        }
        (totals ? f[i].total : f[i].available) = v;
    }
    return true;
}

}  // namespace

Element* QwClusterRecord::fetch(QW_Specification spec) {
    switch (spec) {
        case kSpecName:
            return Element::allocate_string(name);
        case kSpecCentralManagers:
            return model_fields::element(centralManagers);
        case kSpecServingCm:
            return Element::allocate_string(servingCm);
        case kSpecNegotiatorInterval:
            return Element::allocate_int(negotiatorInterval);
        case kSpecSchedulerType:
            return Element::allocate_int(schedulerType);
        case kSpecKestraneSupport:
            return Element::allocate_int(kestraneSupport);
        case kSpecKestranePresent:
            return Element::allocate_int(kestranePresent);
        case kSpecMachprio:
            return Element::allocate_string(machprio);
        case kSpecSysprio:
            return Element::allocate_string(sysprio);
        case kSpecFloatingNames: {
            std::vector<string> names;
            for (const Floating& f : floating) names.push_back(f.name);
            return model_fields::element(names);
        }
        case kSpecFloatingTotals:
            return model_fields::element(amounts(floating, true));
        case kSpecFloatingAvailable:
            return model_fields::element(amounts(floating, false));
        case kSpecScheduleByResources:
            return model_fields::element(scheduleByResources);
        default:
            return Context::fetch(spec);
    }
}

// The counterpart of fetch: a field added to one needs its case in the other and its place in
// encode. The result of the read is handed back, so an element that cannot be read makes the
// insert answer 0.
int QwClusterRecord::do_insert(QW_Specification spec, Element* e) {
    switch (spec) {
        case kSpecName:
            return model_fields::read(e, name);
        case kSpecCentralManagers:
            return model_fields::read(e, centralManagers);
        case kSpecServingCm:
            return model_fields::read(e, servingCm);
        case kSpecNegotiatorInterval:
            return model_fields::read(e, negotiatorInterval);
        case kSpecSchedulerType:
            return model_fields::read(e, schedulerType);
        case kSpecKestraneSupport:
            return model_fields::read(e, kestraneSupport);
        case kSpecKestranePresent:
            return model_fields::read(e, kestranePresent);
        case kSpecMachprio:
            return model_fields::read(e, machprio);
        case kSpecSysprio:
            return model_fields::read(e, sysprio);
        case kSpecFloatingNames: {
            std::vector<string> names;
            if (!model_fields::read(e, names)) return 0;
            // Same rule as in readAmounts: entries are added when short and none are removed, so
            // amounts that arrived before the names are kept.
            if (floating.size() < names.size()) floating.resize(names.size());
            for (size_t i = 0; i < names.size(); ++i) floating[i].name = names[i];
            return 1;
        }
        case kSpecFloatingTotals:
            return readAmounts(e, floating, true);
        case kSpecFloatingAvailable:
            return readAmounts(e, floating, false);
        case kSpecScheduleByResources:
            return model_fields::read(e, scheduleByResources);
        default:
            return Context::do_insert(spec, e);
    }
}
