#include "datafile.h"

#include "unique_fd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace datafile {

namespace {

// Windows-1251 characters of the bytes 0x80 to 0xFF. 0x98 is the one byte the code
// page leaves unassigned; it reads as '?' so that every byte yields a character.
constexpr std::array<char16_t, 128> UpperHalf = {
    // 0x80
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, //
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F, //
    // 0x90
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, //
    u'?', 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,   //
    // 0xA0
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, //
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, //
    // 0xB0
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, //
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, //
    // 0xC0 to 0xFF: А to я in alphabetical order, without Ё and ё.
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, //
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, //
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, //
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, //
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, //
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, //
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447, //
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F, //
};

struct DecodeTable {
    std::array<char16_t, 256> chars{};
    constexpr DecodeTable() {
        for (int b = 0; b < 0x80; ++b)
            chars[b] = static_cast<char16_t>(b);
        for (int b = 0x80; b < 0x100; ++b)
            chars[b] = UpperHalf[b - 0x80];
    }
};
constexpr DecodeTable Decode;

// Byte of every character up to U+FFFF; 0 marks "none" (U+0000 is handled apart).
// 64 KiB buys one lookup per character in the write loop instead of a search.
struct EncodeTable {
    std::array<std::uint8_t, 0x10000> bytes{};
    EncodeTable() {
        for (int b = 1; b < 0x100; ++b)
            if (b != 0x98)
                bytes[Decode.chars[b]] = static_cast<std::uint8_t>(b);
    }
};

const EncodeTable& Encoder() {
    static const EncodeTable table;
    return table;
}

// A text of many megabytes is written into fresh memory, and faulting that in one
// 4 KiB page at a time can cost more than the decoding itself, above all under a
// hypervisor. Huge pages cut the number of faults 512-fold. Only whole 2 MiB
// pieces inside the buffer are marked; the call is a hint, and its failure (no
// transparent huge pages) changes nothing.
void AdviseHugePages(void* start, std::size_t length) {
    constexpr std::uintptr_t HugePage = 2 * 1024 * 1024;
    if (length < 2 * HugePage)
        return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(start) + HugePage - 1) & ~(HugePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(start) + length) & ~(HugePage - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

[[noreturn]] void ThrowErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

} // namespace

std::u16string DecodeWindows1251(const std::uint8_t* data, std::size_t size) {
    std::u16string text;
    // One spare character: SetText appends the final LF, and letting the string
    // grow by itself at that point would double its storage.
    text.reserve(size + 1);
    AdviseHugePages(text.data(), (size + 1) * sizeof(char16_t));
    text.resize(size);
    char16_t* out = text.data();
    for (std::size_t i = 0; i < size; ++i)
        out[i] = Decode.chars[data[i]];
    return text;
}

void EncodeWindows1251(std::u16string_view text, std::string& out) {
    const EncodeTable& table = Encoder();
    const std::size_t start = out.size();
    out.resize(start + text.size());
    char* dest = out.data() + start;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        const std::uint8_t b = table.bytes[c];
        if (b == 0 && c != 0) {
            out.resize(start);
            char code[8];
            std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(c));
            throw std::range_error(std::string("character U+") + code +
                                   " has no Windows-1251 byte");
        }
        dest[i] = static_cast<char>(b);
    }
}

void TrimControl(std::u16string& text) {
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] <= u' ')
        --end;
    std::size_t begin = 0;
    while (begin < end && text[begin] <= u' ')
        ++begin;
    text.erase(end);
    text.erase(0, begin);
}

void LineList::Clear() {
    joined_.clear();
    count_ = 0;
}

void LineList::SetText(std::u16string&& text) {
    Clear();
    joined_ = std::move(text);
    // Line ends only ever shrink (CR LF becomes LF), so the text is rewritten over
    // itself: a payload of many megabytes is never held twice. data[size] is the
    // string's terminating NUL, so looking one past a final CR is safe.
    char16_t* data = joined_.data();
    const std::size_t size = joined_.size();
    std::size_t write = 0;
    for (std::size_t read = 0; read < size; ++read) {
        const char16_t c = data[read];
        if (c == u'\r') {
            if (data[read + 1] == u'\n')
                ++read;
            data[write++] = u'\n';
        } else {
            data[write++] = c;
        }
    }
    joined_.resize(write);
    // Counted apart: this loop vectorises, the one above cannot.
    std::size_t count = static_cast<std::size_t>(std::count(joined_.begin(), joined_.end(), u'\n'));
    if (write > 0 && joined_.back() != u'\n') {
        if (joined_.size() == joined_.capacity()) {
            // Growing in place would double the storage; an exact copy costs less.
            std::u16string exact(write + 1, u'\n');
            joined_.copy(exact.data(), write);
            joined_ = std::move(exact);
        } else {
            joined_.push_back(u'\n');
        }
        ++count;
    }
    count_ = count;
}

