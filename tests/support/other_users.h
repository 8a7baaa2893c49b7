// What a test may do beyond its own user's rights. Each function returns why
// the process may not, for the test to skip with, or "" when it may.
//
// Root is root only over the ids of its user namespace: under `unshare -r`
// (reprotest's domain_host variation, a build in a rootless container) uid 0
// maps to one user outside and nobody else exists, so a chown to nobody fails
// with EINVAL and so does setuid(nobody); and outside the initial namespace no
// root makes a device node.
#pragma once

#include <string>

// Lays out files of another user and becomes that user, as the tests that need
// a second user do: this process is root in its user namespace with CAP_CHOWN,
// CAP_FOWNER, CAP_SETUID and CAP_SETGID, and nobody's uid and gid and the group
// dialout are mapped into the namespace.
std::string CannotActAsOtherUsers();

// For a test that must not run as root, who may open and write anything, and
// so runs as nobody when root starts it: "" for an ordinary user, or for root
// who may become nobody.
std::string CannotLeaveRoot();

// Makes character device nodes: root of the initial user namespace.
std::string CannotMakeDeviceNodes();
