// The FileSystems group: tlvload-cli saving onto the file systems operators carry
// their files on, with the guest kernel's own drivers on virtio disks: vfat as a
// desktop mounts a stick and with the kernel's defaults, exFAT, NTFS where the
// kernel has ntfs3, and a medium that fails part-way (device-mapper's error target
// behind the good part of a FAT or exFAT image); and NFS version 4.2, which the
// guest's own kernel serves to itself over its loopback interface. tlvsim serves
// inside the guest on a pseudo-terminal, so the transfer costs no emulated serial
// line.
#include "real_drivers_common.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr std::uint64_t DiskSectors = 32768; // 16 MiB each
// What a download brings: large enough that a replaced file reaches past the
// good part of the failing medium, small enough to be quick.
constexpr std::size_t PayloadSize = 96 * 1024;
// The name an operator gives a day's data, in Cyrillic.
const std::string FileName = "Данные 03.01.tlv";
constexpr const char* Operator = "operator"; // uid and gid 1000 in the guest (prepare.sh)

struct Disk {
    const char* image; // in the work directory
    const char* guestDevice;
    const char* maker; // host command, the image path appended
};
const Disk disks[] = {
    {"fs-vfat-desktop.img", "/dev/vda", "mkfs.vfat -n STICK"},
    {"fs-vfat-defaults.img", "/dev/vdb", "mkfs.vfat -n STICK"},
    {"fs-exfat-desktop.img", "/dev/vdc", "mkfs.exfat -L STICK"},
    {"fs-exfat-defaults.img", "/dev/vdd", "mkfs.exfat -L STICK"},
    {"fs-ntfs.img", "/dev/vde", "mkntfs -F -Q -q -L STICK"},
    {"fs-failing-vfat-rename.img", "/dev/vdf", "mkfs.vfat -n STICK"},
    {"fs-failing-vfat-in-place.img", "/dev/vdg", "mkfs.vfat -n STICK"},
    {"fs-failing-exfat-rename.img", "/dev/vdh", "mkfs.exfat -L STICK"},
    {"fs-failing-exfat-in-place.img", "/dev/vdi", "mkfs.exfat -L STICK"},
    {"fs-vfat-ascii.img", "/dev/vdj", "mkfs.vfat -n STICK"},
};

// The kernel's NFS server with no program of its own: the versions, a listener
// and the threads through the nfsd file system, and the export tables written
// straight into the kernel's caches where the export daemon would answer them
// (a client address, each export by path, each export's file handle by its
// fsid). /srv/nfs is the root of the exports (fsid 0), the operator's, exported
// as root may write it; /srv/nfs/squashed (fsid 1) maps root to nobody, as a
// server does by default. The grace period in which a restarted server takes no
// new files is ended at once: this server has no clients to wait for.
const char* const NfsServer =
    "ip link set lo up && mkdir -p /srv/nfs /var/lib/nfs/v4recovery && "
    "mount -t tmpfs -o mode=0755 tmpfs /srv/nfs && mkdir /srv/nfs/squashed && "
    "mount -t tmpfs -o mode=0777 tmpfs /srv/nfs/squashed && chown 1000:1000 /srv/nfs && "
    "mount -t nfsd nfsd /proc/fs/nfsd && cd /proc/fs/nfsd && "
    "echo '-2 -3 +4 +4.1 +4.2' > versions && echo 10 > nfsv4gracetime && "
    "echo 10 > nfsv4leasetime && echo 'tcp 2049' > portlist && "
    "echo 'nfsd 127.0.0.1 2147483647 local' > /proc/net/rpc/auth.unix.ip/channel && "
    // domain, path, expiry, flags, anonymous uid and gid, fsid; the flags 9218
    // are insecure, no_subtree_check and an fsid given (rw, sync and root as root
    // by the bits left out), 9222 adds root_squash
    "echo 'local /srv/nfs 2147483647 9218 65534 65534 0' > /proc/net/rpc/nfsd.export/channel && "
    "echo 'local /srv/nfs/squashed 2147483647 9222 65534 65534 1' > "
    "/proc/net/rpc/nfsd.export/channel && "
    // domain, fsid type 1 (a number), the fsid's four bytes, expiry, path
    "printf 'local 1 \\\\x00000000 2147483647 /srv/nfs\\n' > /proc/net/rpc/nfsd.fh/channel && "
    "printf 'local 1 \\\\x01000000 2147483647 /srv/nfs/squashed\\n' > "
    "/proc/net/rpc/nfsd.fh/channel && "
    "echo 2 > threads && echo Y > v4_end_grace";
