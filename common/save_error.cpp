#include "save_error.h"

#include <utility>

namespace datafile {

const char* SaveStepName(SaveStep step) {
    switch (step) {
    case SaveStep::Walk:
        return "walk";
    case SaveStep::OpenFolder:
        return "open folder";
    case SaveStep::Examine:
        return "examine";
    case SaveStep::ReadLink:
        return "read link";
    case SaveStep::FollowLink:
        return "follow link";
    case SaveStep::JudgeTarget:
        return "judge target";
    case SaveStep::CheckRoom:
        return "check room";
    case SaveStep::Open:
        return "open";
    case SaveStep::CreateTemporary:
        return "create temporary";
    case SaveStep::Write:
        return "write";
    case SaveStep::Reserve:
        return "reserve";
    case SaveStep::Flush:
        return "flush";
    case SaveStep::Truncate:
        return "truncate";
    case SaveStep::Close:
        return "close";
    case SaveStep::PutInPlace:
        return "put in place";
    case SaveStep::RemoveTemporary:
        return "remove temporary";
    }
    return "save";
}

SaveError::SaveError(int code, SaveStep step, std::string path)
    : std::system_error(code, std::generic_category(), SaveStepName(step) + (" " + path)),
      step_(step), path_(std::move(path)) {}

} // namespace datafile
