// qwrmres: removes reservations, named or selected, or their occurrences
// in a time window.
#pragma once

int qwrmres_main(int argc, char** argv);
