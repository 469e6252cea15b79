// qwmovejob: an administrator moves a job to another cluster.
#pragma once

int qwmovejob_main(int argc, char** argv);
