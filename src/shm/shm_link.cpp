// ShmLink: creating a link, finding and adopting the game's section, liveness and freshness of
// the adopted session, bounded telemetry reads, and closing.
#include "shm/shm_link.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "shm/layout.hpp"
#include "shm/link_state.hpp"

namespace drovara::shm {

using detail::LinkState;

namespace {

bool header_identifies_layout(const std::uint8_t* s) {
  return load<std::uint32_t>(s, off::magic) == kMagic && load<std::uint32_t>(s, off::layout_version) == kLayoutVersion &&
         load<std::uint32_t>(s, off::total_size) == kLayoutSize;
}

// Before adopting a section: its game process must still hold it, which a process that merely
// got a crashed game's id does not. Once adopted, the cheap check above and the frame counter's
// freshness watch the session.
bool game_holds(const platform::SharedSection& section) {
  const std::uint8_t* s = section.data();
  const auto pid = load<std::uint32_t>(s, off::game_process_id);
  return s[off::telemetry_active] == 1 && pid != 0 && section.held_by(pid);
}

struct Candidates {
  std::vector<std::string> names;
  bool legacy_probe = true;
};

// Read anew on every attempt, so a changed environment takes effect at the next one.
Candidates candidate_names(const LinkState& st) {
  if (auto env = platform::env_var(kSectionEnvVar); env && !env->empty()) return {{*env}, false};
  if (st.selected_game) return {{st.section_base + "." + *st.selected_game}, true};
  return {{st.section_base + ".eut2", st.section_base + ".ats"}, true};
}

enum class AttemptOutcome { Connected, NotFound, Failed };

using Sections = std::vector<std::unique_ptr<platform::SharedSection>>;

// The section under `name` as an open of it would map it now: the one the last attempt kept,
// while the name still names it, or else a new open.
std::unique_ptr<platform::SharedSection> look_into(Sections& kept, const std::string& name, platform::OsError& error) {
  const auto found =
      std::find_if(kept.begin(), kept.end(), [&](const auto& section) { return section->name() == name; });
  if (found != kept.end()) {
    auto section = std::move(*found);
    kept.erase(found);
    if (section->still_named()) return section;
  }
  return platform::SharedSection::open(name, kSectionSize, error);
}

// One connect attempt, with the link's mutex held. The sections it finds no game in are kept for
// the next one (LinkState::looked_into); those it kept before and no longer asks for are dropped.
AttemptOutcome connect_attempt(LinkState& st, ShmError& error) {
  if (st.mapping && st.session_live()) return AttemptOutcome::Connected;
  st.close();

  const Candidates candidates = candidate_names(st);
  Sections kept = std::move(st.looked_into);
  st.looked_into.clear();
  Sections live;
  for (const std::string& name : candidates.names) {
    platform::OsError os;
    auto section = look_into(kept, name, os);
    if (!section) {
      error = ShmError{ShmErrorKind::Os, os.message};
      st.looked_into.clear();
      return AttemptOutcome::Failed;
    }
    const std::uint8_t* s = section->data();
    if (load<std::uint32_t>(s, off::magic) != kMagic) {  // no plug-in has written it
      st.looked_into.push_back(std::move(section));
      continue;
    }
    const auto version = load<std::uint32_t>(s, off::layout_version);
    const auto size = load<std::uint32_t>(s, off::total_size);
    if (version != kLayoutVersion || size != kLayoutSize) {
      error = ShmError{ShmErrorKind::LayoutMismatch,
                       fmt::format("shared memory layout mismatch (plugin v{}, {} B; client v{}, {} B) - rebuild the "
                                   "DLL and reinstall so both sides match",
                                   version, size, kLayoutVersion, kLayoutSize)};
      st.looked_into.clear();
      return AttemptOutcome::Failed;
    }
    if (!game_holds(*section)) {
      st.looked_into.push_back(std::move(section));
      continue;
    }
    live.push_back(std::move(section));
  }

  if (live.size() > 1) {
    error = ShmError{ShmErrorKind::BothGamesActive, msg::kBothGames};
    st.looked_into.clear();
    return AttemptOutcome::Failed;
  }
  if (live.size() == 1) {
    const std::uint8_t* s = live.front()->data();
    const auto pid = load<std::uint32_t>(s, off::game_process_id);
    platform::OsError unopened;
    st.game = platform::ProcessHandle::open(pid, unopened);
    // Opened after the holder check: it must still run, or the id may already be another's.
    if (st.game && !st.game->running()) {
      st.game.reset();
      st.looked_into.push_back(std::move(live.front()));
      return AttemptOutcome::NotFound;
    }
    st.game_checked_mark = 0;
    st.session_id = load<std::uint64_t>(s, off::session_id);
    st.last_frame = load<std::uint32_t>(s, off::frame);
    st.last_frame_at = st.clock->steady_now();
    st.mapping = std::move(live.front());
    return AttemptOutcome::Connected;
  }

  if (candidates.legacy_probe) {
    platform::OsError ignored;
    auto legacy = look_into(kept, st.section_base, ignored);
    if (legacy && load<std::uint32_t>(legacy->data(), off::magic) == kMagic) {
      error = ShmError{ShmErrorKind::LayoutMismatch, msg::kLegacyPlugin};
      st.looked_into.clear();
      return AttemptOutcome::Failed;
    }
    if (legacy) st.looked_into.push_back(std::move(legacy));
  }
  return AttemptOutcome::NotFound;
}

}  // namespace

namespace detail {

bool LinkState::session_live() const {
  if (!mapping) return false;
  const std::uint8_t* s = mapping->data();
  return header_identifies_layout(s) && session_id && load<std::uint64_t>(s, off::session_id) == *session_id &&
         s[off::telemetry_active] == 1 && game_running(load<std::uint32_t>(s, off::game_process_id));
}

bool LinkState::game_running(std::uint32_t pid) const {
  if (pid == 0) return false;
  if (game && game->pid() != pid) return false;  // another process took the section over
  const std::uint64_t mark = cycle_mark.load(std::memory_order_acquire);
  const auto now = clock->steady_now();
  if (mark != 0 && mark == game_checked_mark && now - game_checked_at < kGameCheckKeptFor) return game_alive;
  game_alive = game ? game->running() : platform::process_alive(pid);
  game_checked_mark = mark;
  game_checked_at = now;
  return game_alive;
}

bool LinkState::session_fresh() {
  if (!session_live()) return false;
  const auto frame = load<std::uint32_t>(mapping->data(), off::frame);
  const auto now = clock->steady_now();
  if (!last_frame || *last_frame != frame) {  // any change counts as progress, a wrap too
    last_frame = frame;
    last_frame_at = now;
  }
  return now - last_frame_at <= kSessionFreshLimit;
}

void LinkState::close() {
  if (active) release_control();
  stop_keepalive();
  control_lock.reset();
  mapping.reset();
  game.reset();
  session_id.reset();
}

void LinkState::disconnect() {
  {
    std::lock_guard lock(mu);
    close();
    looked_into.clear();
  }
  reap_keepalives();
}

LinkOwner::~LinkOwner() {
  try {
    state->disconnect();
  } catch (...) {  // a destructor lets nothing escape; the state frees itself all the same
  }
}

}  // namespace detail

ShmResult<std::optional<std::string>> normalize_game_choice(const std::optional<std::string>& game) {
  if (!game) return std::optional<std::string>();
  if (*game == "ets2" || *game == "eut2") return std::optional<std::string>("eut2");
  if (*game == "ats") return std::optional<std::string>("ats");
  return shm_fail(ShmErrorKind::InvalidArgument, "game must be 'ets2', 'eut2', 'ats', or None (got '" + *game + "')");
}

ShmLink::ShmLink(std::shared_ptr<LinkState> state, std::shared_ptr<detail::LinkOwner> owner)
    : state_(std::move(state)), owner_(std::move(owner)) {}

ShmResult<ShmLink> ShmLink::create(const std::optional<std::string>& game, LinkOptions options) {
  auto choice = normalize_game_choice(game);
  if (!choice) return util::unexpected(choice.error());
  auto st = std::make_shared<LinkState>();
  st->clock = options.clock ? options.clock : &platform::system_clock();
  st->section_base = std::move(options.section_base);
  st->selected_game = *choice;
  st->last_frame_at = st->clock->steady_now();
  auto owner = std::make_shared<detail::LinkOwner>();
  owner->state = st;
  return ShmLink(std::move(st), std::move(owner));
}

std::optional<std::string> ShmLink::selected_game() const {
  std::lock_guard lock(state_->mu);
  return state_->selected_game;
}

ShmStatus ShmLink::select_game(const std::optional<std::string>& game) {
  auto choice = normalize_game_choice(game);
  if (!choice) return util::unexpected(choice.error());
  {
    std::lock_guard lock(state_->mu);
    state_->close();
    state_->looked_into.clear();
    state_->selected_game = *choice;
  }
  state_->reap_keepalives();
  return {};
}

ShmStatus ShmLink::connect(bool wait, std::optional<Duration> timeout) {
  LinkState& st = *state_;
  platform::Clock& clock = *st.clock;
  std::optional<platform::Clock::SteadyTime> deadline;
  if (timeout) {
    const auto now = clock.steady_now();
    const Duration d = *timeout < Duration::zero() ? Duration::zero() : *timeout;
    // A deadline beyond what the clock can represent means waiting for ever.
    if (d <= platform::Clock::SteadyTime::max() - now) deadline = now + d;
  }
  while (true) {
    ShmError error;
    AttemptOutcome outcome;
    {
      std::lock_guard lock(st.mu);
      outcome = connect_attempt(st, error);
    }
    st.reap_keepalives();
    if (outcome == AttemptOutcome::Connected) return {};
    if (outcome == AttemptOutcome::Failed) return util::unexpected(std::move(error));
    if (!wait) return shm_fail(ShmErrorKind::Unavailable, msg::kPluginNotActive);
    // The first attempt is always made, also with a zero timeout.
    if (deadline && clock.steady_now() >= *deadline) return shm_fail(ShmErrorKind::Unavailable, msg::kWaitTimedOut);
    clock.sleep_for(kConnectRetryInterval);
  }
}

bool ShmLink::is_connected() const {
  std::lock_guard lock(state_->mu);
  return state_->session_live();
}

ShmResult<TelemetrySnapshot> ShmLink::read_telemetry() const {
  // Decoded where it is returned: moving a snapshot moves its twelve texts, which cost as much
  // as the rest of the read.
  ShmResult<TelemetrySnapshot> out(std::in_place);
  if (auto read = read_telemetry_into(*out); !read) out = util::unexpected(std::move(read).error());
  return out;
}

ShmStatus ShmLink::read_telemetry_into(TelemetrySnapshot& frame) const {
  std::lock_guard lock(state_->mu);
  if (!state_->mapping) return shm_fail(ShmErrorKind::Unavailable, msg::kNotConnected);
  std::array<std::uint8_t, kLayoutSize> copy;
  if (!read_telemetry_copy(state_->mapping->data(), copy))
    return shm_fail(ShmErrorKind::SeqlockTimeout, msg::kSeqlockNeverSettled);
  state_->decoder.decode_into(copy, frame);
  return {};
}

std::optional<std::string> ShmLink::live_game_id() const {
  auto frame = read_telemetry();
  if (!frame) return std::nullopt;
  return std::move(frame->game_id);
}

void ShmLink::disconnect() { state_->disconnect(); }

std::optional<std::string> ShmLink::section_name() const {
  std::lock_guard lock(state_->mu);
  if (!state_->mapping) return std::nullopt;
  return state_->mapping->name();
}

}  // namespace drovara::shm
