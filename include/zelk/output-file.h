// Writing a program's output file (a trace, a graph, a metrics record) to a path the user gave,
// without ever replacing what stands there unless it is a plain file.
//
// What the path names decides how it is written:
// - nothing: a new file is written under a temporary name beside it and renamed into place, so
//   that a reader of the path never sees half of it. It gets the mode any new file of the process
//   gets, 0666 less the umask (read from the "Umask:" line of /proc/self/status, which leaves the
//   umask unchanged; 022 where that line cannot be read, so 0644);
// - a regular file with no other hard link: replaced the same way, the new file taking the old
//   one's mode and, where the process may give it (a privileged one), its owner and group. A
//   directory that takes no new file (no write permission, a read-only file system) has the file
//   written through instead, when the file itself is writable;
// - a regular file with other hard links, a symbolic link to a regular file, a FIFO, a character
//   or block device: written through, truncated first when it is a file. The process's own
//   standard output or error (a file that `/dev/stdout` names, say) is not truncated: it is
//   written at the stream's place, after what the program wrote there. A FIFO must have a reader
//   when the write begins ("no reader on the FIFO" otherwise, so that nothing waits for ever);
//   the write then waits for the reader to take it all, and a reader that leaves makes it fail
//   ("Broken pipe") rather than end the process with SIGPIPE;
// - a dangling symbolic link, a directory, a socket: refused (nothing is created at the link's
//   target, and a link is never replaced by a file).
// A file written through must be the one the test of the path saw: a path that was no symbolic
// link is opened without following one, and a file (or link target) that another took the place
// of meanwhile is refused ("the path changed while it was opened") rather than written.
// Every failure, a short write or a full device included, is returned as its reason.
//
// Both functions are thread-safe (they share no state) and block only in the file system.
#pragma once

#include <string>

#include <zelk/export.h>

namespace zelk {

// Writes `contents` to `path` as described above. Empty on success, else the reason
// ("No space left on device", "Is a directory", ...).
ZELK_API std::string write_output_file(std::string const& path, std::string const& contents);

// Whether `write_output_file(path, ...)` may succeed, tested without changing anything at the
// path and without opening a FIFO (a reader would see its end): empty when it may, else the
// reason. A FIFO or a device passes when it is writable, a FIFO whether or not it has a reader
// yet; a write may still fail later (a full device, a FIFO nobody reads, a directory removed
// meanwhile).
ZELK_API std::string output_file_problem(std::string const& path);

}  // namespace zelk
