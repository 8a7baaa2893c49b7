// Discovery as one text, for the tests and the benchmark; the programs use the
// survey with its verdicts (port_discovery.h).
#pragma once

#include "port_discovery.h"

// The usable paths of SurveySerialPorts, deviceDirectory + "/" + name, joined by
// single line feeds in directory order; "" when there is none.
std::string ListSerialPorts(const std::string& deviceDirectory = DefaultDeviceDirectory,
                            const std::string& lockDirectory = DefaultLockDirectory);
