/*
 * Forwards each call to one RoadCluster: jobs go to its simulated schedd, commands run against its
 * negotiator's configuration, and results are read from the daemon's log, from qwq or from the
 * orders the schedd has received. start() comes first. A caller takes mark() before a command and
 * hands it to ordersSince() afterwards, so that earlier orders are left out.
 */
#include "e2e/support/JobControlCluster.h"

#include "e2e/support/Commands.h"

namespace e2e {

JobControlCluster::JobControlCluster(int count, const std::map<std::string, std::string>& keywords)
    : r_("backfill", RoadCluster::machines(count, "cpus=1 classes=No_Class:1"), {}, keywords) {}

bool JobControlCluster::start(const std::vector<qwpeers::SimJob>& jobs) {
    return r_.start() && r_.schedd().jobNew(jobs).ack() == 1;
}

bool JobControlCluster::waitState(const std::string& step, const std::string& state) {
    // Only the text up to the state change goes through quoted(); state joins the pattern as it
    // stands, so regex characters in it keep their meaning.
    return r_.n().waitLine(quoted("QW: Step " + step + ": state change ") + ".*->" + state);
}

qwpeers::ProgramResult JobControlCluster::run(const std::string& program,
                                              const std::vector<std::string>& args) {
    return runCommand(r_.n().configPath(), program, args);
}

std::string JobControlCluster::listed(const std::string& step) {
    return qwqState(r_.n().configPath(), step);
}

bool JobControlCluster::listedAs(const std::string& step, const std::string& code) {
    return waitQwqState(r_.n().configPath(), step, code, NegotiatorFixture::kWaitMs);
}

size_t JobControlCluster::mark() {
    return r_.schedd().orders().size();
}

std::vector<Order> JobControlCluster::ordersSince(size_t mark, size_t n) {
    return commandOrdersSince(r_.schedd(), mark, n, NegotiatorFixture::kWaitMs);
}

void expectRows(JobControlCluster& c, const std::vector<CommandRow>& rows) {
    expectCommandRows(c.road(), rows, NegotiatorFixture::kWaitMs);
}

}  // namespace e2e
