// vnkrtm: the route manager. This header holds what the service shell
// hands to it through the lease manager: the route metric method, the
// REG_DWORD MetricSetMethod of the service key.
#pragma once

enum {
  VNKRTM_METRIC_DELETE_AND_CREATE = 0,  // "delete and create"
  VNKRTM_METRIC_MODIFY = 1,             // "modify existing route" (the default)
};