const char* const NfsOptions = "vers=4.2,addr=127.0.0.1,clientaddr=127.0.0.1";

std::string Quoted(const std::string& text) {
    return "'" + text + "'";
}

// The command line as the user runs it: root's as it is, the operator's through su.
// command holds no double quote.
std::string As(bool asOperator, const std::string& command) {
    return asOperator ? std::string("su ") + Operator + " -c \"" + command + "\"" : command;
}

class FileSystemsGroup : public ::testing::Test {
protected:
    void SetUp() override {
        Group& group = Groups()["FileSystems"];
        const bool first = !group.machine && group.error.empty();
        if (std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "no qemu-system-x86_64 (package qemu-system-x86: "
                            "scripts/install-missing.sh real-drivers)";
        }
        static std::string diskError;
        if (first && diskError.empty() && !MakeDisks(diskError) && diskError.empty())
            diskError = "no reason given";
        if (!diskError.empty()) {
            GTEST_SKIP() << "cannot make the disk images: " << diskError;
        }
        GuestMachineOptions options;
        for (const Disk& disk : disks)
            options.disks.push_back(WorkDirectory + "/" + disk.image);
        std::string error;
        machine_ = BootGroup("FileSystems", options, error);
        ASSERT_NE(machine_, nullptr) << error;
        if (first) {
            ASSERT_TRUE(StartInstrument()) << machine_->ConsoleTail();
        }
        ASSERT_FALSE(InstrumentTerminal().empty()) << "the instrument did not start";
    }

    // The images, made afresh for each boot: every case starts from an empty
    // file system. A maker that is missing skips the group, naming it.
    static bool MakeDisks(std::string& error) {
        for (const Disk& disk : disks) {
            const std::string path = WorkDirectory + "/" + disk.image;
            std::error_code removed;
            std::filesystem::remove(path, removed);
            if (removed) {
                error = "cannot remove " + path + ": " + removed.message();
                return false;
            }
            const std::string command = "truncate -s " + std::to_string(DiskSectors * 512) + " " +
                                        path + " && PATH=$PATH:/usr/sbin:/sbin " + disk.maker +
                                        " " + path + " >" + path + ".log 2>&1";
            if (std::system(command.c_str()) != 0) {
                error = std::string(disk.maker) + " failed (packages dosfstools, exfatprogs, " +
                        "ntfs-3g: scripts/install-missing.sh real-drivers):\n" +
                        ReadFile(path + ".log");
                return false;
            }
        }
        return true;
    }

    // tlvsim on a pseudo-terminal of its own, one download after another; the
    // terminal open to the operator too.
    bool StartInstrument() {
        const std::string uploaded = UploadPayload(*machine_, MakePayload(PayloadSize));
        const GuestCommandResult started = machine_->Run(
            "mv " + uploaded + " /tmp/fs.payload && mkdir -m 1777 -p /tmp/oplocks && " +
            "(tlvsim --loop --block-size 4096 /tmp/fs.payload >/tmp/fs-sim.out " +
            "2>/tmp/fs-sim.log &) && i=0; while ! grep -q /dev/pts /tmp/fs-sim.out && " +
            "[ $i -lt 200 ]; do usleep 50000; i=$((i+1)); done; " +
            "chmod 666 $(cat /tmp/fs-sim.out) && cat /tmp/fs-sim.out");
        if (!started.finished || started.status != 0)
            return false;
        InstrumentTerminal() = Lines(started.output).at(0);
        return true;
    }

