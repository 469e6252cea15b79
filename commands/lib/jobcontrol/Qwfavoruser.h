// qwfavoruser: an administrator favors the jobs of users (or, with -u,
// takes the favor back).
#pragma once

int qwfavoruser_main(int argc, char** argv);
