// SetupAPI over the device store (platform/devstore): device information
// sets, device properties, the class-installer pipeline with co-installers,
// driver install from an INF (platform/setupapi/inf.h), and the driver store.
//
// What callers may rely on:
// - Only the Net class exists ("Net", NET_CLASS_GUID; class GUIDs are text
//   here, "{4D36E972-E325-11CE-BFC1-08002BE10318}"). Its devices are the
//   nodes of the device store. Every node is present (DIGCF_PRESENT lists
//   disabled nodes too, as Windows does); a registered node without a
//   driver is listed as well.
// - A set is a snapshot taken when it is made; its elements are indexes
//   into it (SP_DEVINFO_DATA.DevInst). A new element made with
//   create_device_info (device name "Net", DICD_GENERATE_ID) exists only in
//   the set until DIF_REGISTERDEVICE gives it a node ROOT\NET\NNNN with its
//   hardware ids (set before with SPDRP_HARDWAREID).
// - call_class_installer runs, for DIF_REMOVE, DIF_PROPERTYCHANGE and
//   DIF_INSTALLDEVICE (the last inside update_driver_for_plug_and_play_devices),
//   the device's co-installers, then the default action, then the
//   co-installers that asked for post-processing (ERROR_DI_POSTPROCESSING_REQUIRED)
//   with PostProcessing set and the default action's result, in reverse
//   order. A co-installer's result other than NO_ERROR and the
//   post-processing request fails the call with that result; its
//   post-processing result is ignored, as on Windows. Co-installers are
//   the driver key's CoInstallers32 entries "file,entry": the file is
//   loaded from C:\Windows\System32 with dlopen, and the entry looked up
//   with its stdcall decoration taken off ("_name@16" -> "name"). A file
//   that does not load or lacks the entry fails the call with
//   ERROR_INVALID_COINSTALLER. The loading process must export the
//   platform (setup/CMakeLists.txt: quillan_setup_host), whose functions the
//   co-installer calls.
// - Default actions: DIF_REGISTERDEVICE makes the node; DIF_REMOVE deletes
//   the node and its driver key (scope and profile as Windows takes them);
//   DIF_PROPERTYCHANGE with DICS_ENABLE or DICS_DISABLE clears or sets the
//   node's disabled flag (DICS_PROPCHANGE and DICS_START/STOP change
//   nothing); DIF_INSTALLDEVICE installs the selected INF section (below).
//   A driver that watches the store acts on each change (vnkdrv brings an
//   enabled, complete node's adapter up; it halts it when the node is
//   disabled or deleted).
// - "Needs reboot": a default action sets DI_NEEDREBOOT in the device's
//   install parameters when the setting HKLM\SOFTWARE\QuillanPlatform\SetupApi
//   NeedReboot (REG_DWORD) holds its bit: 0x1 DIF_INSTALLDEVICE, 0x2
//   DIF_REMOVE, 0x4 DIF_PROPERTYCHANGE (Windows asks for one when a device
//   cannot be stopped; nothing here cannot be). The change itself is made
//   all the same.
// - update_driver_for_plug_and_play_devices (INSTALLFLAG_FORCE or not, the
//   same here) installs the INF's section for the hardware id on every
//   listed node that has it: the INF is staged in the driver store
//   (C:\Windows\INF\oemNN.inf, the first free number; an INF whose bytes
//   equal a staged one reuses it), the driver key is made (or kept, with
//   its NetCfgInstanceId) with NetCfgInstanceId, MatchingDeviceId (the
//   hardware id, lower-case), DriverDesc, InfPath (the oem name),
//   InfSection, ProviderName and DriverVersion; the CoInstallers section's
//   files are copied and its AddReg written before the co-installers load;
//   then the section's CopyFiles, AddReg (HKR: the driver key) and
//   AddService (the service record, made or updated in place); as the Net
//   class installer does, the adapter's TCP/IP interface key
//   Services\Tcpip\Parameters\Interfaces\{NetCfgInstanceId} and its
//   connection key Control\Network\{4D36E972-...}\{NetCfgInstanceId}\Connection
//   (PnpInstanceID) are made (removal leaves both to the co-installer);
//   and last the node's Service and Driver. A kernel-driver service with an image file
//   that is not running is then started, as PnP loads a driver. A node
//   that fails keeps what was done until then (Windows does not undo
//   either). No node with the hardware id: ERROR_NO_SUCH_DEVINST.
// - Files: INF names are plain file names in the INF's folder (no
//   separators, no "..", no drive); DestinationDirs 11 (System32) and 12
//   (System32\drivers) only; AddReg to HKR only; hardware ids of letters,
//   digits and "_-&.\#" (at most 200). An INF that breaks these rules is
//   refused whole with ERROR_GENERAL_SYNTAX before anything changes.
// - The driver store: setup_copy_oem_inf stages an INF (SP_COPY_REPLACEONLY:
//   only finds the staged copy, ERROR_FILE_NOT_FOUND when there is none) and
//   gives its oem name; setup_uninstall_oem_inf deletes a staged "oemNN.inf"
//   (without SUOI_FORCEDELETE it refuses one that a driver key's InfPath
//   names: ERROR_INF_IN_USE_BY_DEVICES).
// - Failures set the last error (platform/error) and return FALSE or null.
//
// Differs from Windows: no hardware profiles (a profile other than 0 is
// ERROR_INVALID_HWPROFILE), no device interfaces, no class installer of the
// class itself (the default actions stand for it), no signature checks.
#pragma once

