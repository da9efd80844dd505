#include "files/failure_points.h"

#include <unistd.h>

#include <map>
#include <set>
#include <string>

namespace files::failure_points {
namespace {
std::set<std::string, std::less<>>& Armed() {
  static std::set<std::string, std::less<>> armed;
  return armed;
}
std::map<std::string, int, std::less<>>& Pauses() {
  static std::map<std::string, int, std::less<>> pauses;
  return pauses;
}
}  // namespace

void Arm(std::string_view name) { Armed().emplace(name); }
void ArmPause(std::string_view name, int notifyFd) { Pauses()[std::string(name)] = notifyFd; }
void DisarmAll() {
  Armed().clear();
  Pauses().clear();
}
bool Hit(std::string_view name) {
  auto& pauses = Pauses();
  if (!pauses.empty()) {
    if (auto p = pauses.find(name); p != pauses.end()) {
      const int fd = p->second;
      pauses.erase(p);
      (void)!write(fd, "p", 1);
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
