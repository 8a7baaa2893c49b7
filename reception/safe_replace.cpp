#include "safe_replace.h"

#include "attribute_copy.h"
#include "conversion.h"
#include "file_io.h"
#include "replace_plan.h"
#include "temporary_file.h"

#include <fcntl.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace datafile {

namespace {

std::string_view ContentOf(const LineList& lines, const std::string& fileName) {
    try {
        return lines.Content();
    } catch (const std::range_error& error) {
        ThrowErrno(EILSEQ, std::string(error.what()) + " in " + fileName);
    }
}

// Removes the temporary file after error, and throws error, as a SaveFailure
// that names the file where it could not be removed.
[[noreturn]] void ThrowRemovingTemporary(const std::system_error& error, TemporaryFile& temporary) {
    const std::string name = temporary.Describe();
    if (!temporary.Remove())
        throw SaveFailure(error, "", name);
    throw;
}

void RunTestHook() {
    if (AfterPlanForTests)
        AfterPlanForTests();
}

// The old file for reading its attributes; -1 where it cannot be read, which
// loses the attributes but not the save. A swap seen is a failed save.
UniqueFd OpenAttributeSource(const ReplacePlan& plan) {
    try {
        return OpenCheckedTarget(plan, O_RDONLY);
    } catch (const std::system_error& error) {
        if (error.code().value() == ESTALE)
            throw;
        return UniqueFd();
    }
}

} // namespace

PreparedFile::PreparedFile(const LineList& lines, const std::string& fileName)
    : PreparedFile(ContentOf(lines, fileName), fileName) {}

PreparedFile::PreparedFile(std::string_view content, const std::string& fileName) {
    ReplacePlan plan = PlanReplacement(fileName);
    const std::string target = plan.entry.Path();
    CheckSizeLimit(content.size(), target);
    RunTestHook();

    if (plan.inPlace) {
        // Whatever can fail before the file is touched is done now: the whole
        // content is at hand, and the file is open for writing.
        inPlaceFile_ = OpenCheckedTarget(plan, O_WRONLY);
        target_ = target;
        content_ = content;
        return;
    }

    auto temporary = std::make_unique<TemporaryFile>(plan.entry.folder.get(), plan.entry.folderPath,
                                                     plan.entry.name);
    try {
        if (plan.entry.exists) {
            const UniqueFd old = OpenAttributeSource(plan);
            notKept_ = CopyOwnerModeAndAttributes(old.get(), plan.entry.status, temporary->fd());
        }

        WriteAllAt(temporary->fd(), content.data(), content.size(), 0, temporary->Describe());

        SyncFile(temporary->fd(), temporary->Describe());
        temporary->Finish();
    } catch (const std::system_error& error) {
        ThrowRemovingTemporary(error, *temporary);
    }

    // From here on this object answers for the temporary file.
    target_ = target;
    folder_ = std::move(plan.entry.folder);
    targetExists_ = plan.entry.exists;
    temporary_ = std::move(temporary);
}

PreparedFile::~PreparedFile() = default;

void PreparedFile::Replace() {
    if (inPlaceFile_.valid()) {
        const int fd = inPlaceFile_.get();
        bool overwriting = false;
        try {
            OverwriteInPlace(fd, content_, target_, overwriting);
            SyncFile(fd, target_);
            if (const int error = inPlaceFile_.reset(); error != 0 && error != EINTR)
                ThrowErrno(error, "cannot close " + target_);
        } catch (const std::system_error& error) {
            if (overwriting)
                throw SaveFailure(error, target_, "");
            throw;
        }
        content_ = {};
        return;
    }
    if (!temporary_)
        ThrowErrno(EINVAL, "nothing prepared for " + target_);
    try {
        temporary_->PutInPlace(targetExists_);
    } catch (const std::system_error& error) {
        ThrowRemovingTemporary(error, *temporary_);
    }
    temporary_.reset();
}

void PreparedFile::SyncDirectory() {
    // A file written in place changed no folder.
    if (folder_.valid())
        SyncFolder(folder_.get());
}

NotKept WriteLineList(const LineList& lines, const std::string& fileName) {
    PreparedFile prepared(lines, fileName);
    prepared.Replace();
    prepared.SyncDirectory();
    return prepared.NotKeptOfTheOldFile();
}

void CheckReplaceable(const std::string& fileName) {
    const ReplacePlan plan = PlanReplacement(fileName);
    RunTestHook();
    if (plan.inPlace) {
        OpenCheckedTarget(plan, O_WRONLY);
        return;
    }
    CheckFreeBlock(plan);
    // The very file that the write will create, gone again at once.
    TemporaryFile probe(plan.entry.folder.get(), plan.entry.folderPath, plan.entry.name);
    if (!probe.Remove()) {
        const std::system_error error(errno, std::generic_category(),
                                      "cannot remove " + probe.Describe());
        throw SaveFailure(error, "", probe.Describe());
    }
}

} // namespace datafile
