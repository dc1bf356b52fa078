// The control through its COM server module, as a browser reaches it:
// registration, creation by ProgID, the page's site, the scripting interface.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/desktop/desktop.h"
#include "platform/reg/reg.h"
#include "tests/support/state_root.h"
#include "tests/webcontrol/control/page_site.h"

namespace {

using namespace plat;
namespace reg = plat::reg;

std::string reg_text(reg::HKEY root, const std::string& subkey, const char* name) {
  reg::HKEY k = nullptr;
  if (reg::open_key(root, subkey.c_str(), 0, reg::KEY_READ, &k) != ERROR_SUCCESS) return "<missing>";
  char buf[2048] = {};
  DWORD size = sizeof buf, type = 0;
  std::string out = reg::query_value(k, name, &type, buf, &size) == ERROR_SUCCESS ? std::string(buf) : "<no value>";
  reg::close_key(k);
  return out;
}

void set_text(reg::HKEY root, const std::string& subkey, const char* name, const std::string& value) {
  reg::HKEY k = nullptr;
  ASSERT_EQ(reg::create_key(root, subkey.c_str(), 0, reg::KEY_ALL_ACCESS, &k, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(reg::set_value(k, name, reg::REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1)), ERROR_SUCCESS);
  reg::close_key(k);
}

const char kTrusted[] = "Software\\Zorquin\\QLN Dockhost\\trusted_servers";

class Control : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(com_initialize(), S_OK);
    ASSERT_EQ(com_register_server(QTEST_QUILLAN_MODULE, false), S_OK);
    desktop_clear_records();
  }
  void TearDown() override {
    for (auto* c : controls_) c->Release();
    controls_.clear();
    com_uninitialize();
  }
  IDispatch* create() {
    CLSID clsid;
    EXPECT_EQ(com_clsid_from_progid("Quillan.VellClient", &clsid), S_OK);
    IDispatch* d = nullptr;
    EXPECT_EQ(com_create_instance(clsid, nullptr, IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
    if (d) controls_.push_back(d);
    return d;
  }
  HRESULT set_site(IDispatch* control, IOleClientSite* site) {
    IOleObject* ole = nullptr;
    EXPECT_EQ(control->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole)), S_OK);
    HRESULT hr = ole->SetClientSite(site);
    ole->Release();
    return hr;
  }
  // The site outlives the controls that keep it.
  HRESULT open_page(IDispatch* control, const std::string& address) {
    sites_.push_back(std::make_unique<qtest::PageSite>(address));
    return set_site(control, sites_.back().get());
  }
  // Answers for the trust question, one a line.
  void answers(const std::string& lines) {
    std::string path = root() + "/answers.txt";
    qtest::write_file(path, lines);
    set_text(reg::HKEY_LOCAL_MACHINE, kDesktopKey, "AnswerFile", path);
  }
  std::vector<desktop_record> trust_questions() {
    std::vector<desktop_record> out;
    for (auto& r : desktop_records())
      if (r.kind == "dialog 106") out.push_back(r);
    return out;
  }
  std::vector<std::unique_ptr<qtest::PageSite>> sites_;  // declared first: released after the controls
  std::vector<IDispatch*> controls_;
};

HRESULT call(IDispatch* d, DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result) {
  std::vector<VARIANT> rev(args.rbegin(), args.rend());
  DISPPARAMS p;
  DISPID put = DISPID_PROPERTYPUT;
  p.rgvarg = rev.empty() ? nullptr : rev.data();
  p.cArgs = static_cast<UINT>(rev.size());
  if (flags == DISPATCH_PROPERTYPUT) {
    p.rgdispidNamedArgs = &put;
    p.cNamedArgs = 1;
  }
  variant_init(result);
  return d->Invoke(id, IID_IUnknown, LOCALE_USER_DEFAULT, flags, &p, result, nullptr, nullptr);
}

VARIANT of_type(VARTYPE vt) {
  VARIANT v;
  v.vt = vt;
  if (vt == VT_BSTR) v.bstrVal = bstr_from_utf8("1");
  else v.lVal = 0;
  return v;
}

