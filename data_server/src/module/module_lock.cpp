// The module's lock count, apart from the class table (session/class_table.cpp) so that
// the libraries below the server's classes (the report engine) can count
// their factory-made objects without linking the whole server.
#include "module.h"

namespace tessel {
namespace {
LONG g_locks = 0;
}  // namespace

void ModuleLock() { ++g_locks; }
void ModuleUnlock() { --g_locks; }
LONG ModuleLockCount() { return g_locks; }

}  // namespace tessel
