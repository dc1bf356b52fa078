// COM: in-process servers found through HKCR, IUnknown, IDispatch, BSTR and
// VARIANT, type descriptions, connection points, object safety, property
// bags, apartments and the Global Interface Table.
//
// What callers may rely on:
// - Registration lives in the registry stand-in's HKEY_CLASSES_ROOT:
//   "<ProgID>\CLSID" (default value: the class id in braces), "<ProgID>\CurVer"
//   (a version-independent ProgID without a CLSID of its own follows it once),
//   "CLSID\{clsid}\InprocServer32" (default value: the module's host path;
//   "ThreadingModel"), "TypeLib\{libid}\<major>.<minor>". Key names match
//   in any letter case.
// - com_get_class_object loads the registered module once per process with
//   dlopen (RTLD_NOW) and calls its exported DllGetClassObject; a class that
//   is not registered gives REGDB_E_CLASSNOTREG, a module that cannot be
//   loaded or lacks the export CO_E_DLLNOTFOUND / CO_E_ERRORINDLL.
//   com_free_unused_libraries asks each loaded module's DllCanUnloadNow and
//   lets go of those that answer S_OK (com_loaded_servers no longer lists
//   them). Modules stay mapped (RTLD_NODELETE): the host may still hold type
//   descriptions that live in a module's data, and a module's static state
//   survives a later load.
// - The host process provides the one COM and desktop runtime of the
//   process: a server module links these stand-ins too (so it resolves on
//   its own), and the host exports its copies (an executable linked with
//   ENABLE_EXPORTS and these libraries whole), so a loaded module's calls
//   reach the host's queues, apartments and table.
// - Apartments: com_initialize makes the calling thread a single-threaded
//   apartment (S_OK, S_FALSE when it already was); com_create_instance needs
//   one (CO_E_NOTINITIALIZED). An object's apartment is the thread that
//   created it.
// - Global Interface Table: com_git_register keeps a reference to an
//   IDispatch-derived interface of the calling apartment; com_git_get on the
//   same thread gives the object itself, on any other thread a proxy whose
//   Invoke and GetIDsOfNames are sent to the owner's message queue
//   (desktop_send_message to a hidden window of the owner), so they run on
//   the owner thread while it pumps messages (or waits in its own sends). A
//   proxy of an apartment that has ended gives RPC_E_DISCONNECTED.
// - Strings: a BSTR is UTF-16 with its length in bytes before it (bstr_len
//   counts units; embedded NULs allowed); null is the empty string. Texts
//   cross to UTF-8 with bstr_from_utf8 / bstr_to_utf8 (invalid UTF-8 bytes
//   become U+FFFD).
// - VARIANT holds VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_R8, VT_BSTR, VT_DISPATCH,
//   VT_BOOL, VT_UNKNOWN, VT_UI2, VT_UI4, VT_INT, VT_UINT; variant_change_type
//   converts between the numbers (DISP_E_OVERFLOW out of range), from and
//   to BSTR (decimal; DISP_E_TYPEMISMATCH for a text that is not a number).
// - Dispatch by table (com_dispatch_table): a class lists its members with
//   dispatch ids, kinds and argument types; GetIDsOfNames matches names in any
//   letter case (DISP_E_UNKNOWNNAME), Invoke checks the kind (DISP_E_MEMBERNOTFOUND),
//   the argument count (DISP_E_BADPARAMCOUNT) and converts each argument to
//   its declared type (DISP_E_TYPEMISMATCH, with the failing argument's
//   index) before it calls the member. The same table is the type
//   information (ITypeInfo-shaped data: com_type_info).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wintypes/wintypes.h"

namespace plat {

using HRESULT = std::int32_t;
using DISPID = std::int32_t;
using LCID = DWORD;
using VARTYPE = std::uint16_t;
using OLECHAR = char16_t;
using BSTR = OLECHAR*;
using VARIANT_BOOL = std::int16_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT REGDB_E_WRITEREGDB = static_cast<HRESULT>(0x80040151);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8);
constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9);
constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3);
constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108);
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = static_cast<HRESULT>(0x80020001);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003);
constexpr HRESULT DISP_E_PARAMNOTFOUND = static_cast<HRESULT>(0x80020004);
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005);
constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006);
constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000A);
constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000E);
constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200);
constexpr HRESULT CONNECT_E_ADVISELIMIT = static_cast<HRESULT>(0x80040201);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);

