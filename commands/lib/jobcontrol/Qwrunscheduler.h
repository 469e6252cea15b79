// qwrunscheduler: asks the central manager to run a dispatch cycle now.
#pragma once

int qwrunscheduler_main(int argc, char** argv);
