/*
 * Stores a cluster stanza's settings as two maps from specification to value, one for texts and
 * one for integers, so that a field not set differs from one that is empty or 0. isText and
 * isInteger decide which map a specification belongs to, and the setters and do_insert go by them.
 * fromStanza fills the maps from the configuration, and encode sends the fields present in them.
 */
#include "model/QwMClusterRecord.h"

#include <string>
#include <vector>

#include "config/ConfigStanza.h"
#include "model/ModelFields.h"
#include "stream/QwStream.h"

namespace {

Context* createRecord() {
    return new QwMClusterRecord;
}

string joined(const std::vector<std::string>& words) {
    std::string out;
    // The space goes before a word once there is text, so "a" and "b" give "a b" with no blank at
    // either end.
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return string(out.c_str());
}

}  // namespace

QwMClusterRecord::QwMClusterRecord() = default;
QwMClusterRecord::~QwMClusterRecord() = default;

void QwMClusterRecord::registerFactory() {
    ContextFactory::add_context_allocator(kType, createRecord);
}

QwMClusterRecord* QwMClusterRecord::fromStanza(const ClusterStanza& stanza) {
    auto* r = new QwMClusterRecord;
    r->setText(kName, stanza.name());
    r->setInteger(kInboundScheddPort, stanza.inbound_schedd_port());
    r->setInteger(kLocal, stanza.local() ? 1 : 0);
    const std::vector<std::string> inbound = stanza.inbound_hosts();
    // An empty host list leaves the field unset rather than storing an empty text, so has()
    // answers false and encode leaves it out.
    if (!inbound.empty()) r->setText(kInboundHosts, joined(inbound));
    const std::vector<std::string> outbound = stanza.outbound_hosts();
    if (!outbound.empty()) r->setText(kOutboundHosts, joined(outbound));
    r->setInteger(kAllowScaleAcrossJobs, stanza.allow_scale_across_jobs() ? 1 : 0);
    r->setInteger(kMainScaleAcrossCluster, stanza.main_scale_across_cluster() ? 1 : 0);
    return r;
}

bool QwMClusterRecord::isText(QW_Specification spec) {
    // The range test takes in whatever is numbered from kInboundHosts to kExcludeClasses, so a
    // specification that is not a text must not be numbered between them.
    return spec == kName || (spec >= kInboundHosts && spec <= kExcludeClasses) ||
           spec == kSecurity || spec == kSslCipherList;
}

bool QwMClusterRecord::isInteger(QW_Specification spec) {
    return spec == kInboundScheddPort || spec == kLocal || spec == kSecureScheddPort ||
           spec == kAllowScaleAcrossJobs || spec == kMainScaleAcrossCluster;
}

void QwMClusterRecord::setText(QW_Specification spec, const string& value) {
    // A specification of the wrong kind is dropped silently, which keeps it from ending up in both
    // maps.
    if (isText(spec)) texts_[spec] = value;
}

void QwMClusterRecord::setInteger(QW_Specification spec, int value) {
    if (isInteger(spec)) integers_[spec] = value;
}

bool QwMClusterRecord::has(QW_Specification spec) const {
    return texts_.count(spec) != 0 || integers_.count(spec) != 0;
}

string QwMClusterRecord::name() const {
    auto it = texts_.find(kName);
    return it == texts_.end() ? string() : it->second;
}

// An unset field reads the same as a stored 0 here; has() tells them apart.
bool QwMClusterRecord::local() const {
    auto it = integers_.find(kLocal);
    return it != integers_.end() && it->second != 0;
}

int QwMClusterRecord::encode(QwStream& s) {
    // Fields go in ascending number, and those never set are passed over, so a new specification
    // must lie between kFirst and kLast to travel.
    for (QW_Specification spec = kFirst; spec <= kLast; ++spec)
        if (has(spec) && !route_variable(s, spec)) return 0;
    return 1;
}

Element* QwMClusterRecord::fetch(QW_Specification spec) {
    if (auto it = texts_.find(spec); it != texts_.end())
        return Element::allocate_string(it->second);
    if (auto it = integers_.find(spec); it != integers_.end())
        return Element::allocate_int(it->second);
    // A known field that is unset answers null; only a specification of neither kind is left to
    // Context.
    return isText(spec) || isInteger(spec) ? nullptr : Context::fetch(spec);
}

int QwMClusterRecord::do_insert(QW_Specification spec, Element* e) {
    if (isText(spec)) {
        string v;
        if (!model_fields::read(e, v)) return 0;
        texts_[spec] = v;
        return 1;
    }
    if (isInteger(spec)) {
        int v = 0;
        // Null and non-integer elements are refused before the map is touched, so a failed insert
        // keeps any earlier value and does not make the field count as set.
        if (!e || e->type() != QW_INTEGER || !model_fields::read(e, v)) return 0;
        integers_[spec] = v;
        return 1;
    }
    return Context::do_insert(spec, e);
}
