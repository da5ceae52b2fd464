#pragma once
// Operating-system services the application shell needs: one interface here,
// one implementation per kind of operating system (platform_posix.cpp for
// Linux and macOS, platform_windows.cpp).

#include <filesystem>

namespace tarnwick::platform {

// The current user's home directory, as the operating system reports it.
std::filesystem::path home_directory();

// Keeps the requests to end the program (SIGINT, SIGTERM; console close on
// Windows) from interrupting threads started after this call, so that one
// thread can wait for them.
void hold_termination_signals();

// Blocks until the user or the system asks the program to end.
void wait_for_termination_request();

// Takes the lock that marks `watch_dir` as watched by this process, for as
// long as it lives; false if another process holds it. The lock is where no
// other account can take it, and the operating system lets go of it when
// the process ends, however it ends, so a lock is never left behind. Throws
// if it cannot be taken at all.
bool lock_drop_folder(const std::filesystem::path& watch_dir);

// Makes standard output take the progress lines' bytes as they are: on
// Windows it would otherwise turn each line break into CR LF. Nothing to do
// elsewhere.
void prepare_standard_output();

// Keeps signals that the kernel sends on its own from ending the program:
// SIGIO to the holder of a file lease, SIGPIPE when standard output's reader
// has gone, SIGXFSZ at the file-size limit. The call that caused them fails
// with an error instead. Nothing to do on Windows.
void ignore_kernel_signals();

// Shows `folder` in the desktop's file manager: the shell's default verb on
// Windows, "open" on macOS, "xdg-open" elsewhere, run directly (no shell).
// Returns once it has started: a file manager may stay in the foreground
// for as long as its window is open, so it is waited for on a thread of its
// own. Throws if it cannot be started.
void open_folder(const std::filesystem::path& folder);

}  // namespace tarnwick::platform