TEST_F(Control, RegistrationWritesTheScriptAndCreationGoesThroughTheProgId) {
  std::string clsid = reg_text(reg::HKEY_CLASSES_ROOT, "Quillan.VellClient.1\\CLSID", nullptr);
  EXPECT_EQ(reg_text(reg::HKEY_CLASSES_ROOT, "Quillan.VellClient.1", nullptr), "VellClient Class");
  EXPECT_EQ(reg_text(reg::HKEY_CLASSES_ROOT, "Quillan.VellClient", nullptr), "VellClient Class");
  EXPECT_EQ(reg_text(reg::HKEY_CLASSES_ROOT, "Quillan.VellClient\\CurVer", nullptr), "Quillan.VellClient.1");
  EXPECT_EQ(reg_text(reg::HKEY_CLASSES_ROOT, "Quillan.VellClient\\CLSID", nullptr), clsid);
  std::string base = "CLSID\\" + clsid;
  EXPECT_EQ(reg_text(reg::HKEY_CLASSES_ROOT, base, nullptr), "VellClient Class");
  EXPECT_EQ(reg_text(reg::HKEY_CLASSES_ROOT, base + "\\ProgID", nullptr), "Quillan.VellClient.1");
  EXPECT_EQ(reg_text(reg::HKEY_CLASSES_ROOT, base + "\\VersionIndependentProgID", nullptr), "Quillan.VellClient");
  EXPECT_NE(reg_text(reg::HKEY_CLASSES_ROOT, base + "\\Programmable", nullptr), "<missing>");
  EXPECT_EQ(reg_text(reg::HKEY_CLASSES_ROOT, base + "\\InprocServer32", nullptr), QTEST_QUILLAN_MODULE);
  EXPECT_EQ(reg_text(reg::HKEY_CLASSES_ROOT, base + "\\InprocServer32", "ThreadingModel"), "Apartment");
  std::string libid = reg_text(reg::HKEY_CLASSES_ROOT, base + "\\TypeLib", nullptr);
  EXPECT_EQ(reg_text(reg::HKEY_CLASSES_ROOT, "TypeLib\\" + libid + "\\1.0", nullptr), "quillan 1.0 Type Library");
  EXPECT_EQ(reg_text(reg::HKEY_CLASSES_ROOT, "TypeLib\\" + libid + "\\1.0\\0\\win32", nullptr), QTEST_QUILLAN_MODULE);

  IDispatch* d = create();
  ASSERT_NE(d, nullptr);
  // The class information names the coclass with its default source.
  IProvideClassInfo2* pci = nullptr;
  ASSERT_EQ(d->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&pci)), S_OK);
  const com_type_info* coclass = nullptr;
  ASSERT_EQ(pci->GetClassInfo(&coclass), S_OK);
  EXPECT_EQ(coclass->name, "VellClient");
  EXPECT_EQ(coclass->helpstring, "Zorquin Launcher Class");
  ASSERT_EQ(coclass->implemented.size(), 2u);
  EXPECT_EQ(coclass->implemented[0]->name, "IVellClient");
  EXPECT_EQ(coclass->default_source->name, "_IVellClientEvents");
  pci->Release();
  // The interface map answers each interface, and nothing else.
  for (const IID* iid : {&IID_IPersistPropertyBag, &IID_IConnectionPointContainer, &IID_IProvideClassInfo,
                         &IID_IObjectSafety, &IID_IOleInPlaceObjectWindowless, &IID_IOleInPlaceObject, &IID_IOleWindow,
                         &IID_IOleObject}) {
    IUnknown* u = nullptr;
    EXPECT_EQ(d->QueryInterface(*iid, reinterpret_cast<void**>(&u)), S_OK) << guid_to_string(*iid);
    if (u) u->Release();
  }
  IUnknown* none = nullptr;
  EXPECT_EQ(d->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&none)), E_NOINTERFACE);

  ASSERT_EQ(com_register_server(QTEST_QUILLAN_MODULE, true), S_OK);
  EXPECT_EQ(reg_text(reg::HKEY_CLASSES_ROOT, "Quillan.VellClient.1", nullptr), "<missing>");
  EXPECT_EQ(reg_text(reg::HKEY_CLASSES_ROOT, base, nullptr), "<missing>");
  EXPECT_EQ(reg_text(reg::HKEY_CLASSES_ROOT, "TypeLib\\" + libid, nullptr), "<missing>");
}

