#include "files/failure_points.h"

#include <set>
#include <string>

namespace files::failure_points {
namespace {
std::set<std::string, std::less<>>& Armed() {
  static std::set<std::string, std::less<>> armed;
  return armed;
}
}  // namespace

void Arm(std::string_view name) { Armed().emplace(name); }
void DisarmAll() { Armed().clear(); }
bool Hit(std::string_view name) {
  auto& armed = Armed();
  if (armed.empty()) return false;
  auto it = armed.find(name);
  if (it == armed.end()) return false;
  armed.erase(it);
  return true;
}

}  // namespace files::failure_points
