// qwhold: puts jobs in user hold or (administrators) system hold, or
// releases them, by job and step ids or by users and hosts, locally or in
// another cluster (-X).
#pragma once

int qwhold_main(int argc, char** argv);
