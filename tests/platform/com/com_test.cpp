/*
 * Exercises the COM layer from registration to release: creating objects from a server module,
 * calling them by name or number, reaching them from another thread, and receiving their events.
 * The helpers write the registry keys that creation reads and pack arguments for Invoke. Tests
 * built on the Com fixture run in an apartment opened on the test's own thread. Where a worker
 * thread calls in, that thread must be pumping messages, because calls and events run there; the
 * worker posts WM_QUIT to end the pump. The tests of variants, property bags and GUID texts need
 * no apartment.
 */
#include "platform/com/com.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/desktop/desktop.h"
#include "platform/reg/reg.h"
#include "platform/sync/sync.h"
#include "tests/platform/com/recording_sink.h"
#include "tests/support/state_root.h"

namespace {

using namespace plat;

// For texts known to be well formed. A malformed one is recorded as a failure, yet the function
// still returns.
GUID guid(const char* text) {
  GUID g;
  EXPECT_TRUE(guid_from_string(text, &g));
  return g;
}
const char* kClsidText = "{6A0B7E10-0C52-4E35-9D5B-1F0E3B7A5C01}";
const char* kEventsText = "{6A0B7E10-0C52-4E35-9D5B-1F0E3B7A5C03}";

// Writes a key's default value, creating the key if needed; the null value name selects the
// default. An ASSERT here leaves only this function, so the calling test goes on.
void set_default(const std::string& subkey, const std::string& value) {
  reg::HKEY k = nullptr;
  ASSERT_EQ(reg::create_key(reg::HKEY_CLASSES_ROOT, subkey.c_str(), 0, reg::KEY_ALL_ACCESS, &k, nullptr), ERROR_SUCCESS);
  // The size of a REG_SZ includes its NUL: "Test.Calc.1" is stored as 12 bytes.
  ASSERT_EQ(reg::set_value(k, nullptr, reg::REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1)), ERROR_SUCCESS);
  reg::close_key(k);
}

// Registers the test server as a versioned and a version-independent ProgID.
void register_test_server() {
  // Lookup follows these keys in turn: Test.Calc leads through CurVer to Test.Calc.1, that one's
  // CLSID key gives the class, and the class's InprocServer32 gives the module to load.
  set_default("Test.Calc.1\\CLSID", kClsidText);
  set_default("Test.Calc\\CurVer", "Test.Calc.1");
  set_default(std::string("CLSID\\") + kClsidText + "\\InprocServer32", QTEST_SERVER_MODULE);
}

