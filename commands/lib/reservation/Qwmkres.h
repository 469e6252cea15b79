// qwmkres: makes an advance reservation, one-time or recurring.
#pragma once

int qwmkres_main(int argc, char** argv);
