// The web process side of qbrowser: hosts the deployment control for the
// <object> elements of its class on a page, as a browser hosts an in-process
// control.
//
// How a page gets its control:
// - The extension is the COM host of the web process: it carries the platform
//   stand-ins whole and makes its symbols global on load, so the control
//   module (loaded through the COM runtime from its registration) reaches
//   this process's one set of apartments, queues and registry.
// - The page's thread (the web process's main thread, where all page script
//   runs) is the control's apartment: com_initialize runs there, and a GLib
//   source pumps the apartment's message queue while the page is idle, so
//   events fired from the control's own threads reach the page.
// - The UI process checks every main-frame certificate against the roots it
//   was given, then tells the page "qbrowser-trusted" with the address it
//   checked. Controls are created only after that, for <object> elements of
//   the control's class id in the main frame or a frame of the same origin.
// - The site's moniker is the address of the frame that holds the <object>:
//   the engine's own address of that document (webkit_frame_get_uri) taken
//   when the document's window is made, before any of its script runs, so
//   neither a page-supplied text nor history.pushState/replaceState changes
//   it. Its service provider leads to a browser whose window
//   is the browser window's stand-in in this process.
// - After SetClientSite, the <param> values are the property bag; the events
//   go to the element's on<name> handler (element.onerror_msg = f...).
// - The element gets the control's members by name (those of its type
//   description): getters, setters and methods call IDispatch::Invoke at
//   once on the page's thread. A failed call throws a JavaScript error with
//   its HRESULT.
// - The browser window: the UI process owns the real one; here a stand-in
//   window on the page's thread is the control's browser window. The view's
//   "qbrowser-close" becomes a WM_CLOSE taken from this thread's queue (the
//   control's message hook sees it and may cancel it), answered with whether
//   the close goes on; "qbrowser-minimize" (true: minimised, false:
//   restored) becomes a show command of the stand-in (the window hook sees
//   it), answered once the hooks have run. What the control does to the stand-in (hide, show, minimise,
//   restore) goes to the view as "qbrowser-show" with the show command.
//   A WM_CLOSE that the control posts to the stand-in itself (its tray
//   menu's Disconnect) and its hook lets through closes the browser: what
//   the hook left runs, the control ends, and the view hears
//   "qbrowser-closed". "qbrowser-tray-menu" (a menu command) plays the
//   user's right click on the control's tray icon and the pick of that
//   command in its menu, answered with whether there was an icon.
// - "The process's own executable" (module_file_name) is the browser
//   program, whose path the UI process gives in the initialisation data.
// - One control per process: the module keeps one global control pointer. A
//   second <object> of the class is left without members (logged), and the
//   control ends (SetClientSite(null), released) when its page loads another
//   document.
#include <dlfcn.h>
#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/com/com.h"
#include "platform/desktop/desktop.h"
#include "platform/process/process.h"

namespace {

using namespace plat;

constexpr char kClassId[] = "{3F1C7A52-8E4B-4C1D-9A6E-5B2D0C8F7A11}";

void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::fputs("qbrowser-ext: ", stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
}

// ---- The site chain.

template <class T>
class RefCounted {
 public:
  ULONG add() { return ++refs_; }
  ULONG drop(T* self) {
    ULONG n = --refs_;
    if (!n) delete self;
    return n;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

class AddressMoniker final : public IMoniker {
 public:
  explicit AddressMoniker(std::string address) : address_(std::move(address)) {}
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IMoniker) return *out = this, AddRef(), S_OK;
    return *out = nullptr, E_NOINTERFACE;
  }
  ULONG AddRef() override { return refs_.add(); }
  ULONG Release() override { return refs_.drop(this); }
  HRESULT GetDisplayName(void*, IMoniker*, BSTR* name) override {
    *name = bstr_from_utf8(address_);
    return S_OK;
  }

