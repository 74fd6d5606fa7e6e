#pragma once
// How many file descriptors this process has open, as the system lists them.
//
// Threads: any.

namespace tarvex {

// The count of open descriptors (the one used to count them not included), or -1 when
// the system does not list them (no /proc).
int OpenDescriptorCount();

}  // namespace tarvex
