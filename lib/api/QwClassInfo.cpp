/*
 * Joins the slot counts given to the constructor with a class's configuration stanza and answers
 * both by field number. configure copies the stanza's values into the object, so later reads need
 * no configuration; without a stanza the members keep their initial values. fetch wraps a value in
 * a new element, except for class users, which it hands out one at a time from the object's own
 * list.
 */
#include "api/QwClassInfo.h"

#include "config/ConfigStanza.h"
#include "config/ConfigTypes.h"
#include "config/QwConfig.h"
#include "model/ModelFields.h"

namespace {

std::vector<string> texts(const std::vector<std::string>& list) {
    std::vector<string> out;
    for (const std::string& s : list) out.push_back(string(s));
    return out;
}

}  // namespace

// A number outside this list gives null, which qw_get_data turns into -1.
Element* QwClassUserInfo::fetch(QW_Specification spec) {
    switch (spec) {
        case 5000:
            return Element::allocate_string(name);
        case 5001:
            return Element::allocate_int(maxidle);
        case 5002:
            return Element::allocate_int(maxqueued);
        case 5003:
            return Element::allocate_int(maxjobs);
        case 5004:
            return Element::allocate_int(max_total_tasks);
        default:
            return nullptr;
    }
}

QwClassInfo::QwClassInfo(const string& name, int maximum, int free, int constraints)
    : name_(name), maximum_(maximum), free_(free), constraints_(constraints) {}

QwClassInfo::~QwClassInfo() = default;

void QwClassInfo::configure(QwConfig* config) {
    if (!config) return;
    // The stanza found here is given back by rel_ref at the end, so a return added between the two
    // must release it as well.
    ConfigStanza* st = config->stanzaOrDefault(name_.c_str(), config_type::CLASS);
    if (!st) return;
    priority_ = st->getInt("priority");
    // An absent limit reads as -1, the same value the member starts with, so a class without a
    // stanza and a stanza without the keyword look alike to readers.
    maxjobs_ = st->getInt("maxjobs", -1);
    maxTotalTasks_ = st->getInt("max_total_tasks", -1);
    excludeUsers_ = texts(st->getList("exclude_users"));
    includeUsers_ = texts(st->getList("include_users"));
    excludeGroups_ = texts(st->getList("exclude_groups"));
    includeGroups_ = texts(st->getList("include_groups"));
    admin_ = texts(st->getList("admin"));
    comment_ = string(st->getString("class_comment"));
    preemptClass_ = string(st->getString("preempt_class"));
    startClass_ = string(st->getString("start_class"));
    for (ConfigStanza* u : st->substanzas()) {
        // The default user entry is no real user, so it is left out of the list that readers walk.
        if (u->stanzaType() != config_type::CLASS_USER || u->isDefault()) continue;
        auto info = std::make_unique<QwClassUserInfo>();
        info->name = u->name();
        info->maxidle = u->getInt("maxidle", -1);
        info->maxqueued = u->getInt("maxqueued", -1);
        info->maxjobs = u->getInt("maxjobs", -1);
        info->max_total_tasks = u->getInt("max_total_tasks", -1);
        // Users are appended to the list, so configure is to be called once per object; a second
        // call would list them twice.
        users_.push_back(std::move(info));
    }
    st->rel_ref("QwClassInfo::configure");
}

Element* QwClassInfo::fetch(QW_Specification spec) {
    switch (spec) {
        case 3700:
            return Element::allocate_string(name_);
        case 3701:
            return Element::allocate_int(priority_);
        case 3702:
            return model_fields::element(excludeUsers_);
        case 3703:
            return model_fields::element(includeUsers_);
        case 3704:
            return model_fields::element(excludeGroups_);
        case 3705:
            return model_fields::element(includeGroups_);
        case 3706:
            return model_fields::element(admin_);
        case 3711:
            return Element::allocate_int(maxjobs_);
        case 3714:
            return Element::allocate_string(comment_);
        case 3735:
            return Element::allocate_int(free_);
        case 3736:
            return Element::allocate_int(maximum_);
        case 3737:
            return Element::allocate_int(constraints_);
        case 3739:
            return Element::allocate_int(maxTotalTasks_);
        case 3740:
            return Element::allocate_string(preemptClass_);
        case 3741:
            return Element::allocate_string(startClass_);
        // Starts the walk over and falls through to hand out the first user. With two users, 3743
        // gives the first, 3744 the second, and further 3744 reads give null until 3743 is read
        // again. The cursor belongs to the object, so two walks over the same class disturb each
        // other.
        case 3743:
            userCursor_ = 0;
            [[fallthrough]];
        case 3744:
            // The class keeps its users: the caller neither frees nor keeps one.
            if (userCursor_ >= users_.size()) return nullptr;
            return users_[userCursor_++].get();
        // These answer as 64-bit elements, so qw_get_data writes an int64_t for them, unlike the
        // plain ints of the two groups below.
        case 3716: case 3717: case 3718: case 3719: case 3720: case 3721: case 3722:
        case 3723: case 3724: case 3725: case 3726: case 3727: case 3728: case 3729:
        case 3730: case 3731: case 3732: case 3733: case 3745: case 3746: case 3749:
        case 3750: case 3751: case 3752: case 3753: case 3754: case 3755: case 3756:
        case 3757: case 3758:
            return Element::allocate_int64(kUnlimited);
        case 3734: case 3761: case 3766: case 3768:
            return Element::allocate_int(0);
        case 3742: case 3767:
            return Element::allocate_int(-1);
        default:
            return nullptr;
    }
}