DISPID id_of(IDispatch* d, const char16_t* name) {
  DISPID id = 0;
  const char16_t* names[] = {name};
  EXPECT_EQ(d->GetIDsOfNames(IID_IUnknown, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
  return id;
}

// Invokes a member with the arguments in reading order. The caller still owns any string in them
// and clears it afterwards.
HRESULT call(IDispatch* d, DISPID id, WORD flags, std::vector<VARIANT> args_first_first, VARIANT* result,
             UINT* arg_error = nullptr) {
  // DISPPARAMS wants the last argument first, so {40, 2} becomes rgvarg[0] = 2 and rgvarg[1] = 40.
  // Argument indexes reported in arg_error follow this reversed order.
  std::vector<VARIANT> rev(args_first_first.rbegin(), args_first_first.rend());
  DISPPARAMS p;
  DISPID put = DISPID_PROPERTYPUT;
  p.rgvarg = rev.empty() ? nullptr : rev.data();
  p.cArgs = static_cast<UINT>(rev.size());
  // A property put has to mark its new value as the named argument DISPID_PROPERTYPUT; other calls
  // pass no named arguments.
  if (flags == DISPATCH_PROPERTYPUT) {
    p.rgdispidNamedArgs = &put;
    p.cNamedArgs = 1;
  }
  return d->Invoke(id, IID_IUnknown, LOCALE_USER_DEFAULT, flags, &p, result, nullptr, arg_error);
}

VARIANT i4(std::int32_t v) {
  VARIANT x;
  x.vt = VT_I4;
  x.lVal = v;
  return x;
}

// Opens and closes an apartment round each test.
class Com : public qtest::StateRootTest {
 protected:
  void SetUp() override { ASSERT_EQ(com_initialize(), S_OK); }
  void TearDown() override {
    com_uninitialize();
    // Runs after the apartment is closed, so that a server module no longer in use isn't still
    // loaded when the next test starts.
    com_free_unused_libraries();
  }
};

TEST_F(Com, CreateByProgIdThroughRegistrationAndDispatchByName) {
  register_test_server();
  CLSID clsid;
  ASSERT_EQ(com_clsid_from_progid("test.calc", &clsid), S_OK);  // through CurVer, any case
  EXPECT_EQ(guid_to_string(clsid), kClsidText);
  IDispatch* d = nullptr;
  ASSERT_EQ(com_create_instance(clsid, nullptr, IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);

  VARIANT r;
  EXPECT_EQ(call(d, id_of(d, u"add"), DISPATCH_METHOD, {i4(40), i4(2)}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, 42);
  // A text that is a number converts; one that is not is refused with its index.
  VARIANT text;
  text.vt = VT_BSTR;
  text.bstrVal = bstr_from_utf8(" 7 ");
  // Member 1 is the "add" looked up above. Spaces around the number are accepted, so " 7 " and 1
  // give 8.
  EXPECT_EQ(call(d, 1, DISPATCH_METHOD, {text, i4(1)}, &r), S_OK);
  EXPECT_EQ(r.lVal, 8);
  variant_clear(&text);
  text.vt = VT_BSTR;
  text.bstrVal = bstr_from_utf8("seven");
  // Starts at a value no index here can have, so the 1 checked below must have been written by
  // Invoke.
  UINT bad = 99;
  EXPECT_EQ(call(d, 1, DISPATCH_METHOD, {text, i4(1)}, &r, &bad), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(bad, 1u);  // rgvarg index: the first argument is last
  variant_clear(&text);
  EXPECT_EQ(call(d, 1, DISPATCH_METHOD, {i4(1)}, &r), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(call(d, 99, DISPATCH_METHOD, {}, &r), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(call(d, 3, DISPATCH_PROPERTYPUT, {i4(1)}, &r), DISP_E_MEMBERNOTFOUND);  // read-only
  DISPID id = 0;
  const char16_t* names[] = {u"Subtract"};
  EXPECT_EQ(d->GetIDsOfNames(IID_IUnknown, names, 1, LOCALE_USER_DEFAULT, &id), DISP_E_UNKNOWNNAME);
  // A failed lookup overwrites the id, here the initial 0, so a caller that misses the error
  // doesn't go on to call member 0.
  EXPECT_EQ(id, DISPID_UNKNOWN);

  // A UTF-8 text survives the trip through UTF-16 both ways.
  VARIANT name;
  name.vt = VT_BSTR;
  name.bstrVal = bstr_from_utf8("Zoë \xF0\x9F\x94\x92");
  EXPECT_EQ(call(d, 2, DISPATCH_PROPERTYPUT, {name}, &r), S_OK);
  variant_clear(&name);
  VARIANT got;
  EXPECT_EQ(call(d, 2, DISPATCH_PROPERTYGET, {}, &got), S_OK);
  ASSERT_EQ(got.vt, VT_BSTR);
  // Lengths count UTF-16 units: three letters, a space and two units for the emoji make 6.
  EXPECT_EQ(bstr_len(got.bstrVal), 6u);  // the emoji is a surrogate pair
  EXPECT_EQ(bstr_to_utf8(got.bstrVal), "Zoë \xF0\x9F\x94\x92");
  variant_clear(&got);

  // The module is held while its object lives, and let go after.
  com_free_unused_libraries();
  // Asking to free unused modules must not unload this one, since the code of the living object d
  // is in it.
  EXPECT_EQ(com_loaded_servers(), std::vector<std::string>{QTEST_SERVER_MODULE});
  EXPECT_EQ(d->Release(), 0u);
  com_free_unused_libraries();
  EXPECT_TRUE(com_loaded_servers().empty());
}

// Takes away one precondition at a time, so that each stage of creation shows its own error.
TEST_F(Com, MissingRegistrationAndMissingApartmentAreErrors) {
  CLSID clsid = guid(kClsidText);
  void* p = nullptr;
  EXPECT_EQ(com_create_instance(clsid, nullptr, IID_IDispatch, &p), REGDB_E_CLASSNOTREG);
  // The failed lookup has to leave clsid as it was, because the creations below use it again.
  EXPECT_EQ(com_clsid_from_progid("No.Such.1", &clsid), CO_E_CLASSSTRING);
  // The class is now registered but its module can't be loaded, which is reported differently from
  // a missing class.
  set_default(std::string("CLSID\\") + kClsidText + "\\InprocServer32", "/nonexistent/module.so");
  EXPECT_EQ(com_create_instance(clsid, nullptr, IID_IDispatch, &p), CO_E_DLLNOTFOUND);
  // With a good registration in place, the only thing that can still fail is the apartment.
  register_test_server();
  HRESULT other = S_OK;
  // Apartments belong to threads: this one never called com_initialize, and the test thread's
  // apartment doesn't count for it.
  std::thread([&] { other = com_create_instance(clsid, nullptr, IID_IDispatch, &p); }).join();
  EXPECT_EQ(other, CO_E_NOTINITIALIZED);
  EXPECT_EQ(p, nullptr);
}

using Sink = qtest::RecordingSink;

// Pumps this thread's queue until the worker posts WM_QUIT.
void pump() {
  // Dispatching is what runs the calls other threads make into this apartment. The loop ends when
  // WM_QUIT makes desktop_get_message return false.
  MSG m;
  while (desktop_get_message(&m)) desktop_dispatch_message(&m);
}

TEST_F(Com, CallsFromAnotherThreadRunOnTheCreatingThread) {
  register_test_server();
  CLSID clsid;
  ASSERT_EQ(com_clsid_from_progid("Test.Calc.1", &clsid), S_OK);
  IDispatch* d = nullptr;
  ASSERT_EQ(com_create_instance(clsid, nullptr, IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
  DWORD cookie = 0;
  // The table gives out a cookie that any thread can exchange for a pointer usable in its own
  // apartment. Passing d itself to the worker would go round that.
  ASSERT_EQ(com_git_register(d, IID_IDispatch, &cookie), S_OK);

  // The sink of the object's event, advised in this apartment.
  Sink sink;
  sink.answer = 6;
  IConnectionPointContainer* cpc = nullptr;
  ASSERT_EQ(d->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)), S_OK);
  IConnectionPoint* cp = nullptr;
  // The object offers a connection point only for its own event interface, so asking for another
  // one is refused.
  EXPECT_EQ(cpc->FindConnectionPoint(IID_IDispatch, &cp), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(cpc->FindConnectionPoint(guid(kEventsText), &cp), S_OK);
  DWORD sink_cookie = 0;
  ASSERT_EQ(cp->Advise(&sink, &sink_cookie), S_OK);

  DWORD me = current_thread_id(), worker_thread = 0;
  VARIANT thread_seen, fired;
  // They start as failures, so a worker that never got its proxy is noticed by the asserts after
  // the join.
  HRESULT hr_thread = E_FAIL, hr_fire = E_FAIL;
  std::thread worker([&] {
    worker_thread = current_thread_id();
    com_initialize();
    IDispatch* proxy = nullptr;
    // Needs the worker's own apartment, opened just above. The proxy is released before that
    // apartment closes.
    if (com_git_get(cookie, IID_IDispatch, reinterpret_cast<void**>(&proxy)) == S_OK) {
      hr_thread = call(proxy, id_of(proxy, u"Thread"), DISPATCH_PROPERTYGET, {}, &thread_seen);
      // Member 4 raises the event, and what the sink answers comes back as the result. The call
      // thus goes from the worker to the object and on to the sink, both on the test's thread.
      hr_fire = call(proxy, 4, DISPATCH_METHOD, {i4(326)}, &fired);
      proxy->Release();
    }
    com_uninitialize();
    // Posted whether or not the proxy was obtained; otherwise pump() would wait for ever.
    desktop_post_thread_message(me, WM_QUIT, 0, 0);
  });
  // Has to come before the join. The worker's calls wait for this thread to dispatch them, so
  // joining first would block both.
  pump();
  worker.join();
  EXPECT_NE(worker_thread, me);
  ASSERT_EQ(hr_thread, S_OK);
  EXPECT_EQ(thread_seen.ulVal, me);
  ASSERT_EQ(hr_fire, S_OK);
  EXPECT_EQ(fired.lVal, 6);  // the sink's answer
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_EQ(sink.calls[0].thread, me);
  EXPECT_EQ(sink.calls[0].id, 1);
  EXPECT_EQ(sink.calls[0].args, std::vector<std::int32_t>{326});

  EXPECT_EQ(cp->Unadvise(sink_cookie), S_OK);
  // The cookie died with the first Unadvise, so using it again is an error and removes nothing
  // else.
  EXPECT_EQ(cp->Unadvise(sink_cookie), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(sink.refs.load(), 1u);  // the table let go of it
  cp->Release();
  cpc->Release();
  // The table has its own reference to the object. Only once it is revoked can the Release below
  // be the last one and return 0.
  EXPECT_EQ(com_git_revoke(cookie), S_OK);
  EXPECT_EQ(d->Release(), 0u);
}

// Fires one event at three sinks, the middle one failing, to show that a failure neither stops the
// round nor changes the answer.
TEST_F(Com, EventsReachEverySinkAndGiveTheLastAnswer) {
  com_connection_point cp(nullptr, guid(kEventsText));
  EXPECT_EQ(cp.fire(1, {}), 0);  // no sinks
  Sink a, b, c;
  a.answer = 1;
  b.fail = true;
  c.answer = 3;
  DWORD ka, kb, kc;
  ASSERT_EQ(cp.Advise(&a, &ka), S_OK);
  ASSERT_EQ(cp.Advise(&b, &kb), S_OK);
  ASSERT_EQ(cp.Advise(&c, &kc), S_OK);
  DWORD me = current_thread_id();
  std::int32_t result = -1;
  std::thread worker([&] {
    // Fired from the worker, yet each sink is called on the thread that advised it, so this
    // returns only while the test's thread pumps.
    result = cp.fire(4, {0, 326});
    desktop_post_thread_message(me, WM_QUIT, 0, 0);
  });
  pump();
  worker.join();
  EXPECT_EQ(result, 3);  // the last sink's answer; the failing one is passed over
  // All three were called once with the same arguments, in their original order, including the
  // sink after the failing one.
  for (Sink* s : {&a, &b, &c}) {
    ASSERT_EQ(s->calls.size(), 1u);
    EXPECT_EQ(s->calls[0].thread, me);
    EXPECT_EQ(s->calls[0].id, 4);
    EXPECT_EQ(s->calls[0].args, (std::vector<std::int32_t>{0, 326}));
  }
  EXPECT_EQ(cp.sink_count(), 3u);
  cp.unadvise_all();
  EXPECT_EQ(cp.sink_count(), 0u);
  // Back to the one reference the sink starts with, so the connection point has given up its own.
  EXPECT_EQ(a.refs.load(), 1u);
}

// One conversion. The input is text when from is VT_BSTR and number otherwise; expect_text is set
// only when the result is a string, and expect is compared in the other successful cases.
struct VariantCase {
  VARTYPE from;
  double number;
  const char* text;
  VARTYPE to;
  HRESULT hr;
  double expect;
  const char* expect_text;
};

TEST(Variant, ConversionsBetweenNumbersAndTexts) {
  // Out of range is an overflow, never a wrap: 65535 fits VT_UI2 and 65536 doesn't. Halves go to
  // the even neighbour, 2.5 to 2 and 3.5 to 4. Text that isn't wholly a number is a type mismatch.
  const VariantCase cases[] = {
      {VT_I4, 65535, nullptr, VT_UI2, S_OK, 65535, nullptr},
      {VT_I4, 65536, nullptr, VT_UI2, DISP_E_OVERFLOW, 0, nullptr},
      {VT_I4, -1, nullptr, VT_UI4, DISP_E_OVERFLOW, 0, nullptr},
      {VT_R8, 2.5, nullptr, VT_I4, S_OK, 2, nullptr},  // half to even
      {VT_R8, 3.5, nullptr, VT_I2, S_OK, 4, nullptr},
      {VT_BSTR, 0, "42", VT_I4, S_OK, 42, nullptr},
      {VT_BSTR, 0, "4x", VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
      {VT_BSTR, 0, "", VT_I2, DISP_E_TYPEMISMATCH, 0, nullptr},
      {VT_UI4, 4294967295.0, nullptr, VT_BSTR, S_OK, 0, "4294967295"},
      {VT_I2, -7, nullptr, VT_BSTR, S_OK, 0, "-7"},
      {VT_EMPTY, 0, nullptr, VT_I4, S_OK, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + "->" + std::to_string(c.to) + " " + std::to_string(c.number));
    VARIANT in, out;
    in.vt = c.from;
    if (c.from == VT_BSTR) in.bstrVal = bstr_from_utf8(c.text);
    else if (c.from == VT_I4) in.lVal = static_cast<std::int32_t>(c.number);
    else if (c.from == VT_I2) in.iVal = static_cast<std::int16_t>(c.number);
    else if (c.from == VT_UI4) in.ulVal = static_cast<std::uint32_t>(c.number);
    else if (c.from == VT_R8) in.dblVal = c.number;
    EXPECT_EQ(variant_change_type(&out, &in, c.to), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(out.vt, c.to);
      if (c.expect_text) {
        EXPECT_EQ(bstr_to_utf8(out.bstrVal), c.expect_text);
      } else {
        // Widening the result to a double lets one comparison serve every numeric target type.
        VARIANT d;
        ASSERT_EQ(variant_change_type(&d, &out, VT_R8), S_OK);
        EXPECT_EQ(d.dblVal, c.expect);
      }
    }
    variant_clear(&in);
    variant_clear(&out);
  }
}

TEST(Variant, BstrKeepsItsLengthWithEmbeddedNuls) {
  // The explicit length is needed, as a view made from the bare literal would stop at the first
  // NUL.
  BSTR s = bstr_alloc(std::u16string_view(u"a\0b", 3));
  EXPECT_EQ(bstr_len(s), 3u);
  EXPECT_EQ(bstr_to_utf8(s), std::string("a\0b", 3));
  bstr_free(s);
  // A null BSTR counts as an empty string, so callers need no check of their own.
  EXPECT_EQ(bstr_len(nullptr), 0u);
  EXPECT_EQ(bstr_to_utf8(nullptr), "");
  // Invalid UTF-8 becomes the replacement character.
  BSTR bad = bstr_from_utf8("\xC3(");
  // 0xC3 announces a second byte that "(" can't be. Only the 0xC3 is replaced, and the parenthesis
  // survives.
  EXPECT_EQ(bstr_to_utf8(bad), "\xEF\xBF\xBD(");
  bstr_free(bad);
}

TEST(PropertyBag, ReadsByNameInAnyCaseAndConverts) {
  auto* bag = new com_property_bag({{"user_name", "alice"}, {"Port", "8443"}});
  VARIANT v;
  EXPECT_EQ(bag->Read(u"USER_NAME", &v, nullptr), S_OK);
  EXPECT_EQ(v.vt, VT_BSTR);
  EXPECT_EQ(bstr_to_utf8(v.bstrVal), "alice");
  variant_clear(&v);
  // The type set before Read is the type asked for, so "8443" arrives as a number. The first Read
  // left it empty and got the stored text as a BSTR.
  v.vt = VT_UI2;
  EXPECT_EQ(bag->Read(u"port", &v, nullptr), S_OK);
  EXPECT_EQ(v.vt, VT_UI2);
  EXPECT_EQ(v.uiVal, 8443);
  EXPECT_EQ(bag->Read(u"password", &v, nullptr), E_INVALIDARG);
  // The bag counts references from 1 and is never deleted here; this Release is the last.
  EXPECT_EQ(bag->Release(), 0u);
}

TEST(Guid, TextFormRoundTripsAndRejectsMalformed) {
  GUID g;
  ASSERT_TRUE(guid_from_string("{b196b284-bab4-101a-b69c-00aa00341d07}", &g));
  EXPECT_EQ(g, IID_IConnectionPointContainer);
  EXPECT_EQ(guid_to_string(g), "{B196B284-BAB4-101A-B69C-00AA00341D07}");
  // Each text breaks one rule: no braces, a digit too few, a plus sign in place of a dash, and a
  // letter that isn't hexadecimal.
  for (const char* bad : {"B196B284-BAB4-101A-B69C-00AA00341D07", "{B196B284-BAB4-101A-B69C-00AA00341D0}",
                          "{B196B284+BAB4-101A-B69C-00AA00341D07}", "{G196B284-BAB4-101A-B69C-00AA00341D07}"})
    EXPECT_FALSE(guid_from_string(bad, &g)) << bad;
}

}  // namespace
