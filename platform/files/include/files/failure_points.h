// Named failure points for tests. Code that must survive a failure at a
// given moment (a save between two steps, say) asks Hit("name") at that
// moment; a test arms the name first, and the next Hit of that name answers
// true once, so the code fails there as if the disk had failed. Unarmed
// names answer false; production code never arms anything.
//
// Threading: any thread (the points of a commit are hit on its own thread).
#pragma once

#include <string_view>

namespace files::failure_points {

// Arms `name`: the next Hit(name) answers true (once).
void Arm(std::string_view name);
// Arms `name` as a pause: the next Hit(name) writes one byte to `notifyFd`
// and then waits for good (a test kills the process there, in the middle of
// the operation).
void ArmPause(std::string_view name, int notifyFd);
// Disarms every name.
void DisarmAll();
// True when `name` is armed; disarms it.
bool Hit(std::string_view name);

}  // namespace files::failure_points
