// qwqres: lists the reservations the central manager knows, selected by
// owner, group, machine, base partition or id, in a time window: a table,
// a long block per reservation (-l) or a raw line (-r).
#pragma once

int qwqres_main(int argc, char** argv);
