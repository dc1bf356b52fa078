// The waitable object that a registry change notification signals.
//
// For now an eventfd descriptor: a notification adds 1 to its counter, so
// it polls readable. The registry keeps its own duplicate of the descriptor
// until the notification fires or ends, so the caller may close its copy
// at any time.
#pragma once

namespace plat::reg {

using notify_event = int;

}  // namespace plat::reg
