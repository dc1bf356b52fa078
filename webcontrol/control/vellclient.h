// CVellClient: the ActiveX control of the portal page, its scripting
// interface IVellClient and its events _IVellClientEvents.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/desktop/desktop.h"
#include "webcontrol/component/dvi_component.h"
#include "webcontrol/control/client_director.h"
#include "webcontrol/control/main_loop.h"
#include "webcontrol/hooks/vell_hooks.h"
#include "webcontrol/utils/vell_utils.h"

// Identifiers of the control, its type library and interfaces.
extern const plat::CLSID CLSID_VellClient;
extern const plat::GUID LIBID_QUILLANLib;
extern const plat::IID IID_IVellClient;
extern const plat::IID DIID__IVellClientEvents;

// The type library and its three type descriptions.
const plat::com_type_library& vell_type_library();
const plat::com_type_info& vell_interface_info();
const plat::com_type_info& vell_events_info();
const plat::com_type_info& vell_coclass_info();

// The build number of the control's version record (the version property).
inline constexpr std::int32_t VELL_BUILD_NUMBER = 1;

// The trusted vendor prefix: an "https://" address prefix whose pages are
// trusted without a question. REG_SZ value of HKLM\SOFTWARE\Zorquin\Quillan;
// empty or missing: no page matches it.
inline constexpr const char* VELL_VENDOR_PREFIX_KEY = "SOFTWARE\\Zorquin\\Quillan";
inline constexpr const char* VELL_VENDOR_PREFIX_VALUE = "trusted_vendor_prefix";

// The numeric scripting properties: id, name, C++ type, automation type,
// default, whether the getter logs.
#define VELL_NUMBER_PROPERTIES(X)                                         \
  X(6, port, std::uint16_t, plat::VT_UI2, 443, true)                      \
  X(7, is_connected, std::int32_t, plat::VT_I4, 0, false)                 \
  X(8, finished, std::int32_t, plat::VT_I4, 0, false)                     \
  X(16, uninstall_on_disconnect, std::int16_t, plat::VT_I2, 0, true)      \
  X(21, auto_minimize, std::int16_t, plat::VT_I2, 0, true)                \
  X(23, selected_client, std::uint32_t, plat::VT_UI4, 2, true)            \
  X(24, used_client, std::uint32_t, plat::VT_UI4, 0, false)               \
  X(25, upgrade_type, std::uint32_t, plat::VT_UI4, 0, true)               \
  X(26, qln_version_to_install, std::uint32_t, plat::VT_UI4, 0, true)     \
  X(27, qlnac_version_to_install, std::uint32_t, plat::VT_UI4, 0, true)   \
  X(30, kiln_version_to_install, std::uint32_t, plat::VT_UI4, 0, true)    \
  X(31, is_kiln_context, std::uint32_t, plat::VT_UI4, 0, true)            \
  X(36, server_type, std::uint32_t, plat::VT_UI4, 0, true)                \
  X(37, is_protected_mode, std::uint32_t, plat::VT_UI4, 0, true)          \
  X(38, is_admin, std::uint32_t, plat::VT_UI4, 0, true)                   \
  X(42, do_proxy_replacement, std::int32_t, plat::VT_I4, 1, true)         \
  X(43, is_disconnect_on_close, std::int32_t, plat::VT_I4, 1, false)

// The text properties: id, name, default, whether the getter logs, whether
// the value is a secret (logged as "****").
#define VELL_TEXT_PROPERTIES(X)                      \
  X(2, user_name, "", true, false)                   \
  X(3, password, "", true, true)                     \
  X(4, host_name, "", true, false)                   \
  X(5, homelane_ip, "", false, false)                \
  X(9, proxy_user_name, "", true, false)             \
  X(10, proxy_password, "", true, true)              \
  X(13, server_cn, "", false, false)                 \
  X(14, server_fingerprint, "", true, false)         \
  X(18, window_title, "", true, false)               \
  X(28, frame_color, "000000", true, false)

