// A page's client site for the control's tests: its moniker names the page
// address; its service provider chain leads to a browser with a window.
#pragma once

#include <atomic>
#include <string>

#include "platform/com/com.h"
#include "platform/desktop/desktop.h"

namespace qtest {

class PageMoniker final : public plat::IMoniker {
 public:
  explicit PageMoniker(std::string address) : address_(std::move(address)) {}
  plat::HRESULT QueryInterface(const plat::IID& iid, void** out) override {
    if (iid == plat::IID_IUnknown || iid == plat::IID_IMoniker) return *out = this, AddRef(), plat::S_OK;
    return *out = nullptr, plat::E_NOINTERFACE;
  }
  plat::ULONG AddRef() override { return ++refs_; }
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
  explicit PageSite(std::string address, Browser* browser = nullptr)
      : address_(std::move(address)), browser_(browser) {}
  plat::HRESULT QueryInterface(const plat::IID& iid, void** out) override {
    if (iid == plat::IID_IUnknown || iid == plat::IID_IOleClientSite)
      return *out = static_cast<plat::IOleClientSite*>(this), AddRef(), plat::S_OK;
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
  plat::HRESULT GetContainerDocument(plat::IDispatch** out) override { return *out = nullptr, plat::E_NOTIMPL; }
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
};

}  // namespace qtest