inline bool com_succeeded(HRESULT hr) { return hr >= 0; }

// ---- Identifiers.

struct GUID {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0, data3 = 0;
  std::uint8_t data4[8] = {};
  bool operator==(const GUID& o) const;
  bool operator<(const GUID& o) const;
};
using IID = GUID;
using CLSID = GUID;
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, and its parse (any
// case, braces required): false for anything else.
std::string guid_to_string(const GUID& g);
bool guid_from_string(std::string_view text, GUID* g);

// The interface ids of the platform's interfaces (the Windows values).
extern const IID IID_IUnknown, IID_IDispatch, IID_IClassFactory, IID_IConnectionPointContainer,
    IID_IConnectionPoint, IID_IObjectSafety, IID_IPersistPropertyBag, IID_IPropertyBag,
    IID_IProvideClassInfo, IID_IProvideClassInfo2, IID_IOleObject, IID_IOleClientSite, IID_IOleWindow,
    IID_IOleInPlaceObject, IID_IOleInPlaceObjectWindowless, IID_IServiceProvider, IID_IMoniker,
    IID_IWebBrowserApp, IID_IWebBrowser2, SID_STopLevelBrowser;

// ---- Strings and variants.

BSTR bstr_alloc(std::u16string_view text);  // SysAllocStringLen
BSTR bstr_from_utf8(std::string_view text);
void bstr_free(BSTR s);  // SysFreeString (null ignored)
std::uint32_t bstr_len(BSTR s);  // SysStringLen: 0 for null
std::string bstr_to_utf8(BSTR s);
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

enum : VARTYPE {
  VT_EMPTY = 0, VT_NULL = 1, VT_I2 = 2, VT_I4 = 3, VT_R8 = 5, VT_BSTR = 8, VT_DISPATCH = 9,
  VT_BOOL = 11, VT_VARIANT = 12, VT_UNKNOWN = 13, VT_UI2 = 18, VT_UI4 = 19, VT_INT = 22, VT_UINT = 23,
  VT_VOID = 24, VT_HRESULT = 25,
};

struct IUnknown;
struct IDispatch;

struct VARIANT {
  VARTYPE vt = VT_EMPTY;
  union {
    std::int16_t iVal;
    std::uint16_t uiVal;
    std::int32_t lVal;
    std::uint32_t ulVal;
    std::int32_t intVal;
    std::uint32_t uintVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
  };
  VARIANT() : dblVal(0) {}
};
void variant_init(VARIANT* v);
HRESULT variant_clear(VARIANT* v);                          // frees a BSTR, releases an interface
HRESULT variant_copy(VARIANT* dest, const VARIANT* source);  // deep copy
HRESULT variant_change_type(VARIANT* dest, const VARIANT* source, VARTYPE vt);

// ---- Interfaces.

struct IUnknown {
  virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct DISPPARAMS {
  VARIANT* rgvarg = nullptr;  // the arguments, last first
  DISPID* rgdispidNamedArgs = nullptr;
  UINT cArgs = 0;
  UINT cNamedArgs = 0;
};
constexpr WORD DISPATCH_METHOD = 0x1;
constexpr WORD DISPATCH_PROPERTYGET = 0x2;
constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_PROPERTYPUT = -3;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;

struct com_type_info;

struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT GetTypeInfo(UINT index, LCID lcid, const com_type_info** info) = 0;
  virtual HRESULT GetIDsOfNames(const IID& iid, const char16_t* const* names, UINT count, LCID lcid,
                                DISPID* ids) = 0;
  // `arg_error` receives the index (in rgvarg) of an argument that failed.
  virtual HRESULT Invoke(DISPID id, const IID& iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                         void* exception_info, UINT* arg_error) = 0;
};

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;
};

struct IConnectionPoint;
struct IConnectionPointContainer : IUnknown {
  virtual HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** out) = 0;
};
struct IConnectionPoint : IUnknown {
  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
  virtual HRESULT Unadvise(DWORD cookie) = 0;
};

