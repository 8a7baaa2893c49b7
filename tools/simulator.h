// The instrument's side of the serial link, for tests, benchmarks and tlvsim:
// the link session (link_session.h) and the instrument on a pseudo-terminal
// (pty_instrument.h).
#pragma once

#include "link_session.h"
#include "pty_instrument.h"
