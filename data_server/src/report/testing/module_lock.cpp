// The module's lock count for programs that link the report engine without
// the rest of the server (the report tests and benchmark): KSObject counts
// objects made by class factories here. The server's own module/module_lock.cpp
// defines the same functions; never link both.
#include "module.h"

namespace tessel {
namespace {
LONG g_locks = 0;
}  // namespace

void ModuleLock() { ++g_locks; }
void ModuleUnlock() { --g_locks; }
LONG ModuleLockCount() { return g_locks; }

}  // namespace tessel