 private:
  std::string address_;
  RefCounted<AddressMoniker> refs_;
};

class Site final : public IOleClientSite, public IServiceProvider, public IWebBrowser2 {
 public:
  Site(std::string address, HWND window) : address_(std::move(address)), window_(window) {}
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IOleClientSite) return *out = static_cast<IOleClientSite*>(this), AddRef(), S_OK;
    if (iid == IID_IServiceProvider) return *out = static_cast<IServiceProvider*>(this), AddRef(), S_OK;
    return *out = nullptr, E_NOINTERFACE;
  }
  ULONG AddRef() override { return refs_.add(); }
  ULONG Release() override { return refs_.drop(this); }
  HRESULT GetMoniker(DWORD, DWORD which, IMoniker** out) override {
    if (which != OLEWHICHMK_CONTAINER) return *out = nullptr, E_FAIL;
    *out = new AddressMoniker(address_);
    return S_OK;
  }
  HRESULT GetContainerDocument(IDispatch** out) override { return *out = nullptr, E_NOTIMPL; }
  HRESULT QueryService(const GUID& service, const IID& iid, void** out) override {
    if (service == SID_STopLevelBrowser && iid == IID_IServiceProvider)
      return *out = static_cast<IServiceProvider*>(this), AddRef(), S_OK;
    if (service == IID_IWebBrowserApp && iid == IID_IWebBrowser2)
      return *out = static_cast<IWebBrowser2*>(this), AddRef(), S_OK;
    return *out = nullptr, E_NOINTERFACE;
  }
  HRESULT get_HWND(std::intptr_t* w) override {
    *w = reinterpret_cast<std::intptr_t>(window_);
    return S_OK;
  }

 private:
  std::string address_;
  HWND window_;
  RefCounted<Site> refs_;
};

// ---- Values between JavaScript and automation.

VARIANT to_variant(JSCValue* v) {
  VARIANT out;
  if (jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out.vt = VT_BSTR;
    out.bstrVal = bstr_from_utf8(s ? s : "");
    g_free(s);
  } else if (jsc_value_is_boolean(v)) {
    out.vt = VT_BOOL;
    out.boolVal = jsc_value_to_boolean(v) ? -1 : 0;
  } else if (jsc_value_is_number(v)) {
    double d = jsc_value_to_double(v);
    if (d >= -2147483648.0 && d <= 4294967295.0 && d == static_cast<double>(static_cast<std::int64_t>(d))) {
      auto n = static_cast<std::int64_t>(d);
      if (n > 2147483647) out.vt = VT_UI4, out.ulVal = static_cast<std::uint32_t>(n);
      else out.vt = VT_I4, out.lVal = static_cast<std::int32_t>(n);
    } else {
      out.vt = VT_R8, out.dblVal = d;
    }
  }
  return out;
}

JSCValue* from_variant(JSCContext* ctx, const VARIANT& v) {
  switch (v.vt) {
    case VT_BSTR: return jsc_value_new_string(ctx, bstr_to_utf8(v.bstrVal).c_str());
    case VT_I2: return jsc_value_new_number(ctx, v.iVal);
    case VT_UI2: return jsc_value_new_number(ctx, v.uiVal);
    case VT_I4: case VT_INT: return jsc_value_new_number(ctx, v.lVal);
    case VT_UI4: case VT_UINT: return jsc_value_new_number(ctx, v.ulVal);
    case VT_R8: return jsc_value_new_number(ctx, v.dblVal);
    case VT_BOOL: return jsc_value_new_boolean(ctx, v.boolVal != 0);
    case VT_NULL: return jsc_value_new_null(ctx);
    default: return jsc_value_new_undefined(ctx);
  }
}

// ---- One hosted control.

struct Hosted;

// The event sink: each event calls the element's on<name> handler.
class EventSink final : public IDispatch {
 public:
  explicit EventSink(Hosted* host) : host_(host) {}
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IDispatch) return *out = this, AddRef(), S_OK;
    return *out = nullptr, E_NOINTERFACE;
  }
  ULONG AddRef() override { return refs_.add(); }
  ULONG Release() override { return refs_.drop(this); }
  HRESULT GetTypeInfoCount(UINT* count) override { return *count = 0, S_OK; }
  HRESULT GetTypeInfo(UINT, LCID, const com_type_info**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const IID&, const char16_t* const*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT Invoke(DISPID id, const IID&, LCID, WORD, DISPPARAMS* params, VARIANT* result, void*, UINT*) override;
  void detach() { host_ = nullptr; }

 private:
  Hosted* host_;
  RefCounted<EventSink> refs_;
};

