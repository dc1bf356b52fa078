// The type library of the control and the dispatch table of IVellClient.
#include <cstdlib>

#include "webcontrol/control/vellclient.h"

using namespace plat;

namespace {

// Stops the process when the text is not a well-formed GUID. The ids below are built with it while
// globals are initialised, where no caller could take an error, so a mistyped digit group ends the
// load at once instead of leaving a half-filled id in use.
GUID guid(const char* text) {
  GUID g;
  if (!guid_from_string(text, &g)) std::abort();
  return g;
}

// One row per member, from which build_interface makes the type library entries. A property row
// leaves params empty, because its put takes exactly one value of the property's own type; a
// method row uses params for its [in] arguments and type for its result.
struct member_spec {
  DISPID id;
  const char* name;
  bool property;
  VARTYPE type;  // a property's type, a method's [out, retval] type (VT_EMPTY: none)
  std::vector<VARTYPE> params;
};

// IVellClient in the order of its slots.
const std::vector<member_spec>& member_specs() {
  // Built on the first call and shared afterwards. The ids run from 1 to 45 without a gap and have
  // to agree with the ids used in dispatch_table below: an id changed in one place alone would
  // describe one member and run another.
  static const std::vector<member_spec> specs = {
      {1, "Initialize", false, VT_EMPTY, {}},
      {2, "user_name", true, VT_BSTR, {}},
      {3, "password", true, VT_BSTR, {}},
      {4, "host_name", true, VT_BSTR, {}},
      {5, "homelane_ip", true, VT_BSTR, {}},
      {6, "port", true, VT_UI2, {}},
      {7, "is_connected", true, VT_I4, {}},
      {8, "finished", true, VT_I4, {}},
      {9, "proxy_user_name", true, VT_BSTR, {}},
      {10, "proxy_password", true, VT_BSTR, {}},
      {11, "ConnectProxy", false, VT_EMPTY, {}},
      {12, "update_cookie", false, VT_EMPTY, {}},
      {13, "server_cn", true, VT_BSTR, {}},
      {14, "server_fingerprint", true, VT_BSTR, {}},
      {15, "version", true, VT_I4, {}},
      {16, "uninstall_on_disconnect", true, VT_I2, {}},
      {17, "Uninitialize", false, VT_EMPTY, {}},
      {18, "window_title", true, VT_BSTR, {}},
      {19, "LaunchApp", false, VT_I4, {VT_BSTR, VT_BSTR}},
      {20, "IsAppAvailable", false, VT_I4, {VT_BSTR, VT_BSTR}},
      {21, "auto_minimize", true, VT_I2, {}},
      {22, "LaunchURL", false, VT_I4, {VT_BSTR, VT_BSTR}},
      {23, "selected_client", true, VT_UI4, {}},
      {24, "used_client", true, VT_UI4, {}},
      {25, "upgrade_type", true, VT_UI4, {}},
      {26, "qln_version_to_install", true, VT_UI4, {}},
      {27, "qlnac_version_to_install", true, VT_UI4, {}},
      {28, "frame_color", true, VT_BSTR, {}},
      {29, "disconnect", false, VT_EMPTY, {}},
      {30, "kiln_version_to_install", true, VT_UI4, {}},
      {31, "is_kiln_context", true, VT_UI4, {}},
      {32, "LaunchClientApp", false, VT_I4, {VT_BSTR, VT_BSTR, VT_BSTR}},
      {33, "IsClientAppAvailable", false, VT_I4, {VT_BSTR, VT_BSTR, VT_BSTR}},
      {34, "CreatePackage", false, VT_I4, {VT_BSTR, VT_BSTR}},
      {35, "RunPackageAction", false, VT_I4, {VT_BSTR, VT_BSTR, VT_BSTR}},
      {36, "server_type", true, VT_UI4, {}},
      {37, "is_protected_mode", true, VT_UI4, {}},
      {38, "is_admin", true, VT_UI4, {}},
      {39, "CreatePackageURL", false, VT_I4, {VT_BSTR, VT_BSTR, VT_BSTR}},
      {40, "UnloadPackage", false, VT_I4, {VT_BSTR, VT_I4}},
      {41, "InitializeDockHost", false, VT_EMPTY, {VT_I4}},
      {42, "do_proxy_replacement", true, VT_I4, {}},
      {43, "is_disconnect_on_close", true, VT_I4, {}},
      {44, "InstallQLNNM", false, VT_I4, {}},
      {45, "support_secure_args", true, VT_I4, {}},
  };
  return specs;
}

// Turns each row into type library members. A property gives two under one id: {6, "port", true,
// VT_UI2} becomes a get without arguments that returns VT_UI2, and a put that takes one VT_UI2 and
// returns nothing. A method gives one: LaunchApp gets two VT_BSTR arguments and a VT_I4 result.
com_type_info build_interface() {
  com_type_info info{"IVellClient", IID_IVellClient, com_type_kind::dual_interface, "IVellClient Interface", {}, {},
                     nullptr, false};
  for (const auto& s : member_specs()) {
    if (s.property) {
      std::string help = std::string("property ") + s.name;
      info.members.push_back({s.id, s.name, com_member_kind::property_get, {}, s.type, help});
      info.members.push_back({s.id, s.name, com_member_kind::property_put, {s.type}, VT_EMPTY, help});
    } else {
      info.members.push_back({s.id, s.name, com_member_kind::method, s.params, s.type, std::string("method ") + s.name});
    }
  }
  return info;
}

// Packs a value into the union field that belongs to vt and narrows it to that width:
// number(VT_UI2, 65537) stores 1. A tag without its own case is stored in lVal as a signed 32-bit
// number, which is how VT_I4 is served.
VARIANT number(VARTYPE vt, std::int64_t v) {
  VARIANT r;
  r.vt = vt;
  switch (vt) {
    case VT_I2: r.iVal = static_cast<std::int16_t>(v); break;
    case VT_UI2: r.uiVal = static_cast<std::uint16_t>(v); break;
    case VT_UI4: r.ulVal = static_cast<std::uint32_t>(v); break;
    default: r.lVal = static_cast<std::int32_t>(v); break;
  }
  return r;
}

// The reverse of number: the tag decides which union field is read. The result is 64 bits wide so
// that signed and unsigned 32-bit values both fit; a VT_UI4 of 0xFFFFFFFF comes back as
// 4294967295, not as -1.
std::int64_t number_of(const VARIANT& v) {
  switch (v.vt) {
    case VT_I2: return v.iVal;
    case VT_UI2: return v.uiVal;
    case VT_UI4: return v.ulVal;
    default: return v.lVal;
  }
}

// The pointer must have been converted to void* from a CVellClient*. A cast from void* adjusts
// nothing, so a pointer to one of its base classes passed here could give a wrong address.
CVellClient* self(void* o) { return static_cast<CVellClient*>(o); }

// A method with an [out, retval] I4.
com_member_handler with_success(HRESULT (*call)(CVellClient*, const std::vector<VARIANT>&, std::int32_t*)) {
  // The handler keeps its own copy of the function pointer, so it stays usable after with_success
  // has returned.
  return [call](void* o, const std::vector<VARIANT>& a, VARIANT* r) {
    // Starts at 0 so that a call which fails before writing its result still yields a defined
    // VT_I4 of 0; the result is stored whatever the HRESULT is.
    std::int32_t success = 0;
    HRESULT hr = call(self(o), a, &success);
    *r = number(VT_I4, success);
    return hr;
  };
}

}  // namespace

