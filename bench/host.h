#pragma once

#include <string>

// The processor's model as the system names it: /proc/cpuinfo's "model
// name", else the CPUID brand string on x86-64, else "unknown". A program
// run under user-mode emulation on another architecture sees the host's
// /proc/cpuinfo; it then says so rather than pass that machine off as its own.
std::string processorModel();
