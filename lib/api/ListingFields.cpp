#include "api/ListingFields.h"

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "model/ModelSpecs.h"

namespace listing_fields {

const std::vector<int> kStandard = {22013, 22001, 22003, 22002, 22010, 22009, 6001,  40006,
                                    40012, 23004, 42003, 40051, 40052, 40010, 40002, 40048,
                                    40024};
const std::vector<int> kKestrane = {40082, 40084, 40085, 40086, 40087, 40088, 40097, 40089,
                                    40090, 42061, 42062, 42063, 42064, 42065, 42066};

namespace {

bool listed(int number) {
    return number == kEnd || std::find(kStandard.begin(), kStandard.end(), number) != kStandard.end() ||
           std::find(kKestrane.begin(), kKestrane.end(), number) != kKestrane.end();
}

// What those listings read of a job: its id, schedd, owner, dates and kind;
// of each step its id, number, name, state, hold and other flags, type,
// priorities, preemptor, class and the step variables' flags, its machines
// and its messages (why a step was not run). The ids and the state are also what a decoded job and step
// must hold to be accepted.
std::shared_ptr<const std::unordered_set<int>> listingForm() {
    static const auto form = std::make_shared<const std::unordered_set<int>>(
        std::unordered_set<int>{
            job_spec::NAME, job_spec::SCHEDD_HOST, job_spec::OWNER, job_spec::QUEUE_DATE,
            job_spec::INTERACTIVE, job_spec::SUBMIT_HOST, job_spec::STEP,
            step_spec::ID, step_spec::NAME, step_spec::NUMBER, step_spec::STATE,
            step_spec::QUERY_STATE, step_spec::FLAGS, step_spec::JOB_TYPE, step_spec::PRIO,
            step_spec::Q_SYSPRIO, step_spec::PREEMPTING_STEP, step_spec::STEP_VARS,
            step_spec::MACHINE_STATUS, step_spec::MESSAGES,
            stepvars_spec::CLASS, stepvars_spec::FLAGS, stepvars_spec::CHECKPOINT,
            stepvars_spec::NODE_USAGE});
    return form;
}

}  // namespace

QwStream::FieldSet modelFields(const Vector<int>& asked) {
    if (asked.size() == 0) return nullptr;
    for (int i = 0; i < asked.size(); ++i)
        if (!listed(asked[i])) return nullptr;
    return listingForm();
}

}  // namespace listing_fields
