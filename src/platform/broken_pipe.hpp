#pragma once
// A program whose standard output is a pipe must outlive the reader going away: by default a
// POSIX process dies at its next write to such a pipe, before it can let go of the game's
// controls. After this call the write fails instead, and the caller's ordinary error path runs.
// Windows reports a broken pipe as a write error already; there it does nothing.

namespace drovara::platform {

void report_broken_pipe_as_write_error();

}  // namespace drovara::platform
