# Tests a cross build leaves out because qemu-user (7.2, Debian 12) lacks what
# they check, not because the architecture differs; CTest reads the list from
# CTestCustom.cmake of the build folder. A real arm64 or armhf machine runs them.
# Value-parameterised tests carry their parameter in the name.
set(CTEST_CUSTOM_TESTS_IGNORE
  # Arbitrary rates: qemu-user translates no termios2 call (TCGETS2, TCSETS2
  # answer ENOSYS), so only rates with a code of their own can be set.
  "test_blockserial.Rows/ConfigureTest.WritesRawModeFlowControlAndExactRate/Worker62500NoFlow  # GetParam() = Worker62500NoFlow"
  "test_blockserial.Rows/ConfigureTest.WritesRawModeFlowControlAndExactRate/UnusualRate12345  # GetParam() = UnusualRate12345"
  "test_blockserial.Rows/PutBackTest.CloseLeavesTheLineAsOpenFoundIt/RateWithoutACodeWritten  # GetParam() = RateWithoutACodeWritten"
  "test_blockserial.Rows/PutBackTest.CloseLeavesTheLineAsOpenFoundIt/RateWithoutACodeFound  # GetParam() = RateWithoutACodeFound"
  # TIOCGEXCL, by which the tests see a port's exclusive use, is unknown to it.
  "test_blockserial.LockFileTest.ExclusiveUseLastsWhileThePortIsOpen"
  "test_cli.CliTest.BusyPortIsRefusedAndLeftUnlistedWhileADownloadRuns"
  # A thread limit stops the emulator's own threads first (qemu reports it
  # itself and aborts, where the program would print its message).
  "test_cli.CliTest.WorkerThreadThatCannotStartIsReported"
  # The emulator installs no seccomp filter of the emulated program, by which
  # these tests take unnamed files or space reservation away.
  "test_datafile.WriteTest.WhereRenameCannotKeepTheFileItIsWrittenInPlace"
  "test_faults.SaveLongPath.PathOf4090BytesWithAndWithoutUnnamedFiles"
)

