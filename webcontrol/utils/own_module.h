// The control's own module. The control finds its module among the process's
// modules by the name its code was written for, "quillan.dll"; here the
// module is the shared library libquillan.so. This is the one place where
// the name is mapped.
#pragma once

inline constexpr const char* VELL_OWN_MODULE_NAME = "libquillan.so";  // stands for "quillan.dll"
