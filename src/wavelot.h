// Command line and run driver.
#ifndef WAVELOT_WAVELOT_H
#define WAVELOT_WAVELOT_H

#include "version.h"

constexpr const char *version_text = WAVELOT_VERSION;

// The whole run; returns the exit status (0) unless it exits earlier.
int wavelot_main(int argc, char **argv);

#endif