struct Hosted {
  IDispatch* control = nullptr;
  JSCContext* context = nullptr;
  JSCValue* element = nullptr;  // the <object> in the page's world
  JSCValue* members = nullptr;  // the object whose members are the control's names
  const com_type_info* events = nullptr;
  std::map<std::string, std::pair<DISPID, bool>, text::ILess> names;  // name -> (id, is a method)
  EventSink* sink = nullptr;
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;
  Site* site = nullptr;
  guint64 page_id = 0;
};

struct FrameRef;

struct Extension {
  WebKitWebExtension* extension = nullptr;
  HWND browser_window = nullptr;
  std::unique_ptr<Hosted> control;      // one control per process
  std::map<guint64, std::string> trusted;  // page id -> the main-frame address the UI process checked
  std::map<guint64, std::string> documents;  // page id -> the main frame's address when its window was made
  std::map<guint64, std::vector<FrameRef*>> pending;  // frames loaded before their page was trusted
  int shown = SW_SHOWNORMAL;  // the stand-in's show state the view knows
  bool closed = false;        // the control's own WM_CLOSE reached the stand-in
};
Extension g_ext;

HRESULT EventSink::Invoke(DISPID id, const IID&, LCID, WORD, DISPPARAMS* params, VARIANT* result, void*, UINT*) {
  if (!host_ || !host_->element || !host_->events) return DISP_E_MEMBERNOTFOUND;
  const char* name = nullptr;
  for (const auto& m : host_->events->members)
    if (m.id == id) name = m.name.c_str();
  if (!name) return DISP_E_MEMBERNOTFOUND;
  std::string handler_name = std::string("on") + name;
  JSCValue* handler = jsc_value_object_get_property(host_->element, handler_name.c_str());
  if (!jsc_value_is_function(handler)) {
    g_object_unref(handler);
    return S_OK;
  }
  std::vector<JSCValue*> args;
  for (UINT i = params ? params->cArgs : 0; i-- > 0;) args.push_back(from_variant(host_->context, params->rgvarg[i]));
  JSCValue* r = jsc_value_function_callv(handler, static_cast<guint>(args.size()), args.data());
  // A handler that throws is the page's fault: reported, not left for the next call.
  if (JSCException* e = jsc_context_get_exception(host_->context)) {
    note("the page's on%s handler threw: %s", name, jsc_exception_get_message(e));
    jsc_context_clear_exception(host_->context);
  }
  int answer = r && jsc_value_is_number(r) ? jsc_value_to_int32(r) : 0;
  if (result && r && jsc_value_is_number(r)) {
    result->vt = VT_I4;
    result->lVal = answer;
  }
  // Which events the page's handlers got, in order with what the host does
  // (the events carry numbers only).
  std::string shown;
  for (UINT i = params ? params->cArgs : 0; i-- > 0;) {
    const VARIANT& v = params->rgvarg[i];
    shown += (shown.empty() ? "" : ", ") + (v.vt == VT_I4 ? std::to_string(v.lVal) : std::string("?"));
  }
  note("the page's on%s(%s) returned %d", name, shown.c_str(), answer);
  for (auto* a : args) g_object_unref(a);
  if (r) g_object_unref(r);
  g_object_unref(handler);
  return S_OK;
}

// ---- The members object: the control's names, called at once.

HRESULT invoke(Hosted* h, DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result) {
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS p;
  DISPID put = DISPID_PROPERTYPUT;
  p.rgvarg = reversed.empty() ? nullptr : reversed.data();
  p.cArgs = static_cast<UINT>(reversed.size());
  if (flags == DISPATCH_PROPERTYPUT) p.rgdispidNamedArgs = &put, p.cNamedArgs = 1;
  variant_init(result);
  HRESULT hr = h->control->Invoke(id, IID_IUnknown, LOCALE_USER_DEFAULT, flags, &p, result, nullptr, nullptr);
  for (auto& a : reversed) variant_clear(&a);
  return hr;
}

