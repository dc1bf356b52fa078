// Apartments, server modules found through HKCR, and the Global Interface Table.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "platform/com/com.h"
#include "platform/desktop/desktop.h"
#include "platform/reg/reg.h"
#include "platform/sync/sync.h"

namespace plat {

namespace {

// Gives each thread its apartment, loads servers from registry paths, and lets interface pointers
// cross threads by cookie. com_initialize creates a window for the thread; com_git_register
// records an object together with that window. When com_git_get runs on another thread it returns
// a dispatch_proxy, whose calls are packed into a marshalled_call and sent to the owner's window,
// where apartment_proc makes the real call. Class creation goes from CLSID to registry path to
// loaded module to class factory. The interface table and the module list are shared by all
// threads, each under its own lock.
constexpr UINT kComCall = WM_USER + 0x0C0;  // a marshalled call to the apartment's window

// ---- Apartments.

struct apartment {
  // Counts nested com_initialize calls; the window exists from the first one to the matching last
  // com_uninitialize.
  int inits = 0;
  HWND window = nullptr;
};
thread_local apartment t_apartment;

// A call marshalled to the apartment that owns the object.
struct marshalled_call {
  // The record holds borrowed pointers into the caller's frame and no references of its own. That
  // works only while the caller waits for the send to finish.
  IDispatch* target;
  bool names;  // GetIDsOfNames, else Invoke
  const char16_t* const* name_list;
  UINT name_count;
  DISPID* ids;
  DISPID id;
  const IID* iid;
  LCID lcid;
  WORD flags;
  DISPPARAMS* params;
  VARIANT* result;
  UINT* arg_error;
  // Stays in place when the message never reaches apartment_proc, for example because the owner's
  // window is gone, so the caller gets an error and not a false success.
  HRESULT hr = RPC_E_DISCONNECTED;
};

LRESULT apartment_proc(HWND, UINT message, WPARAM, LPARAM lparam) {
  if (message != kComCall) return 0;
  // Runs on the thread that owns the window, which is the thread the target was registered on. The
  // result travels back through c->hr, while the return value only says the message was handled.
  auto* c = reinterpret_cast<marshalled_call*>(lparam);
  if (c->names) c->hr = c->target->GetIDsOfNames(*c->iid, c->name_list, c->name_count, c->lcid, c->ids);
  else c->hr = c->target->Invoke(c->id, *c->iid, c->lcid, c->flags, c->params, c->result, nullptr, c->arg_error);
  return 1;
}

// ---- The Global Interface Table.

struct git_entry {
  // One reference owned by the table, obtained for exactly the iid stored beside it. com_git_get
  // relies on that when it casts the pointer.
  IUnknown* object;
  IID iid;
  DWORD thread;
  HWND window;  // the owner apartment's window
};
std::mutex g_git_lock;
// Keyed by cookie. Cookies are handed out in rising order under g_git_lock.
std::map<DWORD, git_entry> g_git;
DWORD g_git_next = 0x100;

// A dispatch proxy in another apartment: calls go to the owner's queue.
class dispatch_proxy final : public IDispatch {
 public:
  // The proxy starts with one reference, which belongs to the caller of com_git_get, and holds the
  // target alive even if the cookie is revoked meanwhile.
  dispatch_proxy(IDispatch* target, HWND window) : target_(target), window_(window) { target_->AddRef(); }
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) {
      target_->Release();
      delete this;
    }
    return n;
  }
  HRESULT GetTypeInfoCount(UINT* count) override { return target_->GetTypeInfoCount(count); }
  HRESULT GetTypeInfo(UINT index, LCID lcid, const com_type_info** info) override {
    return target_->GetTypeInfo(index, lcid, info);
  }
  HRESULT GetIDsOfNames(const IID& iid, const char16_t* const* names, UINT count, LCID lcid, DISPID* ids) override {
    marshalled_call c{target_, true, names, count, ids, 0, &iid, lcid, 0, nullptr, nullptr, nullptr};
    // The record lives on this stack and c.hr is read right after, so the send has to be
    // synchronous. The owner thread must handle its messages for the call to complete.
    desktop_send_message(window_, kComCall, 0, reinterpret_cast<LPARAM>(&c));
    return c.hr;
  }
  HRESULT Invoke(DISPID id, const IID& iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result, void*,
                 UINT* arg_error) override {
    marshalled_call c{target_, false, nullptr, 0, nullptr, id, &iid, lcid, flags, params, result, arg_error};
    desktop_send_message(window_, kComCall, 0, reinterpret_cast<LPARAM>(&c));
    return c.hr;
  }

 private:
  IDispatch* target_;
  HWND window_;
  std::atomic<ULONG> refs_{1};
};

// ---- Server modules.

struct loaded_module {
  void* handle;
  std::string path;
};
std::mutex g_modules_lock;
std::map<std::string, loaded_module> g_modules;  // by path

