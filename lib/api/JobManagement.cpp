/*
 * Takes a job command file through a fixed sequence in which later stages use what earlier ones
 * left in job_ and schedd_: parse, credential, choice of schedd, provisional ids, sending, answer,
 * final ids. A stage that fails adds its message to the error object and ends the submission with
 * its own result code. The two route functions hold the record layouts for both directions, with
 * the stream's encode or decode state choosing whether a field is written or read. A change to
 * their field order therefore changes the protocol at both ends.
 */
#include "api/JobManagement.h"

#include "api/ApiProcess.h"
#include "api/ApiTransaction.h"
#include "api/ApiVersion.h"
#include "api/JobCommandFile.h"
#include "api/QwError.h"
#include "log/Log.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "stream/QwStream.h"
#include "util/Element.h"

namespace {
constexpr int kSet = 201;

// Gives the job and its steps the ids of the schedd's numbering.
void nameJob(Job* job, const std::string& schedd, int number) {
    // A schedd "c1" and the number 12 name the job "c1.12" and its steps "c1.12.0", "c1.12.1" and
    // so on. A step's last part is its position in the list, so the list order must not change
    // between naming and use.
    std::string id = schedd + "." + std::to_string(number);
    job->setName(string(id));
    job->setScheddHost(string(schedd));
    int i = 0;
    for (UiLink<Step>* l = job->steps().first(); l && l->element; l = l->next, ++i)
        l->element->setId(string(id + "." + std::to_string(i)));
}
}  // namespace

JobManagement::JobManagement() = default;

JobManagement::~JobManagement() = default;

// Returns 0 as soon as a field fails. When decoding, job is replaced by a newly made object that
// the caller then owns; it may already be set when a later field makes the result 0.
int JobManagement::routeRequest(QwStream& s, Job*& job, SubmitRequest& r, int* version) {
    int v = version ? *version : QW_API_VERSION;
    if (!s.route(v)) return 0;
    // When decoding, this hands the sender's version back; when encoding, it stores the same value
    // again.
    if (version) *version = v;
    if (s.encoding()) {
        if (!job || !job->route(s)) return 0;
    } else {
        // The decoder makes whatever element the record names, so the type is checked before the
        // object is taken as a job. An element of another type is discarded here because no one
        // else holds it.
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) return 0;
        job = dynamic_cast<Job*>(e);
        if (!job) {
            Element::discard(e);
            return 0;
        }
    }
    return s.route(r.monitorProgram) && s.route(r.monitorArgument) && s.route(r.clusterList) &&
           s.route(r.clusterOption);
}

// The code decides what follows it: a refusal carries only the reason, an acceptance the number,
// the host and the date. Reading the wrong branch would misplace the fields after it.
int JobManagement::routeReply(QwStream& s, SubmitReply& r) {
    if (!s.route(r.code)) return 0;
    if (r.code != 0) return s.route(r.reason);
    return s.route(r.jobNumber) && s.route(r.scheddHost) && s.route(r.queueDate);
}

