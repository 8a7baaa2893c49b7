// The rule behind JudgePortError, for the tests: a verdict from an error code
// and what the path is. Included by the serial layer and the tests only.
#pragma once

#include "port_verdict.h"

// isLink: the path itself is a symbolic link; targetThere: the path leads to a
// node now; isCharacterDevice: that node is a character device (only looked at
// when it is there).
PortVerdict JudgeProbeError(int error, bool isCharacterDevice, bool isLink, bool targetThere);