#include <string>

#include "platform/wintypes/wintypes.h"

namespace plat::setupapi {

struct devinfo_set;
using HDEVINFO = devinfo_set*;

// Install functions.
constexpr DWORD DIF_SELECTDEVICE = 0x01;
constexpr DWORD DIF_INSTALLDEVICE = 0x02;
constexpr DWORD DIF_ASSIGNRESOURCES = 0x03;
constexpr DWORD DIF_PROPERTIES = 0x04;
constexpr DWORD DIF_REMOVE = 0x05;
constexpr DWORD DIF_FIRSTTIMESETUP = 0x06;
constexpr DWORD DIF_FOUNDDEVICE = 0x07;
constexpr DWORD DIF_SELECTCLASSDRIVERS = 0x08;
constexpr DWORD DIF_VALIDATECLASSDRIVERS = 0x09;
constexpr DWORD DIF_INSTALLCLASSDRIVERS = 0x0A;
constexpr DWORD DIF_CALCDISKSPACE = 0x0B;
constexpr DWORD DIF_DESTROYPRIVATEDATA = 0x0C;
constexpr DWORD DIF_VALIDATEDRIVER = 0x0D;
constexpr DWORD DIF_MOVEDEVICE = 0x0E;
constexpr DWORD DIF_DETECT = 0x0F;
constexpr DWORD DIF_INSTALLWIZARD = 0x10;
constexpr DWORD DIF_DESTROYWIZARDDATA = 0x11;
constexpr DWORD DIF_PROPERTYCHANGE = 0x12;
constexpr DWORD DIF_ENABLECLASS = 0x13;
constexpr DWORD DIF_DETECTVERIFY = 0x14;
constexpr DWORD DIF_INSTALLDEVICEFILES = 0x15;
constexpr DWORD DIF_UNREMOVE = 0x16;
constexpr DWORD DIF_SELECTBESTCOMPATDRV = 0x17;
constexpr DWORD DIF_ALLOW_INSTALL = 0x18;
constexpr DWORD DIF_REGISTERDEVICE = 0x19;
constexpr DWORD DIF_NEWDEVICEWIZARD_PRESELECT = 0x1A;
constexpr DWORD DIF_NEWDEVICEWIZARD_SELECT = 0x1B;
constexpr DWORD DIF_NEWDEVICEWIZARD_PREANALYZE = 0x1C;
constexpr DWORD DIF_NEWDEVICEWIZARD_POSTANALYZE = 0x1D;
constexpr DWORD DIF_NEWDEVICEWIZARD_FINISHINSTALL = 0x1E;
constexpr DWORD DIF_UNUSED1 = 0x1F;
constexpr DWORD DIF_INSTALLINTERFACES = 0x20;
constexpr DWORD DIF_DETECTCANCEL = 0x21;
constexpr DWORD DIF_REGISTER_COINSTALLERS = 0x22;
constexpr DWORD DIF_ADDPROPERTYPAGE_ADVANCED = 0x23;
constexpr DWORD DIF_ADDPROPERTYPAGE_BASIC = 0x24;
constexpr DWORD DIF_RESERVED1 = 0x25;
constexpr DWORD DIF_TROUBLESHOOTER = 0x26;
constexpr DWORD DIF_POWERMESSAGEWAKE = 0x27;

// Set and element flags.
constexpr DWORD DIGCF_DEFAULT = 0x01;
constexpr DWORD DIGCF_PRESENT = 0x02;
constexpr DWORD DIGCF_ALLCLASSES = 0x04;
constexpr DWORD DIGCF_PROFILE = 0x08;
constexpr DWORD DICD_GENERATE_ID = 0x01;

// Device registry properties.
constexpr DWORD SPDRP_DEVICEDESC = 0x00;
constexpr DWORD SPDRP_HARDWAREID = 0x01;
constexpr DWORD SPDRP_COMPATIBLEIDS = 0x02;
constexpr DWORD SPDRP_SERVICE = 0x04;
constexpr DWORD SPDRP_CLASS = 0x07;
constexpr DWORD SPDRP_CLASSGUID = 0x08;
constexpr DWORD SPDRP_DRIVER = 0x09;
constexpr DWORD SPDRP_CONFIGFLAGS = 0x0A;

// Install parameter flags.
constexpr DWORD DI_NEEDRESTART = 0x00000080;
constexpr DWORD DI_NEEDREBOOT = 0x00000100;

// Class-install parameters.
constexpr DWORD DI_REMOVEDEVICE_GLOBAL = 0x1;
constexpr DWORD DI_REMOVEDEVICE_CONFIGSPECIFIC = 0x2;
constexpr DWORD DICS_ENABLE = 0x1;
constexpr DWORD DICS_DISABLE = 0x2;
constexpr DWORD DICS_PROPCHANGE = 0x3;
constexpr DWORD DICS_START = 0x4;
constexpr DWORD DICS_STOP = 0x5;
constexpr DWORD DICS_FLAG_GLOBAL = 0x1;
constexpr DWORD DICS_FLAG_CONFIGSPECIFIC = 0x2;

// update_driver_for_plug_and_play_devices.
constexpr DWORD INSTALLFLAG_FORCE = 0x1;

// Driver store.
constexpr DWORD SPOST_NONE = 0;
constexpr DWORD SPOST_PATH = 1;
constexpr DWORD SP_COPY_REPLACEONLY = 0x0000002;
constexpr DWORD SP_COPY_NOOVERWRITE = 0x0000008;
constexpr DWORD SUOI_FORCEDELETE = 0x1;

// Errors (SetupAPI's own codes).
constexpr DWORD NO_ERROR = 0;
constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;
constexpr DWORD ERROR_GENERAL_SYNTAX = 0xE0000003;
constexpr DWORD ERROR_WRONG_INF_STYLE = 0xE0000100;
constexpr DWORD ERROR_SECTION_NOT_FOUND = 0xE0000101;
constexpr DWORD ERROR_LINE_NOT_FOUND = 0xE0000102;
constexpr DWORD ERROR_NO_ASSOCIATED_CLASS = 0xE0000200;
constexpr DWORD ERROR_NO_DRIVER_SELECTED = 0xE0000203;
constexpr DWORD ERROR_INVALID_DEVINST_NAME = 0xE0000205;
constexpr DWORD ERROR_DEVINST_ALREADY_EXISTS = 0xE0000207;
constexpr DWORD ERROR_INVALID_CLASS = 0xE0000209;
constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;
constexpr DWORD ERROR_DI_DO_DEFAULT = 0xE000020E;
constexpr DWORD ERROR_INVALID_HWPROFILE = 0xE0000210;
constexpr DWORD ERROR_NO_CLASSINSTALL_PARAMS = 0xE0000215;
constexpr DWORD ERROR_DI_POSTPROCESSING_REQUIRED = 0xE0000226;
constexpr DWORD ERROR_INVALID_COINSTALLER = 0xE0000227;
constexpr DWORD ERROR_NO_COMPAT_DRIVERS = 0xE0000228;
constexpr DWORD ERROR_INF_IN_USE_BY_DEVICES = 0xE000023D;

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  DWORD DevInst;  // the element's index in its set
};

