/*
 * Implements the browser control that a web page uses to start, steer and end the remote access
 * client. SetClientSite must accept the page first: it finds the browser window, installs the
 * hooks through InitAX, checks the page's address and has the server confirmed; until then the
 * page's properties and methods answer E_FAIL. InitializeDockHost then starts the main-loop
 * thread, page calls go on to the one shared director or to the package components, and events and
 * script calls carry news back to the page. Texts are shared between threads under text_lock_,
 * numbers are atomic. Uninitialize takes it all down once, in a fixed order, and the destructor
 * calls it if nobody has.
 */
#include "webcontrol/control/vellclient.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/log/qxerror.h"
#include "foundation/os/regstore.h"
#include "webcontrol/component/dkp_component.h"
#include "webcontrol/component/kiln_component.h"
#include "webcontrol/dkutils/dk_utils.h"
#include "platform/base/text.h"
#include "platform/sync/sync.h"
#include "platform/urlcanon/urlcanon.h"
#include "webcontrol/trigger/event_trigger.h"

using namespace plat;

// Both records are cleared and filled again by InitAX at each new site. The own module's base and
// path go to the dialogs of VerifyServer and show_message_box, so these must not be used before
// InitAX has run.
vell_module_record g_host_module;
vell_module_record g_own_module;
DWORD g_browser_thread = 0;

