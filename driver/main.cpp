/*
 * Hands the command line to vnkdrv_main and returns its result.
 */
#include "driver/vnkdrv_host.h"

int main(int argc, char** argv) { return vnkdrv_main(argc, argv); }