struct SP_CLASSINSTALL_HEADER {
  DWORD cbSize;
  DWORD InstallFunction;
};
struct SP_REMOVEDEVICE_PARAMS {
  SP_CLASSINSTALL_HEADER ClassInstallHeader;
  DWORD Scope;
  DWORD HwProfile;
};
struct SP_PROPCHANGE_PARAMS {
  SP_CLASSINSTALL_HEADER ClassInstallHeader;
  DWORD StateChange;
  DWORD Scope;
  DWORD HwProfile;
};

// The install parameters callers read and write (the window, file queue
// and driver path of Windows' record have no counterpart here).
struct SP_DEVINSTALL_PARAMS {
  DWORD cbSize;
  DWORD Flags;
  DWORD FlagsEx;
};

// What a co-installer gets between its two passes.
struct COINSTALLER_CONTEXT_DATA {
  BOOL PostProcessing;
  DWORD InstallResult;
  void* PrivateData;
};
using coinstaller_fn = DWORD (*)(DWORD install_function, HDEVINFO set, SP_DEVINFO_DATA* data,
                                 COINSTALLER_CONTEXT_DATA* context);

// SetupDiGetINFClass: the INF's [Version] ClassGUID (as text) and Class
// name; ERROR_INSUFFICIENT_BUFFER with *required when the name does not fit.
BOOL get_inf_class(const char* inf_path, std::string* class_guid, char* class_name, DWORD size, DWORD* required);
// SetupDiClassGuidsFromName for one class: "Net" only.
BOOL class_guid_from_name(const char* class_name, std::string* class_guid);