constexpr DWORD INTERFACESAFE_FOR_UNTRUSTED_CALLER = 0x1;
constexpr DWORD INTERFACESAFE_FOR_UNTRUSTED_DATA = 0x2;
struct IObjectSafety : IUnknown {
  virtual HRESULT GetInterfaceSafetyOptions(const IID& iid, DWORD* supported, DWORD* enabled) = 0;
  virtual HRESULT SetInterfaceSafetyOptions(const IID& iid, DWORD mask, DWORD enabled) = 0;
};

struct IPropertyBag : IUnknown {
  // Read: `value` may ask for a type (vt not VT_EMPTY): the value is
  // converted to it. E_INVALIDARG when the bag has no such property.
  virtual HRESULT Read(const char16_t* name, VARIANT* value, void* error_log) = 0;
  virtual HRESULT Write(const char16_t* name, const VARIANT* value) = 0;
};
struct IPersistPropertyBag : IUnknown {
  virtual HRESULT InitNew() = 0;
  virtual HRESULT Load(IPropertyBag* bag, void* error_log) = 0;
  virtual HRESULT Save(IPropertyBag* bag, BOOL clear_dirty, BOOL save_all) = 0;
};

// The coclass description a control gives through IProvideClassInfo.
struct IProvideClassInfo : IUnknown {
  virtual HRESULT GetClassInfo(const com_type_info** info) = 0;
};
constexpr DWORD GUIDKIND_DEFAULT_SOURCE_DISP_IID = 1;
struct IProvideClassInfo2 : IProvideClassInfo {
  virtual HRESULT GetGUID(DWORD kind, GUID* guid) = 0;
};

// The site chain a container gives its control.
struct IMoniker : IUnknown {
  // The display name (for a page, its address); the caller frees it.
  virtual HRESULT GetDisplayName(void* bind_context, IMoniker* left, BSTR* name) = 0;
};
constexpr DWORD OLEGETMONIKER_TEMPFORUSER = 4;
constexpr DWORD OLEWHICHMK_CONTAINER = 1;
struct IOleClientSite : IUnknown {
  virtual HRESULT GetMoniker(DWORD assign, DWORD which, IMoniker** out) = 0;
  // The page's document as a dispatch object (its "Script" property is the
  // page's script); E_NOTIMPL when the site has none.
  virtual HRESULT GetContainerDocument(IDispatch** out) = 0;
};
struct IServiceProvider : IUnknown {
  virtual HRESULT QueryService(const GUID& service, const IID& iid, void** out) = 0;
};
struct IWebBrowser2 : IUnknown {
  virtual HRESULT get_HWND(std::intptr_t* window) = 0;
};
struct IOleObject : IUnknown {
  virtual HRESULT SetClientSite(IOleClientSite* site) = 0;
  virtual HRESULT GetClientSite(IOleClientSite** site) = 0;
};
struct IOleWindow : IUnknown {
  virtual HRESULT GetWindow(std::intptr_t* window) = 0;
};
struct IOleInPlaceObject : IOleWindow {
  virtual HRESULT InPlaceDeactivate() = 0;
};
struct IOleInPlaceObjectWindowless : IOleInPlaceObject {};

// ---- Type information and dispatch tables.

enum class com_member_kind { method, property_get, property_put };

struct com_member {
  DISPID id;
  std::string name;
  com_member_kind kind;
  std::vector<VARTYPE> params;  // [in] arguments in order
  VARTYPE result = VT_EMPTY;    // the [out, retval] type; VT_EMPTY: none
  std::string helpstring;
};

enum class com_type_kind { dispatch_interface, dual_interface, coclass };

struct com_type_info {
  std::string name;
  GUID guid;
  com_type_kind kind;
  std::string helpstring;
  std::vector<com_member> members;        // interfaces: in slot order
  std::vector<const com_type_info*> implemented;  // coclass: default first
  const com_type_info* default_source = nullptr;  // coclass
  bool creatable = true;
};

struct com_type_library {
  std::string name;
  GUID libid;
  WORD major = 1, minor = 0;
  std::string helpstring;
  std::vector<const com_type_info*> types;
};

// RegisterTypeLib / UnRegisterTypeLib under HKCR\TypeLib\{libid}\<major>.<minor>:
// default value the helpstring, "0\win32" the module path, "FLAGS" "0",
// "HELPDIR" the module's folder; each interface under HKCR\Interface\{iid}
// with its name and the library id.
HRESULT com_register_type_library(const com_type_library& library, const std::string& module_path);
HRESULT com_unregister_type_library(const com_type_library& library);

