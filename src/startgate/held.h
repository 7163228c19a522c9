#pragma once
// How many of a gate's slots are held right now, read from the kernel's
// table of file locks, so counting takes no lock itself and never makes a
// starting worker pass over a slot.
#include <string_view>

#include "startgate/gate.h"

namespace quorvex::startgate {

// procLocks: the text of /proc/locks. Slot files that do not exist are free.
int HeldSlots(const Store& s, std::string_view procLocks);

}  // namespace quorvex::startgate