std::vector<std::u16string> LineList::Lines() const {
    std::vector<std::u16string> lines;
    lines.reserve(count_);
    std::size_t start = 0;
    while (start < joined_.size()) {
        const std::size_t end = joined_.find(u'\n', start);
        lines.emplace_back(joined_, start, end - start);
        start = end + 1;
    }
    return lines;
}

bool CheckAndConvert(const std::vector<std::uint8_t>& receiveBuffer, LineList& lines) {
    lines.Clear();
    if (receiveBuffer.empty())
        return true;
    if (!HeaderByteOk(receiveBuffer[0]))
        return false;
    std::u16string text = DecodeWindows1251(receiveBuffer.data() + 1, receiveBuffer.size() - 1);
    TrimControl(text);
    lines.SetText(std::move(text));
    return true;
}

namespace {

// Characters encoded per write(2): large enough that the system calls cost
// nothing, small enough that the file never exists twice in memory.
constexpr std::size_t WriteWindow = 64 * 1024;
constexpr int MaxSymlinkHops = 40;

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The kernel's rule for links in shared directories (fs.protected_symlinks), kept
// here whatever the sysctl says, since the link is read here and not by open: in
// a sticky directory that everybody may write to, such as /tmp, a link is
// followed only when it belongs to this process's user or to the directory's
// owner. Otherwise another user's link could make a download replace any file
// the operator may write.
void CheckLinkMayBeFollowed(const std::string& link, const struct stat& linkStatus) {
    if (linkStatus.st_uid == ::geteuid())
        return;
    struct stat directory {};
    if (::stat(DirectoryOf(link).c_str(), &directory) != 0)
        ThrowErrno(errno, "cannot examine the directory of " + link);
    if ((directory.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
        return;
    if (directory.st_uid == linkStatus.st_uid)
        return;
    ThrowErrno(EACCES, "another user's link in a shared directory: " + link);
}

// The path whose directory entry is to be replaced: fileName itself, or, when it is
// a symbolic link, the end of its chain of links, so that the link stays a link.
// The end may not exist yet (a dangling link); it is then created. existing is
// filled when it does exist.
std::string ResolveTarget(const std::string& fileName, bool& exists, struct stat& existing) {
    std::string path = fileName;
    for (int hop = 0;; ++hop) {
        if (::lstat(path.c_str(), &existing) != 0) {
            if (errno == ENOENT) {
                exists = false;
                return path;
            }
            ThrowErrno(errno, "cannot examine " + path);
        }
        if (!S_ISLNK(existing.st_mode)) {
            exists = true;
            return path;
        }
        if (hop == MaxSymlinkHops)
            ThrowErrno(ELOOP, "too many symbolic links at " + fileName);
        CheckLinkMayBeFollowed(path, existing);
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0)
            ThrowErrno(errno, "cannot read the link " + path);
        if (static_cast<std::size_t>(length) >= target.size())
            ThrowErrno(ENAMETOOLONG, "link target too long at " + path);
        target.resize(static_cast<std::size_t>(length));
        if (target.empty())
            ThrowErrno(ENOENT, "empty link " + path);
        path = target.front() == '/' ? target : DirectoryOf(path) + "/" + target;
    }
}

// Letters for temporary names: only uniqueness matters, O_EXCL guarantees it.
std::string RandomSuffix() {
    static std::atomic<std::uint64_t> counter{0};
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t x = counter.fetch_add(1) +
                      0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(now.tv_nsec + now.tv_sec) +
                      (static_cast<std::uint64_t>(::getpid()) << 32);
    // splitmix64 finaliser: spreads consecutive inputs over all bits.
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    x ^= x >> 31;
    static constexpr char Letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string suffix(6, 'x');
    for (char& c : suffix) {
        c = Letters[x % 62];
        x /= 62;
    }
    return suffix;
}

// Removes the temporary file on every way out unless the rename has taken it over.
class TemporaryFile {
public:
    // Creates ".<base>.XXXXXX" in directory. Mode 0666 goes through the umask (and
    // any default ACL of the directory) exactly as for a plainly created file.
    TemporaryFile(const std::string& directory, const std::string& base) {
        // Keep the name within NAME_MAX however long the target's name is.
        const std::string stem = "." + base.substr(0, NAME_MAX - 8) + ".";
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string candidate = directory + "/" + stem + RandomSuffix();
            const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                fd_.reset(fd);
                path_ = std::move(candidate);
                return;
            }
            if (errno != EEXIST)
                ThrowErrno(errno, "cannot create a file in " + directory);
        }
        ThrowErrno(EEXIST, "no free temporary name in " + directory);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        fd_.reset();
        if (!path_.empty())
            ::unlink(path_.c_str());
    }

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }

    // Returns close()'s errno, or 0.
    int Close() { return fd_.reset(); }
    // After the rename the name belongs to the target.
    void Release() { path_.clear(); }