void throw_failure(JSCContext* ctx, const std::string& name, HRESULT hr) {
  jsc_context_throw_printf(ctx, "%s failed: 0x%08X", name.c_str(), static_cast<unsigned>(hr));
}

struct MethodCall {
  Hosted* host;
  std::string name;
  DISPID id;
};

JSCValue* call_method(GPtrArray* args, gpointer data) {
  auto* m = static_cast<MethodCall*>(data);
  JSCContext* ctx = jsc_context_get_current();
  if (!m->host->control) return jsc_value_new_undefined(ctx);
  std::vector<VARIANT> in;
  for (guint i = 0; i < args->len; ++i) in.push_back(to_variant(static_cast<JSCValue*>(g_ptr_array_index(args, i))));
  VARIANT out;
  HRESULT hr = invoke(m->host, m->id, DISPATCH_METHOD, std::move(in), &out);
  if (!com_succeeded(hr)) {
    throw_failure(ctx, m->name, hr);
    return jsc_value_new_undefined(ctx);
  }
  JSCValue* r = from_variant(ctx, out);
  variant_clear(&out);
  return r;
}

JSCValue* get_member(JSCClass*, JSCContext* ctx, gpointer instance, const char* name) {
  auto* h = static_cast<Hosted*>(instance);
  auto it = h->names.find(name);
  if (it == h->names.end() || !h->control) return nullptr;
  if (it->second.second) {
    auto* m = new MethodCall{h, it->first, it->second.first};
    return jsc_value_new_function_variadic(
        ctx, name, G_CALLBACK(call_method), m, [](gpointer p) { delete static_cast<MethodCall*>(p); }, JSC_TYPE_VALUE);
  }
  VARIANT out;
  HRESULT hr = invoke(h, it->second.first, DISPATCH_PROPERTYGET, {}, &out);
  if (!com_succeeded(hr)) {
    throw_failure(ctx, it->first, hr);
    return jsc_value_new_undefined(ctx);
  }
  JSCValue* r = from_variant(ctx, out);
  variant_clear(&out);
  return r;
}

gboolean set_member(JSCClass*, JSCContext* ctx, gpointer instance, const char* name, JSCValue* value) {
  auto* h = static_cast<Hosted*>(instance);
  auto it = h->names.find(name);
  if (it == h->names.end() || it->second.second || !h->control) return FALSE;
  VARIANT out;
  HRESULT hr = invoke(h, it->second.first, DISPATCH_PROPERTYPUT, {to_variant(value)}, &out);
  variant_clear(&out);
  if (!com_succeeded(hr)) throw_failure(ctx, it->first, hr);
  return TRUE;
}

gboolean has_member(JSCClass*, JSCContext*, gpointer instance, const char* name) {
  auto* h = static_cast<Hosted*>(instance);
  return h->names.count(name) ? TRUE : FALSE;
}

// ---- Creating and ending the control.

void end_control() {
  std::unique_ptr<Hosted> h = std::move(g_ext.control);
  if (!h) return;
  if (h->point) {
    h->point->Unadvise(h->cookie);
    h->point->Release();
  }
  if (h->sink) {
    h->sink->detach();
    h->sink->Release();
  }
  IOleObject* ole = nullptr;
  if (h->control && com_succeeded(h->control->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole)))) {
    ole->SetClientSite(nullptr);
    ole->Release();
  }
  if (h->control) h->control->Release();
  h->control = nullptr;
  if (h->site) h->site->Release();
  if (h->element) g_object_unref(h->element);
  if (h->members) g_object_unref(h->members);  // the JS object keeps `h` only while this value lives
  note("control ended");
  // The JS object may outlive us in the page's heap: its instance stays
  // valid with the control gone (members then do nothing).
  h.release();
}