// The four ids differ only in their last two digits. COM clients find the class, the library and
// the interfaces by these values, so changing one cuts off callers built against it.
const CLSID CLSID_VellClient = guid("{3F1C7A52-8E4B-4C1D-9A6E-5B2D0C8F7A11}");
const GUID LIBID_QUILLANLib = guid("{3F1C7A52-8E4B-4C1D-9A6E-5B2D0C8F7A10}");
const IID IID_IVellClient = guid("{3F1C7A52-8E4B-4C1D-9A6E-5B2D0C8F7A12}");
const IID DIID__IVellClientEvents = guid("{3F1C7A52-8E4B-4C1D-9A6E-5B2D0C8F7A13}");

// Built on the first call, which has to come after the ids above are initialised, since
// build_interface copies IID_IVellClient. The coclass, the library and the dispatch table keep the
// address of this object, so it must live as long as the program.
const com_type_info& vell_interface_info() {
  static const com_type_info info = build_interface();
  return info;
}

// The events have an id range of their own, separate from IVellClient: id 2 is proxy_login here
// but user_name there. An info made for one interface must not be used to look up ids of the
// other.
const com_type_info& vell_events_info() {
  static const com_type_info info{
      "_IVellClientEvents",
      DIID__IVellClientEvents,
      com_type_kind::dispatch_interface,
      "_IVellClientEvents Interface",
      {{1, "help", com_member_kind::method, {}, VT_EMPTY, "method help"},
       {2, "proxy_login", com_member_kind::method, {VT_INT}, VT_EMPTY, "method proxy_login"},
       {3, "proxy_login_fail", com_member_kind::method, {}, VT_EMPTY, "method proxy_login_fail"},
       {4, "error_msg", com_member_kind::method, {VT_INT, VT_INT}, VT_EMPTY, "method error_msg"}},
      {},
      nullptr,
      false};
  return info;
}