namespace {

// The control that last ran InitAX. It is a plain pointer without a reference: the destructor
// clears it if it still points to the dying control, and users must not keep it beyond the
// control's life.
std::atomic<CVellClient*> g_dock_host{nullptr};

const char kHashes[] = "################################################################";
const char kTrustedServersKey[] = "Software\\Zorquin\\QLN Dockhost\\trusted_servers";

// Makes a copy the caller must free. A null text becomes an empty one, and the length comes from
// the BSTR and not from a closing zero, so embedded zeros survive.
BSTR copy_bstr(BSTR s) { return bstr_alloc(std::u16string_view(s ? s : u"", bstr_len(s))); }

// Texts from the page as the control's own code reads them.
std::string page_text(BSTR s) { return bstr_to_utf8(s); }

// A number from the leading decimal digits of a text; 0 when there are none.
int leading_number(const std::string& t) { return std::atoi(t.c_str()); }

bool iequals(const std::string& a, const char* b) { return text::iequals(a, b); }

// CreatePackageURL tests the same two names when it picks the component class, and UnloadPackage
// relies on this answer; a further name must be added in both places.
bool is_kiln(const std::string& name) { return iequals(name, "kiln.jar") || iequals(name, "ffkiln.jar"); }

// The trusted vendor prefix of the deployment, in lower case with its
// closing "/", so that only pages of exactly that server (and path) match;
// empty when none is configured or it is not an https address.
std::string vendor_prefix() {
  // A failed read, for example because the value is absent or does not fit the buffer, gives an
  // empty prefix. SetClientSite then goes on to VerifyServer.
  char buf[1024] = {};
  DWORD size = sizeof buf;
  if (VoskDbGetString(2, VELL_VENDOR_PREFIX_KEY, VELL_VENDOR_PREFIX_VALUE, &size, buf) != VOSK_DB_OK) return {};
  std::string p = buf;
  for (char& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!text::istarts_with(p, "https://") || p.size() <= 8) return {};
  if (p.back() != '/') p += '/';
  return p;
}

// The page address as the checks see it: scheme, host (lower case, its
// ASCII form) and port when it is not 443, then the path; no user-info.
bool parse_page(const std::string& address, std::string* host, std::string* host_and_path) {
  // Both outputs are written only after canonicalizing (up to 2048 characters) and splitting
  // succeed; on false they are unchanged.
  std::string canonical;
  url_parts parts;
  if (!url_canonicalize(address, 2048, &canonical) || !url_crack(canonical, &parts)) return false;
  *host = parts.host;
  // The port becomes part of the server's name: port 8443 gives "host:8443", port 443 just "host".
  // The same name keys the trusted servers and builds the base URL, so each port is confirmed on
  // its own.
  if (parts.port != 443) *host += ":" + std::to_string(parts.port);
  *host_and_path = "https://" + *host + (parts.path.empty() ? "/" : parts.path);
  // The whole text is lowered, path included, because vendor_prefix lowers its side as well and
  // the two are compared as prefixes.
  for (char& c : *host_and_path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return true;
}

}  // namespace

CVellClient* GetDockHost() { return g_dock_host.load(); }
const std::string& vell_own_module_path() { return g_own_module.path; }
void SetDockHost(CVellClient* control) { g_dock_host.store(control); }

// ---- Construction and teardown.

CVellClient::CVellClient() : events_(static_cast<IDispatch*>(this), DIID__IVellClientEvents) {
  // Counted before anything else, so that DllCanUnloadNow keeps the library loaded from here until
  // the destructor takes the count back.
  vell_object_created();
// Gives each text property in the list its own allocated default, which put_text and the
// destructor can later free. A property added to the list is handled here, in the accessors and in
// the destructor without further code.
#define VELL_TEXT_DEFAULT(id, name, def, logs, secret) name##_ = bstr_from_utf8(def);
  VELL_TEXT_PROPERTIES(VELL_TEXT_DEFAULT)
#undef VELL_TEXT_DEFAULT
  QX_LOG("activexMt", 1, 0, "%s: Constructor", "CVellClient::CVellClient");
  // One director per module: a second control shares it rather than leak it.
  if (!vell_director()) vell_set_director(new ClientDirector());
}

CVellClient::~CVellClient() {
  static const char fn[] = "CVellClient::~CVellClient";
  QX_LOG("activexMt", 1, 0, "%s: Entering", fn);
  // Covers a page that goes away without calling Uninitialize. If it has run already, its count is
  // above 0 and the director and the thread are gone.
  if (uninitialize_count_ == 0) {
    QX_LOG("activexMt", 1, 0, "%s: Destructor, calling Uninitialize", fn);
    Uninitialize();
    QX_LOG("activexMt", 2, 0, "%s: Deleting packages hash", fn);
    packages_.clear();
  }
  // The sinks go only after Uninitialize has waited for the loop thread, because that thread can
  // still fire events into the page while it ends.
  events_.unadvise_all();
  {
    std::lock_guard<std::mutex> lock(text_lock_);
#define VELL_TEXT_FREE(id, name, def, logs, secret) \
  bstr_free(name##_);                               \
  name##_ = nullptr;
    VELL_TEXT_PROPERTIES(VELL_TEXT_FREE)
#undef VELL_TEXT_FREE
  }
  if (page_script_) page_script_->Release();
  if (web_browser_) web_browser_->Release();
  if (client_site_) client_site_->Release();
  // A newer control may have registered itself in its own InitAX; its entry must stay.
  if (GetDockHost() == this) SetDockHost(nullptr);
  vell_object_destroyed();
}

// ---- IUnknown.

HRESULT CVellClient::QueryInterface(const IID& iid, void** out) {
  if (!out) return E_POINTER;
  // With several base interfaces, each cast can give a different address, so the pointer must be
  // cast to exactly the interface asked for. IUnknown goes through IDispatch each time, since COM
  // compares IUnknown pointers to tell whether two interfaces belong to one object.
  if (iid == IID_IUnknown || iid == IID_IVellClient || iid == IID_IDispatch) *out = static_cast<IDispatch*>(this);
  else if (iid == IID_IPersistPropertyBag) *out = static_cast<IPersistPropertyBag*>(this);
  else if (iid == IID_IConnectionPointContainer) *out = static_cast<IConnectionPointContainer*>(this);
  else if (iid == IID_IProvideClassInfo || iid == IID_IProvideClassInfo2) *out = static_cast<IProvideClassInfo2*>(this);
  else if (iid == IID_IObjectSafety) *out = static_cast<IObjectSafety*>(this);
  else if (iid == IID_IOleInPlaceObjectWindowless || iid == IID_IOleInPlaceObject || iid == IID_IOleWindow)
    *out = static_cast<IOleInPlaceObjectWindowless*>(this);
  else if (iid == IID_IOleObject) *out = static_cast<IOleObject*>(this);
  else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CVellClient::AddRef() { return ++refs_; }

ULONG CVellClient::Release() {
  // The count is kept in a local because the object, and refs_ with it, no longer exists after the
  // delete.
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

// ---- IDispatch.

HRESULT CVellClient::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT CVellClient::GetTypeInfo(UINT index, LCID, const com_type_info** info) {
  if (!info) return E_POINTER;
  // Index 0 is the only one, matching the count of 1 that GetTypeInfoCount reports.
  if (index != 0) return E_INVALIDARG;
  *info = &vell_interface_info();
  return S_OK;
}

HRESULT CVellClient::GetIDsOfNames(const IID&, const char16_t* const* names, UINT count, LCID, DISPID* ids) {
  // Names and calls go through the same dispatch table, so an id handed out here is one that
  // Invoke understands.
  return dispatch_table().get_ids_of_names(names, count, ids);
}

HRESULT CVellClient::Invoke(DISPID id, const IID&, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, void*,
                            UINT* arg_error) {
  return dispatch_table().invoke(this, id, flags, params, result, arg_error);
}

// ---- IPersistPropertyBag.

HRESULT CVellClient::InitNew() { return S_OK; }

HRESULT CVellClient::Load(IPropertyBag* bag, void* error_log) {
  if (!bag) return E_POINTER;
  VARIANT v;
  // The preset type tells the bag that a text is wanted. The bag may still change it, so the type
  // is tested again before bstrVal is read, and variant_clear frees whatever came back.
  v.vt = VT_BSTR;
  v.bstrVal = nullptr;
  // The result of put_user_name is dropped: if the page is not verified yet, the saved name is
  // ignored and loading still succeeds.
  if (bag->Read(u"user_name", &v, error_log) == S_OK && v.vt == VT_BSTR) put_user_name(v.bstrVal);
  variant_clear(&v);
  return S_OK;
}

HRESULT CVellClient::Save(IPropertyBag* bag, BOOL, BOOL) {
  if (!bag) return E_POINTER;
  if (!verified()) return E_FAIL;
  VARIANT v;
  v.vt = VT_BSTR;
  {
    // The lock covers the copy only. The bag's Write is foreign code and runs outside it, so it
    // can call back into the text properties without a dead-lock.
    std::lock_guard<std::mutex> lock(text_lock_);
    v.bstrVal = copy_bstr(user_name_);
  }
  HRESULT hr = bag->Write(u"user_name", &v);
  variant_clear(&v);
  return hr;
}

// ---- IConnectionPointContainer, IProvideClassInfo2.

HRESULT CVellClient::FindConnectionPoint(const IID& iid, IConnectionPoint** out) {
  if (!out) return E_POINTER;
  if (!(iid == DIID__IVellClientEvents)) {
    *out = nullptr;
    return CONNECT_E_NOCONNECTION;
  }
  *out = &events_;
  events_.AddRef();
  return S_OK;
}

HRESULT CVellClient::GetClassInfo(const com_type_info** info) {
  if (!info) return E_POINTER;
  *info = &vell_coclass_info();
  return S_OK;
}

HRESULT CVellClient::GetGUID(DWORD kind, GUID* guid) {
  if (!guid) return E_POINTER;
  if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) return E_INVALIDARG;
  *guid = DIID__IVellClientEvents;
  return S_OK;
}

// ---- IObjectSafety.

HRESULT CVellClient::GetInterfaceSafetyOptions(const IID& iid, DWORD* supported, DWORD* enabled) {
  if (!supported || !enabled) return E_POINTER;
  void* p = nullptr;
  // Used only to ask whether the interface exists; the reference it adds is given back at once.
  // The caller holds its own reference, so this Release does not delete the control.
  if (QueryInterface(iid, &p) != S_OK) {
    *supported = *enabled = 0;
    return E_NOINTERFACE;
  }
  Release();
  *supported = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
  *enabled = *supported;
  return S_OK;
}

HRESULT CVellClient::SetInterfaceSafetyOptions(const IID& iid, DWORD mask, DWORD enabled) {
  void* p = nullptr;
  if (QueryInterface(iid, &p) != S_OK) return E_NOINTERFACE;
  Release();
  const DWORD both = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
  // Refuses a mask with bits beyond the two known options before anything is changed.
  if (mask & ~both) return E_FAIL;
  // Only the bits named in the mask change. With both options on (3), a mask of 1 and enabled 0
  // give (3 & ~1) | (0 & 1) = 2, so the data option stays on.
  safety_enabled_ = (safety_enabled_ & ~mask) | (enabled & mask);
  return S_OK;
}

// ---- IOleWindow, IOleInPlaceObject.

HRESULT CVellClient::GetWindow(std::intptr_t* window) {
  if (!window) return E_POINTER;
  *window = 0;
  return E_FAIL;  // windowless
}

HRESULT CVellClient::InPlaceDeactivate() { return S_OK; }

// ---- IOleObject: the page's site.

HRESULT CVellClient::GetClientSite(IOleClientSite** site) {
  if (!site) return E_POINTER;
  *site = client_site_;
  // COM out-pointers carry a reference that the caller must release; with no site stored, the
  // caller gets null and S_OK.
  if (client_site_) client_site_->AddRef();
  return S_OK;
}

// Takes on a new page in stages: find the browser, run InitAX, read the page's address from the
// site's moniker, check it, then have the server trusted. verified_ is cleared first and set only
// at the end, so each early return leaves the control refusing the page's calls. A null site means
// the page is leaving and releases the old one.
HRESULT CVellClient::SetClientSite(IOleClientSite* site) {
  static const char fn[] = "CVellClient::SetClientSite";
  verified_ = 0;
  // A new site is a new page: the script object of the old one goes.
  if (page_script_) page_script_->Release();
  // Null makes invoke_js_by_name fetch the script object again, from the document of the site then
  // stored.
  page_script_ = nullptr;
  if (!site) {
    if (client_site_) client_site_->Release();
    client_site_ = nullptr;
    return E_FAIL;
  }
  QX_LOG("activexMt", 2, 0, "%s:Geting browser handle", fn);
  IServiceProvider* sp = nullptr;
  // The browser object is reached in two hops: the site's service provider gives that of the
  // top-level browser, and that one gives IWebBrowser2. A failure at any hop is logged and not
  // fatal, because InitAX can still find the window by its title.
  if (site->QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(&sp)) != S_OK || !sp) {
    QX_LOG("activexMt", 1, 0, "%s:QueryInterface failed", fn);
  } else {
    IServiceProvider* top = nullptr;
    if (sp->QueryService(SID_STopLevelBrowser, IID_IServiceProvider, reinterpret_cast<void**>(&top)) != S_OK || !top) {
      QX_LOG("activexMt", 1, 0, "%s:QueryService1 failed", fn);
    } else {
      IWebBrowser2* browser = nullptr;
      if (top->QueryService(IID_IWebBrowserApp, IID_IWebBrowser2, reinterpret_cast<void**>(&browser)) != S_OK ||
          !browser) {
        QX_LOG("activexMt", 1, 0, "%s:QueryService2 failed", fn);
      } else {
        // QueryService has already counted a reference for us, so the new pointer is stored
        // without an AddRef and only the old one is released.
        if (web_browser_) web_browser_->Release();
        web_browser_ = browser;
      }
      top->Release();
    }
    sp->Release();
  }
  InitAX();

  IMoniker* moniker = nullptr;
  // The address comes from the container's moniker and not from a property or parameter, so the
  // page's script cannot supply another one here.
  if (site->GetMoniker(OLEGETMONIKER_TEMPFORUSER, OLEWHICHMK_CONTAINER, &moniker) != S_OK || !moniker) return E_FAIL;
  BSTR name = nullptr;
  HRESULT hr = moniker->GetDisplayName(nullptr, nullptr, &name);
  moniker->Release();
  if (hr != S_OK || !name) {
    // The call may have failed after setting a name, so the text is freed on this path too.
    bstr_free(name);
    return E_FAIL;
  }
  std::string address = page_text(name);
  bstr_free(name);
  QX_LOG("activexMt", 1, 0, "%s: The container URL is %s\n", fn, address.c_str());
  if (!text::istarts_with(address, "https:")) {
    QX_LOG("activexMt", 0, 0, "%s: not an ssl site", fn);
    return E_FAIL;
  }
  if (!isValidPortalUrl(address.c_str())) {
    QX_LOG("activexMt", 0, 0, "%s: URL is invalid", fn);
    return E_FAIL;
  }
  QX_LOG("activexMt", 1, 0, "%s: ssl site", fn);
  // The host is the parsed one: user-info before an "@" is not the server.
  std::string host, host_and_path;
  if (!parse_page(address, &host, &host_and_path)) {
    QX_LOG("activexMt", 0, 0, "%s: URL is invalid", fn);
    return E_FAIL;
  }
  {
    // Must be stored before VerifyServer runs, since that reads the name back through
    // container_host_name for its lookup and its question.
    std::lock_guard<std::mutex> lock(text_lock_);
    container_host_name_ = host;
  }
  QX_LOG("activexMt", 1, 0, "%s: The container host name is %s\n", fn, host.c_str());
  std::string prefix = vendor_prefix();
  // The || stops early: a page under the vendor prefix is accepted without the user being asked,
  // and VerifyServer runs only for the others.
  bool trusted = (!prefix.empty() && text::istarts_with(host_and_path, prefix)) || VerifyServer() == 1;
  if (!trusted) return E_FAIL;
  verified_ = 1;
  // The reference is taken only for an accepted page. When the same site is set again, nothing is
  // counted twice; otherwise the new site is counted before the old one is let go.
  if (client_site_ != site) {
    site->AddRef();
    if (client_site_) client_site_->Release();
    client_site_ = site;
  }
  return S_OK;
}

std::string CVellClient::container_host_name() {
  // Returns a copy made under the lock, so callers on other threads do not read the text while
  // SetClientSite replaces it.
  std::lock_guard<std::mutex> lock(text_lock_);
  return container_host_name_;
}

// Accepts only paths with the shape of a portal page: one or two segments, or three when the
// second starts with LOGIN, VEX or KILN. So "/a/login/x" passes while "/a/b/c" and the bare "/" do
// not. Only the path is judged; SetClientSite tests the scheme and the server itself.
bool isValidPortalUrl(const char* address) {
  if (!address) return false;
  std::string canonical;
  if (!url_canonicalize(address, 2048, &canonical)) return false;
  url_parts parts;
  if (!url_crack(canonical, &parts)) return false;
  std::string path = parts.path;
  std::printf("Canonical path:%s\n", path.c_str());
  // The limit is applied to the canonical path before double slashes are merged, so 42 characters
  // pass and 43 fail even if merging would shorten them.
  if (path.size() > 42) return false;
  // Searching again from the start after each replacement also merges longer runs: "///" becomes
  // "//" and then "/". The prefix test below needs this, or "//web/" would slip past "/WEB/".
  for (size_t at; (at = path.find("//")) != std::string::npos;) path.replace(at, 2, "/");
  // The path is raised to upper case so that the literals below match in any spelling; new
  // literals must be written in capitals.
  for (char& c : path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if ((path.size() >= 4 && path.compare(0, 4, "/PT/") == 0) || (path.size() >= 5 && path.compare(0, 5, "/WEB/") == 0))
    return false;
  std::vector<std::string> segments;
  for (size_t pos = 0; pos <= path.size();) {
    // Empty pieces are skipped, so leading and closing slashes do not count: "/QLN/LOGIN/" gives
    // the two segments QLN and LOGIN. With no slash left, the end of the path serves as one, and
    // pos then passes the size and ends the loop.
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    if (slash > pos) segments.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  switch (segments.size()) {
    case 0: return false;
    case 1:
    case 2: return true;
    case 3: {
      const std::string& s = segments[1];
      return s.rfind("LOGIN", 0) == 0 || s.rfind("VEX", 0) == 0 || s.rfind("KILN", 0) == 0;
    }
    default: return false;
  }
}

int CVellClient::VerifyServer() {
  static const char fn[] = "CVellClient::VerifyServer";
  const std::string host = container_host_name();
  char buf[1024] = {};
  DWORD size = sizeof buf;
  // The presence of a value named after the server is what counts; its content is not compared.
  // Case 1 below writes that value.
  if (VoskDbGetString(3, kTrustedServersKey, host.c_str(), &size, buf) == VOSK_DB_OK) {
    QX_LOG("activexMt", 1, 0, "%s: Server %s was confirmed before", fn, host.c_str());
    return 1;
  }
  char question[1024];
  std::snprintf(question, sizeof question, "Do you trust the server: %s to run the Zorquin Arbor?", host.c_str());
  // Starts at 0, which falls into the default case, so a question that ends without an answer
  // counts as a refusal.
  int answer = 0;
  AskUser(question, &answer, g_own_module.base, browser_window_, g_own_module.path.c_str());
  QX_LOG("activexMt", 1, 0, "%s: boxRet: %d", fn, answer);
  switch (answer) {
    case 1:
      QX_LOG("activexMt", 1, 0,
             "%s: user verified the server, and request not to 'Always ask me for this web site' -> saving in the "
             "registry",
             fn);
      // A failed save is only logged: the user has agreed, so this page is accepted, and the
      // question comes again next time.
      if (VoskDbSetString(3, kTrustedServersKey, host.c_str(), host.c_str()) != VOSK_DB_OK)
        QX_LOG("activexMt", 0, 0, "%s: Failed to save gateway name %s in the registry", fn, host.c_str());
      return 1;
    case 2:
      QX_LOG("activexMt", 1, 0,
             "%s: user verified the server, and request to 'Always ask me for this web site' -> not saving in the "
             "registry",
             fn);
      return 1;
    default:
      QX_LOG("activexMt", 0, 0, "%s: user didn't verify the server", fn);
      return 0;
  }
}

// Runs for every site that is set, before the page's address is checked. The modules, the browser
// window and the thread id are refreshed each time, since a new page may sit in another window;
// the hooks are installed once only.
void CVellClient::InitAX() {
  static const char fn[] = "CVellClient::InitAX";
  QX_LOG("activexMt", 1, 0, "%s: Entering", fn);
  QxLibDebug = 1;
  is_protected_mode_ = IsProtectedMode() ? 1 : 0;
  is_admin_ = IsUserAdmin() ? 1 : 0;
  SetDockHost(this);
  g_host_module = {};
  g_own_module = {};
  Get_Process_Info(&g_host_module, &g_own_module);
  std::intptr_t window = 0;
  // The browser's own handle is preferred. Without it the window is searched for by the
  // window_title property; an empty title is passed as null, meaning that none was given.
  if (web_browser_ && web_browser_->get_HWND(&window) == S_OK && window) {
    browser_window_ = reinterpret_cast<HWND>(window);
  } else {
    std::string title = text_of(&CVellClient::window_title_);
    browser_window_ = Find_ActiveX_Window(title.empty() ? nullptr : title.c_str());
  }
  // Records the calling thread as the browser's, so this must run on the thread that hosts the
  // control. The hooks get the same id below.
  g_browser_thread = current_thread_id();
  // Once per control, and never for one that is going: its Uninitialize is
  // what removes them.
  if (hooks_set_ || uninitialize_count_ != 0) return;
  // The callbacks receive the control as a plain pointer, and the tray callback ignores an event
  // that arrives with none. Callbacks and operations are registered before SetVellHooks, so they
  // are in place when the first hook runs.
  RegisterHookCallbacks([](void* c, int event) {
                          if (c) static_cast<CVellClient*>(c)->TrayIconEvent(event);
                        },
                        read_browser_state);
  RegisterHookControlOps(hook_ops());
  vell_browser_context context;
  std::snprintf(context.module_path, sizeof context.module_path, "%s", g_own_module.path.c_str());
  context.module = const_cast<void*>(g_own_module.base);
  context.browser_window = browser_window_;
  context.browser_thread = g_browser_thread;
  // Set before the attempt: a failed installation is not tried again at the next site, and
  // Uninitialize still calls RemoveVellHooks for whatever was set up.
  hooks_set_ = true;
  if (!SetVellHooks(&context, this)) QX_LOG("vell_hooks", 0, 0, "%s: [SEVERE] Set Vell Hooks failed!", fn);
}

namespace {
// The pointer must have been made from a CVellClient* and not from one of its interface pointers,
// which can have another address; this cast would not correct it.
CVellClient* self(void* c) { return static_cast<CVellClient*>(c); }
}  // namespace

// Gives the hook code a table of plain functions, so that it can use the control without knowing
// its class. The lambdas capture nothing, which lets them convert to function pointers; the
// control comes in as the first argument.
vell_hook_control_ops CVellClient::hook_ops() {
  vell_hook_control_ops ops;
  ops.server_type = [](void* c) { return self(c)->server_type_.load(); };
  ops.is_disconnect_on_close = [](void* c) { return self(c)->is_disconnect_on_close_.load(); };
  ops.finished = [](void* c) { return self(c)->finished_.load(); };
  ops.disconnect_requested = [](void* c) { return self(c)->disconnect_requested_.load() != 0; };
  ops.request_disconnect = [](void* c) { self(c)->disconnect_requested_ = 1; };
  ops.uninitialize = [](void* c) { self(c)->Uninitialize(); };
  ops.show_error_msg = [](void* c, std::int32_t code, std::int32_t kind) { return self(c)->ShowErrorMsg(code, kind); };
  ops.open_help = [](void* c) { return self(c)->OpenHelp(); };
  ops.call_js_function = [](void* c, const char* name, const std::vector<std::string>& args) {
    return self(c)->CallJsFunction(name, args);
  };
  return ops;
}

// ---- Properties.

std::string CVellClient::text_of(BSTR CVellClient::*field) {
  // Converts under the lock, because put_text may free the old text as soon as it has swapped the
  // pointer.
  std::lock_guard<std::mutex> lock(text_lock_);
  return page_text(this->*field);
}

// Shared by all the text getters the macro below defines. The caller receives its own copy, made
// under the lock, and frees it.
HRESULT CVellClient::get_text(const char* name, BSTR CVellClient::*field, bool logs, bool secret, BSTR* out) {
  if (!verified()) return E_FAIL;
  if (!out) return E_POINTER;
  std::string value;
  {
    std::lock_guard<std::mutex> lock(text_lock_);
    *out = copy_bstr(this->*field);
    // A secret is not even converted for the log, which shows **** in its place.
    if (logs && !secret) value = page_text(this->*field);
  }
  if (logs) QX_LOG("activexMl", 3, 0, "CVellClient::get_%s: %s", name, secret ? "****" : value.c_str());
  return S_OK;
}

HRESULT CVellClient::put_text(const char* name, BSTR CVellClient::*field, bool secret, BSTR value) {
  if (!verified()) return E_FAIL;
  // The copy is made before the lock and the old text freed after it, so the lock covers just the
  // exchange of two pointers. The caller keeps its own text.
  BSTR copy = copy_bstr(value);
  BSTR old;
  {
    std::lock_guard<std::mutex> lock(text_lock_);
    old = this->*field;
    this->*field = copy;
  }
  bstr_free(old);
  QX_LOG("activexMl", 3, 0, "%s", kHashes);
  QX_LOG("activexMl", 3, 0, "CVellClient::put_%s: %s", name, secret ? "****" : page_text(value).c_str());
  return S_OK;
}

// Each entry of the property list becomes a getter and a setter that pass the field as a member
// pointer. The entry's logs flag applies to the getter only; setters log each time, with secrets
// masked.
#define VELL_DEFINE_TEXT(id, name, def, logs, secret)                                             \
  HRESULT CVellClient::get_##name(BSTR* out) { return get_text(#name, &CVellClient::name##_, logs, secret, out); } \
  HRESULT CVellClient::put_##name(BSTR value) { return put_text(#name, &CVellClient::name##_, secret, value); }
VELL_TEXT_PROPERTIES(VELL_DEFINE_TEXT)
#undef VELL_DEFINE_TEXT

#define VELL_DEFINE_NUMBER(id, name, type, vt, def, logs)                                        \
  HRESULT CVellClient::get_##name(type* out) {                                                   \
    if (!verified()) return E_FAIL;                                                              \
    if (!out) return E_POINTER;                                                                  \
    *out = name##_.load();                                                                       \
    if (logs) QX_LOG("activexMl", 3, 0, "CVellClient::get_" #name ": %lld", static_cast<long long>(*out)); \
    return S_OK;                                                                                 \
  }                                                                                              \
  HRESULT CVellClient::put_##name(type value) {                                                  \
    if (!verified()) return E_FAIL;                                                              \
    name##_ = value;                                                                             \
    QX_LOG("activexMl", 3, 0, "%s", kHashes);                                                    \
    QX_LOG("activexMl", 3, 0, "CVellClient::put_" #name ": %lld", static_cast<long long>(value)); \
    return S_OK;                                                                                 \
  }
VELL_NUMBER_PROPERTIES(VELL_DEFINE_NUMBER)
#undef VELL_DEFINE_NUMBER

HRESULT CVellClient::get_version(std::int32_t* out) {
  if (!verified()) return E_FAIL;
  if (!out) return E_POINTER;
  *out = VELL_BUILD_NUMBER;
  QX_LOG("activexMl", 3, 0, "CVellClient::get_version: %d", *out);
  return S_OK;
}

// The version is fixed by the build: a written value is logged and dropped, so that a page that
// sets it gets no script error.
HRESULT CVellClient::put_version(std::int32_t value) {
  if (!verified()) return E_FAIL;
  QX_LOG("activexMl", 3, 0, "%s", kHashes);
  QX_LOG("activexMl", 3, 0, "CVellClient::put_version: %d", value);
  return S_OK;
}

HRESULT CVellClient::get_support_secure_args(std::int32_t* out) {
  if (!verified()) return E_FAIL;
  if (!out) return E_POINTER;
  *out = 1;
  QX_LOG("activexMl", 3, 0, "CVellClient::get_support_secure_args: %d", *out);
  return S_OK;
}

HRESULT CVellClient::put_support_secure_args(std::int32_t) {
  if (!verified()) return E_FAIL;
  return S_OK;
}

// These accessors do not ask verified(), so they also work before a page is accepted;
// read_browser_state relies on that when it reads gw_ip without looking at the result.
#define VELL_DEFINE_INTERNAL(name)                                        \
  HRESULT CVellClient::get_##name(std::uint32_t* out) {                   \
    if (!out) return E_POINTER;                                           \
    *out = name##_.load();                                                \
    return S_OK;                                                          \
  }                                                                       \
  HRESULT CVellClient::put_##name(std::uint32_t value) {                  \
    name##_ = value;                                                      \
    QX_LOG("activexMl", 3, 0, "%s", kHashes);                             \
    QX_LOG("activexMl", 3, 0, "CVellClient::put_" #name ": %u", value);   \
    return S_OK;                                                          \
  }
VELL_DEFINE_INTERNAL(connect_time)
VELL_DEFINE_INTERNAL(gw_ip)
VELL_DEFINE_INTERNAL(received_power_event)
#undef VELL_DEFINE_INTERNAL

// ---- Methods.

HRESULT CVellClient::Initialize() { return InitializeDockHost(1); }

// The first argument of fire is the event's number: 1 in OpenHelp, 2 and 3 here, 4 in
// ShowErrorMsg. A changed number would reach a different handler. What fire returns is passed on
// as the answer.
std::int32_t CVellClient::ProxyLogin(std::int32_t argument) { return events_.fire(2, {argument}); }
std::int32_t CVellClient::ProxyLoginFail() { return events_.fire(3, {}); }

// Starts the client for a verified page. With forQln 0 it only clears the homelane_ip property.
// Otherwise it adds the tray icon and starts the main loop, unless a thread exists already or
// Uninitialize has begun; those cases return S_OK as well, so the page can call it repeatedly.
HRESULT CVellClient::InitializeDockHost(std::int32_t forQln) {
  static const char fn[] = "CVellClient::Initialize";
  if (!verified()) return E_FAIL;
  QX_LOG("activexMt", 1, 0, "%s: Entering", fn);
  BSTR empty = bstr_from_utf8("");
  put_homelane_ip(empty);
  if (forQln == 0) {
    bstr_free(empty);
    return S_OK;
  }
  // A second call while the thread exists starts nothing further.
  if (main_loop_ && main_loop_->has_thread()) {
    bstr_free(empty);
    return S_OK;
  }
  if (uninitialize_count_ != 0) {  // the control is going
    bstr_free(empty);
    return S_OK;
  }
  // One tray icon per control (a call after a failed thread start adds none).
  if (initialised_for_network_.exchange(1) == 0) SetSysTrayIcon();
  put_homelane_ip(empty);
  bstr_free(empty);
  // Reset before the thread starts, so that a connection reported by the new loop is not wiped out
  // and the launch methods wait for that connection.
  connected_once_ = 0;
  if (!main_loop_) main_loop_ = std::make_unique<VellMainLoop>(this);
  // A failed start is logged and still answers S_OK. has_thread() then stays false, so a later
  // call tries again with the same loop object.
  if (!main_loop_->start()) QX_LOG("activexMt", 1, 0, "%s: [SEVERE] Failed to create Mainloop thread", fn);
  return S_OK;
}

HRESULT CVellClient::Uninitialize() {
  static const char fn[] = "CVellClient::Uninitialize";
  QX_LOG("activexMt", 1, 0, "%s: Entering", fn);
  // Only the first call does the work. The raised count also stops InitAX from setting hooks and
  // InitializeDockHost from starting a thread while the teardown runs or afterwards.
  if (uninitialize_count_++ != 0) return S_OK;
  QX_LOG("activexMt", 1, 0, "%s: Uninitialize", fn);
  ClientDirector* director = vell_director();
  // The director's disconnect goes to the service from the main-loop thread,
  // as its last work; without a thread it runs here.
  auto last = [director] {
    if (director) director->disconnect();
  };
  // Hooks, tray icon and hidden window go before the wait: what the hooks
  // still schedule on the loop finds no control and is dropped.
  if (hooks_set_ || initialised_for_network_) RemoveVellHooks();
  // Cleared after the removal; InitAX does not set the hooks again, because the count is already
  // above 0.
  hooks_set_ = false;
  // Blocks until the loop thread has run the director's disconnect and ended. If no loop object
  // was ever made, the next line runs the disconnect on this thread instead.
  bool had_thread = main_loop_ && main_loop_->stop_and_wait(last);
  if (!main_loop_) last();
  // The thread has ended: the director and its components go before the
  // loop's environment, whose registrations their messengers drop.
  delete director;
  // Other controls share this director, so they too find none from now on; this is why each page
  // method tests vell_director() before using it.
  vell_set_director(nullptr);
  if (had_thread) {
    // The environment is taken down only when a loop thread existed and has been joined, so no
    // handler can still be running in it. Its triggers go before the environment they belong to.
    T_env* env = T_env_default();
    if (env) {
      T_event_trigger_env_destroy(env);
      yxd_env_destroy(env);
    }
  }
  trigger_id_ = -1;
  return S_OK;
}

HRESULT CVellClient::disconnect() {
  static const char fn[] = "CVellClient::disconnect";
  if (!verified()) return E_FAIL;
  // Set before the director is called, so that hook code asking disconnect_requested while the
  // disconnect runs already sees it.
  disconnect_requested_ = 1;
  if (vell_director()) vell_director()->disconnect();
  QX_LOG("activexMt", 1, 0, "%s: clientDirector.disconnect() called", fn);
  return S_OK;
}

HRESULT CVellClient::update_cookie() {
  static const char fn[] = "CVellClient::update_cookie";
  if (!verified()) return E_FAIL;
  // The new cookie is whatever the password property holds, so the page must set that first. The
  // log line shows it masked.
  if (vell_director()) vell_director()->ReAuthenticate(text_of(&CVellClient::password_));
  QX_LOG("activexMt", 1, 0, "%s: clientDirector.reAuthenticate(****) called", fn);
  return S_OK;
}

HRESULT CVellClient::ConnectProxy() {
  static const char fn[] = "CVellClient::ConnectProxy";
  if (!verified()) return E_FAIL;
  // User and password come from the proxy properties, which the page sets before this call,
  // usually in answer to the ProxyLogin event.
  std::string user = text_of(&CVellClient::proxy_user_name_);
  if (vell_director()) vell_director()->connectProxy(user, text_of(&CVellClient::proxy_password_));
  QX_LOG("activexMt", 1, 0, "%s: clientDirector.connectProxy(%s, ****) called", fn, user.c_str());
  return S_OK;
}

HRESULT CVellClient::InstallQLNNM(std::int32_t* success) {
  static const char fn[] = "CVellClient::InstallQLNNM";
  if (!verified()) return E_FAIL;
  if (vell_director()) vell_director()->installQLNNM();
  else QX_LOG("activexMt", 1, 0, "%s: No director...", fn);
  // The answer is 0 whether or not a director was there, so it says nothing about the
  // installation; a null pointer is accepted here, unlike in the launch methods.
  if (success) *success = 0;
  return S_OK;
}

bool CVellClient::verify_by_connected_once() {
  static const char fn[] = "CVellClient::verify_by_connected_once";
  // Asks whether a connection was reported since InitializeDockHost cleared the flag, not whether
  // one is up at this moment.
  if (connected_once_) {
    QX_LOG("activexMt", 3, 0, "%s: was once connected - ok", fn);
    return true;
  }
  QX_LOG("activexMt", 1, 0, "%s: not connected yet...", fn);
  return false;
}

// The tests every launch member makes first: S_FALSE-free, E_FAIL when not
// verified; false (success 0, logged) before the first connection.
HRESULT CVellClient::launch_checks(const char* fn, std::int32_t* success) {
  if (!verified()) return E_FAIL;
  if (!success) return E_POINTER;
  *success = 0;
  if (!verify_by_connected_once()) {
    QX_LOG("activexMt", 1, 0, "%s: not connected!", fn);
    // S_FALSE is a signal between these methods only. The callers turn it into S_OK, so the page
    // sees success 0 and no script error.
    return S_FALSE;
  }
  return S_OK;
}

HRESULT CVellClient::LaunchURL(BSTR url, BSTR isTarn, std::int32_t* success) {
  static const char fn[] = "CVellClient::LaunchURL";
  HRESULT hr = launch_checks(fn, success);
  if (hr != S_OK) return hr == S_FALSE ? S_OK : hr;
  std::string u = page_text(url), t = page_text(isTarn);
  // Without a director the answer is 0, the same as when the director refuses. Here 1 means that
  // it worked, while the package methods further down use 0 for that.
  bool ok = vell_director() && vell_director()->runByURL(u, t);
  *success = ok ? 1 : 0;
  QX_LOG("activexMt", 1, 0, "%s: clientDirector.runByURL(%s, %s) called and return %s", fn, DK_UrlForLog(u).c_str(),
         t.c_str(), ok ? "true" : "false");
  return S_OK;
}

HRESULT CVellClient::LaunchClientApp(BSTR app, BSTR args, BSTR appType, std::int32_t* success) {
  static const char fn[] = "CVellClient::LaunchClientApp";
  HRESULT hr = launch_checks(fn, success);
  if (hr != S_OK) return hr == S_FALSE ? S_OK : hr;
  std::string a = page_text(app), g = page_text(args);
  // A type without leading digits reads as 0, the type that LaunchApp passes: "12x" gives 12, "x"
  // gives 0.
  int type = leading_number(page_text(appType));
  bool ok = vell_director() && vell_director()->runByName(a, g, type);
  *success = ok ? 1 : 0;
  QX_LOG("activexMt", 1, 0, "%s: clientDirector.runByName(%s, %s, %d) called and return %s", fn, a.c_str(), g.c_str(),
         type, ok ? "true" : "false");
  return S_OK;
}

HRESULT CVellClient::IsClientAppAvailable(BSTR app, BSTR type, BSTR appType, std::int32_t* success) {
  static const char fn[] = "CVellClient::IsClientAppAvailable";
  HRESULT hr = launch_checks(fn, success);
  if (hr != S_OK) return hr == S_FALSE ? S_OK : hr;
  std::string a = page_text(app), t = page_text(type);
  int kind = leading_number(page_text(appType));
  bool ok = vell_director() && vell_director()->isAvailable(a, t, kind);
  *success = ok ? 1 : 0;
  QX_LOG("activexMt", 1, 0, "%s: clientDirector.isAvailable(%s, %s, %d) called and return %s", fn, a.c_str(), t.c_str(),
         kind, ok ? "true" : "false");
  return S_OK;
}

HRESULT CVellClient::LaunchApp(BSTR app, BSTR args, std::int32_t* success) {
  // The type has to be a BSTR for LaunchClientApp; it belongs to this method and is freed after
  // the call, whatever the result.
  BSTR zero = bstr_from_utf8("0");
  HRESULT hr = LaunchClientApp(app, args, zero, success);
  bstr_free(zero);
  return hr;
}

HRESULT CVellClient::IsAppAvailable(BSTR app, BSTR type, std::int32_t* success) {
  static const char fn[] = "CVellClient::IsAppAvailable";
  HRESULT hr = launch_checks(fn, success);
  // Checked here first so that the log names this method. IsClientAppAvailable repeats the checks,
  // which changes nothing once they have passed.
  if (hr != S_OK) return hr == S_FALSE ? S_OK : hr;
  BSTR zero = bstr_from_utf8("0");
  hr = IsClientAppAvailable(app, type, zero, success);
  bstr_free(zero);
  return hr;
}

HRESULT CVellClient::CreatePackage(BSTR packageName, BSTR reqVersion, std::int32_t* success) {
  return CreatePackageURL(packageName, reqVersion, nullptr, success);
}

// Makes the component for a package, files it under its name and has it downloaded and installed
// by DviPackage. Here success is an error flag: it starts at 1 and becomes 0 only when DviPackage
// returns 0. compURL may be null, which hands an empty address to the component.
HRESULT CVellClient::CreatePackageURL(BSTR packageName, BSTR reqVersion, BSTR compURL, std::int32_t* success) {
  static const char fn[] = "CVellClient::CreatePackageURL";
  if (!verified()) return E_FAIL;
  if (!success) return E_POINTER;
  std::string name = page_text(packageName), version = page_text(reqVersion);
  QX_LOG("activexMt", 1, 0, "%s", kHashes);
  QX_LOG("activexMt", 1, 0, "%s: Entering (%s,%s)", fn, name.c_str(), version.c_str());
  *success = 1;
  // A version without leading digits becomes 0.
  auto required = static_cast<std::int32_t>(std::atol(version.c_str()));
  std::unique_ptr<DVIComponent> component;
  if (iequals(name, "kiln.jar")) {
    component = std::make_unique<KilnComponent>(required);
  } else if (iequals(name, "ffkiln.jar")) {
    // The two Kiln names are handled before this test. Any other name must be a plain file name,
    // so that a page cannot point the package at another directory; a refused name leaves
    // component empty and success at 1.
    component = std::make_unique<FFKilnComponent>(required);
  } else if (!isSafeFileName(name.c_str())) {
    QX_LOG("activexMt", 0, 0, "%s: package name %s is not a plain name", fn, name.c_str());
  } else {
    component = std::make_unique<DKPComponent>(name, required, compURL ? page_text(compURL) : std::string());
  }
  if (!component) {
    QX_LOG("activexMt", 0, 0, "%s: Failed to allocate package for %s", fn, name.c_str());
    return S_OK;
  }
  // The plain pointer is taken now because the unique_ptr is empty once it has moved into the map;
  // the map's entry keeps the object alive for the DviPackage call.
  DVIComponent* c = component.get();
  auto it = packages_.find(name);
  if (it != packages_.end()) {
    // A component of the same name is set aside and not destroyed, since its code may still be in
    // use; the new one takes over its entry.
    replaced_packages_.push_back(std::move(it->second));
    it->second = std::move(component);
  } else {
    packages_.emplace(name, std::move(component));
  }
  if (c->DviPackage() == 0) {
    *success = 0;
  } else {
    QX_LOG("activexMt", 0, 0, "%s: Failed to DVI package for %s", fn, name.c_str());
  }
  return S_OK;
}

// Sends an action to a package made earlier by CreatePackageURL. The component's class decides how
// the action is read: as a number for Kiln, as text for the others. As there, success is 1 until
// the component reports 0.
HRESULT CVellClient::RunPackageAction(BSTR packageName, BSTR action_id, BSTR args, std::int32_t* success) {
  static const char fn[] = "CVellClient::RunPackageAction";
  if (!verified()) return E_FAIL;
  if (!success) return E_POINTER;
  std::string name = page_text(packageName), action = page_text(action_id);
  QX_LOG("activexMt", 1, 0, "%s: Entering (%s,%s)", fn, name.c_str(), action.c_str());
  *success = 1;
  auto it = packages_.find(name);
  // The entry can be missing because the package was never created or was unloaded; success stays
  // 1 and the call itself returns S_OK.
  if (it == packages_.end() || !it->second) {
    QX_LOG("activexMt", 0, 0, "%s: package for %s is NULL", fn, name.c_str());
    return S_OK;
  }
  // The arguments are UTF-8 text for the package.
  std::string text = args ? bstr_to_utf8(args) : std::string();
  if (auto* kiln = dynamic_cast<KilnComponent*>(it->second.get())) {
    auto id = static_cast<std::int32_t>(std::atol(action.c_str()));
    if (kiln->runAction(id, text) == 0) *success = 0;
    else QX_LOG("activexMt", 0, 0, "%s: failed to runAction(%d)", fn, static_cast<int>(id));
  } else if (auto* dkp = dynamic_cast<DKPComponent*>(it->second.get())) {
    if (dkp->runAction(action, text) == 0) *success = 0;
    else QX_LOG("activexMt", 0, 0, "%s: failed to runAction(%s)", fn, action.c_str());
  }
  return S_OK;
}

HRESULT CVellClient::UnloadPackage(BSTR packageName, std::int32_t remove, std::int32_t* success) {
  static const char fn[] = "CVellClient::UnloadPackage";
  if (!verified()) return E_FAIL;
  if (!success) return E_POINTER;
  std::string name = page_text(packageName);
  // Here success starts at 0, so an unknown package counts as unloaded; only a failed Unload sets
  // it to 1.
  QX_LOG("activexMt", 1, 0, "%s: Entering (%s,%d)", fn, name.c_str(), remove);
  *success = 0;
  auto it = packages_.find(name);
  if (it == packages_.end()) {
    QX_LOG("activexMt", 0, 0, "%s: Failed to find package for %s", fn, name.c_str());
    return S_OK;
  }
  if (is_kiln(name)) {
    QX_LOG("activexMt", 1, 0, "%s: DockHost doesn't support unload for %s", fn, name.c_str());
    // A Kiln component is moved to the set-aside list before its entry is erased, because erasing
    // would destroy it. To the page the package is gone, and a later CreatePackageURL starts a new
    // one.
    if (it->second) replaced_packages_.push_back(std::move(it->second));
  } else if (auto* dkp = dynamic_cast<DKPComponent*>(it->second.get())) {
    // A failed unload sets the flag, but the entry is erased all the same and the component
    // destroyed with it.
    if (!dkp->Unload(remove != 0)) *success = 1;
  }
  packages_.erase(it);
  return S_OK;
}

// ---- Virtual operations.

std::int32_t CVellClient::OpenHelp() {
  QX_LOG("activexMt", 1, 0, "%s: Entering", "CVellClient::OpenHelp");
  return events_.fire(1, {});
}

std::int32_t CVellClient::ShowErrorMsg(std::int32_t code, std::int32_t kind) {
  QX_LOG("activexMt", 1, 0, "%s: Entering", "CVellClient::ShowErrorMsg");
  // The page's handler takes the kind first and the code second.
  return events_.fire(4, {kind, code});
}

// Shows a message in the form its severity calls for: below 0 nothing, 0 a balloon, 1 a dialog,
// and above 1 the page is asked first through ShowErrorMsg, with the dialog following unless the
// page answers 6. result is written only after a dialog, so callers must give it a starting value.
HRESULT CVellClient::show_message_box(int code, const char* message, int* result) {
  QX_LOG("activexMt", 2, 0, "%s: Entering", "CVellClient::show_message_box");
  int severity = message_severity(code);
  int answer = 0;
  if (severity < 0) return S_OK;
  if (severity == 0) {
    QX_LOG("vell_utils", 1, 0, "%s: User will be shown Balloon (severity=%d) #%d '%s'", "CVellClient::show_message_box",
           severity, code, message ? message : "");
    ShowBalloon(message);
    return S_OK;
  }
  if (severity > 1 && ShowErrorMsg(code, 0) == 6) return S_OK;
  AlertUser(code, message, &answer, g_own_module.base, browser_window_, g_own_module.path.c_str());
  if (result) *result = answer;
  return S_OK;
}

// ---- Operations of the components.

std::string CVellClient::gethostName() {
  static const char fn[] = "CVellClient::gethostName";
  std::string container = container_host_name();
  QX_LOG("activexMt", 3, 0, "%s: container_host_name: %s", fn, container.c_str());
  if (!container.empty()) {
    QX_LOG("activexMt", 3, 0, "%s: Returning container_host_name: %s", fn, container.c_str());
    return container;
  }
  std::string key = "SOFTWARE\\Microsoft\\Code Store Database\\Distribution Units\\" + guid_to_string(CLSID_VellClient) +
                    "\\DownloadInformation";
  char buf[1024] = {};
  DWORD size = sizeof buf;
  std::string host;
  if (VoskDbGetString(2, key.c_str(), "CODEBASE", &size, buf) == VOSK_DB_OK) {
    std::string codebase = buf;
    host = codebase.size() > 8 ? codebase.substr(8) : std::string();
    host = host.substr(0, host.find('/'));
  } else {
    QX_LOG("activexMt", 1, 0, "%s: Failed to read from %s, Using host name.", fn, key.c_str());
    host = text_of(&CVellClient::host_name_);
  }
  QX_LOG("activexMt", 3, 0, "%s: Returning %s", fn, host.c_str());
  return host;
}

// Both forms begin and end with "/", so the base URL can put the host in front and callers can add
// a file name behind.
std::string CVellClient::getDockHostPath() { return server_type_ != 0 ? "/DOCKHOST/" : "/QLN/DOCKHOST/"; }

std::string CVellClient::getDockHostBaseURL() { return "https://" + gethostName() + getDockHostPath(); }

// Handles the tray menu's choices: 0 brings the browser window back, 1 disconnects, 2 hides the
// window, 3 shows the build. Other numbers are ignored.
void CVellClient::TrayIconEvent(int event) {
  switch (event) {
    case 0:
      desktop_show_window(browser_window_, SW_SHOWNORMAL);
      desktop_show_window(browser_window_, SW_RESTORE);
      desktop_set_foreground(browser_window_);
      break;
    case 1:
      QX_LOG("protocols", 1, 0, "%s: Called with WINDOW_DISCONNECT", "CVellClient::TrayIconEvent");
      // Goes through the same method as the page's call, so it does nothing while the page is not
      // verified.
      disconnect();
      break;
    case 2:
      desktop_show_window(browser_window_, SW_HIDE);
      break;
    case 3: {
      char about[512];
      std::snprintf(about, sizeof about, "%s Build %d.\n\n\n", "Zorquin Quillan remote access client",
                    VELL_BUILD_NUMBER);
      // Needs its starting value, since show_message_box leaves it alone when no dialog appears.
      int result = 0;
      show_message_box(500, about, &result);
      break;
    }
    default:
      break;
  }
}

void CVellClient::AutoMini() {
  if (auto_minimize_ != 0) {
    QX_LOG("activexMt", 1, 0, "%s: auto minimize is enabled", "CVellClient::AutoMini");
    desktop_show_window(browser_window_, SW_MINIMIZE);
  } else {
    QX_LOG("activexMt", 1, 0, "%s: auto minimize is disabled", "CVellClient::AutoMini");
  }
}

// ---- The page's script.

namespace {

// A property of a dispatch object that is itself a dispatch object.
IDispatch* dispatch_property(IDispatch* object, const char* name) {
  // Kept in a variable because names[] below points into it; a temporary would be gone before
  // GetIDsOfNames reads it.
  std::u16string wide = utf8_to_utf16(name);
  const char16_t* names[] = {wide.c_str()};
  DISPID id = DISPID_UNKNOWN;
  if (object->GetIDsOfNames(IID_IUnknown, names, 1, LOCALE_USER_DEFAULT, &id) != S_OK) return nullptr;
  DISPPARAMS none;
  VARIANT value;
  if (object->Invoke(id, IID_IUnknown, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr) != S_OK)
    return nullptr;
  IDispatch* result = nullptr;
  if (value.vt == VT_DISPATCH && value.pdispVal) {
    result = value.pdispVal;
    // variant_clear releases the reference held by the variant, so one is taken for the caller
    // first. A property that is not an object gives null.
    result->AddRef();
  }
  variant_clear(&value);
  return result;
}

}  // namespace

// Finds a script function of the page by name. The page's script object is fetched from the site's
// document on first use and kept until SetClientSite drops it. On 1 the caller owns the function
// and must release it; on 0 it is null.
int CVellClient::invoke_js_by_name(const char* name, IDispatch** function) {
  if (!name || !function) return 0;
  *function = nullptr;
  if (!page_script_) {
    IDispatch* document = nullptr;
    if (!client_site_ || client_site_->GetContainerDocument(&document) != S_OK || !document) return 0;
    page_script_ = dispatch_property(document, "Script");
    // The script object holds its own reference, so the document can go as soon as the property
    // has been read.
    document->Release();
    if (!page_script_) return 0;
  }
  *function = dispatch_property(page_script_, name);
  return *function ? 1 : 0;
}

int CVellClient::CallJsFunction(const char* name, const std::vector<std::string>& texts) {
  static const char fn[] = "CVellClient::CallJsFunction";
  QX_LOG("General", 2, 0, "%s: Calling func %s", fn, name ? name : "");
  IDispatch* function = nullptr;
  // A null name ends here too, because invoke_js_by_name refuses it; the code below can use name
  // without a test.
  if (!invoke_js_by_name(name, &function)) {
    QX_LOG("General", 0, 0, "%s: Can't get js func by name (%s)", fn, name ? name : "");
    return 0;
  }
  // The parameter array is filled from the last text to the first.
  std::vector<VARIANT> args(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    // IDispatch expects arguments in reverse order. With two texts, the first goes to args[1] and
    // the second to args[0], and the page's function receives them in the order given.
    args[texts.size() - 1 - i].vt = VT_BSTR;
    args[texts.size() - 1 - i].bstrVal = bstr_from_utf8(texts[i]);
  }
  DISPPARAMS params;
  params.rgvarg = args.empty() ? nullptr : args.data();
  params.cArgs = static_cast<UINT>(args.size());
  VARIANT result;
  // The function is itself an object, and DISPID_VALUE calls it. The page's return value is
  // discarded; only whether the call succeeded is reported.
  HRESULT hr = function->Invoke(DISPID_VALUE, IID_IUnknown, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result,
                                nullptr, nullptr);
  variant_clear(&result);
  // Frees the texts made above, on failure as well, since the called side does not take ownership
  // of arguments.
  for (auto& a : args) variant_clear(&a);
  function->Release();
  if (hr != S_OK) {
    QX_LOG("General", 0, 0, "%s: Failed to call js func %s", fn, name);
    return 0;
  }
  return 1;
}

// Fills the block that the hook code displays, from the control the block names. The state, the
// time and the gateway address are read at each call, the certificate texts only until filled is
// set. Without a block or a control it returns 0 and changes nothing.
int read_browser_state(vell_browser_state* block) {
  if (!block || !block->control) return 0;
  auto* c = static_cast<CVellClient*>(block->control);
  std::int32_t connected = 0;
  std::uint32_t time = 0, ip = 0;
  // Each value is copied only when its getter succeeds; is_connected fails for an unverified page,
  // and the block then keeps what it had.
  if (c->get_is_connected(&connected) == S_OK) block->is_connected = connected;
  if (c->get_connect_time(&time) == S_OK) block->connect_time = time;
  c->get_gw_ip(&ip);
  // gw_ip is in network order: its first byte is the first number.
  const auto* b = reinterpret_cast<const unsigned char*>(&ip);
  // The bytes are read in memory order, which is network order for this value, so no swapping is
  // needed on any processor.
  std::snprintf(block->gw_ip, sizeof block->gw_ip, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  if (!block->filled) {
    // Start as null so that freeing them is harmless when a getter fails without setting them; the
    // text for the block is then empty.
    BSTR cn = nullptr, fp = nullptr;
    std::string cn_text = c->get_server_cn(&cn) == S_OK ? bstr_to_utf8(cn) : std::string();
    std::string fp_text = c->get_server_fingerprint(&fp) == S_OK ? bstr_to_utf8(fp) : std::string();
    bstr_free(cn);
    bstr_free(fp);
    // snprintf cuts a long text to the size of the field and always closes it with a zero.
    std::snprintf(block->server_cn, sizeof block->server_cn, "%s", cn_text.c_str());
    std::snprintf(block->server_fingerprint, sizeof block->server_fingerprint, "%s", fp_text.c_str());
    block->filled = 1;
  }
  return 1;
}
