/*
 * Fetches telemetry snapshots over a shared-memory link and turns them into the JSON views that
 * the MCP tools answer with. McpServer::read_telemetry opens the link on first use, keeps it in
 * telemetry_link_ once it has connected, and reconnects it on later reads. The snapshot then goes
 * to driving_summary or job_view, which compute from their arguments alone. When the direct read
 * fails, telemetry_view and job_tool_view ask the controller reached through service() instead,
 * while the two status views answer with connected set to false.
 */
#include "service/mcp_telemetry.hpp"

#include <algorithm>
#include <cmath>

#include "config/features.hpp"
#include "service/mcp_server.hpp"
#include "shm/shm_link.hpp"
#include "util/json.hpp"

namespace drovara::service::mcp {
namespace {

// A name that truck_flag_bit does not know reads as false, just like a cleared flag, so a misspelt
// name gives no error.
bool flag_set(const shm::TelemetrySnapshot& s, std::string_view name) {
  const auto bit = shm::truck_flag_bit(name);
  return bit && ((s.truck_flags >> *bit) & 1U) != 0;
}

util::Json rounded(double value, int decimals) { return util::json_number(round_to(value, decimals)); }

std::string text_member(const util::Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class ShmTelemetryLink final : public TelemetryLink {
 public:
  explicit ShmTelemetryLink(shm::ShmLink link) : link_(std::move(link)) {}
  bool connect_once() override { return link_.connect(false).has_value(); }
  bool is_connected() const override { return link_.is_connected(); }
  util::Result<shm::TelemetrySnapshot> read_telemetry() const override {
    auto frame = link_.read_telemetry();
    if (!frame) return util::fail(shm::display_error(frame.error()));
    return std::move(frame).value();
  }
  void disconnect() override { link_.disconnect(); }

 private:
  shm::ShmLink link_;
};

}  // namespace

OpenTelemetryLink shm_telemetry_link_factory(std::string section_base) {
  // The lambda owns its copy of the base name, so it can be called again later, and each call
  // builds a separate link.
  return [base = std::move(section_base)]() -> std::unique_ptr<TelemetryLink> {
    shm::LinkOptions options;
    if (!base.empty()) options.section_base = base;
    auto link = shm::ShmLink::create(std::nullopt, options);
    if (!link) return nullptr;
    return std::make_unique<ShmTelemetryLink>(std::move(link).value());
  };
}

double round_to(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  // With 83.46 and one decimal, 834.6 rounds to 835 and the result is 83.5; -2.5 with no decimals
  // gives -3.
  return std::round(value * scale) / scale;  // std::round breaks ties away from zero
}

util::Json driving_summary(const shm::TelemetrySnapshot& s, bool engaged) {
  // Speeds arrive in m/s, so 25 becomes 90 km/h. Heading is a fraction of a full turn: 0.25
  // becomes 90 degrees, and 0.9999 rounds up to 360 rather than wrapping to 0.
  return util::Json{
      {"autopilot_engaged", engaged},
      {"cruise_kmh", rounded(static_cast<double>(s.cruise_control_ms) * 3.6, 1)},
      {"engine_on", flag_set(s, "engine_enabled")},
      {"gear_displayed", s.gear_displayed},
      {"heading_deg", rounded(static_cast<double>(s.heading) * 360.0, 1)},
      {"nav_distance_km", rounded(static_cast<double>(s.nav_distance_m) / 1000.0, 2)},
      {"parking_brake", flag_set(s, "parking_brake")},
      {"paused", s.paused != 0},
      {"rpm", rounded(static_cast<double>(s.engine_rpm), 0)},
      {"speed_kmh", rounded(static_cast<double>(s.speed_ms) * 3.6, 1)},
      {"speed_limit_kmh", rounded(static_cast<double>(s.nav_speed_limit_ms) * 3.6, 1)},
  };
}

std::string join_place(std::string_view company, std::string_view city) {
  std::string joined;
  joined.reserve(company.size() + city.size() + 2);
  joined.append(company).append(", ").append(city);
  const auto first = joined.find_first_not_of(", ");
  // With both parts empty only the separator is left and nothing survives the trim. One empty part
  // leaves the other without a stray comma: "Depot" with an empty city gives "Depot".
  if (first == std::string::npos) return {};
  const auto last = joined.find_last_not_of(", ");
  return joined.substr(first, last - first + 1);
}

util::Json job_view(const shm::TelemetrySnapshot& s) {
  return util::Json{
      {"active", s.job_active != 0},
      {"cargo", s.job_cargo},
      {"cargo_mass_kg", util::json_number(s.job_cargo_mass_kg)},
      {"from", join_place(s.job_source_company, s.job_source_city)},
      {"income", s.job_income},
      {"market", s.job_market},
      {"nav_distance_km", rounded(static_cast<double>(s.nav_distance_m) / 1000.0, 2)},
      {"nav_time_min", rounded(static_cast<double>(s.nav_time_s) / 60.0, 1)},
      {"planned_distance_km", s.job_planned_km},
      {"to", join_place(s.job_dest_company, s.job_dest_city)},
  };
}

// The keys differ from job_view: source and dest stand in place of from and to, and market, mass,
// distances and navigation time are left out. A member that is absent or has an unexpected type
// falls back to false, 0 or empty text instead of failing.
util::Json job_view_from_telemetry_json(const util::Json& t) {
  bool active = false;
  std::uint64_t income = 0;
  std::string cargo;
  if (t.is_object()) {
    if (const auto it = t.find("job_active"); it != t.end()) {
      if (it->is_boolean()) {
        active = it->get<bool>();
      } else if (it->is_number()) {
        active = it->get<double>() != 0.0;
      }
    }
    if (const auto it = t.find("job_income"); it != t.end()) {
      // Unsigned is tested first because is_number_integer also holds for unsigned values, and one
      // above the signed 64-bit range would not survive the signed read. Negative or fractional
      // income stays 0.
      if (it->is_number_unsigned()) {
        income = it->get<std::uint64_t>();
      } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        income = static_cast<std::uint64_t>(it->get<std::int64_t>());
      }
    }
    cargo = text_member(t, "job_cargo");
  }
  const bool object = t.is_object();
  return util::Json{
      {"active", active},
      {"cargo", cargo},
      {"dest", object ? join_place(text_member(t, "job_dest_company"), text_member(t, "job_dest_city")) : ""},
      {"income", income},
      {"source", object ? join_place(text_member(t, "job_source_company"), text_member(t, "job_source_city")) : ""},
  };
}

std::vector<std::string> feature_names() {
  const auto& names = config::feature_names();
  std::vector<std::string> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

// ---- The session's telemetry access ----

util::Result<shm::TelemetrySnapshot> McpServer::read_telemetry() {
  if (!telemetry_link_) {
    std::unique_ptr<TelemetryLink> link = deps_.open_telemetry_link ? deps_.open_telemetry_link() : nullptr;
    if (!link) return util::fail(std::string(kPluginNotRunning));
    // A link that fails its first connection is dropped without being stored, so the next read
    // asks the factory for a new one.
    if (!link->connect_once() || !link->is_connected()) {
      link->disconnect();
      return util::fail(std::string(kPluginNotRunning));
    }
    telemetry_link_ = std::move(link);
  } else if (!telemetry_link_->is_connected()) {
    // Kept across failures: the game or plug-in may come back and the next read reconnects.
    if (!telemetry_link_->connect_once() || !telemetry_link_->is_connected()) {
      return util::fail(std::string(kPluginNotRunning));
    }
  }
  return telemetry_link_->read_telemetry();
}

util::Json McpServer::drive_status_view() {
  // Looks at control_service_ directly instead of calling service(), so building this view does
  // not acquire the controller; with none present, engaged is false.
  const bool engaged = control_service_ && control_service_->autopilot().engaged();
  auto snapshot = read_telemetry();
  if (!snapshot) return util::Json{{"autopilot_engaged", engaged}, {"connected", false}};
  util::Json view = driving_summary(*snapshot, engaged);
  view["connected"] = true;
  return view;
}

util::Result<util::Json> McpServer::status_view() {
  auto snapshot = read_telemetry();
  if (snapshot) {
    auto svc = service();
    // With a live snapshot a failed service() fails the whole request, whereas without one it only
    // leaves engaged false.
    if (!svc) return util::unexpected(std::move(svc).error());
    util::Json view = driving_summary(*snapshot, (*svc)->autopilot().engaged());
    view["connected"] = true;
    return view;
  }
  // Still acquire: the first status request may be what makes this process host the controller.
  auto svc = service();
  const bool engaged = svc && (*svc)->autopilot().engaged();
  return util::Json{{"autopilot_engaged", engaged}, {"connected", false}, {"error", snapshot.error().message}};
}

util::Result<util::Json> McpServer::telemetry_view() {
  // A successful direct read returns without calling service(), so the controller is acquired only
  // as the fallback.
  if (auto snapshot = read_telemetry()) return shm::telemetry_to_json(*snapshot, true);
  auto svc = service();
  if (!svc) return util::unexpected(std::move(svc).error());
  return (*svc)->autopilot().telemetry();
}

util::Result<util::Json> McpServer::job_tool_view() {
  if (auto snapshot = read_telemetry()) return job_view(*snapshot);
  auto svc = service();
  if (!svc) return util::unexpected(std::move(svc).error());
  // The controller's telemetry can fail as well, and its error is then passed on in place of the
  // link's.
  auto telemetry = (*svc)->autopilot().telemetry();
  if (!telemetry) return util::unexpected(std::move(telemetry).error());
  return job_view_from_telemetry_json(*telemetry);
}

}  // namespace drovara::service::mcp
