// The lease manager's last-error record: a code per thread, with its text.
#pragma once

enum {
  HL_ERR_NO_MEMORY = 0,
  HL_ERR_NO_LOCK = 1,
  HL_ERR_NO_STORE = 2,
  HL_ERR_NO_ROUTE_CFG = 3,
  HL_ERR_NO_VNK_CFG = 4,
  HL_ERR_ROUTE_ADD = 5,
  HL_ERR_ROUTE_ADD_EXCL = 6,
  HL_ERR_NOT_INIT = 7,
  HL_ERR_INVALID_DATA = 8,
  HL_ERR_VNK_FAILED = 9,
  HL_ERR_DHCP_TRIGGER = 10,
  HL_ERR_FORWARD_INIT = 11,
  HL_ERR_KERNEL_INSTRUCT = 12,
  HL_ERR_INIT_PRODUCT = 13,
  HL_ERR_INIT_RESOURCES = 14,
  HL_ERR_INIT_KERNEL = 15,
  HL_ERR_INIT_VNK_MNGR = 16,
  HL_ERR_INIT_HL_MNGR = 17,
  HL_ERR_INIT_VNK_KERNEL = 18,
  HL_ERR_INIT_KERNEL_IF = 19,
  HL_ERR_INIT_ROUTE = 20,
  HL_ERR_NEXTHOP = 21,
  HL_ERR_DNS_SUFFIX = 22,
  HL_ERR_DNS_SERVERS = 23,
  HL_ERR_ROUTE_APPLY = 24,
  HL_ERR_TIMEOUT = 25,
};

void hl_set_error(int code);
// The calling thread's last code, -1 when none was set.
int hl_get_error();
const char* hl_error_text(int code);