struct PageCase {
  const char* address;
  bool accepted;
  const char* asked_host;  // the host in the trust question; null: no question
};

// Each accepted page's server is trusted with the box ticked, so nothing is
// saved and every row asks again.
TEST_F(Control, PageAddressRulesAndTheTrustQuestion) {
  const PageCase cases[] = {
      {"https://portal.example.com/sslvpn/Login/index.php", true, "portal.example.com"},
      {"HTTPS://portal.example.com/sslvpn/", true, "portal.example.com"},
      {"http://portal.example.com/sslvpn/", false, nullptr},
      {"ftp://portal.example.com/sslvpn/", false, nullptr},
      {"https://portal.example.com/sslvpn/other/index.php", false, nullptr},
      {"https://portal.example.com/sslvpn/VEXroom/x", true, "portal.example.com"},
      {"https://portal.example.com/a/kiln/c", true, "portal.example.com"},
      {"https://portal.example.com/a/b/c/d", false, nullptr},
      {"https://portal.example.com//a//b", true, "portal.example.com"},
      {"https://portal.example.com/pt/x", false, nullptr},
      {"https://portal.example.com/web/", false, nullptr},
      {"https://portal.example.com/PTX/", true, "portal.example.com"},
      {"https://portal.example.com/", false, nullptr},
      {"https://portal.example.com", false, nullptr},
      {"https://portal.example.com/a/../PT/x", false, nullptr},  // dot segments resolved first
      {"https://portal.example.com/%50T/x", false, nullptr},     // escapes decoded first
      // 42 characters of path pass, 43 do not; the query does not count.
      {"https://portal.example.com/sslvpn/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true, "portal.example.com"},
      {"https://portal.example.com/sslvpn/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false, nullptr},
      {"https://portal.example.com/sslvpn/index.php?aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true,
       "portal.example.com"},
      // The host is the parsed one: user-info never reaches the question.
      {"https://support.zorquin.example@evil.example.net/sslvpn/", true, "evil.example.net"},
      {"https://user:secret@portal.example.com/sslvpn/", true, "portal.example.com"},
      {"https://Portal.EXAMPLE.com/sslvpn/", true, "portal.example.com"},
      {"https://portal.example.com:8443/sslvpn/", true, "portal.example.com:8443"},
      {"https://b\xC3\xBC" "cher.example/sslvpn/", true, "xn--bcher-kva.example"},
  };
  std::string lines;
  for (size_t i = 0; i < std::size(cases); ++i) lines += "yes+202\n";
  answers(lines);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    desktop_clear_records();
    IDispatch* d = create();
    EXPECT_EQ(open_page(d, c.address), c.accepted ? S_OK : E_FAIL);
    auto asked = trust_questions();
    if (!c.asked_host) {
      EXPECT_TRUE(asked.empty());
      continue;
    }
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Zorquin");
    EXPECT_EQ(asked[0].text,
              "Zorquin Arbor is providing remote access to your organization's internal networks.\n"
              "Important: To protect your PC, make sure you allow the Zorquin Arbor connect only to a remote access "
              "server in your organization which you trust.\n"
              "Do you trust the server: " + std::string(c.asked_host) + " to run the Zorquin Arbor?\n"
              "&Always ask me for this web site");
    VARIANT r;
    EXPECT_EQ(call(d, 2, DISPATCH_PROPERTYGET, {}, &r), S_OK);  // verified
    variant_clear(&r);
  }
  EXPECT_EQ(reg_text(reg::HKEY_CURRENT_USER, kTrusted, "portal.example.com"), "<missing>");
}

TEST_F(Control, TrustAnswersSaveOnlyWithoutTheBoxAndADontTrustRefuses) {
  answers("no\nyes+202\nyes+202\nyes\n");
  EXPECT_EQ(open_page(create(), "https://gw.example.org/sslvpn/"), E_FAIL);  // Don't Trust
  EXPECT_EQ(open_page(create(), "https://gw.example.org/sslvpn/"), S_OK);    // ticked: not saved
  EXPECT_EQ(reg_text(reg::HKEY_CURRENT_USER, kTrusted, "gw.example.org"), "<missing>");
  EXPECT_EQ(open_page(create(), "https://gw.example.org/sslvpn/"), S_OK);  // asked again
  EXPECT_EQ(trust_questions().size(), 3u);
  EXPECT_EQ(open_page(create(), "https://GW.example.org/sslvpn/"), S_OK);  // not ticked: saved
  EXPECT_EQ(reg_text(reg::HKEY_CURRENT_USER, kTrusted, "gw.example.org"), "gw.example.org");
  desktop_clear_records();
  EXPECT_EQ(open_page(create(), "https://gw.example.org/other/"), S_OK);  // confirmed before
  EXPECT_TRUE(trust_questions().empty());
}

TEST_F(Control, ADialogThatCannotBeShownRefusesTheServer) {
  EXPECT_EQ(open_page(create(), "https://gw.example.org/sslvpn/"), E_FAIL);  // no answer file
  EXPECT_EQ(trust_questions().size(), 1u);
  EXPECT_EQ(trust_questions()[0].answer, "cannot be shown");
}

TEST_F(Control, TheVendorPrefixMatchesOnlyItsOwnServerWithOrWithoutItsSlash) {
  for (const char* prefix : {"https://support.zorquin.example", "HTTPS://support.zorquin.example/"}) {
    SCOPED_TRACE(prefix);
    set_text(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Zorquin\\Quillan", "trusted_vendor_prefix", prefix);
    answers("no\nno\nno\n");
    desktop_clear_records();
    EXPECT_EQ(open_page(create(), "https://support.zorquin.example/sslvpn/"), S_OK);
    EXPECT_EQ(open_page(create(), "https://Support.Zorquin.Example/sslvpn/Login/x"), S_OK);
    EXPECT_TRUE(trust_questions().empty());
    // A host that only begins with the vendor's name, or hides it in user-info, is asked about.
    EXPECT_EQ(open_page(create(), "https://support.zorquin.example.evil.net/sslvpn/"), E_FAIL);
    EXPECT_EQ(open_page(create(), "https://support.zorquin.example@evil.net/sslvpn/"), E_FAIL);
    EXPECT_EQ(open_page(create(), "https://support.zorquin.example:444/sslvpn/"), E_FAIL);
    EXPECT_EQ(trust_questions().size(), 3u);
  }
}

TEST_F(Control, SiteWithoutMonikerOrNoneLeavesTheControlUnverified) {
  answers("yes\n");
  IDispatch* d = create();
  EXPECT_EQ(set_site(d, nullptr), E_FAIL);
  sites_.push_back(std::make_unique<qtest::PageSite>(""));
  EXPECT_EQ(set_site(d, sites_.back().get()), E_FAIL);
  VARIANT r;
  EXPECT_EQ(call(d, 2, DISPATCH_PROPERTYGET, {}, &r), E_FAIL);
  // Verified, then the site goes: unverified again.
  EXPECT_EQ(open_page(d, "https://gw.example.org/sslvpn/"), S_OK);
  EXPECT_EQ(call(d, 2, DISPATCH_PROPERTYGET, {}, &r), S_OK);
  variant_clear(&r);
  EXPECT_EQ(set_site(d, nullptr), E_FAIL);
  EXPECT_EQ(call(d, 2, DISPATCH_PROPERTYGET, {}, &r), E_FAIL);
}

// The scripting interface as the page's script sees it: one row per member.
struct MemberRow {
  DISPID id;
  const char* name;
  bool property;
  VARTYPE type;  // property type or method result (VT_EMPTY: none)
  std::vector<VARTYPE> params;
};

const std::vector<MemberRow>& interface_table() {
  static const std::vector<MemberRow> rows = {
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
  return rows;
}

TEST_F(Control, EveryMemberButUninitializeRefusesBeforeVerification) {
  IDispatch* d = create();
  for (const auto& row : interface_table()) {
    if (row.id == 17) continue;
    SCOPED_TRACE(row.name);
    VARIANT r;
    if (row.property) {
      EXPECT_EQ(call(d, row.id, DISPATCH_PROPERTYGET, {}, &r), E_FAIL);
      VARIANT v = of_type(row.type);
      EXPECT_EQ(call(d, row.id, DISPATCH_PROPERTYPUT, {v}, &r), E_FAIL);
      variant_clear(&v);
    } else {
      std::vector<VARIANT> args;
      for (VARTYPE t : row.params) args.push_back(of_type(t));
      EXPECT_EQ(call(d, row.id, DISPATCH_METHOD, args, &r), E_FAIL);
      for (auto& a : args) variant_clear(&a);
    }
    variant_clear(&r);
  }
  VARIANT r;
  EXPECT_EQ(call(d, 17, DISPATCH_METHOD, {}, &r), S_OK);
  EXPECT_EQ(call(d, 17, DISPATCH_METHOD, {}, &r), S_OK);  // a second call does nothing
}

TEST_F(Control, DispatchIdsTypesAndTypeInformationFollowTheInterfaceTable) {
  answers("yes\n");
  IDispatch* d = create();
  ASSERT_EQ(open_page(d, "https://gw.example.org/sslvpn/"), S_OK);
  const com_type_info* info = nullptr;
  ASSERT_EQ(d->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info), S_OK);
  EXPECT_EQ(info->name, "IVellClient");
  EXPECT_EQ(info->kind, com_type_kind::dual_interface);
  EXPECT_EQ(info->helpstring, "IVellClient Interface");
  size_t slot = 0;
  for (const auto& row : interface_table()) {
    SCOPED_TRACE(row.name);
    std::u16string name = utf8_to_utf16(row.name);
    const char16_t* names[] = {name.c_str()};
    DISPID id = 0;
    ASSERT_EQ(d->GetIDsOfNames(IID_IUnknown, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
    EXPECT_EQ(id, row.id);
    // The slots: a method, or a property's get and then its put.
    ASSERT_LT(slot, info->members.size());
    const com_member& first = info->members[slot++];
    EXPECT_EQ(first.id, row.id);
    EXPECT_EQ(first.helpstring, std::string(row.property ? "property " : "method ") + row.name);
    if (row.property) {
      EXPECT_EQ(first.kind, com_member_kind::property_get);
      EXPECT_EQ(first.result, row.type);
      ASSERT_LT(slot, info->members.size());
      const com_member& put = info->members[slot++];
      EXPECT_EQ(put.kind, com_member_kind::property_put);
      EXPECT_EQ(put.params, std::vector<VARTYPE>{row.type});
      VARIANT r;
      ASSERT_EQ(call(d, row.id, DISPATCH_PROPERTYGET, {}, &r), S_OK);
      EXPECT_EQ(r.vt, row.type);  // the value comes back in its declared type
      // Putting back what was read is accepted.
      VARIANT none;
      EXPECT_EQ(call(d, row.id, DISPATCH_PROPERTYPUT, {r}, &none), S_OK);
      variant_clear(&r);
    } else {
      EXPECT_EQ(first.kind, com_member_kind::method);
      EXPECT_EQ(first.params, row.params);
      EXPECT_EQ(first.result, row.type);
      if (!row.params.empty()) {
        VARIANT r;
        EXPECT_EQ(call(d, row.id, DISPATCH_METHOD, {}, &r), DISP_E_BADPARAMCOUNT);
      }
    }
  }
  EXPECT_EQ(slot, info->members.size());

  // The events interface.
  IProvideClassInfo2* pci = nullptr;
  ASSERT_EQ(d->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&pci)), S_OK);
  GUID source;
  ASSERT_EQ(pci->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), S_OK);
  const com_type_info* coclass = nullptr;
  pci->GetClassInfo(&coclass);
  const com_type_info* events = coclass->default_source;
  EXPECT_EQ(events->guid, source);
  EXPECT_EQ(events->kind, com_type_kind::dispatch_interface);
  EXPECT_EQ(events->helpstring, "_IVellClientEvents Interface");
  std::vector<std::pair<DISPID, std::string>> got;
  for (const auto& m : events->members) got.push_back({m.id, m.name + "/" + std::to_string(m.params.size())});
  EXPECT_EQ(got, (std::vector<std::pair<DISPID, std::string>>{
                     {1, "help/0"}, {2, "proxy_login/1"}, {3, "proxy_login_fail/0"}, {4, "error_msg/2"}}));
  pci->Release();
}

std::string get_text(IDispatch* d, DISPID id) {
  VARIANT r;
  EXPECT_EQ(call(d, id, DISPATCH_PROPERTYGET, {}, &r), S_OK);
  std::string s = r.vt == VT_BSTR ? bstr_to_utf8(r.bstrVal) : "<not a text>";
  variant_clear(&r);
  return s;
}

std::int64_t get_number(IDispatch* d, DISPID id) {
  VARIANT r, n;
  EXPECT_EQ(call(d, id, DISPATCH_PROPERTYGET, {}, &r), S_OK);
  EXPECT_EQ(variant_change_type(&n, &r, VT_R8), S_OK);
  return static_cast<std::int64_t>(n.dblVal);
}

TEST_F(Control, DefaultsAndTheSpecialProperties) {
  answers("yes\n");
  IDispatch* d = create();
  ASSERT_EQ(open_page(d, "https://gw.example.org/sslvpn/"), S_OK);
  EXPECT_EQ(get_number(d, 6), 443);
  EXPECT_EQ(get_text(d, 28), "000000");
  EXPECT_EQ(get_number(d, 23), 2);
  EXPECT_EQ(get_number(d, 42), 1);
  EXPECT_EQ(get_number(d, 43), 1);
  EXPECT_EQ(get_number(d, 7), 0);
  EXPECT_EQ(get_text(d, 2), "");
  VARIANT r, v;
  v.vt = VT_I4;
  v.lVal = 0;
  EXPECT_EQ(call(d, 6, DISPATCH_PROPERTYPUT, {v}, &r), S_OK);
  EXPECT_EQ(get_number(d, 6), 0);
  v.lVal = 65536;  // out of the UI2 range
  EXPECT_EQ(call(d, 6, DISPATCH_PROPERTYPUT, {v}, &r), DISP_E_TYPEMISMATCH);
  v.lVal = 0;
  EXPECT_EQ(call(d, 45, DISPATCH_PROPERTYPUT, {v}, &r), S_OK);
  EXPECT_EQ(get_number(d, 45), 1);
  v.lVal = 77;
  EXPECT_EQ(call(d, 15, DISPATCH_PROPERTYPUT, {v}, &r), S_OK);
  EXPECT_EQ(get_number(d, 15), 1);  // the build number, whatever was put
  // A text put keeps its own copy.
  VARIANT t;
  t.vt = VT_BSTR;
  t.bstrVal = bstr_from_utf8("alice");
  EXPECT_EQ(call(d, 2, DISPATCH_PROPERTYPUT, {t}, &r), S_OK);
  variant_clear(&t);
  EXPECT_EQ(get_text(d, 2), "alice");
}

TEST_F(Control, LaunchesAndPackagesWithoutTheirComponents) {
  answers("yes\n");
  IDispatch* d = create();
  ASSERT_EQ(open_page(d, "https://gw.example.org/sslvpn/"), S_OK);
  auto text = [](const char* s) {
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = bstr_from_utf8(s);
    return v;
  };
  struct Row {
    DISPID id;
    std::vector<VARIANT> args;
    std::int32_t success;
  };
  VARIANT zero;
  zero.vt = VT_I4;
  zero.lVal = 0;
  std::vector<Row> rows = {
      {19, {text("app"), text("")}, 0},                  // LaunchApp: never connected
      {20, {text("app"), text("1")}, 0},                 // IsAppAvailable
      {22, {text("https://x/"), text("1")}, 0},          // LaunchURL
      {34, {text("tool.dkp"), text("3")}, 1},            // CreatePackage: cannot be created
      {35, {text("never"), text("1"), text("")}, 1},     // RunPackageAction on an unknown name
      {40, {text("kiln.jar"), zero}, 0},                 // UnloadPackage: nothing to find
      {44, {}, 0},                                       // InstallQLNNM
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.id);
    VARIANT r;
    EXPECT_EQ(call(d, row.id, DISPATCH_METHOD, row.args, &r), S_OK);
    EXPECT_EQ(r.vt, VT_I4);
    EXPECT_EQ(r.lVal, row.success);
    for (auto& a : row.args) variant_clear(&a);
  }
  VARIANT r;
  EXPECT_EQ(call(d, 1, DISPATCH_METHOD, {}, &r), S_OK);   // Initialize
  EXPECT_EQ(call(d, 29, DISPATCH_METHOD, {}, &r), S_OK);  // disconnect
  EXPECT_EQ(call(d, 11, DISPATCH_METHOD, {}, &r), S_OK);  // ConnectProxy
  EXPECT_EQ(call(d, 12, DISPATCH_METHOD, {}, &r), S_OK);  // update_cookie
}

