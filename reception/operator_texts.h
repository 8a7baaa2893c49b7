// The operator's words, for the desktop program and the tools alike: what the
// serial layer found (why a port cannot be opened, why a rate cannot be used,
// why a port is or is not listed) and how a download ended. The serial layer
// gives codes, holders and verdicts, the worker outcomes; every Russian
// sentence about them is here.
#pragma once

#include "blockserial.h"
#include "port_discovery.h"

#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace datafile {
struct NotKept;
}

// text with every character that could act on a terminal or split a line
// written as an escape instead: a backslash as "\\", line feed, carriage
// return and tab as "\n", "\r", "\t", every other control character (C0, DEL,
// C1) and every byte that is not part of valid UTF-8 as "\xHH". Anything else,
// Cyrillic included, stays as it is. The bytes can be read back unambiguously.
std::string EscapeControlCharacters(std::string_view text);

// The program the operator is using, for advice that names its controls: the
// desktop program's refresh button, or the command-line tool's --list.
enum class OperatorProgram { Desktop, CommandLine };
// Set once at start by the command-line tools; the desktop program keeps the
// default, Desktop.
void SetOperatorProgram(OperatorProgram program);

// The description of the serial object's last error: the operator's words
// where the failure is one the operator can act on (a port that is not there,
// not ours to use, held by another program; a rate that the port cannot make),
// else the system's text. Names in it are escaped.
std::string DescribeSerialError(const TBlockSerial& serial);

// One line of text: why a candidate was or was not listed. Names in it are
// escaped, so that it is one line whatever the device or process is called.
std::string DescribeVerdict(const PortCandidate& candidate);

// What the desktop program tells the operator when it lists no port: each
// candidate left out (DescribeVerdict), and what to do, one line each.
std::string DescribeNoListedPort(const PortSurvey& survey);

// ---- How a download ended ----------------------------------------------------

// A failure of the port: the description, then the system's code in parentheses.
std::string FormatPortError(const std::string& description, int code);
// No data came within timeoutMs of the request.
std::string FormatTimeOutMessage(int timeoutMs);
// The line went down while the data came.
const char* LinkLostMessage();
// Fixed, so that saying it needs no memory.
const char* OutOfMemoryMessage();
const char* CancelMessage();
// The first line of the message of a saved file; the file's path follows.
const char* SuccessMessage();
// What came is no data at this speed.
const char* SpeedMismatchMessage();

// The message of a file that cannot be saved: the save text, the path and the
// system's reason, one per line; then the link that was not followed, where
// that was the reason (datafile::LinkNotFollowed), and, for a
// datafile::SaveFailure, that the old
// file was being overwritten in place and may be damaged, and the temporary
// file that could not be removed, each with its path. The save dialog refuses
// such a file with it too. Paths in it are escaped.
std::string FormatSaveFailure(const std::string& fileName, const std::system_error& error);

// The message of a download that a failure of the program itself ended: the
// reason's text in it, escaped. Empty for no failure.
std::string FormatFailure(const std::exception_ptr& failure);
// The message of a download whose worker thread could not be started.
std::string FormatStartFailure(const std::error_code& error);

// The line added to the success message when the data ended in silence, with
// no end marker: the file may hold only a part of the data.
std::string NoEndMarkerNote();
// The line added to the success message when the replaced file did not get all
// that the old one had (owner, mode, ACL, extended attributes): the data are
// saved, the rest is named. Empty when everything was kept. Attribute names in
// it are escaped.
std::string NotKeptNote(const datafile::NotKept& notKept);
// The lines that follow a saved file's success message, in order: the missing
// end marker (NoEndMarkerNote), then what the replaced file did not keep (the
// worker's NotKeptText). None when there is nothing to add.
std::vector<std::string> SavedFileNotes(bool endMarkerSeen, const std::string& notKeptText);
