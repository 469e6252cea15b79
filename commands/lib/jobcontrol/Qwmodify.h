// qwmodify: changes one attribute of one queued job step (wall-clock limit,
// class, account, system priority, preemptability, resources, Kestrane
// settings, ...), once, or once per cluster named with -X.
#pragma once

int qwmodify_main(int argc, char** argv);
