// hl_mngr: the lease manager, which turns the gateway's address lease into
// a configured adapter for a tunnel. This header declares what the service
// shell calls at start-up and shutdown. Every call comes from the service's
// event-loop thread (or its worker before the loop runs).
#pragma once

struct T_env;

// The event-loop environment the manager and the adapter code use for
// their timers and handle waits.
void hl_mngr_set_env(T_env* env);
// The route metric method the route manager uses (VNKRTM_METRIC_*).
void hl_mngr_set_metric_set_method(int method);
// 0 initialised (or already), 1 failed. The service passes product id 1.
int hl_mngr_init(unsigned product_id);
// 0; releases every link left.
int hl_mngr_fini();
