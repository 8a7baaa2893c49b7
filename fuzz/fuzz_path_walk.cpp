// The path walk on generated trees of folders, files and links, with the
// owners and modes that the link rule looks at, against a model of the lookup:
// names one at a time, "." and empty names skipped, ".." to the folder's
// parent, a link's target put in front of the rest (from the top for an
// absolute one), at most 40 links, and another user's link not followed in a
// folder that somebody else may write to. The walk must end in the entry the
// model ends in (the same folder, by inode, and the same name) or fail with
// the model's error.
//
// Input: a byte for the number of nodes (up to 10), then per node four bytes:
// its parent (one of the folders before it), its kind and name, its owner and
// mode, and, for a link, a target of up to 4 names; then the path to walk, of
// up to 6 names. Names come from a small set, so that they meet. Owners other
// than this process's user need root; elsewhere such inputs are passed over.
#include "fuzz_check.h"
#include "path_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr uid_t OtherUser = 65534;
const char* const Names[] = {"a", "b", "c", "d"};
const char* const PathNames[] = {"a", "b", "c", "d", ".", "..", "", "a"};

enum class Kind { Folder, File, Link };

struct Node {
    int parent = 0; // index in the tree; the top is 0 and its own parent
    Kind kind = Kind::Folder;
    std::string name;
    uid_t owner = 0;
    mode_t mode = 0755;    // folders
    std::string target;    // links, as stored
    bool absolute = false; // links: the target starts at the top
    std::deque<std::string> targetNames;
    ino_t inode = 0;
};

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t Next() { return at < size ? data[at++] : 0; }
};

uid_t OwnerOf(std::uint8_t choice) {
    switch (choice % 3) {
    case 0:
        return ::geteuid();
    case 1:
        return 0;
    default:
        return OtherUser;
    }
}

std::deque<std::string> Split(const std::string& path) {
    std::deque<std::string> names;
    std::size_t start = path.empty() || path.front() != '/' ? 0 : 1;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        names.emplace_back(path, start, (slash == std::string::npos ? path.size() : slash) - start);
        if (slash == std::string::npos)
            return names;
        start = slash + 1;
    }
}

// The model's end: an entry of a folder, or an error. left: the lookup went
// above the top, where the model knows nothing.
struct ModelEnd {
    int error = 0;
    int folder = 0;
    std::string name;
    bool exists = false;
    bool left = false;
};

bool OthersMayWrite(const Node& folder) {
    return (folder.mode & (S_IWGRP | S_IWOTH)) != 0 ||
           (folder.owner != ::geteuid() && folder.owner != 0);
}

int Child(const std::vector<Node>& tree, int folder, const std::string& name) {
    for (std::size_t i = 1; i < tree.size(); ++i)
        if (tree[i].parent == folder && tree[i].name == name)
            return static_cast<int>(i);
    return -1;
}

ModelEnd Model(const std::vector<Node>& tree, std::deque<std::string> rest) {
    ModelEnd end;
    int folder = 0;
    int links = 0;
    while (!rest.empty()) {
        const std::string name = rest.front();
        rest.pop_front();
        if (name.empty() || name == ".")
            continue;
        const bool last = rest.empty();
        if (name == "..") {
            if (folder == 0) {
                end.left = true;
                return end;
            }
            if (last)
                break;
            folder = tree[folder].parent;
            continue;
        }
        const int child = Child(tree, folder, name);
        if (child < 0) {
            if (last) {
                end.folder = folder;
                end.name = name;
                return end;
            }
            end.error = ENOENT;
            return end;
        }
        const Node& node = tree[child];
        if (node.kind == Kind::Link) {
            if (++links > 40) {
                end.error = ELOOP;
                return end;
            }
            if (node.owner != ::geteuid() && node.owner != 0 && OthersMayWrite(tree[folder])) {
                end.error = EACCES;
                return end;
            }
            // A link to the top itself, at the end: the walk ends in the top's
            // entry of the folder above it, which the model does not hold.
            if (node.absolute && node.targetNames.size() == 1 && node.targetNames[0].empty() &&
                rest.empty()) {
                end.left = true;
                return end;
            }
            rest.insert(rest.begin(), node.targetNames.begin(), node.targetNames.end());
            if (node.absolute)
                folder = 0;
            continue;
        }
        if (last) {
            end.folder = folder;
            end.name = name;
            end.exists = true;
            return end;
        }
        if (node.kind != Kind::Folder) {
            end.error = ENOTDIR;
            return end;
        }
        folder = child;
    }
    end.error = EISDIR;
    return end;
}

std::string PathOf(const std::vector<Node>& tree, const std::string& top, int node) {
    std::string path;
    for (; node != 0; node = tree[node].parent)
        path = "/" + tree[node].name + path;
    return top + path;
}

