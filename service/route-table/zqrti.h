// zqrti: the route table interface. Lists the IPv4 forward table to a
// parser, adds and deletes routes, changes a route's metric, sets an
// interface's metric, and gives the texts of its result codes. All
// addresses are in network byte order. Used from the event-loop thread.
#pragma once

#include <cstdint>

// Result codes (texts from zqrti_error_text).
enum {
  ZQRTI_OK = 0,
  ZQRTI_INVALID_PARAM = 1,
  ZQRTI_UNKNOWN = 2,
  ZQRTI_INIT_ROUTING = 3,
  ZQRTI_UNKNOWN_IF = 4,
  ZQRTI_NO_MEMORY = 5,
  ZQRTI_IF_TABLE = 6,
  ZQRTI_IF_TABLE_ZQII = 7,
  ZQRTI_OS_ERROR = 8,
  ZQRTI_NOT_SUPPORTED = 9,
  ZQRTI_NOT_IN_TABLE = 10,
  ZQRTI_EXISTS = 11,
  ZQRTI_BAD_GATEWAY = 12,
  ZQRTI_IN_USE = 13,
  ZQRTI_OVERFLOW = 14,
};

// "No interface index given" and "no metric given".
enum { ZQRTI_NO_INDEX = -1, ZQRTI_NO_METRIC = -1 };

// One forward-table row as a dump parser gets it.
struct zqrti_route {
  uint32_t destination;
  uint32_t next_hop;
  uint32_t mask;
  uint32_t if_index;
  uint32_t metric;  // the first metric
};
// A parser returns -1 for a row it could not take; the walk goes on.
typedef int (*zqrti_parser)(const zqrti_route* route, void* argument);

// Calls the parser once per row in table order: 0 or -1.
int zqrti_dump(zqrti_parser parser, void* argument);
// Without an interface index, the route goes on the first interface whose
// subnet holds the gateway. The metric defaults to 1.
int zqrti_add_route(uint32_t destination, uint32_t mask, uint32_t gateway, int if_index, int metric);
int zqrti_delete_route(uint32_t destination, uint32_t mask, uint32_t gateway, int if_index);
// Moves the first metric of the route (destination, mask, gateway,
// interface) by +1 or -1; a route not in the table gives 0 and nothing
// changes.
int zqrti_change_route_metric(uint32_t destination, uint32_t mask, uint32_t gateway, int if_index, int direction);
// Sets the interface's metric (automatic metric off). Index 0 gives 1.
int zqrti_set_interface_metric(int if_index, int metric);
// One interface list kept for the calls in between (the route manager's
// apply): 0, 5 or 6; deleting: 0.
int zqrti_CreateStaticIfTable();
int zqrti_DeleteStaticIfTable();
const char* zqrti_error_text(int code);
