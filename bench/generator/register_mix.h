// The mix of a register (types, ages, therapy, complications, deaths, shared
// vector records), read back through the data server's interfaces.
#pragma once

#include <string>

// Loads the register at `path` into a new session and prints its mix to
// stdout; 0 on success. Throws registergen::ServerError on a failed call.
int PrintMix(const std::string& path);