std::string js_string(JSCValue* v) {
  if (!v || jsc_value_is_undefined(v) || jsc_value_is_null(v)) return {};
  char* s = jsc_value_to_string(v);
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

std::string attribute(JSCValue* element, const char* name) {
  JSCValue* v = jsc_value_object_invoke_method(element, "getAttribute", G_TYPE_STRING, name, G_TYPE_NONE);
  std::string out = js_string(v);
  if (v) g_object_unref(v);
  return out;
}

// "clsid:3F1C...", with or without braces, any letter case.
bool is_control_class(const std::string& classid) {
  if (classid.size() < 6 || !text::iequals(classid.substr(0, 6), "clsid:")) return false;
  std::string id = classid.substr(6);
  if (!id.empty() && id.front() != '{') id = "{" + id + "}";
  GUID g, ours;
  return guid_from_string(id, &g) && guid_from_string(kClassId, &ours) && g == ours;
}

std::map<std::string, std::string> params_of(JSCValue* element) {
  std::map<std::string, std::string> out;
  JSCValue* list = jsc_value_object_invoke_method(element, "getElementsByTagName", G_TYPE_STRING, "param", G_TYPE_NONE);
  JSCValue* len = jsc_value_object_get_property(list, "length");
  int n = jsc_value_to_int32(len);
  for (int i = 0; i < n; ++i) {
    JSCValue* p = jsc_value_object_get_property_at_index(list, static_cast<guint>(i));
    std::string name = attribute(p, "name");
    if (!name.empty()) out[name] = attribute(p, "value");
    g_object_unref(p);
  }
  g_object_unref(len);
  g_object_unref(list);
  return out;
}

void host_control(WebKitWebPage* page, const std::string& address, JSCContext* ctx, JSCValue* element) {
  if (g_ext.control) {
    note("a second control on this process is not created");
    return;
  }
  CLSID clsid;
  guid_from_string(kClassId, &clsid);
  IDispatch* control = nullptr;
  HRESULT hr = com_create_instance(clsid, nullptr, IID_IDispatch, reinterpret_cast<void**>(&control));
  if (!com_succeeded(hr)) {
    note("the control cannot be created: 0x%08X", static_cast<unsigned>(hr));
    return;
  }
  auto h = std::make_unique<Hosted>();
  h->control = control;
  h->context = ctx;
  h->page_id = webkit_web_page_get_id(page);
  h->element = JSC_VALUE(g_object_ref(element));
  // Script and data from the page are untrusted: the control must say it is safe for both.
  IObjectSafety* safety = nullptr;
  bool safe = false;
  if (com_succeeded(control->QueryInterface(IID_IObjectSafety, reinterpret_cast<void**>(&safety)))) {
    safe = com_succeeded(safety->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACESAFE_FOR_UNTRUSTED_CALLER,
                                                           INTERFACESAFE_FOR_UNTRUSTED_CALLER)) &&
           com_succeeded(safety->SetInterfaceSafetyOptions(IID_IPersistPropertyBag, INTERFACESAFE_FOR_UNTRUSTED_DATA,
                                                           INTERFACESAFE_FOR_UNTRUSTED_DATA));
    safety->Release();
  }
  g_ext.control = std::move(h);
  Hosted* hp = g_ext.control.get();
  if (!safe) {
    note("the control is not safe for scripting; not scripted");
    return;
  }
  hp->site = new Site(address, g_ext.browser_window);
  IOleObject* ole = nullptr;
  if (com_succeeded(control->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole)))) {
    hr = ole->SetClientSite(hp->site);
    ole->Release();
    note("site %s: 0x%08X", address.c_str(), static_cast<unsigned>(hr));
  }
  IPersistPropertyBag* persist = nullptr;
  if (com_succeeded(control->QueryInterface(IID_IPersistPropertyBag, reinterpret_cast<void**>(&persist)))) {
    auto* bag = new com_property_bag(params_of(element));
    persist->Load(bag, nullptr);
    bag->Release();
    persist->Release();
  }
  // Names and events from the type description.
  IProvideClassInfo2* info = nullptr;
  if (com_succeeded(control->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&info)))) {
    const com_type_info* coclass = nullptr;
    if (com_succeeded(info->GetClassInfo(&coclass)) && coclass) {
      if (!coclass->implemented.empty())
        for (const auto& m : coclass->implemented[0]->members)
          hp->names[m.name] = {m.id, m.kind == com_member_kind::method};
      hp->events = coclass->default_source;
    }
    info->Release();
  }
  IConnectionPointContainer* cpc = nullptr;
  if (hp->events &&
      com_succeeded(control->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)))) {
    if (com_succeeded(cpc->FindConnectionPoint(hp->events->guid, &hp->point))) {
      hp->sink = new EventSink(hp);
      if (!com_succeeded(hp->point->Advise(hp->sink, &hp->cookie))) note("events cannot be advised");
    }
    cpc->Release();
  }
  // The members object, and the element's members forwarding to it.
  static const JSCClassVTable vtable = {get_member, set_member, has_member, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, nullptr};
  JSCClass* cls = jsc_context_register_class(ctx, "QuillanControl", nullptr, const_cast<JSCClassVTable*>(&vtable), nullptr);
  hp->members = jsc_value_new_object(ctx, hp, cls);
  JSCValue* bind = jsc_context_evaluate(
      ctx,
      "(function (el, ctl, names) { for (const n of names) Object.defineProperty(el, n, {"
      " get() { return ctl[n]; }, set(v) { ctl[n] = v; }, configurable: true }); })",
      -1);
  std::vector<JSCValue*> name_values;
  for (const auto& [name, _] : hp->names) name_values.push_back(jsc_value_new_string(ctx, name.c_str()));
  GPtrArray* arr = g_ptr_array_new();
  for (auto* v : name_values) g_ptr_array_add(arr, v);
  JSCValue* names = jsc_value_new_array_from_garray(ctx, arr);
  g_ptr_array_free(arr, TRUE);
  JSCValue* r = jsc_value_function_call(bind, JSC_TYPE_VALUE, element, JSC_TYPE_VALUE, hp->members, JSC_TYPE_VALUE,
                                        names, G_TYPE_NONE);
  if (r) g_object_unref(r);
  g_object_unref(names);
  for (auto* v : name_values) g_object_unref(v);
  g_object_unref(bind);
}