// Holds pointers to the two interface infos, not copies. Calling their functions in the
// initialiser builds them first; neither calls back into this one, so the nested static
// initialisation cannot wait on itself.
const com_type_info& vell_coclass_info() {
  static const com_type_info info{"VellClient",
                                  CLSID_VellClient,
                                  com_type_kind::coclass,
                                  "Zorquin Launcher Class",
                                  {},
                                  {&vell_interface_info(), &vell_events_info()},
                                  &vell_events_info(),
                                  true};
  return info;
}

// Version 1.0 of the library. The first call also builds whichever of its three type infos does
// not exist yet.
const com_type_library& vell_type_library() {
  static const com_type_library lib{"QUILLANLib", LIBID_QUILLANLib, 1, 0, "quillan 1.0 Type Library",
                                    {&vell_events_info(), &vell_coclass_info(), &vell_interface_info()}};
  return lib;
}

// One table serves all instances, which is why each handler takes the object as its first
// argument. Handlers read their arguments by position without checking the count, so they rely on
// a caller that passes as many values, and of the same types, as the interface info lists for the
// id.
const com_dispatch_table& CVellClient::dispatch_table() {
  static const com_dispatch_table table = [] {
    using K = com_member_kind;
    std::vector<com_dispatch_entry> e;
    // For methods with neither arguments nor a result. The inner lambda captures only the member
    // pointer, by value, because the table outlives both e and this helper.
    auto plain = [&](DISPID id, HRESULT (CVellClient::*m)()) {
      e.push_back({K::method, id, [m](void* o, const std::vector<VARIANT>&, VARIANT*) { return (self(o)->*m)(); }});
    };
// Makes the get and put entries for one row of the number list. v starts at zero, so a failing
// getter still leaves a defined result, and the put narrows the argument to the property's own
// type. def and logs are unused here; they are parameters because the list passes them with each
// row.
#define VELL_NUMBER_ENTRY(id, name, type, vt, def, logs)                                          \
  e.push_back({K::property_get, id, [](void* o, const std::vector<VARIANT>&, VARIANT* r) {        \
                 type v{};                                                                        \
                 HRESULT hr = self(o)->get_##name(&v);                                            \
                 *r = number(vt, v);                                                              \
                 return hr;                                                                       \
               }});                                                                               \
  e.push_back({K::property_put, id, [](void* o, const std::vector<VARIANT>& a, VARIANT*) {        \
                 return self(o)->put_##name(static_cast<type>(number_of(a[0])));                  \
               }});
    // Expands the number list into entries. The text list below is expanded the same way, except
    // that its get sets bstrVal to null before passing its address, so a getter that writes
    // nothing leaves a null string, and its put reads bstrVal without looking at the tag.
    VELL_NUMBER_PROPERTIES(VELL_NUMBER_ENTRY)
#undef VELL_NUMBER_ENTRY
#define VELL_TEXT_ENTRY(id, name, def, logs, secret)                                              \
  e.push_back({K::property_get, id, [](void* o, const std::vector<VARIANT>&, VARIANT* r) {        \
                 r->vt = VT_BSTR;                                                                 \
                 r->bstrVal = nullptr;                                                            \
                 return self(o)->get_##name(&r->bstrVal);                                         \
               }});                                                                               \
  e.push_back({K::property_put, id, [](void* o, const std::vector<VARIANT>& a, VARIANT*) {        \
                 return self(o)->put_##name(a[0].bstrVal);                                        \
               }});
    VELL_TEXT_PROPERTIES(VELL_TEXT_ENTRY)
#undef VELL_TEXT_ENTRY
    e.push_back({K::property_get, 15, [](void* o, const std::vector<VARIANT>&, VARIANT* r) {
                   std::int32_t v = 0;
                   HRESULT hr = self(o)->get_version(&v);
                   *r = number(VT_I4, v);
                   return hr;
                 }});
    // Reads lVal directly, without number_of, so the argument has to arrive as the VT_I4 that the
    // interface info lists for this property. The put of 45 below does the same.
    e.push_back({K::property_put, 15, [](void* o, const std::vector<VARIANT>& a, VARIANT*) {
                   return self(o)->put_version(a[0].lVal);
                 }});
    e.push_back({K::property_get, 45, [](void* o, const std::vector<VARIANT>&, VARIANT* r) {
                   std::int32_t v = 0;
                   HRESULT hr = self(o)->get_support_secure_args(&v);
                   *r = number(VT_I4, v);
                   return hr;
                 }});
    e.push_back({K::property_put, 45, [](void* o, const std::vector<VARIANT>& a, VARIANT*) {
                   return self(o)->put_support_secure_args(a[0].lVal);
                 }});
    // These ids have VT_EMPTY as their result in member_specs, and their handlers leave the result
    // VARIANT untouched.
    plain(1, &CVellClient::Initialize);
    plain(11, &CVellClient::ConnectProxy);
    plain(12, &CVellClient::update_cookie);
    plain(17, &CVellClient::Uninitialize);
    plain(29, &CVellClient::disconnect);
    // Written out by hand because it has an argument but no result, which fits neither plain nor
    // with_success.
    e.push_back({K::method, 41, [](void* o, const std::vector<VARIANT>& a, VARIANT*) {
                   return self(o)->InitializeDockHost(a[0].lVal);
                 }});
    // The lambdas given to with_success must capture nothing: only then do they convert to the
    // plain function pointer it takes.
    e.push_back({K::method, 44, with_success([](CVellClient* c, const std::vector<VARIANT>&, std::int32_t* s) {
                   return c->InstallQLNNM(s);
                 })});
    e.push_back({K::method, 19, with_success([](CVellClient* c, const std::vector<VARIANT>& a, std::int32_t* s) {
                   return c->LaunchApp(a[0].bstrVal, a[1].bstrVal, s);
                 })});
    e.push_back({K::method, 20, with_success([](CVellClient* c, const std::vector<VARIANT>& a, std::int32_t* s) {
                   return c->IsAppAvailable(a[0].bstrVal, a[1].bstrVal, s);
                 })});
    e.push_back({K::method, 22, with_success([](CVellClient* c, const std::vector<VARIANT>& a, std::int32_t* s) {
                   return c->LaunchURL(a[0].bstrVal, a[1].bstrVal, s);
                 })});
    e.push_back({K::method, 32, with_success([](CVellClient* c, const std::vector<VARIANT>& a, std::int32_t* s) {
                   return c->LaunchClientApp(a[0].bstrVal, a[1].bstrVal, a[2].bstrVal, s);
                 })});
    e.push_back({K::method, 33, with_success([](CVellClient* c, const std::vector<VARIANT>& a, std::int32_t* s) {
                   return c->IsClientAppAvailable(a[0].bstrVal, a[1].bstrVal, a[2].bstrVal, s);
                 })});
    e.push_back({K::method, 34, with_success([](CVellClient* c, const std::vector<VARIANT>& a, std::int32_t* s) {
                   return c->CreatePackage(a[0].bstrVal, a[1].bstrVal, s);
                 })});
    e.push_back({K::method, 35, with_success([](CVellClient* c, const std::vector<VARIANT>& a, std::int32_t* s) {
                   return c->RunPackageAction(a[0].bstrVal, a[1].bstrVal, a[2].bstrVal, s);
                 })});
    e.push_back({K::method, 39, with_success([](CVellClient* c, const std::vector<VARIANT>& a, std::int32_t* s) {
                   return c->CreatePackageURL(a[0].bstrVal, a[1].bstrVal, a[2].bstrVal, s);
                 })});
    // The only one of these calls with mixed argument types: the package is text, the second value
    // a VT_I4 read from lVal.
    e.push_back({K::method, 40, with_success([](CVellClient* c, const std::vector<VARIANT>& a, std::int32_t* s) {
                   return c->UnloadPackage(a[0].bstrVal, a[1].lVal, s);
                 })});
    // The entries are moved into the table, which is paired with the interface info describing the
    // same ids.
    return com_dispatch_table(&vell_interface_info(), std::move(e));
  }();
  return table;
}