    // The guest's NFS server, started once; skipped where the kernel has none.
    void ServeNfs() {
        static bool serving = false;
        if (serving)
            return;
        if (machine_->Run("grep -qw nfsd /proc/filesystems").status != 0) {
            GTEST_SKIP() << "this kernel has no NFS server";
        }
        const GuestCommandResult started = machine_->Run(NfsServer);
        ASSERT_TRUE(started.finished && started.status == 0)
            << Describe(started) << machine_->Run("dmesg | tail -n 5").output;
        serving = true;
    }

    // What tlvsim said so far: a line for each download it served.
    std::string InstrumentLog() { return machine_->Run("cat /tmp/fs-sim.log").output; }

    // The pseudo-terminal that tlvsim serves on, for the whole group.
    static std::string& InstrumentTerminal() {
        static std::string path;
        return path;
    }

    GuestCommandResult Download(bool asOperator, const std::string& output) {
        return machine_->Run(
            As(asOperator, DownloadCommand(InstrumentTerminal(), 115200, Quoted(output)) +
                               " --lock-dir /tmp/oplocks"),
            180s);
    }

    // Mounts device at point (made if need be); false with the reason in error.
    bool Mount(const std::string& type, const std::string& options, const std::string& device,
               const std::string& point, std::string& error) {
        const GuestCommandResult mounted =
            machine_->Run("mkdir -p " + point + " && mount -t " + type +
                          (options.empty() ? "" : " -o " + options) + " " + device + " " + point);
        if (mounted.finished && mounted.status == 0)
            return true;
        error = Describe(mounted) + machine_->Run("dmesg | tail -n 5").output;
        return false;
    }

    // The file system written out and read in again: what the cases read back
    // afterwards comes from the disk, not from the kernel's caches.
    bool Remount(const std::string& type, const std::string& options, const std::string& device,
                 const std::string& point, std::string& error) {
        const GuestCommandResult unmounted = machine_->Run("umount " + point);
        if (!unmounted.finished || unmounted.status != 0) {
            error = "umount: " + Describe(unmounted);
            return false;
        }
        return Mount(type, options, device, point, error);
    }

    // Owner, group and mode, as "uid gid mode".
    std::string Attributes(const std::string& path) {
        return machine_->Run("stat -c '%u %g %a' " + Quoted(path)).output;
    }

    std::set<std::string> Entries(const std::string& folder) {
        // find, not ls: busybox's ls shows a name that it takes for unprintable
        // (Cyrillic among them) with question marks.
        const std::vector<std::string> lines =
            Lines(machine_->Run("cd " + folder + " && find . -mindepth 1 -maxdepth 1").output);
        std::set<std::string> entries;
        for (const std::string& line : lines)
            entries.insert(line.rfind("./", 0) == 0 ? line.substr(2) : line);
        return entries;
    }

    GuestMachine* machine_ = nullptr;
};

// ---- saves onto the sticks' file systems ------------------------------------

struct StickCase {
    const char* name;
    const char* device;
    const char* type;
    const char* options; // as mount -o takes them; empty for the kernel's defaults
    bool asOperator;     // saved by the operator, else by root
    // What becomes of a Cyrillic name: the kernel's defaults depend on how it was
    // built (Debian's FAT defaults take UTF-8 names); an ASCII-only mount cannot
    // hold it at all.
    enum { Saved, Refused, SavedOrRefused } cyrillicName;
};
PRINT_ROW_BY_NAME(StickCase)

class FileSystemsStick : public FileSystemsGroup, public ::testing::WithParamInterface<StickCase> {
protected:
    void SetUp() override {
        FileSystemsGroup::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        const StickCase& c = GetParam();
        point_ = std::string("/mnt/") + c.name;
        if (machine_->Run("grep -qw " + std::string(c.type) + " /proc/filesystems").status != 0) {
            GTEST_SKIP() << "this kernel has no " << c.type << " driver ("
                         << Lines(machine_->Run("uname -r").output).at(0) << ")";
        }
        if (std::string(c.type) == "nfs4") {
            ASSERT_NO_FATAL_FAILURE(ServeNfs());
            if (IsSkipped())
                return;
        }
        if (machine_->Run("grep -q ' " + point_ + " ' /proc/mounts").status != 0) {
            std::string error;
            ASSERT_TRUE(Mount(c.type, c.options, c.device, point_, error)) << error;
        }
    }

