// The backfill scheduler's top dogs: the search and the restore live with
// the timeline (cm/timeline/TopDogSearch.cpp); the scheduler gives them the
// cycle's longest wall-clock time and takes the interrupt.
#include "cm/sched/Hard.h"
#include "cm/timeline/TopDogSearch.h"
#include "cm/timeline/VirtualTimeline.h"
#include "model/VirtualSpaces.h"

void Hard::calculateInterfereTime(cmStep* step, int mode) {
    if (mode == 1 || !step) return;
    VirtualSpaces& vs = virtual_spaces();
    vs.setRange(vs.current(), VirtualTimeline::computeLastInterferingVirtualSpace(step));
}

TopDog* Hard::compute_top_dog_start_time(cmStep* step) {
    const TopDogSearch::Result r = TopDogSearch::computeTopDogStartTime(step, longest_wall_clock);
    if (r.interrupted) dispatch_interrupted = true;
    return r.dog;
}

void Hard::removeTopDogConsumer(TopDog* dog) {
    TopDogSearch::removeTopDogConsumer(dog);
}

void Hard::initializePersistentTopDogs() {
    TopDogSearch::initializePersistentTopDogs();
}
