// Dispatch by table, the connection point and the property bag.
#include <algorithm>

#include "platform/base/text.h"
#include "platform/com/com.h"

namespace plat {

// Connects automation callers to native handlers, delivers events to sinks and keeps named text
// settings, with VARIANT as the common value type. The dispatch table joins two lists on id and
// kind: the type info supplies names and parameter types, the entries supply handlers, which
// receive arguments already converted. The connection point stores pairs of its own cookie and a
// Global Interface Table cookie instead of sink pointers, so fire looks each sink up again and may
// get a proxy. The property bag holds text and converts on the way in and out through
// variant_change_type.
com_dispatch_table::com_dispatch_table(const com_type_info* info, std::vector<com_dispatch_entry> entries)
    : info_(info), entries_(std::move(entries)) {}

// Matches the member name without regard to case, and the first match in the type info wins. The
// entries are not consulted here, so a name can resolve even where invoke later finds no handler
// for it.
HRESULT com_dispatch_table::get_ids_of_names(const char16_t* const* names, UINT count, DISPID* ids) const {
  if (!names || !ids || count == 0) return E_INVALIDARG;
  std::string name = utf16_to_utf8(names[0]);
  HRESULT hr = S_OK;
  ids[0] = DISPID_UNKNOWN;
  for (const auto& m : info_->members)
    if (text::iequals(m.name, name)) {
      ids[0] = m.id;
      break;
    }
  if (ids[0] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  // Named arguments are not supported by these interfaces.
  for (UINT i = 1; i < count; ++i) {
    // Extra names make the whole call fail, yet ids[0] keeps its answer: two names with a known
    // first one give {id, DISPID_UNKNOWN} and DISP_E_UNKNOWNNAME.
    ids[i] = DISPID_UNKNOWN;
    hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT com_dispatch_table::invoke(void* object, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   UINT* arg_error) const {
  static DISPPARAMS none;
  if (!params) params = &none;
  // A property put names its value DISPID_PROPERTYPUT; other named arguments are refused.
  bool put = flags & DISPATCH_PROPERTYPUT;
  // A put may carry one named argument and other calls none. The check comes before
  // rgdispidNamedArgs is read.
  if (params->cNamedArgs > (put ? 1u : 0u)) return DISP_E_PARAMNOTFOUND;
  if (put && params->cNamedArgs == 1 && params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
    return DISP_E_PARAMNOTFOUND;
  const com_member* member = nullptr;
  const com_dispatch_entry* entry = nullptr;
  // Succeeds only when both lists have the same id and kind. It resets both pointers first, so a
  // failed try leaves no half match for the next one, and on success both can be dereferenced.
  auto find = [&](com_member_kind kind) {
    member = nullptr;
    entry = nullptr;
    for (const auto& m : info_->members)
      if (m.id == id && m.kind == kind) member = &m;
    for (const auto& e : entries_)
      if (e.id == id && e.kind == kind) entry = &e;
    return member && entry;
  };
  bool any = std::any_of(info_->members.begin(), info_->members.end(), [&](const com_member& m) { return m.id == id; });
  if (!any) return DISP_E_MEMBERNOTFOUND;
  bool found = false;
  // The order of the tries decides which kind wins when several flags are set: put, then method,
  // then get. One id can therefore serve as both getter and setter.
  if (put) found = find(com_member_kind::property_put);
  if (!found && (flags & DISPATCH_METHOD)) found = find(com_member_kind::method);
  if (!found && (flags & DISPATCH_PROPERTYGET)) found = find(com_member_kind::property_get);
  // A property read as a method call with no arguments (as script engines do).
  if (!found && (flags & DISPATCH_METHOD) && params->cArgs == 0) found = find(com_member_kind::property_get);
  if (!found) return DISP_E_MEMBERNOTFOUND;
  // Counts must match exactly, so optional arguments are not filled in. This also keeps the rgvarg
  // index below within bounds.
  if (params->cArgs != member->params.size()) return DISP_E_BADPARAMCOUNT;
  std::vector<VARIANT> args(member->params.size());
  for (size_t i = 0; i < args.size(); ++i) {
    // rgvarg holds the arguments last first.
    UINT slot = static_cast<UINT>(args.size() - 1 - i);
    // Handlers see arguments first to last in their declared types. With three arguments, args[0]
    // comes from rgvarg[2] and args[2] from rgvarg[0].
    HRESULT hr = variant_change_type(&args[i], &params->rgvarg[slot], member->params[i]);
    if (hr < 0) {
      for (auto& a : args) variant_clear(&a);
      // Reports the position in rgvarg, not the position in the declared parameter list.
      if (arg_error) *arg_error = slot;
      return DISP_E_TYPEMISMATCH;
    }
  }
  VARIANT out;
  // The handler only borrows the arguments; they are cleared right after it returns, so it must
  // copy or AddRef what it wants to keep.
  HRESULT hr = entry->handler(object, args, &out);
  for (auto& a : args) variant_clear(&a);
  if (hr >= 0 && member->result != VT_EMPTY && result) {
    // The caller's old value is freed first, then out is handed over bit by bit. Its string or
    // reference now belongs to the caller, so out must not be cleared on this path.
    variant_clear(result);
    *result = out;
  } else {
    variant_clear(&out);
  }
  return hr;
}

// ---- Connection point.

com_connection_point::com_connection_point(IUnknown* container, const IID& iid) : container_(container), iid_(iid) {}

// Gives back the table entries, each of which holds a reference to a sink.
com_connection_point::~com_connection_point() { unadvise_all(); }

HRESULT com_connection_point::QueryInterface(const IID& iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
    *out = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

// The point lives inside its container: references go to the container.
ULONG com_connection_point::AddRef() { return container_ ? container_->AddRef() : ++refs_; }
// Without a container the point counts for itself but does not delete itself at zero; its lifetime
// is up to whoever holds it.
ULONG com_connection_point::Release() { return container_ ? container_->Release() : --refs_; }

HRESULT com_connection_point::GetConnectionInterface(IID* iid) {
  if (!iid) return E_POINTER;
  *iid = iid_;
  return S_OK;
}

HRESULT com_connection_point::Advise(IUnknown* sink, DWORD* cookie) {
  if (!sink || !cookie) return E_POINTER;
  void* p = nullptr;
  // The sink must answer the event interface or IDispatch.
  if (sink->QueryInterface(iid_, &p) < 0 && sink->QueryInterface(IID_IDispatch, &p) < 0) return CONNECT_E_ADVISELIMIT;
  auto* disp = static_cast<IDispatch*>(p);
  DWORD table_cookie = 0;
  // The table takes its own reference and notes the calling thread as the owner, so Advise must
  // run on a thread that has called com_initialize. Otherwise the error comes back and no cookie
  // is issued.
  HRESULT hr = com_git_register(disp, IID_IDispatch, &table_cookie);
  // Drops the reference from QueryInterface; the table's own one keeps the sink alive.
  disp->Release();
  if (hr < 0) return hr;
  std::lock_guard<std::mutex> lock(lock_);
  *cookie = next_cookie_++;
  sinks_.push_back({*cookie, table_cookie});
  return S_OK;
}

HRESULT com_connection_point::Unadvise(DWORD cookie) {
  DWORD table_cookie = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = std::find_if(sinks_.begin(), sinks_.end(), [&](const auto& s) { return s.first == cookie; });
    if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
    table_cookie = it->second;
    sinks_.erase(it);
  }
  // Revoking releases the sink, which can run foreign code that calls back into this object. It
  // happens after lock_ is dropped because std::mutex cannot be taken twice by one thread.
  com_git_revoke(table_cookie);
  return S_OK;
}

void com_connection_point::unadvise_all() {
  std::vector<std::pair<DWORD, DWORD>> gone;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Swapping empties the list under the lock, so a second call finds nothing and no entry is
    // revoked twice.
    gone.swap(sinks_);
  }
  for (auto& s : gone) com_git_revoke(s.second);
}

size_t com_connection_point::sink_count() const {
  std::lock_guard<std::mutex> lock(lock_);
  return sinks_.size();
}

// Calls the sinks in the order they were advised and returns the last usable integer answer, or 0
// if there is none. A sink that fails leaves the earlier answer in place.
std::int32_t com_connection_point::fire(DISPID id, const std::vector<std::int32_t>& args) {
  std::vector<std::pair<DWORD, DWORD>> sinks;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Works on a copy so that a sink may call Advise or Unadvise while it is being called. A sink
    // added during the round waits for the next event.
    sinks = sinks_;
  }
  std::int32_t last = 0;
  for (auto& s : sinks) {
    IDispatch* sink = nullptr;
    // A cookie revoked since the copy was made fails here and is skipped.
    if (com_git_get(s.second, IID_IDispatch, reinterpret_cast<void**>(&sink)) < 0 || !sink) continue;
    std::vector<VARIANT> v(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      // Arguments go in last first, as invoke expects them: {10, 20} is stored as v[0] = 20, v[1]
      // = 10.
      v[args.size() - 1 - i].vt = VT_I4;
      v[args.size() - 1 - i].lVal = args[i];
    }
    DISPPARAMS p;
    p.rgvarg = v.empty() ? nullptr : v.data();
    p.cArgs = static_cast<UINT>(v.size());
    VARIANT result;
    HRESULT hr = sink->Invoke(id, IID_IUnknown, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &p, &result, nullptr, nullptr);
    if (hr >= 0) {
      VARIANT as_int;
      if (variant_change_type(&as_int, &result, VT_I4) >= 0) last = as_int.lVal;
      else if (result.vt == VT_EMPTY) last = 0;
    }
    variant_clear(&result);
    sink->Release();
  }
  return last;
}

// ---- Property bag.

com_property_bag::com_property_bag(std::map<std::string, std::string> values) : values_(std::move(values)) {}

HRESULT com_property_bag::QueryInterface(const IID& iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IPropertyBag) {
    *out = static_cast<IPropertyBag*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG com_property_bag::AddRef() { return ++refs_; }
ULONG com_property_bag::Release() {
  ULONG n = --refs_;
  // The bag owns itself, so it must be created with new and not touched after the final Release.
  if (n == 0) delete this;
  return n;
}

HRESULT com_property_bag::Read(const char16_t* name, VARIANT* value, void*) {
  if (!name || !value) return E_POINTER;
  std::string key = utf16_to_utf8(name);
  for (const auto& [k, v] : values_) {
    if (!text::iequals(k, key)) continue;
    VARIANT text;
    text.vt = VT_BSTR;
    text.bstrVal = bstr_from_utf8(v);
    // The caller's vt on entry is a request for a type: VT_I4 turns the text "42" into lVal 42,
    // and VT_EMPTY means a string. It must be read before the clear below resets it.
    VARTYPE want = value->vt == VT_EMPTY ? static_cast<VARTYPE>(VT_BSTR) : value->vt;
    variant_clear(value);
    // When the conversion fails, the value stays VT_EMPTY because it was cleared just before.
    HRESULT hr = variant_change_type(value, &text, want);
    variant_clear(&text);
    return hr;
  }
  return E_INVALIDARG;
}

HRESULT com_property_bag::Write(const char16_t* name, const VARIANT* value) {
  if (!name || !value) return E_POINTER;
  VARIANT text;
  // Values are kept as text whatever their type, so a VT_I4 of 7 is stored as "7". Types with no
  // text form, such as objects, are refused and the bag stays unchanged.
  HRESULT hr = variant_change_type(&text, value, VT_BSTR);
  if (hr < 0) return hr;
  values_[utf16_to_utf8(name)] = bstr_to_utf8(text.bstrVal);
  variant_clear(&text);
  return S_OK;
}

}  // namespace plat
