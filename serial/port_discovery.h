// Finding the serial ports that can be used right now.
#pragma once

#include <string>

// Probes every candidate entry "tty*" of deviceDirectory (names holding an
// upper-case S or A, or "USB") by opening it under its lock file, configuring it
// and writing one zero byte. Returns the usable paths, deviceDirectory + "/" +
// name, joined by single line feeds in directory order; "" when there is none.
std::string ListSerialPorts(const std::string& deviceDirectory = "/dev",
                            const std::string& lockDirectory = "/var/lock");
