/*
 * Turns a failed save's step into a short name by table lookup and builds from it the text that
 * the exception carries.
 */
#include "save_error.h"

#include <cstddef>
#include <iterator>
#include <utility>

namespace datafile {

namespace {

// In the order of SaveStep.
constexpr const char* StepNames[] = {
    "walk",
    "open folder",
    "examine",
    "read link",
    "follow link",
    "judge target",
    "check room",
    "open",
    "create temporary",
    "write",
    "reserve",
    "flush",
    "truncate",
    "close",
    "put in place",
    "remove temporary",
};
// Compares only the counts: two names in the wrong order still compile.
static_assert(std::size(StepNames) == static_cast<std::size_t>(SaveStep::Count),
              "a name for every step");

} // namespace

const char* SaveStepName(SaveStep step) {
    const auto index = static_cast<std::size_t>(step);
    // Count itself (16) and anything beyond it fall outside the table and give "save".
    return index < std::size(StepNames) ? StepNames[index] : "save";
}

// The base is initialised before path_, so the text is built from path before it is moved from.
// The inner parentheses make a std::string first, as two char pointers cannot be added.
SaveError::SaveError(int code, SaveStep step, std::string path)
    : std::system_error(code, std::generic_category(), SaveStepName(step) + (" " + path)),
      step_(step), path_(std::move(path)) {}

} // namespace datafile
