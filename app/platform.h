#pragma once
// Operating-system services the application shell needs: one interface here,
// one implementation per operating system (platform_<os>.cpp).

#include <filesystem>

namespace tarnwick::platform {

// The current user's home directory, as the operating system reports it.
std::filesystem::path home_directory();

// Keeps the signals that end the program (SIGINT, SIGTERM) from interrupting
// threads started after this call, so that one thread can wait for them.
void hold_termination_signals();

// Blocks until the user or the system asks the program to end.
void wait_for_termination_request();

}  // namespace tarnwick::platform
