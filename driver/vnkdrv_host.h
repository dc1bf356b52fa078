// vnkdrv as the image of a kernel-driver service: the service manager
// starts it (qsc start) as PnP loads a driver, DriverEntry runs with the
// service key as registry path, and STOP unloads the driver.
#pragma once

// The program's body; its exit status.
int vnkdrv_main(int argc, char** argv);
