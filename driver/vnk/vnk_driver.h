// The adapter driver's own hooks on the framework: registration, init and
// fini, the control device's life with the adapters, the ok-to-remove
// flag, unload.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kernel/kernel.h"
#include "driver/vnk/vnk_adapter.h"
#include "platform/ndis/ndis.h"

int vnk_nic_drvinit();
int vnk_driver_fini();
int vnk_mp_register_device();
int vnk_mp_deregister_device();
int vnk_driver_set_ok_to_remove_device();
void vnk_miniport_unload(plat::kernel::DRIVER_OBJECT* driver);
// The miniport's NDIS driver handle (null before init or after fini).
plat::ndis::NDIS_HANDLE vnk_ndis_driver_handle();
bool vnk_ok_to_remove();