// SetupDiCreateDeviceInfoList: an empty set of the class (null: any class).
HDEVINFO create_device_info_list(const std::string* class_guid);
// SetupDiGetClassDevs: every node of the class (null with DIGCF_ALLCLASSES).
HDEVINFO get_class_devs(const std::string* class_guid, DWORD flags);
BOOL destroy_device_info_list(HDEVINFO set);
// SetupDiGetDeviceInfoListDetail: the set's class GUID (empty for any).
BOOL get_device_info_list_class(HDEVINFO set, std::string* class_guid);
// SetupDiCreateDeviceInfo: a new element, only with DICD_GENERATE_ID and
// the device name of the class ("Net").
BOOL create_device_info(HDEVINFO set, const char* device_name, const std::string& class_guid,
                        const char* description, DWORD flags, SP_DEVINFO_DATA* out);
// SetupDiEnumDeviceInfo: ERROR_NO_MORE_ITEMS past the last element.
BOOL enum_device_info(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* out);
// SetupDiGetDeviceInstanceId ("ROOT\NET\0000"; empty before registration).
BOOL get_device_instance_id(HDEVINFO set, const SP_DEVINFO_DATA* data, char* buffer, DWORD size, DWORD* required);
// SetupDiGetDeviceRegistryProperty: REG_MULTI_SZ for the id lists, REG_SZ
// for the texts, REG_DWORD for SPDRP_CONFIGFLAGS; ERROR_INSUFFICIENT_BUFFER
// with *required when it does not fit; ERROR_INVALID_DATA for a property
// the device does not have.
BOOL get_device_registry_property(HDEVINFO set, const SP_DEVINFO_DATA* data, DWORD property, DWORD* type,
                                  BYTE* buffer, DWORD size, DWORD* required);
// SetupDiSetDeviceRegistryProperty: SPDRP_HARDWAREID (a multi-string) only.
BOOL set_device_registry_property(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property, const BYTE* buffer,
                                  DWORD size);
// SetupDiSetClassInstallParams: a SP_REMOVEDEVICE_PARAMS or
// SP_PROPCHANGE_PARAMS, by the header's install function.
BOOL set_class_install_params(HDEVINFO set, SP_DEVINFO_DATA* data, const SP_CLASSINSTALL_HEADER* params,
                              DWORD size);
BOOL get_device_install_params(HDEVINFO set, const SP_DEVINFO_DATA* data, SP_DEVINSTALL_PARAMS* params);
BOOL set_device_install_params(HDEVINFO set, SP_DEVINFO_DATA* data, const SP_DEVINSTALL_PARAMS* params);
// SetupDiCallClassInstaller (see above).
BOOL call_class_installer(DWORD install_function, HDEVINFO set, SP_DEVINFO_DATA* data);

// UpdateDriverForPlugAndPlayDevices (see above). *reboot (may be null) is
// TRUE when a device's install parameters ended with DI_NEEDREBOOT or
// DI_NEEDRESTART.
BOOL update_driver_for_plug_and_play_devices(const char* hardware_id, const char* inf_path, DWORD flags,
                                             BOOL* reboot);

// SetupCopyOEMInf (media location and type are not used): the staged
// copy's file name ("oem3.inf") into dest when it fits (*required holds its
// size with the NUL).
BOOL setup_copy_oem_inf(const char* inf_path, DWORD copy_style, char* dest, DWORD size, DWORD* required);
// SetupUninstallOEMInf.
BOOL setup_uninstall_oem_inf(const char* oem_name, DWORD flags);

// Whether `id` may be a hardware id here (see above).
bool valid_hardware_id(const std::string& id);

}  // namespace plat::setupapi
