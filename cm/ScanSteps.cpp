/*
 * Collects the steps a command's check accepts, each with a reference of its own. Whoever empties
 * the list has to release them, and a step handed in twice is listed twice.
 */
#include "cm/ScanSteps.h"

#include "cm/cmStep.h"
#include "log/Fatal.h"
#include "log/Log.h"

int ScanSteps::update_step_list(cmStep* step, Vector<cmStep*>* steps, ScanSteps* command) {
    if (!step || !steps || !command) {
        qwexcept(
            qw_format("Invalid entry to update_step_list (%p %p %p).", static_cast<void*>(step),
                      static_cast<void*>(steps), static_cast<void*>(command))
                .c_str(),
            __FILE__, __LINE__, 1);
        return 0;
    }
    int wanted = command->check_step(step);
    if (wanted) {
        step->get_ref(nullptr);
        steps->insert(step);
    }
    return wanted;
}
