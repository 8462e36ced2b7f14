// A file-system layer for SQLite over the platform's own that writes the frames a transaction
// appends to the write-ahead log with one system call instead of two per frame, and has the kernel
// start writing the log out as it grows.
#pragma once

namespace qf::database {

// The name to open a connection with (sqlite3_open_v2's last argument), registered on first use;
// null when it could not be registered, and then the platform's own is used.
const char* frame_writes_vfs() noexcept;

}  // namespace qf::database