    // A folder of its own for the case, made by whoever saves into it.
    std::string Folder(const std::string& name) {
        const StickCase& c = GetParam();
        const std::string folder = point_ + "/" + name;
        const GuestCommandResult made = machine_->Run(As(c.asOperator, "mkdir -p " + folder));
        EXPECT_EQ(made.status, 0) << Describe(made);
        return folder;
    }

    bool RemountHere(std::string& error) {
        const StickCase& c = GetParam();
        return Remount(c.type, c.options, c.device, point_, error);
    }

    std::string point_;
};

// A new file with a Cyrillic name: saved under that very name and read back from
// the disk byte for byte, nothing else left in the folder; or, where the mount's
// character set cannot hold the name, refused before the instrument is asked,
// with the save-failure message naming the file, and nothing made under another
// name.
TEST_P(FileSystemsStick, NewFileReadsBackByteForByte) {
    const StickCase& c = GetParam();
    const std::string folder = Folder("new");
    const std::string target = folder + "/" + FileName;
    const std::size_t served = InstrumentLog().size();
    const GuestCommandResult result = Download(c.asOperator, target);
    ASSERT_TRUE(result.finished) << Describe(result);
    std::string error;
    ASSERT_TRUE(RemountHere(error)) << error;
    const std::set<std::string> entries = Entries(folder);
    std::printf("[ saved   ] %s: status %d, folder holds %zu entries%s%s\n", c.name, result.status,
                entries.size(), result.output.empty() ? "" : ", said: ", result.output.c_str());

    if (c.cyrillicName == StickCase::Refused ||
        (result.status != 0 && c.cyrillicName == StickCase::SavedOrRefused)) {
        EXPECT_EQ(result.status, 1) << Describe(result);
        EXPECT_EQ(InstrumentLog().size(), served)
            << "refused before the request: the instrument served again:\n"
            << InstrumentLog();
        EXPECT_EQ(result.output.rfind("Не удалось сохранить файл\n", 0), 0) << result.output;
        EXPECT_NE(result.output.find(target), std::string::npos) << "the message names the file:\n"
                                                                 << result.output;
        EXPECT_TRUE(entries.empty()) << "nothing saved under another name: " << *entries.begin();
        return;
    }
    ASSERT_EQ(result.status, 0) << Describe(result);
    EXPECT_EQ(result.output, "") << "a new file has nothing to report";
    EXPECT_EQ(entries, std::set<std::string>{FileName}) << "the name as given, nothing else";
    const auto file = GuestFile(*machine_, Quoted(target));
    ASSERT_TRUE(file.has_value()) << "no file under the name given";
    const std::string payload = MakePayload(PayloadSize);
    EXPECT_EQ(file->size(), payload.size());
    EXPECT_TRUE(*file == payload) << "the file differs from what was sent";
}