class CVellClient final : public plat::IDispatch,
                          public plat::IPersistPropertyBag,
                          public plat::IConnectionPointContainer,
                          public plat::IProvideClassInfo2,
                          public plat::IObjectSafety,
                          public plat::IOleInPlaceObjectWindowless,
                          public plat::IOleObject {
 public:
  CVellClient();
  ~CVellClient();
  CVellClient(const CVellClient&) = delete;
  CVellClient& operator=(const CVellClient&) = delete;

  // IUnknown (the interface map of the control).
  plat::HRESULT QueryInterface(const plat::IID& iid, void** out) override;
  plat::ULONG AddRef() override;
  plat::ULONG Release() override;

  // IDispatch (IVellClient is dual: the dispatch ids of the table).
  plat::HRESULT GetTypeInfoCount(plat::UINT* count) override;
  plat::HRESULT GetTypeInfo(plat::UINT index, plat::LCID lcid, const plat::com_type_info** info) override;
  plat::HRESULT GetIDsOfNames(const plat::IID& iid, const char16_t* const* names, plat::UINT count,
                              plat::LCID lcid, plat::DISPID* ids) override;
  plat::HRESULT Invoke(plat::DISPID id, const plat::IID& iid, plat::LCID lcid, plat::WORD flags,
                       plat::DISPPARAMS* params, plat::VARIANT* result, void* exception_info,
                       plat::UINT* arg_error) override;

  // IPersistPropertyBag: the one entry "user_name".
  plat::HRESULT InitNew() override;
  plat::HRESULT Load(plat::IPropertyBag* bag, void* error_log) override;
  plat::HRESULT Save(plat::IPropertyBag* bag, plat::BOOL clear_dirty, plat::BOOL save_all) override;

  // IConnectionPointContainer: _IVellClientEvents.
  plat::HRESULT FindConnectionPoint(const plat::IID& iid, plat::IConnectionPoint** out) override;

  // IProvideClassInfo2.
  plat::HRESULT GetClassInfo(const plat::com_type_info** info) override;
  plat::HRESULT GetGUID(plat::DWORD kind, plat::GUID* guid) override;

  // IObjectSafety: safe for untrusted callers and data on every interface it answers.
  plat::HRESULT GetInterfaceSafetyOptions(const plat::IID& iid, plat::DWORD* supported, plat::DWORD* enabled) override;
  plat::HRESULT SetInterfaceSafetyOptions(const plat::IID& iid, plat::DWORD mask, plat::DWORD enabled) override;

  // IOleWindow / IOleInPlaceObject(Windowless): the control draws nothing.
  plat::HRESULT GetWindow(std::intptr_t* window) override;
  plat::HRESULT InPlaceDeactivate() override;

  // IOleObject: the page's site; SetClientSite decides the verified flag.
  plat::HRESULT SetClientSite(plat::IOleClientSite* site) override;
  plat::HRESULT GetClientSite(plat::IOleClientSite** site) override;

  // ---- IVellClient members.
#define VELL_DECLARE_NUMBER(id, name, type, vt, def, logs) \
  plat::HRESULT get_##name(type* out);                     \
  plat::HRESULT put_##name(type value);
  VELL_NUMBER_PROPERTIES(VELL_DECLARE_NUMBER)
#undef VELL_DECLARE_NUMBER
#define VELL_DECLARE_TEXT(id, name, def, logs, secret) \
  plat::HRESULT get_##name(plat::BSTR* out);           \
  plat::HRESULT put_##name(plat::BSTR value);
  VELL_TEXT_PROPERTIES(VELL_DECLARE_TEXT)
#undef VELL_DECLARE_TEXT
  plat::HRESULT get_version(std::int32_t* out);
  plat::HRESULT put_version(std::int32_t value);
  plat::HRESULT get_support_secure_args(std::int32_t* out);
  plat::HRESULT put_support_secure_args(std::int32_t value);

  plat::HRESULT Initialize();
  plat::HRESULT InitializeDockHost(std::int32_t forQln);
  plat::HRESULT Uninitialize();
  plat::HRESULT ConnectProxy();
  plat::HRESULT update_cookie();
  plat::HRESULT disconnect();
  plat::HRESULT InstallQLNNM(std::int32_t* success);
  plat::HRESULT LaunchApp(plat::BSTR app, plat::BSTR args, std::int32_t* success);
  plat::HRESULT IsAppAvailable(plat::BSTR app, plat::BSTR type, std::int32_t* success);
  plat::HRESULT LaunchURL(plat::BSTR url, plat::BSTR isTarn, std::int32_t* success);
  plat::HRESULT LaunchClientApp(plat::BSTR app, plat::BSTR args, plat::BSTR appType, std::int32_t* success);
  plat::HRESULT IsClientAppAvailable(plat::BSTR app, plat::BSTR type, plat::BSTR appType, std::int32_t* success);
  plat::HRESULT CreatePackage(plat::BSTR packageName, plat::BSTR reqVersion, std::int32_t* success);
  plat::HRESULT CreatePackageURL(plat::BSTR packageName, plat::BSTR reqVersion, plat::BSTR compURL,
                                 std::int32_t* success);
  plat::HRESULT RunPackageAction(plat::BSTR packageName, plat::BSTR action_id, plat::BSTR args,
                                 std::int32_t* success);
  plat::HRESULT UnloadPackage(plat::BSTR packageName, std::int32_t remove, std::int32_t* success);

  // ---- Virtual operations after the interface (not scriptable).
  virtual plat::HRESULT get_connect_time(std::uint32_t* out);
  virtual plat::HRESULT put_connect_time(std::uint32_t value);
  virtual plat::HRESULT get_gw_ip(std::uint32_t* out);
  virtual plat::HRESULT put_gw_ip(std::uint32_t value);
  virtual plat::HRESULT get_received_power_event(std::uint32_t* out);
  virtual plat::HRESULT put_received_power_event(std::uint32_t value);
  virtual std::int32_t OpenHelp();
  virtual std::int32_t ShowErrorMsg(std::int32_t code, std::int32_t kind);
  virtual plat::HRESULT show_message_box(int code, const char* text, int* result);

  // ---- Operations the components use.
  std::string gethostName();
  std::string getDockHostPath();
  std::string getDockHostBaseURL();
  void TrayIconEvent(int event);
  void AutoMini();
  bool verify_by_connected_once();
  bool verified() const { return verified_.load() != 0; }
  std::string container_host_name();
  plat::HWND browser_window() const { return browser_window_; }

  // For the main loop, the director and the service client.
  VellMainLoop* main_loop() { return main_loop_.get(); }
  void set_trigger_id(std::int32_t id) { trigger_id_ = id; }
  std::int32_t trigger_id() const { return trigger_id_; }
  void set_connected_once() { connected_once_ = 1; }
  void set_used_client(std::uint32_t kind) { used_client_ = kind; }
  // The proxy_login (with its argument) and proxy_login_fail events.
  std::int32_t ProxyLogin(std::int32_t argument);
  std::int32_t ProxyLoginFail();

  // Calls into the page's script: the function of that name (1 found, 0
  // not), and a call of it with texts (1 called, 0 not).
  int invoke_js_by_name(const char* name, plat::IDispatch** function);
  int CallJsFunction(const char* name, const std::vector<std::string>& texts);

  // The scripting interface's dispatch by table.
  static const plat::com_dispatch_table& dispatch_table();

 private:
  int VerifyServer();
  void InitAX();
  plat::HRESULT get_text(const char* name, plat::BSTR CVellClient::*field, bool logs, bool secret, plat::BSTR* out);
  plat::HRESULT put_text(const char* name, plat::BSTR CVellClient::*field, bool secret, plat::BSTR value);
  std::string text_of(plat::BSTR CVellClient::*field);
  plat::HRESULT launch_checks(const char* fn, std::int32_t* success);
  // What the browser hooks ask of the control (server_type, the close
  // settings, Uninitialize, the page's events and functions).
  static vell_hook_control_ops hook_ops();

  std::atomic<plat::ULONG> refs_{1};
  std::atomic<std::int32_t> trigger_id_{-1};
  // The page's packages by name; a component replaced by a later
  // CreatePackage of its name stays (its module may still call back) until
  // the control goes.
  std::map<std::string, std::unique_ptr<DVIComponent>> packages_;
  std::vector<std::unique_ptr<DVIComponent>> replaced_packages_;
  std::atomic<std::int32_t> connected_once_{0};
  std::atomic<std::int32_t> initialised_for_network_{0};
  plat::IWebBrowser2* web_browser_ = nullptr;
  std::atomic<std::int32_t> verified_{0};
  // The text fields are replaced on the browser thread and read by the
  // main-loop and hook threads: each read and replacement holds this lock.
  std::mutex text_lock_;
#define VELL_TEXT_FIELD(id, name, def, logs, secret) plat::BSTR name##_ = nullptr;
  VELL_TEXT_PROPERTIES(VELL_TEXT_FIELD)
#undef VELL_TEXT_FIELD
#define VELL_NUMBER_FIELD(id, name, type, vt, def, logs) std::atomic<type> name##_{static_cast<type>(def)};
  VELL_NUMBER_PROPERTIES(VELL_NUMBER_FIELD)
#undef VELL_NUMBER_FIELD
  std::atomic<std::uint32_t> connect_time_{0};
  std::atomic<std::uint32_t> gw_ip_{0};
  std::atomic<std::uint32_t> received_power_event_{0};
  std::uint32_t uninitialize_count_ = 0;
  std::string container_host_name_;
  std::atomic<std::int32_t> disconnect_requested_{0};
  plat::IOleClientSite* client_site_ = nullptr;
  plat::IDispatch* page_script_ = nullptr;
  plat::HWND browser_window_ = nullptr;
  plat::com_connection_point events_;
  plat::DWORD safety_enabled_ = 0;
  std::unique_ptr<VellMainLoop> main_loop_;
  bool hooks_set_ = false;  // by InitAX, on the browser thread
};

// The control pointer of the module.
CVellClient* GetDockHost();
// The control's own module file (empty before the page's site was set).
const std::string& vell_own_module_path();
void SetDockHost(CVellClient* control);

// The browser-state block the hooks read for the tray tooltip: the hooks'
// own block, whose control is a CVellClient.
using vell_browser_state = vell_hook_state;
// Fills the block from its control: 1, or 0 without a control.
int read_browser_state(vell_browser_state* block);

// The page-address test of the portal page.
bool isValidPortalUrl(const char* address);

// The module records (host process, this module) and the browser thread.
extern vell_module_record g_host_module;
extern vell_module_record g_own_module;
extern plat::DWORD g_browser_thread;

// The server module's object count (DllCanUnloadNow).
void vell_object_created();
void vell_object_destroyed();
