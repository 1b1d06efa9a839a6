// The physics data of the supported builds, read from game-builds.json:
//
//   {"builds": [{"game": "eut2", "time_stamp": 1794571567, "image_size": 60784640,
//                "scene_getters": [14 hex texts], "own_rig_getters": [9 hex texts],
//                "code_window_sha256": "<64 hex digits>"}]}
//
// Each getter text has two hex digits for every byte of its site.

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "config/logging.hpp"
#include "config/store.hpp"
#include "native/game_build.hpp"
#include "platform/bounded_file.hpp"
#include "platform/env.hpp"
#include "util/digest.hpp"
#include "util/json.hpp"

namespace drovara::native {

namespace {

constexpr std::string_view kTarget = "drovara_native::game_build";
constexpr std::string_view kPathEnv = "DROVARA_GAME_BUILDS";
constexpr std::string_view kFileName = "game-builds.json";
// A build's record is a few kilobytes of fingerprints and offsets; a few hundred builds fit.
constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;
// The expected document nests four levels deep (object, builds list, entry, getter list), so the
// limit refuses only documents of another shape.
constexpr std::size_t kMaxFileDepth = 32;

// Gives no value when the key is absent, when the value is not an unsigned integer, or when it
// does not fit 32 bits. The value is fetched as 64 bits first, so 4294967296 is refused; a direct
// cast would turn it into 0.
std::optional<std::uint32_t> u32_field(const util::Json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_unsigned()) return std::nullopt;
  const auto v = it->get<std::uint64_t>();
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// The length test comes first, so a text of the wrong size is refused without being decoded.
bool is_hex(std::string_view text, std::size_t digits) {
  return text.size() == digits && util::from_hex(text).has_value();
}

// N comes from the site table, so the list must have one text per site and entry i belongs to site
// i. A 5-byte site needs 10 digits, a 10-byte site 20. The first bad entry refuses the whole list;
// a partial list is never returned.
template <std::size_t N>
util::Result<std::vector<std::string>> code_list(const util::Json& entry, const char* key,
                                                 const std::array<CodeSite, N>& sites) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_array() || it->size() != N) {
    return util::fail(fmt::format("\"{}\" is not a list of {} texts", key, N));
  }
  std::vector<std::string> codes;
  for (std::size_t i = 0; i < N; ++i) {
    const auto& code = (*it)[i];
    if (!code.is_string() || !is_hex(code.get_ref<const std::string&>(), 2 * sites[i].length)) {
      return util::fail(fmt::format("\"{}\" entry {} is not {} hex digits", key, i, 2 * sites[i].length));
    }
    codes.push_back(code.get<std::string>());
  }
  return codes;
}

// The data of one entry, or why it is refused.
util::Result<PhysicsBuildData> physics_data(const util::Json& entry) {
  auto scene = code_list(entry, "scene_getters", kSceneGetterSites);
  if (!scene) return util::unexpected(scene.error());
  auto own = code_list(entry, "own_rig_getters", kOwnRigGetterSites);
  if (!own) return util::unexpected(own.error());
  const auto digest = entry.find("code_window_sha256");
  if (digest == entry.end() || !digest->is_string() || !is_hex(digest->get_ref<const std::string&>(), 64)) {
    return util::fail("\"code_window_sha256\" is not 64 hex digits");
  }
  // Stored as the digest is printed, lower-case.
  const auto bytes = util::from_hex(digest->get_ref<const std::string&>());
  // Dereferencing bytes needs no check here, because is_hex above has already decoded the same
  // text.
  return PhysicsBuildData{std::move(*scene), std::move(*own), util::to_hex(*bytes)};
}

// Works in two stages: the entry must first name a known build, then its physics data must pass in
// full. The record is written only after both, so a refused entry changes nothing. If two valid
// entries name the same build, the later one replaces the earlier one's data.
void attach_entry(GameBuilds& builds, const util::Json& entry, std::size_t index, const std::string& file) {
  // An entry that is no object gets end() and empty optionals here, so the single test below
  // refuses it along with entries that lack a field.
  const auto game = entry.is_object() ? entry.find("game") : entry.end();
  const auto known_stamp = entry.is_object() ? u32_field(entry, "time_stamp") : std::nullopt;
  const auto known_size = entry.is_object() ? u32_field(entry, "image_size") : std::nullopt;
  if (game == entry.end() || !game->is_string() || !known_stamp || !known_size) {
    config::log_warn(kTarget, "game build data {} entry {} lacks game, time_stamp or image_size; ignored", file, index);
    return;
  }
  const std::uint32_t stamp = *known_stamp;
  const std::uint32_t size = *known_size;
  const auto& id = game->get_ref<const std::string&>();
  GameBuild* record = builds.find(id);
  // find matches the game id alone, so the stamp and size are compared here. Fingerprints of
  // another release of the same game must not reach this record.
  if (record == nullptr || record->time_stamp != stamp || record->image_size != size) {
    config::log_warn(kTarget, "game build data {} entry {} is for {} ({}, {}), which is not a supported build; ignored",
                     file, index, id, stamp, size);
    return;
  }
  auto data = physics_data(entry);
  if (!data) {
    config::log_warn(kTarget, "game build data {} entry {} for {}: {}; ignored", file, index, id, data.error().message);
    return;
  }
  record->physics = std::move(*data);
  config::log_info(kTarget, "game build data for {} ({}, {}) loaded from {}", id, stamp, size, file);
}

}  // namespace

// Takes the builds by value and returns them on every path, so a file that fails as a whole hands
// them back unchanged. Failures are only logged; the caller gets no error.
GameBuilds attach_build_data(GameBuilds builds, const std::filesystem::path& file) {
  const std::string name = file.string();
  std::string text;
  if (auto error = platform::read_bounded_file(file, kMaxFileBytes, text)) {
    if (error->kind == platform::BoundedReadError::Kind::missing) {
      config::log_warn(kTarget,
                       "no game build data at {}: the physics checks fail until the build's fingerprints are supplied",
                       name);
    } else {
      config::log_warn(kTarget, "Failed reading game build data {} ({}); ignored", name, error->message);
    }
    return builds;
  }
  const auto doc = util::parse_json(text, kMaxFileDepth);
  if (!doc) {
    config::log_warn(kTarget, "game build data {} is not JSON ({}); ignored", name, doc.error().message);
    return builds;
  }
  // For a document that is no object, end() stands in for the search result, so one test covers
  // both a wrong top level and a missing list.
  const auto list = doc->is_object() ? doc->find("builds") : doc->end();
  if (list == doc->end() || !list->is_array()) {
    config::log_warn(kTarget, "game build data {} has no \"builds\" list; ignored", name);
    return builds;
  }
  // Entries are judged one by one: a refused entry does not stop those after it.
  for (std::size_t i = 0; i < list->size(); ++i) attach_entry(builds, (*list)[i], i, name);
  return builds;
}

// A variable that is set but empty counts as unset and falls back to the configuration folder.
std::filesystem::path game_builds_path() {
  if (auto named = platform::env_var(kPathEnv); named && !named->empty()) return *named;
  return config::config_path().parent_path() / kFileName;
}

// The static local is initialised once, even when several threads make the first call together.
// Later changes to the file or the variable have no effect until the program restarts. The object
// lives until exit, so pointers into its records, such as VerifiedBuild::build, stay usable.
const GameBuilds& installed_game_builds() {
  static const GameBuilds builds = attach_build_data(compiled_game_builds(), game_builds_path());
  return builds;
}

}  // namespace drovara::native
