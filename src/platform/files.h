// Files the driver writes in the temporary directory (logs, traces, marker
// files): where they live and how they are opened safely.
#pragma once

#include <cstddef>
#include <string>
#include <sys/stat.h>

namespace zyl::platform {

// The directory that stands for the driver's temporary folder: $TMPDIR when
// it is set and non-empty, else "/tmp". No trailing slash.
std::string temp_dir();

// temp_dir() + "/" + name.
std::string temp_path(const char* name);

// Opens `path` for appending, creating it with mode 0600. Symbolic links are
// never followed (O_NOFOLLOW), the descriptor is close-on-exec, and a file
// that is not a regular file or is owned by another user is refused.
// Returns the descriptor, or -1 (errno set; EPERM for a foreign owner).
int open_append_private(const char* path);
// The same, with the opened file's status in *st.
int open_append_private(const char* path, struct stat* st);

// True when `path` exists as a regular file (lstat: a symbolic link is not).
bool regular_file_exists(const char* path);

// Writes all n bytes, retrying short writes and EINTR; false when a write
// fails. Async-signal-safe.
bool write_all(int fd, const char* p, size_t n) noexcept;

}  // namespace zyl::platform