// A member's handler: arguments converted to their declared types, in
// declaration order; `result` is set to the member's result type.
using com_member_handler = std::function<HRESULT(void* object, const std::vector<VARIANT>& args, VARIANT* result)>;

struct com_dispatch_entry {
  com_member_kind kind;
  DISPID id;
  com_member_handler handler;
};

// The dispatch side of an interface description.
class com_dispatch_table {
 public:
  com_dispatch_table(const com_type_info* info, std::vector<com_dispatch_entry> entries);
  HRESULT get_ids_of_names(const char16_t* const* names, UINT count, DISPID* ids) const;
  HRESULT invoke(void* object, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result, UINT* arg_error) const;
  const com_type_info* info() const { return info_; }

 private:
  const com_type_info* info_;
  std::vector<com_dispatch_entry> entries_;
};

// ---- A ready connection point for one outgoing dispatch interface.

// Sinks are kept in the Global Interface Table, so events may be fired from
// any thread: each sink's Invoke runs in the sink's own apartment.
class com_connection_point final : public IConnectionPoint {
 public:
  com_connection_point(IUnknown* container, const IID& iid);
  ~com_connection_point();
  HRESULT QueryInterface(const IID& iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetConnectionInterface(IID* iid) override;
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT Unadvise(DWORD cookie) override;
  // Fires the event to every sink, last result returned (0 without sinks);
  // a sink that fails is skipped. Arguments in the handler's order (first
  // first); they are passed as VT_I4.
  std::int32_t fire(DISPID id, const std::vector<std::int32_t>& args);
  size_t sink_count() const;
  void unadvise_all();

 private:
  IUnknown* container_;
  IID iid_;
  mutable std::mutex lock_;
  std::atomic<ULONG> refs_{1};
  std::vector<std::pair<DWORD, DWORD>> sinks_;  // (cookie, table cookie)
  DWORD next_cookie_ = 1;
};

// ---- A property bag of named texts (an object tag's parameters).

class com_property_bag final : public IPropertyBag {
 public:
  explicit com_property_bag(std::map<std::string, std::string> values);
  HRESULT QueryInterface(const IID& iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT Read(const char16_t* name, VARIANT* value, void* error_log) override;
  HRESULT Write(const char16_t* name, const VARIANT* value) override;
  const std::map<std::string, std::string>& values() const { return values_; }

 private:
  std::map<std::string, std::string> values_;  // names compared in any letter case on read
  std::atomic<ULONG> refs_{1};
};

// ---- Runtime.

HRESULT com_initialize();    // CoInitialize (apartment-threaded)
void com_uninitialize();     // CoUninitialize: the last call ends the apartment
bool com_in_apartment();

HRESULT com_clsid_from_progid(const char* progid, CLSID* clsid);
HRESULT com_get_class_object(const CLSID& clsid, const IID& iid, void** out);
HRESULT com_create_instance(const CLSID& clsid, IUnknown* outer, const IID& iid, void** out);
void com_free_unused_libraries();
std::vector<std::string> com_loaded_servers();  // the host paths of the modules held
// regsvr32: loads the module at this host path and calls its
// DllRegisterServer (DllUnregisterServer with `unregister`); its result, or
// CO_E_DLLNOTFOUND / CO_E_ERRORINDLL. The module stays loaded.
HRESULT com_register_server(const char* path, bool unregister);

HRESULT com_git_register(IUnknown* object, const IID& iid, DWORD* cookie);
HRESULT com_git_revoke(DWORD cookie);
HRESULT com_git_get(DWORD cookie, const IID& iid, void** out);

// The modules of this process in load order (EnumProcessModules with
// GetModuleFileName): the program first; host paths and load addresses.
struct process_module {
  std::string path;
  const void* base = nullptr;
};
std::vector<process_module> com_process_modules();
// The host path of the module holding `address` (a server finds its own
// file this way for its registration); empty when none does.
std::string com_module_path_of(const void* address);

// The signatures of a server module's exports.
using DllGetClassObjectFn = HRESULT (*)(const CLSID& clsid, const IID& iid, void** out);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();

}  // namespace plat
