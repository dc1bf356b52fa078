// A page's client site for the control's tests: its moniker names the page
// address; its service provider chain leads to a browser with a window.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/desktop/desktop.h"

namespace qtest {

// Fakes the COM objects that surround a control in a web page, so a test can site one without a
// real browser. From a PageSite a control can get the page address through GetMoniker, or go
// through IServiceProvider and two QueryService steps to a Browser whose window the test chose.
// GetContainerDocument hands out the dispatch object given to the site, and ScriptRecorder objects
// linked by their child field can play document, script and function. PageMoniker deletes itself
// at its last Release; the other classes only count, so the test must own them and keep them
// alive.
class PageMoniker final : public plat::IMoniker {
 public:
  explicit PageMoniker(std::string address) : address_(std::move(address)) {}
  plat::HRESULT QueryInterface(const plat::IID& iid, void** out) override {
    if (iid == plat::IID_IUnknown || iid == plat::IID_IMoniker) return *out = this, AddRef(), plat::S_OK;
    return *out = nullptr, plat::E_NOINTERFACE;
  }
  plat::ULONG AddRef() override { return ++refs_; }
  // The count starts at 1 for whoever called new, so the receiver of GetMoniker's result frees it
  // with one Release. The new count is kept in a local because the object may be gone by the
  // return.
  plat::ULONG Release() override {
    plat::ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }
  plat::HRESULT GetDisplayName(void*, plat::IMoniker*, plat::BSTR* name) override {
    *name = plat::bstr_from_utf8(address_);
    return plat::S_OK;
  }

 private:
  std::string address_;
  std::atomic<plat::ULONG> refs_{1};
};

class Browser final : public plat::IWebBrowser2 {
 public:
  explicit Browser(plat::HWND window) : window_(window) {}
  plat::HRESULT QueryInterface(const plat::IID& iid, void** out) override {
    if (iid == plat::IID_IUnknown || iid == plat::IID_IWebBrowser2) return *out = this, AddRef(), plat::S_OK;
    return *out = nullptr, plat::E_NOINTERFACE;
  }
  plat::ULONG AddRef() override { return ++refs; }
  // Counts without deleting, since the test owns the object. The public count lets a test check
  // for references left over.
  plat::ULONG Release() override { return --refs; }
  plat::HRESULT get_HWND(std::intptr_t* w) override {
    *w = reinterpret_cast<std::intptr_t>(window_);
    return plat::S_OK;
  }
  std::atomic<plat::ULONG> refs{1};

 private:
  plat::HWND window_;
};

// The site: without a browser its service provider answers nothing.
class PageSite final : public plat::IOleClientSite, public plat::IServiceProvider {
 public:
  // Browser and document are borrowed: the constructor takes no reference, and both must outlive
  // the site.
  explicit PageSite(std::string address, Browser* browser = nullptr, plat::IDispatch* document = nullptr)
      : address_(std::move(address)), browser_(browser), document_(document) {}
  plat::HRESULT QueryInterface(const plat::IID& iid, void** out) override {
    // With two interface bases, the pointer stored in the void* must be that of the base asked
    // for. IUnknown maps to the same base each time, which keeps COM identity comparisons valid.
    if (iid == plat::IID_IUnknown || iid == plat::IID_IOleClientSite)
      return *out = static_cast<plat::IOleClientSite*>(this), AddRef(), plat::S_OK;
    // Refusing this interface when there is no browser also protects QueryService, which uses
    // browser_ without a null check.
    if (iid == plat::IID_IServiceProvider && browser_)
      return *out = static_cast<plat::IServiceProvider*>(this), AddRef(), plat::S_OK;
    return *out = nullptr, plat::E_NOINTERFACE;
  }
  plat::ULONG AddRef() override { return ++refs; }
  plat::ULONG Release() override { return --refs; }
  plat::HRESULT GetMoniker(plat::DWORD, plat::DWORD which, plat::IMoniker** out) override {
    if (which != plat::OLEWHICHMK_CONTAINER || address_.empty()) return *out = nullptr, plat::E_FAIL;
    *out = new PageMoniker(address_);
    return plat::S_OK;
  }
  plat::HRESULT GetContainerDocument(plat::IDispatch** out) override {
    if (!document_) return *out = nullptr, plat::E_NOTIMPL;
    *out = document_;
    // The caller receives a reference of its own and must release it.
    document_->AddRef();
    return plat::S_OK;
  }
  plat::HRESULT QueryService(const plat::GUID& service, const plat::IID& iid, void** out) override {
    if (service == plat::SID_STopLevelBrowser && iid == plat::IID_IServiceProvider)
      return *out = static_cast<plat::IServiceProvider*>(this), AddRef(), plat::S_OK;
    if (service == plat::IID_IWebBrowserApp && iid == plat::IID_IWebBrowser2)
      return *out = browser_, browser_->AddRef(), plat::S_OK;
    return *out = nullptr, plat::E_NOINTERFACE;
  }
  std::atomic<plat::ULONG> refs{1};