std::string MakeTop() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/walkfuzz.XXXXXX";
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    return pattern;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string work = MakeTop();
    const std::string top = work + "/t";
    std::error_code ignored;
    std::filesystem::remove_all(top, ignored);
    FUZZ_CHECK(::mkdir(top.c_str(), 0755) == 0);

    Input input{data, size};
    std::vector<Node> tree(1);
    tree[0].owner = ::geteuid();
    tree[0].mode = 0755;
    const int count = input.Next() % 11;
    for (int i = 0; i < count; ++i) {
        Node node;
        std::vector<int> folders;
        for (std::size_t f = 0; f < tree.size(); ++f)
            if (tree[f].kind == Kind::Folder)
                folders.push_back(static_cast<int>(f));
        node.parent = folders[input.Next() % folders.size()];
        const std::uint8_t kindName = input.Next();
        node.kind = static_cast<Kind>(kindName % 3);
        node.name = Names[(kindName / 3) % 4];
        if (Child(tree, node.parent, node.name) >= 0)
            continue; // taken: the input says nothing new here
        const std::uint8_t ownerMode = input.Next();
        node.owner = OwnerOf(ownerMode);
        node.mode = 0755 | ((ownerMode & 4) ? S_IWGRP : 0) | ((ownerMode & 8) ? S_IWOTH : 0) |
                    ((ownerMode & 16) ? S_ISVTX : 0);
        const std::uint8_t link = input.Next();
        if (node.kind == Kind::Link) {
            node.absolute = (link & 0x80) != 0;
            const int names = link % 5;
            std::string target = node.absolute ? top : "";
            for (int n = 0; n < names; ++n) {
                std::string name = PathNames[input.Next() % 8];
                // An empty first name would make a relative target absolute.
                if (n == 0 && !node.absolute && name.empty())
                    name = ".";
                target += (n == 0 && !node.absolute ? "" : "/") + name;
            }
            if (target.empty())
                target = "."; // a link holds something
            node.target = target;
            node.targetNames = Split(node.absolute ? target.substr(top.size()) : target);
        }
        tree.push_back(node);
    }
    std::string query = top;
    const int queryNames = 1 + input.Next() % 6;
    for (int n = 0; n < queryNames; ++n)
        query += std::string("/") + PathNames[input.Next() % 8];

    // Built top down, then given away bottom up: a folder of another user's
    // still takes what root puts in it, but not what an ordinary user would.
    for (std::size_t i = 1; i < tree.size(); ++i) {
        const std::string path = PathOf(tree, top, static_cast<int>(i));
        int made = 0;
        switch (tree[i].kind) {
        case Kind::Folder:
            made = ::mkdir(path.c_str(), 0755);
            break;
        case Kind::File:
            made = ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            break;
        case Kind::Link:
            made = ::symlink(tree[i].target.c_str(), path.c_str());
            break;
        }
        FUZZ_CHECK(made == 0);
    }
    for (std::size_t i = tree.size(); i-- > 1;) {
        const std::string path = PathOf(tree, top, static_cast<int>(i));
        if (tree[i].owner != ::geteuid() &&
            ::lchown(path.c_str(), tree[i].owner, static_cast<gid_t>(-1)) != 0)
            return 0; // not root: another user's node cannot be made
        if (tree[i].kind == Kind::Folder)
            FUZZ_CHECK(::chmod(path.c_str(), tree[i].mode) == 0);
    }
    for (std::size_t i = 0; i < tree.size(); ++i) {
        struct stat status {};
        FUZZ_CHECK(::lstat(PathOf(tree, top, static_cast<int>(i)).c_str(), &status) == 0);
        tree[i].inode = status.st_ino;
    }

    const ModelEnd expected = Model(tree, Split(query.substr(top.size())));
    if (expected.left)
        return 0;
    int error = 0;
    datafile::FolderEntry entry;
    try {
        entry = datafile::WalkToEntry(query);
    } catch (const std::system_error& failure) {
        error = failure.code().value();
    }
    if (error != expected.error) {
        std::fprintf(stderr, "walk of %s: error %d, the model's %d\n", query.c_str(), error,
                     expected.error);
        FUZZ_CHECK(error == expected.error);
    }
    if (error != 0)
        return 0;
    struct stat folder {};
    FUZZ_CHECK(::fstat(entry.folder.get(), &folder) == 0);
    FUZZ_CHECK(folder.st_ino == tree[expected.folder].inode);
    FUZZ_CHECK(entry.name == expected.name);
    FUZZ_CHECK(entry.exists == expected.exists);
    return 0;
}