// The module at a host path, loaded once; null when it cannot be loaded.
void* load_module(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_modules_lock);
  auto it = g_modules.find(path);
  // A later request for the same path gets the same handle without another dlopen, so one dlclose
  // balances it.
  if (it != g_modules.end()) return it->second.handle;
  // RTLD_NOW makes missing symbols fail here and not in the middle of a call. RTLD_NODELETE keeps
  // the code mapped after dlclose, so function and vtable pointers into it stay valid.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NODELETE);
  // Failures are not remembered, so the next request tries again.
  if (handle) g_modules[path] = {handle, path};
  return handle;
}

// A key's default text value; empty when it is missing or not a string.
std::string default_value(reg::HKEY root, const std::string& subkey) {
  reg::HKEY key = nullptr;
  if (reg::open_key(root, subkey.c_str(), 0, reg::KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return {};
  DWORD type = 0, size = 0;
  std::string value;
  // The first query asks only for type and size, the second fetches the data into a buffer of that
  // size.
  if (reg::query_value(key, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == reg::REG_SZ || type == reg::REG_EXPAND_SZ) && size > 0) {
    value.resize(size);
    if (reg::query_value(key, nullptr, &type, value.data(), &size) != ERROR_SUCCESS) value.clear();
    // The stored size can include the terminating NUL. Cutting at the first one keeps it out of
    // paths and key names built from this value.
    value.resize(value.find('\0') == std::string::npos ? value.size() : value.find('\0'));
  }
  reg::close_key(key);
  return value;
}

}  // namespace

HRESULT com_initialize() {
  // A nested call gets S_FALSE, which is still a success and must be paired with its own
  // com_uninitialize.
  if (t_apartment.inits++ > 0) return S_FALSE;
  t_apartment.window = desktop_create_window("OleMainThreadWndClass", "OleMainThreadWndName", apartment_proc, nullptr);
  return S_OK;
}

void com_uninitialize() {
  // Surplus calls are ignored, so the count cannot go below zero.
  if (t_apartment.inits == 0) return;
  if (--t_apartment.inits > 0) return;
  // Entries of this apartment can no longer be reached from others.
  std::vector<IUnknown*> dropped;
  {
    std::lock_guard<std::mutex> lock(g_git_lock);
    for (auto it = g_git.begin(); it != g_git.end();) {
      if (it->second.thread == current_thread_id()) {
        // The table's reference moves to this list, to be released once the lock is gone.
        dropped.push_back(it->second.object);
        it = g_git.erase(it);
      } else {
        ++it;
      }
    }
  }
  // A final Release can destroy an object that holds a connection point, whose destructor calls
  // com_git_revoke and takes g_git_lock. Releasing under the lock would then deadlock.
  for (auto* o : dropped) o->Release();
  // The window goes last, after the entries that name it have left the table, so no new proxy can
  // be made for it.
  desktop_destroy_window(t_apartment.window);
  t_apartment.window = nullptr;
}

bool com_in_apartment() { return t_apartment.inits > 0; }

HRESULT com_clsid_from_progid(const char* progid, CLSID* clsid) {
  if (!progid || !clsid) return E_INVALIDARG;
  std::string name = progid;
  // Follows CurVer at most once, so keys that point at each other cannot loop. If "App.Doc" has no
  // CLSID but its CurVer says "App.Doc.2", the second pass reads "App.Doc.2\CLSID".
  for (int hop = 0; hop < 2; ++hop) {
    std::string text = default_value(reg::HKEY_CLASSES_ROOT, name + "\\CLSID");
    // A CLSID value that is present but malformed ends the search; CurVer is not tried.
    if (!text.empty()) return guid_from_string(text, clsid) ? S_OK : CO_E_CLASSSTRING;
    name = default_value(reg::HKEY_CLASSES_ROOT, name + "\\CurVer");
    if (name.empty()) break;
  }
  return CO_E_CLASSSTRING;
}

HRESULT com_get_class_object(const CLSID& clsid, const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The registry is read on every call, so a changed path takes effect at once, while a module
  // already loaded from the old path stays loaded.
  std::string path = default_value(reg::HKEY_CLASSES_ROOT, "CLSID\\" + guid_to_string(clsid) + "\\InprocServer32");
  if (path.empty()) return REGDB_E_CLASSNOTREG;
  void* handle = load_module(path);
  if (!handle) return CO_E_DLLNOTFOUND;
  auto get = reinterpret_cast<DllGetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
  if (!get) return CO_E_ERRORINDLL;
  // The reference in out comes from the module and belongs to the caller.
  return get(clsid, iid, out);
}

HRESULT com_create_instance(const CLSID& clsid, IUnknown* outer, const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Only creation checks for an apartment; com_get_class_object can be called without one.
  if (!com_in_apartment()) return CO_E_NOTINITIALIZED;
  IClassFactory* factory = nullptr;
  HRESULT hr = com_get_class_object(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (hr < 0) return hr;
  hr = factory->CreateInstance(outer, iid, out);
  // The factory was needed only for this one object and is released whether or not creation
  // worked.
  factory->Release();
  return hr;
}

std::vector<std::string> com_loaded_servers() {
  std::lock_guard<std::mutex> lock(g_modules_lock);
  std::vector<std::string> out;
  for (const auto& [path, m] : g_modules) out.push_back(path);
  return out;
}

void com_free_unused_libraries() {
  std::lock_guard<std::mutex> lock(g_modules_lock);
  for (auto it = g_modules.begin(); it != g_modules.end();) {
    auto can = reinterpret_cast<DllCanUnloadNowFn>(dlsym(it->second.handle, "DllCanUnloadNow"));
    // A module without DllCanUnloadNow counts as in use and stays. Its entry is erased together
    // with the dlclose, so load_module cannot hand out a closed handle.
    if (can && can() == S_OK) {
      dlclose(it->second.handle);
      it = g_modules.erase(it);
    } else {
      ++it;
    }
  }
}

HRESULT com_register_server(const char* path, bool unregister) {
  if (!path) return E_INVALIDARG;
  // The module stays in the list afterwards, so com_loaded_servers reports it even if it was
  // loaded only to register itself.
  void* handle = load_module(path);
  if (!handle) return CO_E_DLLNOTFOUND;
  auto fn = reinterpret_cast<DllRegisterServerFn>(dlsym(handle, unregister ? "DllUnregisterServer" : "DllRegisterServer"));
  if (!fn) return CO_E_ERRORINDLL;
  return fn();
}

HRESULT com_git_register(IUnknown* object, const IID& iid, DWORD* cookie) {
  if (!object || !cookie) return E_INVALIDARG;
  if (!com_in_apartment()) return CO_E_NOTINITIALIZED;
  void* p = nullptr;
  // This adds the reference the table keeps. The caller's own reference is untouched and can be
  // released after a success.
  HRESULT hr = object->QueryInterface(iid, &p);
  if (hr < 0) return hr;
  std::lock_guard<std::mutex> lock(g_git_lock);
  *cookie = g_git_next++;
  g_git[*cookie] = {static_cast<IUnknown*>(p), iid, current_thread_id(), t_apartment.window};
  return S_OK;
}

HRESULT com_git_revoke(DWORD cookie) {
  IUnknown* object;
  {
    std::lock_guard<std::mutex> lock(g_git_lock);
    auto it = g_git.find(cookie);
    if (it == g_git.end()) return E_INVALIDARG;
    // The entry leaves the table before the release below, so of two threads revoking one cookie
    // only one gets the object and the other gets E_INVALIDARG.
    object = it->second.object;
    g_git.erase(it);
  }
  object->Release();
  return S_OK;
}

HRESULT com_git_get(DWORD cookie, const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  std::lock_guard<std::mutex> lock(g_git_lock);
  auto it = g_git.find(cookie);
  if (it == g_git.end()) return E_INVALIDARG;
  // On the owner's thread the real object answers, for whatever interface it supports, and no
  // proxy is involved.
  if (it->second.thread == current_thread_id()) return it->second.object->QueryInterface(iid, out);
  if (!(iid == IID_IDispatch || iid == IID_IUnknown || iid == it->second.iid)) return E_NOINTERFACE;
  // Only an entry registered as IDispatch can cross threads, since the cast below treats the
  // stored pointer as one. An entry registered as IUnknown works on its own thread alone.
  if (!(it->second.iid == IID_IDispatch)) return E_NOINTERFACE;
  *out = static_cast<IDispatch*>(
      new dispatch_proxy(static_cast<IDispatch*>(it->second.object), it->second.window));
  return S_OK;
}

// ---- Modules of the process.

std::vector<process_module> com_process_modules() {
  std::vector<process_module> list;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* arg) {
        auto* out = static_cast<std::vector<process_module>*>(arg);
        std::string path = info->dlpi_name ? info->dlpi_name : "";
        // The main program is listed first and with an empty name, so its path is read from /proc.
        // Later nameless objects are left out.
        if (out->empty() && path.empty()) {
          char buf[4096];
          ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
          // readlink adds no NUL, so the length it returns sets the end of the path.
          if (n > 0) path.assign(buf, static_cast<size_t>(n));
        }
        if (!path.empty()) out->push_back({path, reinterpret_cast<const void*>(info->dlpi_addr)});
        // Zero tells dl_iterate_phdr to go on; any other value would stop the walk.
        return 0;
      },
      &list);
  return list;
}

std::string com_module_path_of(const void* address) {
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  // For the main program dladdr can give the name it was started with, such as "./app". A path
  // that is not absolute is therefore replaced by the executable's own.
  if (!path.empty() && path[0] != '/') {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) path.assign(buf, static_cast<size_t>(n));
  }
  return path;
}

}  // namespace plat