// An existing file, larger than the download, replaced: the disk holds the
// download exactly (no old tail), under the same name, nothing else left in the
// folder. What it keeps: the owner, group and mode read as before, or the success
// message says what was not kept; a note where all was kept would be false.
TEST_P(FileSystemsStick, ReplacedFileIsTheDownloadAndKeepsOrSaysWhatItDidNot) {
    const StickCase& c = GetParam();
    const std::string folder = Folder("replace");
    // A name that the mount can hold.
    const std::string name = c.cyrillicName == StickCase::Refused ? "data 03.01.tlv" : FileName;
    const std::string target = folder + "/" + name;
    const GuestCommandResult old = machine_->Run(
        As(c.asOperator, "yes old-content | head -c 150000 > " + Quoted(target)) + " && sync");
    ASSERT_EQ(old.status, 0) << Describe(old);
    const std::string before = Attributes(target);

    const GuestCommandResult result = Download(c.asOperator, target);
    ASSERT_TRUE(result.finished && result.status == 0) << Describe(result);
    std::string error;
    ASSERT_TRUE(RemountHere(error)) << error;
    const std::string after = Attributes(target);
    std::printf("[ kept    ] %s: before %s after %s said: %s\n", c.name,
                Lines(before).at(0).c_str(), Lines(after).empty() ? "-" : Lines(after)[0].c_str(),
                result.output.empty() ? "(nothing)\n" : result.output.c_str());

    EXPECT_EQ(Entries(folder), std::set<std::string>{name})
        << "the same name, no temporary file left";
    const auto file = GuestFile(*machine_, Quoted(target));
    ASSERT_TRUE(file.has_value());
    const std::string payload = MakePayload(PayloadSize);
    EXPECT_EQ(file->size(), payload.size()) << "the old file's tail is gone";
    EXPECT_TRUE(*file == payload) << "the file differs from what was sent";
    const bool notedNotKept =
        result.output.find("не все свойства прежнего файла") != std::string::npos;
    if (after == before) {
        EXPECT_EQ(result.output, "") << "all was kept, so nothing is to be said";
    } else {
        EXPECT_TRUE(notedNotKept) << "owner, group or mode changed from " << before << " to "
                                  << after << " and nothing said so:\n"
                                  << result.output;
    }
}

const StickCase stickCases[] = {
    // As a desktop mounts a stick for its user (udisks' choice of options).
    {"VfatAsDesktopMounts", "/dev/vda", "vfat",
     "uid=1000,gid=1000,fmask=0177,dmask=0077,shortname=mixed,utf8,flush", true, StickCase::Saved},
    // mount with no options, by root.
    {"VfatKernelDefaults", "/dev/vdb", "vfat", "", false, StickCase::SavedOrRefused},
    // Names in ASCII only, as kernels built with other FAT defaults mount.
    {"VfatAsciiNames", "/dev/vdj", "vfat", "iocharset=ascii,utf8=0", false, StickCase::Refused},
    {"ExfatAsDesktopMounts", "/dev/vdc", "exfat",
     "uid=1000,gid=1000,fmask=0177,dmask=0077,iocharset=utf8", true, StickCase::Saved},
    {"ExfatKernelDefaults", "/dev/vdd", "exfat", "", false, StickCase::SavedOrRefused},
    {"Ntfs3AsDesktopMounts", "/dev/vde", "ntfs3", "uid=1000,gid=1000,fmask=0177,dmask=0077", true,
     StickCase::Saved},
    // The operator's export, and root saving where the server maps it to nobody.
    {"Nfs4AsOperator", "127.0.0.1:/", "nfs4", NfsOptions, true, StickCase::Saved},
    {"Nfs4RootSquashed", "127.0.0.1:/squashed", "nfs4", NfsOptions, false, StickCase::Saved},
};
INSTANTIATE_TEST_SUITE_P(FileSystems, FileSystemsStick, ::testing::ValuesIn(stickCases), RowName());

