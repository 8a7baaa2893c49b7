// The defaults that the programs of the package share.
#pragma once

// Where the serial device nodes are looked for.
inline constexpr char DefaultDeviceDirectory[] = "/dev";

// Where lock files "LCK..<node>" live, as lock-aware programs on Linux keep them.
inline constexpr char DefaultLockDirectory[] = "/var/lock";

// The line speed in bit/s when nobody chose one: the instrument's own setting
// unless the operator changed it there.
inline constexpr int DefaultLineSpeed = 115200;
