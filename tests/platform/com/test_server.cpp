// A small in-process server for the COM tests: one class with a dispatch
// table (Add, Name, Thread, Fire) and one event interface.
#include <atomic>

#include "platform/com/com.h"
#include "platform/sync/sync.h"

using namespace plat;

namespace {

std::atomic<int> g_objects{0};
// g_locks counts both the references to the class factory and the LockServer calls, so either kind
// alone makes DllCanUnloadNow answer S_FALSE.
std::atomic<int> g_locks{0};

GUID guid(const char* text) {
  GUID g;
  guid_from_string(text, &g);
  return g;
}
const CLSID kClsid = guid("{6A0B7E10-0C52-4E35-9D5B-1F0E3B7A5C01}");
// Objects in one file are initialised in the order they are defined, so this id has to stand above
// kInfo, whose initializer reads it.
const IID kIid = guid("{6A0B7E10-0C52-4E35-9D5B-1F0E3B7A5C02}");
const IID kEvents = guid("{6A0B7E10-0C52-4E35-9D5B-1F0E3B7A5C03}");

// Describes the interface to callers of GetTypeInfo and feeds the dispatch table. Dispatch id 2
// stands here twice, once as a getter and once as a setter, so the id alone does not name a
// member: the kind is needed too.
const com_type_info kInfo{
    "ICalc", kIid, com_type_kind::dual_interface, "ICalc Interface",
    {{1, "Add", com_member_kind::method, {VT_I4, VT_I4}, VT_I4, "method Add"},
     {2, "Name", com_member_kind::property_get, {}, VT_BSTR, "property Name"},
     {2, "Name", com_member_kind::property_put, {VT_BSTR}, VT_EMPTY, "property Name"},
     {3, "Thread", com_member_kind::property_get, {}, VT_UI4, "property Thread"},
     {4, "Fire", com_member_kind::method, {VT_I4}, VT_I4, "method Fire"}},
    {}, nullptr, true};

// Reference-counted object with two COM bases, each bringing its own IUnknown. A bare conversion
// to IUnknown would be ambiguous, which is why the casts below name a base.
class Calc final : public IDispatch, public IConnectionPointContainer {
 public:
  Calc() : events_(static_cast<IDispatch*>(this), kEvents) { ++g_objects; }
  ~Calc() {
    // Runs first, while the name and the object count are still in place.
    events_.unadvise_all();
    bstr_free(name_);
    --g_objects;
  }
  HRESULT QueryInterface(const IID& iid, void** out) override {
    // IUnknown is answered with the IDispatch base whichever interface the caller asks through, so
    // comparing IUnknown pointers still identifies the object.
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == kIid) *out = static_cast<IDispatch*>(this);
    else if (iid == IID_IConnectionPointContainer) *out = static_cast<IConnectionPointContainer*>(this);
    else return *out = nullptr, E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is copied to a local because refs_ no longer exists once the object has deleted
    // itself.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetTypeInfoCount(UINT* n) override { return *n = 1, S_OK; }
  HRESULT GetTypeInfo(UINT, LCID, const com_type_info** info) override { return *info = &kInfo, S_OK; }
  HRESULT GetIDsOfNames(const IID&, const char16_t* const* names, UINT count, LCID, DISPID* ids) override {
    return table().get_ids_of_names(names, count, ids);
  }
  HRESULT Invoke(DISPID id, const IID&, LCID, WORD flags, DISPPARAMS* p, VARIANT* r, void*, UINT* e) override {
    return table().invoke(this, id, flags, p, r, e);
  }
  HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** out) override {
    if (!(iid == kEvents)) return *out = nullptr, CONNECT_E_NOCONNECTION;
    *out = &events_;
    // The reference belongs to the caller, who gives it back with Release.
    events_.AddRef();
    return S_OK;
  }

 private:
  // Built on the first call and then shared by all instances: the object arrives as a void pointer
  // on each call. The lambdas can reach name_ and events_ because they are written inside a member
  // function.
  static const com_dispatch_table& table() {
    static const com_dispatch_table t(
        &kInfo, {{com_member_kind::method, 1,
                  [](void*, const std::vector<VARIANT>& a, VARIANT* r) {
                    r->vt = VT_I4;
                    r->lVal = a[0].lVal + a[1].lVal;
                    return S_OK;
                  }},
                 {com_member_kind::property_get, 2,
                  [](void* o, const std::vector<VARIANT>&, VARIANT* r) {
                    auto* c = static_cast<Calc*>(o);
                    r->vt = VT_BSTR;
                    // Before the first put name_ is null and the empty literal stands in for it.
                    // The caller receives a new string, so freeing it leaves name_ intact.
                    r->bstrVal = bstr_alloc(std::u16string_view(c->name_ ? c->name_ : u"", bstr_len(c->name_)));
                    return S_OK;
                  }},
                 {com_member_kind::property_put, 2,
                  [](void* o, const std::vector<VARIANT>& a, VARIANT*) {
                    auto* c = static_cast<Calc*>(o);
                    // The old string goes before the pointer is overwritten, or it would leak. The
                    // new value is a copy, so the argument stays with the caller.
                    bstr_free(c->name_);
                    c->name_ = bstr_alloc(std::u16string_view(a[0].bstrVal ? a[0].bstrVal : u"", bstr_len(a[0].bstrVal)));
                    return S_OK;
                  }},
                 {com_member_kind::property_get, 3,
                  [](void*, const std::vector<VARIANT>&, VARIANT* r) {
                    r->vt = VT_UI4;
                    // Tells a test which thread the call really ran on.
                    r->ulVal = current_thread_id();
                    return S_OK;
                  }},
                 {com_member_kind::method, 4, [](void* o, const std::vector<VARIANT>& a, VARIANT* r) {
                    r->vt = VT_I4;
                    // Raises event 1 with the one argument and passes on what fire returns as the
                    // method's value; the HRESULT is S_OK whatever that value is.
                    r->lVal = static_cast<Calc*>(o)->events_.fire(1, {a[0].lVal});
                    return S_OK;
                  }}});
    return t;
  }
  std::atomic<ULONG> refs_{1};
  BSTR name_ = nullptr;
  com_connection_point events_;
};

class Factory final : public IClassFactory {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IClassFactory) return *out = this, AddRef(), S_OK;
    return *out = nullptr, E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++g_locks; }
  // Nothing is deleted at zero, since the one factory has static storage.
  ULONG Release() override { return --g_locks; }
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* c = new Calc;
    // A new Calc starts with one reference. When the query succeeds the count goes to 2 and the
    // Release below brings it to 1, the caller's. When it fails, that Release takes it from 1 to 0
    // and deletes the object.
    HRESULT hr = c->QueryInterface(iid, out);
    c->Release();
    return hr;
  }
  // The comma operator binds last, so the conditional just moves the count and S_OK is the result
  // either way.
  HRESULT LockServer(BOOL lock) override { return lock ? ++g_locks : --g_locks, S_OK; }
};
Factory g_factory;

}  // namespace

extern "C" HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** out) {
  if (!(clsid == kClsid)) return *out = nullptr, CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(iid, out);
}

extern "C" HRESULT DllCanUnloadNow() { return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE; }