// Root replacing the operator's file (mode 0666, in a folder anyone may write) on
// an export that maps root to nobody: the server refuses to give the new file
// the operator as its owner. The download is saved all the same, byte for byte,
// and the success message says that the owner was not kept, as the file now
// shows another one; or, where the old owner was kept after all, says nothing.
TEST_F(FileSystemsGroup, Nfs4RootSquashedReplacingTheOperatorsFileSaysWhatWasNotKept) {
    if (machine_->Run("grep -qw nfs4 /proc/filesystems").status != 0) {
        GTEST_SKIP() << "this kernel has no NFS client";
    }
    ASSERT_NO_FATAL_FAILURE(ServeNfs());
    if (IsSkipped())
        return;
    const std::string point = "/mnt/Nfs4Shared";
    std::string error;
    ASSERT_TRUE(Mount("nfs4", NfsOptions, "127.0.0.1:/squashed", point, error)) << error;
    const std::string target = point + "/shared/" + FileName;
    const GuestCommandResult old = machine_->Run(
        As(true, "mkdir -m 0777 " + point + "/shared && yes old-content | head -c 150000 > " +
                     Quoted(target) + " && chmod 0666 " + Quoted(target)));
    ASSERT_TRUE(old.finished && old.status == 0) << Describe(old);
    const std::string before = Attributes(target);

    const GuestCommandResult result = Download(false, target);
    ASSERT_TRUE(result.finished && result.status == 0) << Describe(result);
    ASSERT_TRUE(Remount("nfs4", NfsOptions, "127.0.0.1:/squashed", point, error)) << error;
    const std::string after = Attributes(target);
    std::printf("[ kept    ] Nfs4RootSquashed, the operator's file: before %s after %s said: %s\n",
                Lines(before).at(0).c_str(), Lines(after).empty() ? "-" : Lines(after)[0].c_str(),
                result.output.empty() ? "(nothing)" : result.output.c_str());
    const auto file = GuestFile(*machine_, Quoted(target));
    ASSERT_TRUE(file.has_value());
    EXPECT_TRUE(*file == MakePayload(PayloadSize)) << "the file differs from what was sent";
    if (after == before) {
        EXPECT_EQ(result.output, "") << "all was kept, so nothing is to be said";
    } else {
        EXPECT_NE(result.output.find("не все свойства прежнего файла"), std::string::npos)
            << "the file changed from " << before << " to " << after << " and nothing said so:\n"
            << result.output;
        if (Lines(before).at(0).substr(0, 10) != Lines(after).at(0).substr(0, 10)) {
            EXPECT_NE(result.output.find("владелец"), std::string::npos)
                << "the owner changed and the note does not name it:\n"
                << result.output;
        }
    }
    machine_->Run("umount " + point);
}

// ---- a medium that fails part-way -------------------------------------------

struct FailingCase {
    const char* name;
    std::size_t disk; // index in disks
    const char* type;
    const char* options;
    // The operator in a folder that takes no new files (dmask): the file is
    // written in place. Root in a folder it may write: by rename.
    bool inPlace;
};
PRINT_ROW_BY_NAME(FailingCase)

class FileSystemsFailingMedium : public FileSystemsGroup,
                                 public ::testing::WithParamInterface<FailingCase> {};

