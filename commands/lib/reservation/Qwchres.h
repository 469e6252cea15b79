// qwchres: changes one reservation: its times, resources, users and groups,
// modes, owner, binding method or expiration, or one occurrence of it.
#pragma once

int qwchres_main(int argc, char** argv);
