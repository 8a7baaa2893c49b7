#include "safe_replace.h"

#include "attribute_copy.h"
#include "conversion.h"
#include "file_io.h"
#include "replace_plan.h"
#include "temporary_file.h"

#include <fcntl.h>

#include <cerrno>

namespace datafile {

namespace {

// Removes the temporary file after error, and throws error, as a SaveFailure
// that names the file where it could not be removed.
[[noreturn]] void ThrowRemovingTemporary(const SaveError& error, TemporaryFile& temporary) {
    const std::string name = temporary.Describe();
    if (!temporary.Remove())
        throw SaveFailure(error, "", name);
    throw;
}

// The old file for reading its attributes; -1 where it cannot be read, which
// loses the attributes but not the save. A swap seen is a failed save.
UniqueFd OpenAttributeSource(const ReplacePlan& plan) {
    try {
        return OpenCheckedTarget(plan, O_RDONLY);
    } catch (const SaveError& error) {
        if (error.code().value() == ESTALE)
            throw;
        return UniqueFd();
    }
}

} // namespace

PreparedFile::PreparedFile(const LineList& lines, const std::string& fileName)
    : PreparedFile(lines.Content(), PlanReplacement(fileName)) {}

PreparedFile::PreparedFile(std::string_view content, ReplacePlan&& plan) {
    const std::string target = plan.entry.Path();
    CheckSizeLimit(content.size(), target);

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
    } catch (const SaveError& error) {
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
            ReserveExtendThenOverwrite(fd, content_, target_, overwriting);
            SyncFile(fd, target_);
            if (const int error = inPlaceFile_.reset(); error != 0 && error != EINTR)
                ThrowSaveError(error, SaveStep::Close, target_);
        } catch (const SaveError& error) {
            if (overwriting)
                throw SaveFailure(error, target_, "");
            throw;
        }
        content_ = {};
        return;
    }
    if (!temporary_)
        ThrowSaveError(EINVAL, SaveStep::PutInPlace, target_);
    try {
        temporary_->PutInPlace(targetExists_);
    } catch (const SaveError& error) {
        ThrowRemovingTemporary(error, *temporary_);
    }
    temporary_.reset();
}

void PreparedFile::SyncDirectory() {
    // A file written in place changed no folder.
    if (folder_.valid())
        SyncFolder(folder_.get());
}

void CheckReplaceable(const std::string& fileName) {
    CheckReplaceable(PlanReplacement(fileName));
}

void CheckReplaceable(const ReplacePlan& plan) {
    if (plan.inPlace) {
        OpenCheckedTarget(plan, O_WRONLY);
        return;
    }
    CheckFreeBlock(plan);
    // The very file that the write will create, gone again at once.
    TemporaryFile probe(plan.entry.folder.get(), plan.entry.folderPath, plan.entry.name);
    if (!probe.Remove())
        throw SaveFailure(SaveError(errno, SaveStep::RemoveTemporary, probe.Describe()), "",
                          probe.Describe());
}

} // namespace datafile