bool same_origin(const std::string& a, const std::string& b) {
  auto origin = [](const std::string& u) {
    size_t scheme = u.find("://");
    if (scheme == std::string::npos) return std::string();
    size_t end = u.find_first_of("/?#", scheme + 3);
    std::string o = u.substr(0, end);
    for (auto& c : o) c = static_cast<char>(g_ascii_tolower(c));
    return o;
  };
  std::string oa = origin(a);
  return !oa.empty() && oa == origin(b);
}

struct FrameRef {
  WebKitWebPage* page;
  WebKitFrame* frame;
  std::string address;  // the document's address when its window was made
};

void drop_frame(FrameRef* f) {
  g_object_unref(f->frame);
  delete f;
}

void scan_frame(FrameRef* f) {
  WebKitWebPage* page = f->page;
  WebKitFrame* frame = f->frame;
  guint64 id = webkit_web_page_get_id(page);
  auto trusted = g_ext.trusted.find(id);
  if (trusted == g_ext.trusted.end()) {
    g_ext.pending[id].push_back(new FrameRef(*f));
    g_object_ref(frame);
    return;
  }
  if (!same_origin(f->address, trusted->second)) {
    note("frame %s is not of the checked origin; no control", f->address.c_str());
    return;
  }
  JSCContext* ctx = webkit_frame_get_js_context(frame);
  JSCValue* list = jsc_context_evaluate(ctx, "document.getElementsByTagName('object')", -1);
  JSCValue* len = jsc_value_object_get_property(list, "length");
  int n = jsc_value_to_int32(len);
  for (int i = 0; i < n; ++i) {
    JSCValue* el = jsc_value_object_get_property_at_index(list, static_cast<guint>(i));
    if (is_control_class(attribute(el, "classid"))) host_control(page, f->address, ctx, el);
    g_object_unref(el);
  }
  g_object_unref(len);
  g_object_unref(list);
  g_object_unref(ctx);
}