private:
    UniqueFd fd_;
    std::string path_;
};

void WriteAll(int fd, const char* data, std::size_t size, const std::string& path) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            ThrowErrno(errno, "cannot write " + path);
        }
        if (written == 0)
            ThrowErrno(EIO, "cannot write " + path);
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void SyncDirectory(const std::string& directory) {
    UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Best effort: the data are already safe in the file; some file systems refuse
    // to sync a directory.
    if (dir.valid())
        ::fsync(dir.get());
}

void SyncFile(int fd, const std::string& path) {
    int result;
    do
        result = ::fsync(fd);
    while (result != 0 && errno == EINTR);
    if (result != 0)
        ThrowErrno(errno, "cannot flush " + path);
}

bool IsOwnGroup(gid_t group) {
    if (group == ::getegid())
        return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int filled = ::getgroups(count, groups.data());
    return filled > 0 &&
           std::find(groups.begin(), groups.begin() + filled, group) != groups.begin() + filled;
}

// A file put in place by rename is a new file: it needs a folder that takes new
// files, and it belongs to this process's user and one of its groups (or the
// folder's, in a set-group-ID folder), which only root can give away. Where the
// old file cannot be kept so, it is written in place.
bool RenameKeepsTheFile(const std::string& directory, const struct stat& existing) {
    if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return false;
    if (::geteuid() == 0)
        return true;
    if (existing.st_uid != ::geteuid())
        return false;
    if (IsOwnGroup(existing.st_gid))
        return true;
    struct stat folder {};
    return ::stat(directory.c_str(), &folder) == 0 && (folder.st_mode & S_ISGID) &&
           folder.st_gid == existing.st_gid;
}

// Where and how the new content of fileName goes.
struct ReplacePlan {
    std::string target; // the file itself, past any links
    std::string directory;
    bool exists = false;
    struct stat existing {};
    bool inPlace = false;
};

ReplacePlan PlanReplacement(const std::string& fileName) {
    if (fileName.empty())
        ThrowErrno(ENOENT, "no file name");
    ReplacePlan plan;
    plan.target = ResolveTarget(fileName, plan.exists, plan.existing);
    if (plan.exists && S_ISDIR(plan.existing.st_mode))
        ThrowErrno(EISDIR, "cannot replace the directory " + plan.target);
    // Replacing a device or a pipe by a plain file would be a surprise for whoever
    // owns it; refuse rather than rename over it.
    if (plan.exists && !S_ISREG(plan.existing.st_mode))
        ThrowErrno(EINVAL, "not a regular file: " + plan.target);
    // A file that this process may not write stays as it is, as a plain open for
    // writing would leave it: a rename would get past the file's own protection.
    // The test is the one open() makes (root may, unless the medium is read-only).
    if (plan.exists && ::faccessat(AT_FDCWD, plan.target.c_str(), W_OK, AT_EACCESS) != 0)
        ThrowErrno(errno, "may not write " + plan.target);
    plan.directory = DirectoryOf(plan.target);
    plan.inPlace = plan.exists && !RenameKeepsTheFile(plan.directory, plan.existing);
    return plan;
}

// Writes size bytes at offset. A failure throws, and leaves what was written.
void WriteAllAt(int fd, const char* data, std::size_t size, off_t offset, const std::string& path) {
    while (size > 0) {
        const ssize_t written = ::pwrite(fd, data, size, offset);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            ThrowErrno(errno, "cannot write " + path);
        }
        if (written == 0)
            ThrowErrno(EIO, "cannot write " + path);
        data += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
    }
}

// Puts content into the open file fd in place of what it holds, so that whatever
// can be foreseen to fail does so while the old content is still whole:
//  1. the blocks for the new length are reserved first, without changing the
//     file's size, so that a reservation that fails part-way shows nothing: a
//     full disk or a quota is reported there;
//  2. what lies beyond the old end is written next; if that fails, the file is cut
//     back to its old length, which is the old content byte for byte. This is
//     what catches a file-size limit, and a full disk where the file system
//     cannot reserve;
//  3. only then is the old content overwritten and the file cut to the new
//     length. Overwriting blocks that are already there needs no new ones on
//     file systems that write in place; what can still fail here (an I/O error,
//     a file system that copies on write) leaves the file part new, part old.
void OverwriteInPlace(int fd, const std::string& content, const std::string& path) {
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        ThrowErrno(errno, "cannot examine " + path);
    const auto newLength = static_cast<off_t>(content.size());
    const off_t oldLength = status.st_size;

    if (newLength > 0) {
        int result;
        do
            result = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, newLength);
        while (result != 0 && errno == EINTR);
        if (result != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
            ThrowErrno(errno, "cannot reserve space for " + path);
    }

    if (newLength > oldLength) {
        try {
            WriteAllAt(fd, content.data() + oldLength, content.size() - oldLength, oldLength, path);
        } catch (const std::system_error&) {
            if (::ftruncate(fd, oldLength) != 0) {
                // Best effort: the failure reported is the write's.
            }
            throw;
        }
    }
    WriteAllAt(fd, content.data(), static_cast<std::size_t>(std::min(newLength, oldLength)), 0,
               path);
    if (newLength < oldLength && ::ftruncate(fd, newLength) != 0)
        ThrowErrno(errno, "cannot truncate " + path);
}

