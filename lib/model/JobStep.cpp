/*
 * Keeps a step's identity, variables and successor list, and answers lookups by name from them
 * before falling back to the context's attributes.
 */
#include "model/JobStep.h"

#include "base/CString.h"

JobStep::JobStep() : stepVars_(std::make_unique<StepVars>()) {}

JobStep::~JobStep() = default;

void JobStep::setStepVars(StepVars* vars) {
    // Null is ignored, so stepVars_ stays dereferenceable. The pointer already held is ignored
    // too, because reset would delete it and keep the dangling address.
    if (vars && vars != stepVars_.get()) stepVars_.reset(vars);
}

JobStep* JobStep::getFirstJobStep(UiLink<JobStep>*& cursor) {
    cursor = nullptr;
    return this;
}

JobStep* JobStep::getNextJobStep(UiLink<JobStep>*&) {
    return nullptr;
}

void JobStep::addSucc(JobStep* step) {
    if (step) succ_.insert_last(step);
}

void JobStep::removeSucc(JobStep* step) {
    if (step) succ_.delete_elem(step);
}

Element* JobStep::fetch(const char* name) {
    // stricmp needs a real string, so null leaves first.
    if (!name) return nullptr;
    if (stricmp(name, "StepName") == 0) return Element::allocate_string(name_);
    if (stricmp(name, "StepId") == 0) return Element::allocate_string(id_);
    if (stricmp(name, "StepNumber") == 0) return Element::allocate_int(number_);
    if (stricmp(name, "Class") == 0) return Element::allocate_string(stepVars_->className());
    if (stricmp(name, "Group") == 0) return Element::allocate_string(stepVars_->groupName());
    return Context::fetch(name);
}