void on_content_loaded(GPtrArray*, gpointer data) { scan_frame(static_cast<FrameRef*>(data)); }

void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  guint64 id = webkit_web_page_get_id(page);
  if (webkit_frame_is_main_frame(frame)) {
    // A new document: the old page's control ends, its trust too.
    if (g_ext.control && g_ext.control->page_id == id) end_control();
    g_ext.trusted.erase(id);
    const char* address = webkit_frame_get_uri(frame);
    g_ext.documents[id] = address ? address : "";
    for (auto* f : g_ext.pending[id]) drop_frame(f);
    g_ext.pending.erase(id);
  }
  JSCContext* ctx = webkit_frame_get_js_context(frame);
  const char* uri = webkit_frame_get_uri(frame);
  auto* ref = new FrameRef{page, WEBKIT_FRAME(g_object_ref(frame)), uri ? uri : ""};
  JSCValue* fn = jsc_value_new_function_variadic(
      ctx, nullptr, G_CALLBACK(on_content_loaded), ref, [](gpointer p) { drop_frame(static_cast<FrameRef*>(p)); },
      G_TYPE_NONE);
  JSCValue* doc = jsc_context_get_value(ctx, "document");
  JSCValue* r = jsc_value_object_invoke_method(doc, "addEventListener", G_TYPE_STRING, "DOMContentLoaded",
                                               JSC_TYPE_VALUE, fn, G_TYPE_NONE);
  if (r) g_object_unref(r);
  g_object_unref(doc);
  g_object_unref(fn);
  g_object_unref(ctx);
}

void reply_bool(WebKitUserMessage* message, bool value) {
  webkit_user_message_send_reply(message, webkit_user_message_new("qbrowser-answer", g_variant_new_boolean(value)));
}

// The user closes the browser window: a WM_CLOSE through the thread's queue,
// where the control's hook decides; the view hears whether it goes on.
void close_window(WebKitUserMessage* message) {
  if (!g_ext.control || !g_ext.browser_window) {
    reply_bool(message, true);
    return;
  }
  desktop_post_message(g_ext.browser_window, WM_CLOSE, 0, 0);
  bool goes_on = true;
  MSG msg;
  while (desktop_peek_message(&msg, true)) {
    if (msg.window == g_ext.browser_window && msg.message == WM_CLOSE) break;
    if (msg.window == g_ext.browser_window && msg.message == WM_NULL) {  // the hook cancelled it
      goes_on = false;
      break;
    }
    desktop_dispatch_message(&msg);
  }
  note("close %s", goes_on ? "goes on" : "cancelled");
  if (goes_on) {
    // What the hook left for after the close (the control's Uninitialize)
    // runs now, then the control ends with its page.
    while (desktop_peek_message(&msg, true)) desktop_dispatch_message(&msg);
    end_control();
  }
  reply_bool(message, goes_on);
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (g_strcmp0(name, "qbrowser-close") == 0) {
    close_window(message);
    return TRUE;
  }
  if (g_strcmp0(name, "qbrowser-minimize") == 0) {
    if (g_ext.browser_window && params && g_variant_is_of_type(params, G_VARIANT_TYPE_BOOLEAN)) {
      int command = g_variant_get_boolean(params) ? SW_MINIMIZE : SW_RESTORE;
      g_ext.shown = command;  // the view did it: not told back
      desktop_show_window(g_ext.browser_window, command);
      g_ext.shown = desktop_window_show_state(g_ext.browser_window);
      note("browser window %s", command == SW_MINIMIZE ? "minimised" : "restored");
    }
    reply_bool(message, true);  // the hooks have seen it
    return TRUE;
  }
  if (g_strcmp0(name, "qbrowser-tray-menu") == 0) {
    bool clicked = false;
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_UINT32)) {
      std::vector<tray_icon> icons = desktop_tray_icons();
      if (!icons.empty()) {
        desktop_pick_menu_item(g_variant_get_uint32(params));
        clicked = desktop_tray_click(icons.front().window, icons.front().id, WM_RBUTTONUP);
      }
    }
    reply_bool(message, clicked);
    return TRUE;
  }
  if (g_strcmp0(name, "qbrowser-trusted") != 0) return FALSE;
  GVariant* p = webkit_user_message_get_parameters(message);
  if (!p || !g_variant_is_of_type(p, G_VARIANT_TYPE_STRING)) return TRUE;
  guint64 id = webkit_web_page_get_id(page);
  std::string checked = g_variant_get_string(p, nullptr);
  // Only the address of the document now in the main frame counts.
  auto now = g_ext.documents.find(id);
  if (now == g_ext.documents.end() || checked != now->second) return TRUE;
  g_ext.trusted[id] = checked;
  auto frames = std::move(g_ext.pending[id]);
  g_ext.pending.erase(id);
  for (auto* f : frames) {
    scan_frame(f);
    drop_frame(f);
  }
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