int JobManagement::submit(const char* file, const SubmitRequest& request, QwError** error) {
    const char* prog = qw_program_name();
    ApiProcess* p = ApiProcess::create(1);
    JobCommandFile::Fault fault = JobCommandFile::NONE;
    std::string why;
    Job* parsed = JobCommandFile::read(file ? file : "", &fault, &why);
    if (!parsed) {
        qw_error_add(error, QwError::ERROR, kSet, 3, "%1$s: %2$s.\n", prog, why.c_str());
        return fault == JobCommandFile::UNREADABLE ? UNREADABLE : INVALID;
    }
    // From here on job() gives the parsed job, even if a later stage fails. A file that does not
    // parse leaves job_ as it was.
    job_.reset(parsed);
    if (!ApiProcess::theConfig) {
        qw_error_add(error, QwError::ERROR, kSet, 8,
                     "%1$s: Cannot obtain the configuration: %2$s.\n", prog,
                     p->configError().c_str());
        return NO_SCHEDD;
    }

    // Who submits, from where, to which clusters.
    Credential* cred = Credential::ofProcess();
    job_->setCredential(cred);
    // The credential is already on the job at this point. An empty user name stops the submission
    // before a schedd is chosen, since the owner is taken from it.
    if (cred->uname.empty()) {
        qw_error_add(error, QwError::ERROR, kSet, 9,
                     "%1$s: The user database does not know the user id %2$d.\n", prog,
                     static_cast<int>(cred->uid));
        return FAILED;
    }
    job_->setOwner(cred->uname);
    job_->setSubmitHost(string(p->machineName()));
    if (request.clusterOption == "scale_across") {
        job_->setFlag(Job::SCALE_ACROSS);
        // The option is marked on the job and also on the variables of its steps; the other step
        // flags are kept by or-ing the new one in.
        for (UiLink<Step>* l = job_->steps().first(); l && l->element; l = l->next) {
            StepVars& v = l->element->stepVars();
            v.setFlags(v.flags() | StepVars::SCALE_ACROSS);
        }
    }
    if (!ApiTargets::schedd(ApiProcess::theConfig, p->machineName(),
                            ApiTargets::words(request.clusterList.c_str()), &schedd_, &why)) {
        qw_error_add(error, QwError::ERROR, kSet, 4, "%1$s: No schedd takes the job: %2$s.\n", prog,
                     why.c_str());
        return NO_SCHEDD;
    }
    // Named for the schedd until it numbers the job.
    nameJob(job_.get(), schedd_.machine, 0);

    ApiTransaction t(kSubmitTransaction);
    // The route functions take references they may also write to, so the const request is copied
    // and the job goes in through a raw pointer while job_ keeps ownership.
    SubmitRequest r = request;
    Job* j = job_.get();
    int version = QW_API_VERSION;
    bool sent = t.open(schedd_.endpoint, schedd_.machine);
    if (sent) {
        QwStream& s = t.stream();
        s.encode();
        j->contextReadLock(&s);
        // The result is kept rather than returned at once, so that the read lock is released on
        // the next line whether or not sending worked.
        sent = routeRequest(s, j, r, &version) && t.endRecord();
        j->contextUnLock(&s);
        if (!sent) why = t.error().empty() ? "cannot send the job" : t.error();
    } else {
        why = t.error();
    }
    SubmitReply reply;
    if (sent) {
        QwStream& s = t.stream();
        s.decode();
        if (!routeReply(s, reply)) {
            sent = false;
            why = "no answer";
        } else {
            s.skiprecord();
        }
    }
    // Failures to connect, to send and to read the answer meet here, with why telling them apart.
    // A lost answer does not prove that the schedd has not taken the job.
    if (!sent) {
        qw_error_add(error, QwError::ERROR, kSet, 5,
                     "%1$s: Cannot submit the job to the schedd %2$s (%3$s): %4$s.\n", prog,
                     schedd_.machine.c_str(), schedd_.endpoint.text().c_str(), why.c_str());
        return UNREACHABLE;
    }
    if (reply.code != 0) {
        qw_error_add(error, QwError::ERROR, kSet, 6,
                     "%1$s: The schedd %2$s refused the job: %3$s.\n", prog,
                     schedd_.machine.c_str(), reply.reason.c_str());
        return reply.code;
    }
    // An acceptance counts only with a positive number and a valid host name, because both become
    // part of the job's id.
    if (reply.jobNumber <= 0 || !ConversationHeader::validName(reply.scheddHost, false)) {
        qw_error_add(error, QwError::ERROR, kSet, 7,
                     "%1$s: The schedd %2$s answered the job with a wrong job number.\n", prog,
                     schedd_.machine.c_str());
        return UNREACHABLE;
    }
    // Replaces the provisional ids ending in number 0. The host comes from the answer, not from
    // schedd_, so the ids follow the schedd's own name for itself.
    nameJob(job_.get(), reply.scheddHost, reply.jobNumber);
    job_->setQueueDate(reply.queueDate);
    return OK;
}
