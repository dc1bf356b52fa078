// The in-process COM server: class factory, exports and registration.
#include <atomic>
#include <string>

#include "foundation/log/qxerror.h"
#include "platform/reg/reg.h"
#include "webcontrol/control/vellclient.h"

using namespace plat;

namespace {

// The count of live controls, kept by the two functions below that the control's constructor and
// destructor call. g_locks adds the LockServer calls and the factory's references; DllCanUnloadNow
// answers S_OK only when both are 0. They are atomic so that each count holds whichever thread
// changes it.
std::atomic<int> g_objects{0};
std::atomic<int> g_locks{0};

const char kProgId[] = "Quillan.VellClient.1";
const char kIndependentProgId[] = "Quillan.VellClient";
const char kDescription[] = "VellClient Class";

class VellClassFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The factory is static: its references count as locks of the server.
  ULONG AddRef() override { return static_cast<ULONG>(++g_locks); }
  ULONG Release() override { return static_cast<ULONG>(--g_locks); }
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // The control's starting reference is held across QueryInterface. The Release then leaves the
    // caller's interface as the only owner, or, when iid is not supported, brings the count to 0
    // and deletes the new control, so a failed call leaves no object behind.
    auto* control = new CVellClient();
    HRESULT hr = control->QueryInterface(iid, out);
    control->Release();
    return hr;
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock) ++g_locks;
    else --g_locks;
    return S_OK;
  }
};
VellClassFactory g_factory;

// Creates the key under HKEY_CLASSES_ROOT, or opens it when it exists; a null name writes the
// key's default value. REG_SZ data must include the closing zero, hence the + 1: "Apartment" has 9
// characters and is written as 10 bytes.
bool set_text(const std::string& subkey, const char* name, const std::string& value) {
  reg::HKEY key = nullptr;
  if (reg::create_key(reg::HKEY_CLASSES_ROOT, subkey.c_str(), 0, reg::KEY_ALL_ACCESS, &key, nullptr) != ERROR_SUCCESS)
    return false;
  DWORD e = reg::set_value(key, name, reg::REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
  reg::close_key(key);
  return e == ERROR_SUCCESS;
}

// g_factory lies inside this library, so looking up the module that holds its address gives this
// library's path and not that of the browser process.
std::string own_path() { return com_module_path_of(reinterpret_cast<const void*>(&g_factory)); }

}  // namespace

void vell_object_created() { ++g_objects; }
void vell_object_destroyed() { --g_objects; }

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid,
                                                                            void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!(clsid == CLSID_VellClient)) return CLASS_E_CLASSNOTAVAILABLE;
  // The reference this adds counts in g_locks, so a caller that holds the factory keeps the
  // library loaded even while no control exists.
  return g_factory.QueryInterface(iid, out);
}

// The registry script of the server, then the type library.
extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  std::string clsid = guid_to_string(CLSID_VellClient);
  std::string path = own_path();
  std::string base = std::string("CLSID\\") + clsid;
  // The && chain stops at the first write that fails, and at once when the path is empty. The type
  // library is registered only after all the keys are in place.
  bool ok = !path.empty() && set_text(kProgId, nullptr, kDescription) && set_text(std::string(kProgId) + "\\CLSID", nullptr, clsid) &&
            set_text(kIndependentProgId, nullptr, kDescription) &&
            set_text(std::string(kIndependentProgId) + "\\CLSID", nullptr, clsid) &&
            set_text(std::string(kIndependentProgId) + "\\CurVer", nullptr, kProgId) &&
            set_text(base, nullptr, kDescription) && set_text(base + "\\ProgID", nullptr, kProgId) &&
            set_text(base + "\\VersionIndependentProgID", nullptr, kIndependentProgId) &&
            set_text(base + "\\Programmable", nullptr, "") &&
            set_text(base + "\\InprocServer32", nullptr, path) &&
            set_text(base + "\\InprocServer32", "ThreadingModel", "Apartment") &&
            set_text(base + "\\TypeLib", nullptr, guid_to_string(LIBID_QUILLANLib));
  if (!ok) return REGDB_E_WRITEREGDB;
  return com_register_type_library(vell_type_library(), path);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  // The results of the deletes are not looked at, so a key that is already gone does not stop the
  // rest; the caller gets the result of the type library's step.
  reg::delete_tree(reg::HKEY_CLASSES_ROOT, kProgId);
  reg::delete_tree(reg::HKEY_CLASSES_ROOT, kIndependentProgId);
  reg::delete_tree(reg::HKEY_CLASSES_ROOT, (std::string("CLSID\\") + guid_to_string(CLSID_VellClient)).c_str());
  return com_unregister_type_library(vell_type_library());
}