// The apartment's queue: sent and posted messages of this thread.
// Also tells the view what the control did to the browser window.
gboolean pump(gpointer) {
  MSG msg;
  while (desktop_peek_message(&msg, true)) desktop_dispatch_message(&msg);
  if (g_ext.closed) {
    // The control closed its browser: what its hook left (Uninitialize)
    // runs, the control ends, and the view closes the window.
    g_ext.closed = false;
    note("close goes on (the control's own)");
    while (desktop_peek_message(&msg, true)) desktop_dispatch_message(&msg);
    guint64 page_id = g_ext.control ? g_ext.control->page_id : 0;
    end_control();
    WebKitWebPage* page = page_id ? webkit_web_extension_get_page(g_ext.extension, page_id) : nullptr;
    if (page)
      webkit_web_page_send_message_to_view(page, webkit_user_message_new("qbrowser-closed", nullptr), nullptr, nullptr,
                                           nullptr);
    return G_SOURCE_CONTINUE;
  }
  if (g_ext.browser_window && g_ext.control) {
    int state = desktop_window_show_state(g_ext.browser_window);
    WebKitWebPage* page = webkit_web_extension_get_page(g_ext.extension, g_ext.control->page_id);
    if (state != g_ext.shown && page) {
      g_ext.shown = state;
      webkit_web_page_send_message_to_view(page, webkit_user_message_new("qbrowser-show", g_variant_new_int32(state)),
                                           nullptr, nullptr, nullptr);
    }
  }
  return G_SOURCE_CONTINUE;
}

// The stand-in's window procedure: a WM_CLOSE dispatched to it got past the
// control's hook, so the browser closes (the view's own close is taken from
// the queue in close_window and never comes here).
LRESULT browser_window_proc(HWND, UINT message, WPARAM, LPARAM) {
  if (message == WM_CLOSE && g_ext.control) g_ext.closed = true;
  return 0;
}

// The initialisation data (module, browser program) from the UI process:
// the browser program becomes the process's program for the control, so a
// launch by address starts the browser, not this web process.
void take_browser_program(GVariant* data, const char** module) {
  const char* program = nullptr;
  g_variant_get(data, "(&s&s)", module, &program);
  if (program && *program && !set_host_program(program)) note("the browser program %s is refused", program);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                const GVariant* data) {
  // Our platform stand-ins become the process's: the control module binds to them.
  Dl_info self;
  if (dladdr(reinterpret_cast<void*>(&webkit_web_extension_initialize_with_user_data), &self) && self.dli_fname)
    dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
  g_ext.extension = extension;
  if (com_initialize() != S_OK) note("the page's thread cannot become an apartment");
  const char* module = nullptr;
  if (data && g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE("(s)")))
    g_variant_get(const_cast<GVariant*>(data), "(&s)", &module);
  if (data && g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE("(ss)")))
    take_browser_program(const_cast<GVariant*>(data), &module);
  if (module && *module) {
    HRESULT hr = com_register_server(module, false);
    if (!com_succeeded(hr)) note("cannot register %s: 0x%08X", module, static_cast<unsigned>(hr));
  }
  g_ext.browser_window = desktop_create_window("QBrowserWindow", "Quillan Browser", browser_window_proc, nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_timeout_add(10, pump, nullptr);
}
