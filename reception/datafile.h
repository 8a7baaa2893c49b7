// The data-file stage: the received bytes checked and converted into lines
// (conversion.h), and the file they go to replaced safely (safe_replace.h).
#pragma once

#include "conversion.h"
#include "safe_replace.h"
