/*
 * Runs no program and finds none on the path; run_process() sets an error naming the program and
 * returns no exit result.
 */
#include "platform/process_spawn.hpp"

#include "platform/null/unsupported.hpp"

namespace drovara::platform {

std::optional<ProcessExit> run_process(const std::filesystem::path& program, const std::vector<std::string>&,
                                       OsError& error, const SpawnOptions&) {
  error = null::unsupported("cannot start " + program.string());
  return std::nullopt;
}

std::optional<std::filesystem::path> find_program_on_path(std::string_view) { return std::nullopt; }

}  // namespace drovara::platform
