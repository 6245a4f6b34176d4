// Fuzz support: the AddressSanitizer's quarantine of freed memory for a
// target whose every input allocates and frees megabytes (files opened,
// pages and streams buffered). Included by exactly one file of the target.
//
// The quarantine holds what dozens of such inputs free, so that a use after
// free within an input, or of memory an input before it freed, is still
// found; the default (256 MB) would have every input take fresh pages from
// the system, which costs more than the input itself. Options given at run
// time (ASAN_OPTIONS) come after these and win.
#pragma once

extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=32";
}
