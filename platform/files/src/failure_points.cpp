/*
 * Named switches that make a chosen step fail or stop for good. Arming stores a name in one of two
 * process-wide containers behind one mutex, and Hit() takes it out again, so an armed name fires
 * once.
 */
#include "files/failure_points.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

namespace files::failure_points {
namespace {
// Hit() is asked on threads of their own too (a commit's flush and rename).
std::mutex& Guard() {
  static std::mutex guard;
  return guard;
}
std::set<std::string, std::less<>>& Armed() {
  static std::set<std::string, std::less<>> armed;
  return armed;
}
std::map<std::string, int, std::less<>>& Pauses() {
  static std::map<std::string, int, std::less<>> pauses;
  return pauses;
}
}  // namespace

void Arm(std::string_view name) {
  std::lock_guard lock(Guard());
  Armed().emplace(name);
}
void ArmPause(std::string_view name, int notifyFd) {
  std::lock_guard lock(Guard());
  Pauses()[std::string(name)] = notifyFd;
}
void DisarmAll() {
  std::lock_guard lock(Guard());
  Armed().clear();
  Pauses().clear();
}
bool Hit(std::string_view name) {
  std::unique_lock lock(Guard());
  auto& pauses = Pauses();
  if (!pauses.empty()) {
    if (auto p = pauses.find(name); p != pauses.end()) {
      const int fd = p->second;
      pauses.erase(p);
      // Unlocked first, because this thread never leaves the loop below and would block every
      // other caller.
      lock.unlock();
      (void)!write(fd, "p", 1);
      // pause() returns after a handled signal, hence the loop.
      for (;;) pause();
    }
  }
  auto& armed = Armed();
  if (armed.empty()) return false;
  auto it = armed.find(name);
  if (it == armed.end()) return false;
  armed.erase(it);
  return true;
}

}  // namespace files::failure_points
