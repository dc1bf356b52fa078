#include "platform/module/module.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

#include "platform/base/fd.h"
#include "platform/cabinet/cabinet.h"
#include "platform/error/error.h"

namespace plat::module {

struct Module {
  void* handle = nullptr;
};

namespace {

struct Only {
  int count = 0;
  std::string name;
};

UINT count_entries(void* context, UINT notification, cabinet::UINT_PTR p1, cabinet::UINT_PTR) {
  if (notification == cabinet::SPFILENOTIFY_FILEINCABINET) {
    auto* only = static_cast<Only*>(context);
    only->count++;
    only->name = reinterpret_cast<cabinet::FILE_IN_CABINET_INFO*>(p1)->NameInCabinet;
    return cabinet::FILEOP_SKIP;
  }
  return 0;
}

}  // namespace

Module* load_module_image(std::span<const std::uint8_t> signed_cabinet, std::string* why) {
  Only only;
  if (!cabinet::iterate_cabinet_image(signed_cabinet, "module", count_entries, &only) || only.count != 1) {
    if (why) *why = "not a module cabinet with one entry";
    set_last_error(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  UniqueFd mem(::memfd_create("quillan-module", MFD_CLOEXEC));
  if (!mem) {
    set_last_error_from_errno(errno);
    return nullptr;
  }
  std::string entry;
  if (!cabinet::read_entry_image(signed_cabinet, only.name.c_str(), mem.get())) {
    if (why) *why = "cannot extract " + only.name;
    set_last_error(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", mem.get());
  void* h = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    if (why) *why = ::dlerror();
    set_last_error(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  return new Module{h};
}

void* get_proc_address(Module* module, const char* name) {
  if (!module || !name) {
    set_last_error(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* p = ::dlsym(module->handle, name);
  if (!p) set_last_error(ERROR_PROC_NOT_FOUND);
  return p;
}

BOOL free_library(Module* module) {
  if (!module) {
    set_last_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  ::dlclose(module->handle);
  delete module;
  return TRUE;
}

}  // namespace plat::module
