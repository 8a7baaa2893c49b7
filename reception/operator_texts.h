// The operator's words for what the serial layer found: why a port cannot be
// opened, why a rate cannot be used, why a port is or is not listed. The serial
// layer gives codes, holders and verdicts; every Russian sentence about them is
// here, for the desktop program and the tools alike.
#pragma once

#include "blockserial.h"
#include "port_discovery.h"

#include <string>
#include <string_view>

// text with every character that could act on a terminal or split a line
// written as an escape instead: a backslash as "\\", line feed, carriage
// return and tab as "\n", "\r", "\t", every other control character (C0, DEL,
// C1) and every byte that is not part of valid UTF-8 as "\xHH". Anything else,
// Cyrillic included, stays as it is. The bytes can be read back unambiguously.
std::string EscapeControlCharacters(std::string_view text);

// The operator's description of a failed open with errno code, for the failures
// an operator can act on: the port is not there, not ours to use, or in use by
// another program. Empty for any other code: the system's text then stands.
// Names in it are escaped (EscapeControlCharacters).
std::string DescribeOpenFailure(int code, const SerialFailure& failure);

// The description of a rate that the port's hardware cannot make.
std::string DescribeImpossibleRate(int rate, int running);

// The description of the serial object's last error: the operator's words
// where the failure is one the operator can act on, else the system's text.
std::string DescribeSerialError(const TBlockSerial& serial);

// One line of text: why a candidate was or was not listed. Names in it are
// escaped, so that it is one line whatever the device or process is called.
std::string DescribeVerdict(const PortCandidate& candidate);