// The existing file, opened for writing without changing it yet. O_NOFOLLOW: the
// links have been looked at already, none may have been put in its place since.
UniqueFd OpenForWritingInPlace(const std::string& target) {
    UniqueFd file(::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!file.valid())
        ThrowErrno(errno, "cannot write " + target);
    return file;
}

} // namespace

PreparedFile::PreparedFile(const LineList& lines, const std::string& fileName) {
    const ReplacePlan plan = PlanReplacement(fileName);
    const std::u16string& text = lines.JoinedText();

    if (plan.inPlace) {
        // Whatever can fail before the file is touched is done now: the whole
        // content is encoded, and the file is open for writing.
        UniqueFd file = OpenForWritingInPlace(plan.target);
        try {
            EncodeWindows1251(text, content_);
        } catch (const std::range_error& error) {
            ThrowErrno(EILSEQ, std::string(error.what()) + " in " + plan.target);
        }
        target_ = plan.target;
        inPlaceFile_ = std::move(file);
        return;
    }

    TemporaryFile temporary(plan.directory, BaseNameOf(plan.target));

    if (plan.exists) {
        // Owner first: a change of owner may clear the set-id bits that fchmod sets.
        // The plan chose rename only where the owner and group can be kept; a file
        // system that refuses all the same (root squashed on NFS) is not a reason
        // to fail.
        if (::fchown(temporary.fd(), plan.existing.st_uid, plan.existing.st_gid) != 0) {
            // Ignored on purpose.
        }
        if (::fchmod(temporary.fd(), plan.existing.st_mode & 07777) != 0)
            ThrowErrno(errno, "cannot set the mode of " + temporary.path());
    }

    std::string bytes;
    bytes.reserve(WriteWindow);
    for (std::size_t start = 0; start < text.size(); start += WriteWindow) {
        bytes.clear();
        try {
            EncodeWindows1251(std::u16string_view(text).substr(start, WriteWindow), bytes);
        } catch (const std::range_error& error) {
            ThrowErrno(EILSEQ, std::string(error.what()) + " in " + plan.target);
        }
        WriteAll(temporary.fd(), bytes.data(), bytes.size(), temporary.path());
    }

    SyncFile(temporary.fd(), temporary.path());
    // The descriptor is gone whatever close() reports, and after a successful fsync
    // an EINTR loses nothing; any other error (NFS, quota) means the data may not
    // have reached the file.
    if (const int error = temporary.Close(); error != 0 && error != EINTR)
        ThrowErrno(error, "cannot close " + temporary.path());

    // From here on this object answers for the temporary file.
    target_ = plan.target;
    directory_ = plan.directory;
    temporaryPath_ = temporary.path();
    temporary.Release();
}

PreparedFile::~PreparedFile() {
    if (!temporaryPath_.empty())
        ::unlink(temporaryPath_.c_str());
}

void PreparedFile::Replace() {
    if (inPlaceFile_.valid()) {
        const int fd = inPlaceFile_.get();
        OverwriteInPlace(fd, content_, target_);
        SyncFile(fd, target_);
        if (const int error = inPlaceFile_.reset(); error != 0 && error != EINTR)
            ThrowErrno(error, "cannot close " + target_);
        std::string().swap(content_);
        return;
    }
    if (temporaryPath_.empty())
        ThrowErrno(EINVAL, "nothing prepared for " + target_);
    if (::rename(temporaryPath_.c_str(), target_.c_str()) != 0)
        ThrowErrno(errno, "cannot replace " + target_);
    temporaryPath_.clear();
}

void PreparedFile::SyncDirectory() {
    // A file written in place changed no directory.
    if (!directory_.empty())
        datafile::SyncDirectory(directory_);
}

void WriteLineList(const LineList& lines, const std::string& fileName) {
    PreparedFile prepared(lines, fileName);
    prepared.Replace();
    prepared.SyncDirectory();
}

void CheckReplaceable(const std::string& fileName) {
    const ReplacePlan plan = PlanReplacement(fileName);
    if (plan.inPlace) {
        OpenForWritingInPlace(plan.target);
        return;
    }
    // The very file that the write will create, gone again with the object.
    TemporaryFile probe(plan.directory, BaseNameOf(plan.target));
}

} // namespace datafile