 private:
  std::string address_;
  Browser* browser_;
  plat::IDispatch* document_;
};

// The page's document, its script and one function that records its calls.
class ScriptRecorder final : public plat::IDispatch {
 public:
  plat::HRESULT QueryInterface(const plat::IID& iid, void** out) override {
    if (iid == plat::IID_IUnknown || iid == plat::IID_IDispatch) return *out = this, AddRef(), plat::S_OK;
    return *out = nullptr, plat::E_NOINTERFACE;
  }
  plat::ULONG AddRef() override { return ++refs; }
  plat::ULONG Release() override { return --refs; }
  plat::HRESULT GetTypeInfoCount(plat::UINT* n) override { return *n = 0, plat::S_OK; }
  plat::HRESULT GetTypeInfo(plat::UINT, plat::LCID, const plat::com_type_info**) override { return plat::E_NOTIMPL; }
  // Resolves one name only, names[0], and only while a child is set. The id 7 is private to this
  // class: Invoke has to test for the same number.
  plat::HRESULT GetIDsOfNames(const plat::IID&, const char16_t* const* names, plat::UINT, plat::LCID, plat::DISPID* ids) override {
    std::string n = plat::utf16_to_utf8(names[0]);
    if (!child || n != child_name) return ids[0] = plat::DISPID_UNKNOWN, plat::DISP_E_UNKNOWNNAME;
    ids[0] = 7;
    return plat::S_OK;
  }
  plat::HRESULT Invoke(plat::DISPID id, const plat::IID&, plat::LCID, plat::WORD flags, plat::DISPPARAMS* p, plat::VARIANT* r, void*, plat::UINT*) override {
    // The flags are compared whole, not bit by bit, so a request that combines method and property
    // get ends in DISP_E_MEMBERNOTFOUND.
    if (flags == plat::DISPATCH_PROPERTYGET && id == 7) {
      r->vt = plat::VT_DISPATCH;
      r->pdispVal = child;
      child->AddRef();
      return plat::S_OK;
    }
    if (flags == plat::DISPATCH_METHOD && id == plat::DISPID_VALUE) {
      std::vector<std::string> args;
      // IDispatch passes arguments last first, so the loop runs backwards: of three texts,
      // rgvarg[2] is the first one recorded. Each argument must be a BSTR, because vt is not
      // looked at.
      for (plat::UINT i = p->cArgs; i > 0; --i) args.push_back(plat::bstr_to_utf8(p->rgvarg[i - 1].bstrVal));
      calls.push_back(args);
      return plat::S_OK;
    }
    return plat::DISP_E_MEMBERNOTFOUND;
  }
  std::atomic<plat::ULONG> refs{1};
  // Not owned. It is the object returned for the property child_name; left null, no name resolves.
  plat::IDispatch* child = nullptr;
  std::string child_name;
  std::vector<std::vector<std::string>> calls;
};


}  // namespace qtest
