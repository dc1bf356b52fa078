// The trigger state of one environment, for the module and its tests.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/data/hash.h"
#include "foundation/os/mt.h"
#include "webcontrol/trigger/event_trigger.h"

struct T_trigger_listener {
  T_event_trigger_cb callback;
  void *argument;
  std::uint64_t seq;        // registration
  std::uint64_t delivered;  // last firing delivered (0: none)
  T_trigger_listener *next;
};

struct T_trigger_firing {
  std::uint8_t flags;
  std::uint32_t value;
  std::uint64_t seq;
  T_trigger_firing *next;
};

struct T_trigger_key {
  T_trigger_firing *firings_head, *firings_tail;
  T_trigger_listener *listeners_head, *listeners_tail;
};

struct T_trigger_state {
  T_socket read_end = -1;
  T_socket write_end = -1;
  std::int32_t users = 0;
  hash_table *table = nullptr;  // key -> T_trigger_key; none when torn down
  // Made once under MtGlobalLock, read by any thread before it locks;
  // lives as long as the state.
  std::atomic<MtMutex *> lock{nullptr};
  // A key received in pieces (under the lock).
  unsigned char partial[4] = {};
  int partial_length = 0;
};

// The environment's trigger state, or none before first use.
T_trigger_state *T_event_trigger_state(T_env *env);