// The old file (16 KiB) is the first on the medium, which reads and writes well
// up to 32 KiB past its end and fails every request beyond. The
// download (96 KiB) fails there, after the whole transfer: the save is never
// reported done, the message names the file and what became of the old one (kept
// as it was, or overwritten in part and so damaged), and no temporary file is
// left that the message does not name.
TEST_P(FileSystemsFailingMedium, OldFileIsNeverReportedSavedAndTheMessageSaysWhatBecameOfIt) {
    const FailingCase& c = GetParam();
    if (machine_->Run("command -v dmsetup").status != 0) {
        GTEST_SKIP() << "no dmsetup in the guest (package dmsetup on the host)";
    }
    const Disk& disk = disks[c.disk];
    const std::string name = std::string("failing") + c.name;
    const std::string device = "/dev/mapper/" + name;
    const std::string point = "/mnt/" + name;
    const std::string target = point + "/" + FileName;
    constexpr std::uint64_t oldSize = 16 * 1024;
    const std::string oldContent = [&] {
        std::string text;
        while (text.size() < oldSize)
            text += "old-content\n";
        return text.substr(0, oldSize);
    }();

    // Sound first: the old file written while every sector works.
    const std::string sectors = std::to_string(DiskSectors);
    const GuestCommandResult created = machine_->Run(
        "dmsetup create --noudevsync " + name + " --table '0 " + sectors + " linear " +
        disk.guestDevice + " 0' && dmsetup mknodes " + name + " && ls " + device);
    ASSERT_TRUE(created.finished && created.status == 0) << Describe(created);
    std::string error;
    ASSERT_TRUE(Mount(c.type, c.options, device, point, error)) << error;
    const GuestCommandResult written =
        machine_->Run("yes old-content | head -c " + std::to_string(oldSize) + " > " +
                      Quoted(target) + " && sync && portstate lastsector " + Quoted(target));
    ASSERT_TRUE(written.finished && written.status == 0) << Describe(written);
    // Then everything from 32 KiB past the old file's last sector on fails: the
    // folders and allocation tables lie before it, the new file's clusters after.
    const std::uint64_t good = std::stoull(written.output) + 1 + 64;
    ASSERT_LT(good, DiskSectors) << "the old file lies at the medium's end";
    const GuestCommandResult failing = machine_->Run(
        "umount " + point + " && printf '0 " + std::to_string(good) + " linear " +
        disk.guestDevice + " 0\\n" + std::to_string(good) + " " +
        std::to_string(DiskSectors - good) + " error\\n' > /tmp/" + name + ".table && dmsetup " +
        "suspend " + name + " && dmsetup reload " + name + " /tmp/" + name + ".table && dmsetup " +
        "resume " + name + " && dmsetup table " + name);
    ASSERT_TRUE(failing.finished && failing.status == 0) << Describe(failing);
    ASSERT_TRUE(Mount(c.type, c.options, device, point, error)) << error;
    ASSERT_EQ(GuestFile(*machine_, Quoted(target)).value_or("(unreadable)"), oldContent)
        << "the old file must read well on the failing medium before the save";

    const GuestCommandResult result = Download(c.inPlace, target);
    ASSERT_TRUE(result.finished) << Describe(result);
    const std::set<std::string> left = Entries(point);
    const GuestCommandResult unmounted = machine_->Run("umount " + point);
    ASSERT_TRUE(Mount(c.type, c.options, device, point, error)) << error;
    const std::optional<std::string> now = GuestFile(*machine_, Quoted(target));
    const bool oldKept = now == oldContent;
    std::printf("[ failing ] %s: status %d, umount status %d, old file %s, said:\n%s\n", c.name,
                result.status, unmounted.status,
                oldKept ? "kept" : (now ? "changed" : "unreadable"), result.output.c_str());

    EXPECT_EQ(result.status, 1) << "the save failed and must not be reported done:\n"
                                << Describe(result);
    EXPECT_EQ(result.output.rfind("Не удалось сохранить файл\n", 0), 0) << result.output;
    EXPECT_NE(result.output.find(target), std::string::npos) << "the message names the file:\n"
                                                             << result.output;
    // The system's text, in the guest's language (it has no Russian locale).
    EXPECT_TRUE(result.output.find("Ошибка ввода/вывода") != std::string::npos ||
                result.output.find("Input/output error") != std::string::npos)
        << "the medium's error is named:\n"
        << result.output;
    const bool saysDamaged = result.output.find("поврежд") != std::string::npos;
    if (oldKept) {
        EXPECT_FALSE(saysDamaged) << "the old file is whole, and the message must not say "
                                     "otherwise:\n"
                                  << result.output;
    } else {
        EXPECT_TRUE(saysDamaged) << "the old file was overwritten in part, and the message must "
                                    "say it may be damaged:\n"
                                 << result.output;
    }
    if (!c.inPlace) {
        EXPECT_TRUE(oldKept) << "a save by rename never touches the old file";
    }
    for (const std::string& entry : left) {
        if (entry != FileName) {
            EXPECT_NE(result.output.find(entry), std::string::npos)
                << "left on the medium and not named in the message: " << entry;
        }
    }

    machine_->Run("umount " + point + "; dmsetup remove " + name);
}

const FailingCase failingCases[] = {
    {"VfatByRename", 5, "vfat", "shortname=mixed,utf8", false},
    {"VfatInPlace", 6, "vfat", "uid=1000,gid=1000,fmask=0177,dmask=0277,shortname=mixed,utf8",
     true},
    {"ExfatByRename", 7, "exfat", "", false},
    {"ExfatInPlace", 8, "exfat", "uid=1000,gid=1000,fmask=0177,dmask=0277", true},
};
INSTANTIATE_TEST_SUITE_P(FileSystems, FileSystemsFailingMedium, ::testing::ValuesIn(failingCases),
                         RowName());

} // namespace
