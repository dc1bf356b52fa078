// An event sink for tests: records each event (dispatch id, 32-bit
// arguments first first, the thread it ran on) and answers with `answer`,
// or fails with E_FAIL when `fail` is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/com/com.h"
#include "platform/sync/sync.h"

namespace qtest {

class RecordingSink final : public plat::IDispatch {
 public:
  struct call {
    plat::DISPID id;
    std::vector<std::int32_t> args;
    plat::DWORD thread;
  };
  plat::HRESULT QueryInterface(const plat::IID& iid, void** out) override {
    if (iid == plat::IID_IUnknown || iid == plat::IID_IDispatch) return *out = this, AddRef(), plat::S_OK;
    return *out = nullptr, plat::E_NOINTERFACE;
  }
  plat::ULONG AddRef() override { return ++refs; }
  plat::ULONG Release() override { return --refs; }
  plat::HRESULT GetTypeInfoCount(plat::UINT* n) override { return *n = 0, plat::S_OK; }
  plat::HRESULT GetTypeInfo(plat::UINT, plat::LCID, const plat::com_type_info**) override { return plat::E_NOTIMPL; }
  plat::HRESULT GetIDsOfNames(const plat::IID&, const char16_t* const*, plat::UINT, plat::LCID, plat::DISPID*) override {
    return plat::E_NOTIMPL;
  }
  plat::HRESULT Invoke(plat::DISPID id, const plat::IID&, plat::LCID, plat::WORD, plat::DISPPARAMS* p,
                       plat::VARIANT* r, void*, plat::UINT*) override {
    call c{id, {}, plat::current_thread_id()};
    for (plat::UINT i = p ? p->cArgs : 0; i > 0; --i) c.args.push_back(p->rgvarg[i - 1].lVal);
    calls.push_back(c);
    if (fail) return plat::E_FAIL;
    r->vt = plat::VT_I4;
    r->lVal = answer;
    return plat::S_OK;
  }
  std::atomic<plat::ULONG> refs{1};
  std::vector<call> calls;
  std::int32_t answer = 0;
  bool fail = false;
};

}  // namespace qtest
