// The manager's calls on records and handles: open, create, change,
// delete, query and close. Starting is in svc_start.cpp, controls in
// svc_control.cpp.
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/profile/profile.h"
#include "platform/svc/svc_internal.h"

namespace plat {

namespace svc_internal {

namespace {

// Hands out service handles and carries out the record calls made through them. A handle is a
// pointer to a heap svc_object kept in one mutex-guarded set: the open and create calls add to it,
// object_of checks a handle against it, and svc_close takes it out and frees it. Rights are worked
// out when a handle is made, and later calls test the stored mask. Create, change and delete take
// ManagerLock before they read the record and hold it through their writes, so two such calls
// cannot interleave. Failures are reported through the last error.
std::mutex g_handles_mu;
// Handle values are these raw pointers. A value is looked up here before it is dereferenced, so a
// closed or made-up handle is refused without reading its memory.
std::set<svc_object*> g_handles;

// Moves the object to the heap and registers it. From then on svc_close is what frees it.
SvcHandle new_handle(svc_object o) {
  auto* h = new svc_object(std::move(o));
  std::lock_guard<std::mutex> lock(g_handles_mu);
  g_handles.insert(h);
  return h;
}

// Replaces the generic bits with specific rights. SC_MANAGER_CONNECT is added whatever was asked,
// so a request of 0 still gives a handle that svc_open accepts. GENERIC_READ stays within
// kUserManagerAccess, while GENERIC_WRITE brings in SC_MANAGER_CREATE_SERVICE and so needs an
// administrator.
DWORD map_manager_access(DWORD a) {
  DWORD r = (a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL)) | SC_MANAGER_CONNECT;
  if (a & GENERIC_READ) r |= READ_CONTROL | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
  if (a & GENERIC_WRITE) r |= READ_CONTROL | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
  if (a & GENERIC_EXECUTE) r |= READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
  if (a & GENERIC_ALL) r |= SC_MANAGER_ALL_ACCESS;
  return r;
}

// Unlike the manager mapping, this adds no right by default: a request of 0 gives a handle with an
// empty mask. GENERIC_EXECUTE brings in SERVICE_START, which is outside kUserServiceAccess, so it
// needs an administrator.
DWORD map_service_access(DWORD a) {
  DWORD r = a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (a & GENERIC_READ)
    r |= READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
         SERVICE_ENUMERATE_DEPENDENTS;
  if (a & GENERIC_WRITE) r |= READ_CONTROL | SERVICE_CHANGE_CONFIG;
  if (a & GENERIC_EXECUTE)
    r |= READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
  if (a & GENERIC_ALL) r |= SERVICE_ALL_ACCESS;
  return r;
}

// What a user who is not an administrator may hold.
constexpr DWORD kUserManagerAccess =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
// Starting, stopping, pausing, changing and deleting are left out. A request with one of them
// fails as a whole for an ordinary user; it is not cut down to the allowed part.
constexpr DWORD kUserServiceAccess = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS |
                                     SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;

// One bit outside user_allowed is enough to require an administrator. That lookup is skipped when
// the mask is already within bounds.
bool access_allowed(DWORD granted, DWORD user_allowed) {
  return (granted & ~user_allowed) == 0 || profile::user_is_admin();
}

// The record of a service that a call changes or deletes; a service marked
// for deletion (or removed since the open) refuses.
DWORD read_for_change(const svc_object* o, Record* r) {
  // A host service is opened by its built-in name because no record was found, so there is nothing
  // here to change.
  if (o->host) return ERROR_ACCESS_DENIED;
  DWORD e = read_record(o->name, r);
  if (e == ERROR_SERVICE_DOES_NOT_EXIST || (!e && r->delete_flag)) return ERROR_SERVICE_MARKED_FOR_DELETE;
  return e;
}

}  // namespace

// The object of a handle of the wanted kind holding `need`; null with the
// last error set otherwise.
svc_object* object_of(SvcHandle h, bool manager, DWORD need) {
  std::lock_guard<std::mutex> lock(g_handles_mu);
  // The order of the tests matters: h is dereferenced only once it is found in the set. A service
  // handle given where a manager is wanted counts as invalid, not as denied.
  if (!h || !g_handles.count(h) || h->manager != manager) {
    set_last_error(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Every bit of `need` must be held; having some of them is not enough.
  if ((h->access & need) != need) {
    set_last_error(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return h;
}

}  // namespace svc_internal

using namespace svc_internal;

// Accepts only this machine and the ServicesActive database. A null or empty machine means the
// local one, and a null database means the default. Names are checked before rights, so a wrong
// machine is reported even to a user who would be denied.
SvcHandle svc_open_manager(const char* machine, const char* database, DWORD access) {
  if (machine && *machine) {
    // Leading backslashes are dropped, so \\HOST compares as HOST.
    std::string_view m(machine);
    while (!m.empty() && m.front() == '\\') m.remove_prefix(1);
    char host[256] = {0};
    // The size passed is one less than the buffer, so the last byte stays zero and the name is
    // terminated even if it is cut short.
    gethostname(host, sizeof host - 1);
    if (!same_name(m, host) && !same_name(m, "localhost") && m != "." && m != "127.0.0.1")
      return no_handle(RPC_S_SERVER_UNAVAILABLE);
  }
  if (database && !same_name(database, "ServicesActive")) return no_handle(ERROR_DATABASE_DOES_NOT_EXIST);
  DWORD granted = map_manager_access(access);
  if (!access_allowed(granted, kUserManagerAccess)) return no_handle(ERROR_ACCESS_DENIED);
  svc_object o;
  o.manager = true;
  o.access = granted;
  set_last_error(ERROR_SUCCESS);
  return new_handle(std::move(o));
}

// Does not look at delete_flag, so a service marked for deletion can still be opened and queried;
// the calls that change it refuse later.
SvcHandle svc_open(SvcHandle manager, const char* name, DWORD access) {
  if (!object_of(manager, true, SC_MANAGER_CONNECT)) return nullptr;
  if (!valid_name(name)) return no_handle(ERROR_INVALID_NAME);
  Record r;
  DWORD e = read_record(name, &r);
  // A real record wins over the built-in table. Only when "Dhcp" has no record, for example, does
  // it become a host service, whose status comes from host_status and whose changes are refused.
  bool host = e == ERROR_SERVICE_DOES_NOT_EXIST && host_service(name);
  if (e && !host) return no_handle(e);
  DWORD granted = map_service_access(access);
  if (!access_allowed(granted, kUserServiceAccess)) return no_handle(ERROR_ACCESS_DENIED);
  svc_object o;
  o.access = granted;
  o.name = name;
  o.host = host;
  set_last_error(ERROR_SUCCESS);
  return new_handle(std::move(o));
}

// Checks all arguments and the wanted access before taking the lock, then tests for an existing
// service and writes the record under it. A refused request therefore leaves nothing in the
// registry.
SvcHandle svc_create(SvcHandle manager, const char* name, const char* display_name, DWORD access,
                     DWORD service_type, DWORD start_type, DWORD error_control, const char* binary_path,
                     const char* load_order_group, DWORD* tag_id, const char* dependencies,
                     const char* account, const char* password) {
  (void)password;  // never stored
  if (!object_of(manager, true, SC_MANAGER_CREATE_SERVICE)) return nullptr;
  if (!valid_name(name)) return no_handle(ERROR_INVALID_NAME);
  // An empty display name counts as none and falls back to the service name, so DisplayName gets a
  // value either way.
  std::string display = display_name && *display_name ? display_name : name;
  if (display.size() > kMaxNameLen) return no_handle(ERROR_INVALID_NAME);
  if (DWORD e = check_config(service_type, start_type, error_control, account)) return no_handle(e);
  // Tags are not handed out: a caller that passes tag_id is refused, not left with an unset value.
  if (!binary_path || !*binary_path || tag_id) return no_handle(ERROR_INVALID_PARAMETER);
  std::vector<std::string> dep_services, dep_groups;
  if (DWORD e = parse_dependencies(dependencies, name, &dep_services, &dep_groups)) return no_handle(e);
  DWORD granted = map_service_access(access);
  if (!access_allowed(granted, kUserServiceAccess)) return no_handle(ERROR_ACCESS_DENIED);

  ManagerLock lock;
  if (lock.error()) return no_handle(lock.error());
  Record existing;
  // Here ERROR_SERVICE_DOES_NOT_EXIST is the result wanted. Success means the name is taken, and
  // any other error is passed on.
  DWORD e = read_record(name, &existing);
  if (e == ERROR_SUCCESS)
    return no_handle(existing.delete_flag ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
  if (e != ERROR_SERVICE_DOES_NOT_EXIST) return no_handle(e);
  if ((e = check_unique(name, name, display))) return no_handle(e);

  Key k;
  // From here e is zero, and each write below runs only while it stays so; the first failure is
  // the one reported.
  if ((e = k.create(record_path(name), nullptr))) return no_handle(e);
  bool win32 = !is_driver(service_type);
  // A Win32 service without an account gets LocalSystem. A driver without one gets an empty name,
  // and ObjectName is then not written.
  std::string object_name = account && *account ? account : (win32 ? "LocalSystem" : "");
  // Type goes last: a key is a service once it has one.
  if (!e) e = write_dword(k.get(), "Start", start_type);
  if (!e) e = write_dword(k.get(), "ErrorControl", error_control);
  if (!e) e = write_string(k.get(), "ImagePath", reg::REG_EXPAND_SZ, binary_path);
  if (!e) e = write_string(k.get(), "DisplayName", reg::REG_SZ, display);
  if (!e) e = write_dependencies(k.get(), dep_services, dep_groups);
  if (!e && load_order_group && *load_order_group) e = write_string(k.get(), "Group", reg::REG_SZ, load_order_group);
  if (!e && !object_name.empty()) e = write_string(k.get(), "ObjectName", reg::REG_SZ, object_name);
  // If an earlier write failed, the key has no Type. read_record then reports no such service, so
  // a later create of the name is not refused as a duplicate.
  if (!e) e = write_dword(k.get(), "Type", service_type);
  // Past this point the record is complete. The state file of an earlier service with the same
  // name is removed, so that its old status is not taken for the new one's.
  if (e) return no_handle(e);
  ::unlink(state_path(name).c_str());

  svc_object o;
  o.access = granted;
  o.name = name;
  set_last_error(ERROR_SUCCESS);
  return new_handle(std::move(o));
}

// SERVICE_NO_CHANGE and null pointers leave a value as it is. Empty strings differ by argument: an
// empty binary path is an error, an empty group or dependency list removes the stored values, and
// an empty account or display name changes nothing.
BOOL svc_change_config(SvcHandle service, DWORD service_type, DWORD start_type, DWORD error_control,
                       const char* binary_path, const char* load_order_group, DWORD* tag_id,
                       const char* dependencies, const char* account, const char* password,
                       const char* display_name) {
  (void)password;
  svc_object* o = object_of(service, false, SERVICE_CHANGE_CONFIG);
  if (!o) return FALSE;
  if (o->host) return fail(ERROR_ACCESS_DENIED);
  if (tag_id || (binary_path && !*binary_path)) return fail(ERROR_INVALID_PARAMETER);
  ManagerLock lock;
  if (lock.error()) return fail(lock.error());
  Record r;
  DWORD e = read_for_change(o, &r);
  if (e) return fail(e);
  // Stored values fill the gaps so that check_config judges the configuration as it will be.
  // Asking only for SERVICE_BOOT_START on a Win32 service fails, because the type comes from the
  // record.
  DWORD type = service_type == SERVICE_NO_CHANGE ? r.type : service_type;
  DWORD start = start_type == SERVICE_NO_CHANGE ? r.start : start_type;
  DWORD errors = error_control == SERVICE_NO_CHANGE ? r.error_control : error_control;
  if ((e = check_config(type, start, errors, account))) return fail(e);
  std::vector<std::string> dep_services, dep_groups;
  if (dependencies && (e = parse_dependencies(dependencies, o->name, &dep_services, &dep_groups))) return fail(e);
  if (display_name && *display_name) {
    if (std::strlen(display_name) > kMaxNameLen) return fail(ERROR_INVALID_NAME);
    // Passing the service as self skips its own record, so setting the display name it already has
    // is no duplicate.
    if ((e = check_unique(o->name, o->name, display_name))) return fail(e);
  }
  Key k;
  // The key is opened for writing only after every check has passed.
  if ((e = k.open(record_path(o->name), reg::KEY_ALL_ACCESS))) return fail(e);
  if (!e && service_type != SERVICE_NO_CHANGE) e = write_dword(k.get(), "Type", type);
  if (!e && start_type != SERVICE_NO_CHANGE) e = write_dword(k.get(), "Start", start);
  if (!e && error_control != SERVICE_NO_CHANGE) e = write_dword(k.get(), "ErrorControl", errors);
  if (!e && binary_path) e = write_string(k.get(), "ImagePath", reg::REG_EXPAND_SZ, binary_path);
  if (!e && load_order_group)
    e = *load_order_group ? write_string(k.get(), "Group", reg::REG_SZ, load_order_group)
                          : delete_value_if_any(k.get(), "Group");
  if (!e && dependencies) e = write_dependencies(k.get(), dep_services, dep_groups);
  if (!e && account && *account) e = write_string(k.get(), "ObjectName", reg::REG_SZ, account);
  if (!e && display_name && *display_name) e = write_string(k.get(), "DisplayName", reg::REG_SZ, display_name);
  if (e) return fail(e);
  set_last_error(ERROR_SUCCESS);
  return TRUE;
}

namespace {

// Opens a record for a configuration change; a service marked for deletion
// refuses.
DWORD open_for_change(svc_object* o, Key* k) {
  // Callers hold ManagerLock, so no other call that takes it can mark or remove the record between
  // this check and the open.
  Record r;
  if (DWORD e = read_for_change(o, &r)) return e;
  return k->open(record_path(o->name), reg::KEY_ALL_ACCESS);
}

// Null leaves the value alone, an empty string deletes it, and other text is written as REG_SZ.
DWORD set_or_delete_string(HKEY key, const char* name, const char* text) {
  if (!text) return ERROR_SUCCESS;
  return *text ? write_string(key, name, reg::REG_SZ, text) : delete_value_if_any(key, name);
}

}  // namespace

// A null description still checks the handle and the record, then succeeds without writing.
BOOL svc_set_description(SvcHandle service, const char* description) {
  svc_object* o = object_of(service, false, SERVICE_CHANGE_CONFIG);
  if (!o) return FALSE;
  ManagerLock lock;
  if (lock.error()) return fail(lock.error());
  Key k;
  DWORD e = open_for_change(o, &k);
  if (!e) e = set_or_delete_string(k.get(), "Description", description);
  if (e) return fail(e);
  set_last_error(ERROR_SUCCESS);
  return TRUE;
}

// The actions array has three cases: null keeps the stored FailureActions, non-null with a count
// of 0 deletes them, and otherwise they are replaced. The reset period is stored only together
// with the actions.
BOOL svc_set_failure_actions(SvcHandle service, const service_failure_actions* actions) {
  svc_object* o = object_of(service, false, SERVICE_CHANGE_CONFIG);
  if (!o) return FALSE;
  if (!actions || (actions->action_count && !actions->actions)) return fail(ERROR_INVALID_PARAMETER);
  if (actions->actions) {
    for (DWORD i = 0; i < actions->action_count; ++i) {
      if (actions->actions[i].type > SC_ACTION_RUN_COMMAND) return fail(ERROR_INVALID_PARAMETER);
      // A restart action needs SERVICE_START on this same handle, so a caller who may not start
      // the service cannot arrange for it to be started.
      if (actions->actions[i].type == SC_ACTION_RESTART && !(o->access & SERVICE_START))
        return fail(ERROR_ACCESS_DENIED);
    }
  }
  ManagerLock lock;
  if (lock.error()) return fail(lock.error());
  Key k;
  DWORD e = open_for_change(o, &k);
  if (!e) e = set_or_delete_string(k.get(), "RebootMessage", actions->reboot_message);
  if (!e) e = set_or_delete_string(k.get(), "FailureCommand", actions->command);
  if (!e && actions->actions) {
    if (actions->action_count == 0) {
      e = delete_value_if_any(k.get(), "FailureActions");
    } else {
      // SERVICE_FAILURE_ACTIONS as Windows stores it: the structure's 32-bit
      // layout with its string slots zero and the array slot holding the
      // array's offset, then the actions.
      Message data;
      // Five 32-bit fields take 20 bytes, hence the array offset of 20. Each action adds 8, so two
      // actions give 36 bytes.
      data.u32(actions->reset_period_s).u32(0).u32(0).u32(actions->action_count).u32(20);
      for (DWORD i = 0; i < actions->action_count; ++i)
        data.u32(actions->actions[i].type).u32(actions->actions[i].delay_ms);
      e = reg::set_value(k.get(), "FailureActions", reg::REG_BINARY, data.bytes().data(),
                         static_cast<DWORD>(data.bytes().size()));
    }
  }
  if (e) return fail(e);
  set_last_error(ERROR_SUCCESS);
  return TRUE;
}

// A stopped service is removed at once; one in any other state only gets DeleteFlag. From then on
// changes, starts and a second delete are refused, and svc_query_status_ex hands the name to
// finish_if_marked once it sees the service stopped.
BOOL svc_delete(SvcHandle service) {
  svc_object* o = object_of(service, false, DELETE);
  if (!o) return FALSE;
  if (o->host) return fail(ERROR_ACCESS_DENIED);
  ManagerLock lock;
  if (lock.error()) return fail(lock.error());
  Record r;
  DWORD e = read_for_change(o, &r);
  if (e) return fail(e);
  // The status is read under ManagerLock, which svc_start also takes, so the service cannot be
  // started between this test and the removal.
  if (effective_status(o->name, r.type).current_state == SERVICE_STOPPED) {
    e = reg::delete_tree(reg::HKEY_LOCAL_MACHINE, record_path(o->name).c_str());
  } else {
    Key k;
    e = k.open(record_path(o->name), reg::KEY_SET_VALUE);
    if (!e) e = write_dword(k.get(), "DeleteFlag", 1);
  }
  if (e) return fail(e);
  set_last_error(ERROR_SUCCESS);
  return TRUE;
}

BOOL svc_query_status(SvcHandle service, service_status* status) {
  service_status_process s;
  // Tested here because the call below gets the address of a local and would not notice a null.
  if (!status) return fail(ERROR_INVALID_PARAMETER);
  if (!svc_query_status_ex(service, &s)) return FALSE;
  *status = plain(s);
  return TRUE;
}

BOOL svc_query_status_ex(SvcHandle service, service_status_process* status) {
  svc_object* o = object_of(service, false, SERVICE_QUERY_STATUS);
  if (!o) return FALSE;
  if (!status) return fail(ERROR_INVALID_PARAMETER);
  if (o->host) {
    *status = host_status();
    return TRUE;
  }
  Record r;
  DWORD e = read_record(o->name, &r);
  // A record removed while the handle was open is not a failure: the status is then worked out
  // with type 0.
  if (e && e != ERROR_SERVICE_DOES_NOT_EXIST) return fail(e);
  *status = effective_status(o->name, e ? 0 : r.type);
  // A query can complete a pending deletion: the service was marked while it ran and has now
  // stopped.
  if (!e && r.delete_flag && status->current_state == SERVICE_STOPPED) finish_if_marked(o->name);
  set_last_error(ERROR_SUCCESS);
  return TRUE;
}

// Ends only the handle; the service and its record are untouched. Erase and delete happen under
// one lock, and a second close finds nothing to erase, so the object is freed once.
BOOL svc_close(SvcHandle handle) {
  std::lock_guard<std::mutex> lock(g_handles_mu);
  if (!handle || !g_handles.erase(handle)) return fail(ERROR_INVALID_HANDLE);
  delete handle;
  return TRUE;
}

}  // namespace plat