TEST_F(Control, PropertyBagGivesUserNameOnlyAndOnlyOnceVerified) {
  answers("yes\n");
  IDispatch* d = create();
  IPersistPropertyBag* persist = nullptr;
  ASSERT_EQ(d->QueryInterface(IID_IPersistPropertyBag, reinterpret_cast<void**>(&persist)), S_OK);
  auto* early = new com_property_bag(std::map<std::string, std::string>{{"user_name", "mallory"}});
  EXPECT_EQ(persist->Load(early, nullptr), S_OK);
  early->Release();
  ASSERT_EQ(open_page(d, "https://gw.example.org/sslvpn/"), S_OK);
  EXPECT_EQ(get_text(d, 2), "");  // taken only once verified
  auto* bag = new com_property_bag({{"USER_NAME", "alice"}, {"password", "cookie"}, {"host_name", "evil"}});
  EXPECT_EQ(persist->Load(bag, nullptr), S_OK);
  bag->Release();
  EXPECT_EQ(get_text(d, 2), "alice");
  EXPECT_EQ(get_text(d, 3), "");
  EXPECT_EQ(get_text(d, 4), "");
  persist->Release();
}

bool module_loaded() {
  for (const auto& path : com_loaded_servers())
    if (path == QTEST_QUILLAN_MODULE) return true;
  return false;
}

TEST_F(Control, TheModuleStaysLoadedWhileAControlLives) {
  IDispatch* d = create();
  ASSERT_TRUE(module_loaded());
  com_free_unused_libraries();
  EXPECT_TRUE(module_loaded());  // DllCanUnloadNow: a control is alive
  controls_.clear();
  EXPECT_EQ(d->Release(), 0u);
  com_free_unused_libraries();
  EXPECT_FALSE(module_loaded());
}

TEST_F(Control, ObjectSafetyForEveryAnsweredInterface) {
  IDispatch* d = create();
  IObjectSafety* safety = nullptr;
  ASSERT_EQ(d->QueryInterface(IID_IObjectSafety, reinterpret_cast<void**>(&safety)), S_OK);
  DWORD supported = 0, enabled = 0;
  EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
  EXPECT_EQ(supported, INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA);
  EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IPersistPropertyBag, &supported, &enabled), S_OK);
  EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACESAFE_FOR_UNTRUSTED_CALLER,
                                              INTERFACESAFE_FOR_UNTRUSTED_CALLER),
            S_OK);
  EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IClassFactory, &supported, &enabled), E_NOINTERFACE);
  EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IClassFactory, 1, 1), E_NOINTERFACE);
  safety->Release();
}

}  // namespace
