/*
 * Judges a recorded drive against its world and writes the result as text, JSON, CSV or an SVG
 * plot. compute_figures first marks which samples belong to lane changes and junction turns,
 * because lane keeping is judged differently there, then lets each group of figures append its
 * results in a fixed order. The groups read the same samples, which must be in time order, and
 * share nothing else but those marks and the options. A figure with a target is met or missed, one
 * for information carries no judgement, and a single miss fails the scenario. The writers at the
 * end only format what was computed or sampled.
 */
#include "drive_figures.hpp"

#include "braking_figures.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace drovara::tools {
namespace {

// Builds a figure with the note left out where there is nothing to add.
Figure figure(std::string name, std::optional<double> value, std::string unit, std::string target, Verdict verdict,
              std::string note = {}) {
  return Figure{std::move(name), value, std::move(unit), std::move(target), verdict, std::move(note)};
}

// The first sample has no step before it and gives 0, so sums over time can start at index 0.
double dt_before(const std::vector<DriveSample>& s, std::size_t i) { return i == 0 ? 0.0 : s[i].t - s[i - 1].t; }

// A lane change, found where the front axle crosses from one lane of a road element into the one
// beside: it starts when the axle last ran within the band of the old lane's centre and ends when
// it first runs within the band of the new one's.
struct LaneChange {
  // Indices into the samples: start is where the old lane's band was left, crossing is the first
  // sample in the new lane.
  std::size_t start = 0, crossing = 0;
  // Empty when the axle left the new lane or the road element before coming within the band.
  std::optional<std::size_t> end;
  char side = 0;  // 'l' or 'r'
};

// Compares each pair of neighbouring samples. A swerve over the line and back gives two changes,
// one to each side.
std::vector<LaneChange> lane_changes(const std::vector<DriveSample>& s, const FigureOptions& o) {
  std::vector<LaneChange> out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const auto& a = s[i - 1];
    const auto& b = s[i];
    // Lane numbers are compared only within one road element: going from lane 1 of one element to
    // lane 0 of the next is no lane change. Negative numbers mean no element or no lane here.
    if (a.element < 0 || a.element != b.element || a.lane < 0 || b.lane < 0 || a.lane == b.lane) continue;
    if (!a.front_offset_m) continue;
    LaneChange c;
    c.crossing = i;
    // Offsets are negative to the left of the lane's centre, so the side the axle was on just
    // before the line tells which line it crossed.
    c.side = *a.front_offset_m < 0 ? 'l' : 'r';
    c.start = i - 1;
    // Walks back from the line to the last sample within the band. With a band of 0.3 m and
    // offsets -0.1, -0.5, -1.2, -1.7 before the crossing, it ends on the sample at -0.1. It also
    // ends where the lane, the element or the offset is lost.
    while (c.start > 0 && s[c.start].element == a.element && s[c.start].lane == a.lane && s[c.start].front_offset_m &&
           std::fabs(*s[c.start].front_offset_m) > o.lane_band_m) {
      --c.start;
    }
    // Searches forward only while the axle stays in the new lane of the same element; otherwise a
    // later return to some lane's centre would be taken as the end of this change.
    for (std::size_t j = i; j < s.size() && s[j].element == b.element && s[j].lane == b.lane; ++j) {
      if (s[j].front_offset_m && std::fabs(*s[j].front_offset_m) <= o.lane_band_m) {
        c.end = j;
        break;
      }
    }
    out.push_back(c);
  }
  return out;
}

// The rig follows its front axle into the new lane a few seconds after it: lane keeping is judged
// outside each change and that follow.
constexpr double kRigFollowS = 3.0;

// Marks the samples of every change, one flag per sample, so the lane keeping figures can skip
// them by index. Overlapping changes just mark the same samples twice.
std::vector<bool> in_lane_change(const std::vector<DriveSample>& s, const std::vector<LaneChange>& changes) {
  std::vector<bool> out(s.size(), false);
  for (const auto& c : changes) {
    // A change that never ended has no known finish, so everything from its start to the end of
    // the drive is marked.
    const double until = c.end ? s[*c.end].t + kRigFollowS : kNoLimit;
    for (std::size_t i = c.start; i < s.size() && s[i].t <= until; ++i) out[i] = true;
  }
  return out;
}

// In a junction turn a long rig swings its front out so that its trailer does not cut the inside:
// each axle's distance from the lane's centre there is the driver's choice, and what he answers
// for is that no wheel leaves the lane the junction draws. So lane keeping (the cross-track) is
// judged on the roads, and in a turn, from setting up for it until the rig has followed its
// trailer out, each axle is judged against the lane's edges. The side of the turn on each
// sample, 0 outside one.
std::vector<int> in_junction_turn(const std::vector<DriveSample>& s) {
  std::vector<int> out(s.size(), 0);
  int side = 0;
  // Starts below every time, so nothing is marked before the first turn.
  double until = -kNoLimit;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Each turning sample pushes the limit on. A left turn last seen at 20 s marks its samples up
    // to 23 s; a new turn beginning within that tail takes over with its own side.
    if (s[i].turning != 0) side = s[i].turning, until = s[i].t + kRigFollowS;
    if (s[i].t <= until) out[i] = side;
  }
  return out;
}

// Looks for a press of the given side ('l' or 'r') in a span of time, both ends included. The
// blinker field is read as a press on that sample, not as a lamp that stays on.
bool blinker_between(const std::vector<DriveSample>& s, char side, double from, double to) {
  return std::any_of(s.begin(), s.end(), [&](const DriveSample& x) { return x.blinker == side && x.t >= from && x.t <= to; });
}

void end_figures(const std::vector<DriveSample>& s, const FigureOptions& o, std::vector<Figure>& out) {
  const auto reached = std::find_if(s.begin(), s.end(), [](const DriveSample& x) { return x.at_end; });
  // An empty drive is allowed: the distances and times fall back to 0 and the figure is missed,
  // since no sample reached the end.
  const double last_along = s.empty() ? 0.0 : s.back().along_m;
  const double last_t = s.empty() ? 0.0 : s.back().t - s.front().t;
  std::string note;
  if (reached != s.end()) {
    note = fmt::format("after {:.0f} s", reached->t - s.front().t);
  } else {
    note = fmt::format("front axle at {:.0f} m of {:.0f} m ({}) after {:.0f} s", last_along, o.end_m, o.end_reason, last_t);
    // One second of tolerance, because the last sample may come just before the limit: with a
    // limit of 300 s, a drive ending at 299.4 s is still said to have hit it.
    if (o.time_limit_s > 0 && last_t >= o.time_limit_s - 1) note += fmt::format(", the {:.0f} s limit", o.time_limit_s);
  }
  out.push_back(figure("finished", reached != s.end() ? 1.0 : 0.0, "", "1 (the end reached)", met_if(reached != s.end()),
                       note));
}

// A standstill counts toward a stall only while nothing in the world holds the truck there.
void stall_figures(const std::vector<DriveSample>& s, const FigureOptions& o, std::vector<Figure>& out) {
  int stalls = 0;
  std::string notes;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Standing at the end of the route is the goal and never counts as a stall.
    if (s[i].speed_kmh >= o.standstill_kmh || s[i].at_end) continue;
    std::size_t j = i;
    double unheld = 0;
    std::optional<std::size_t> stalled_at;
    while (j + 1 < s.size() && s[j + 1].speed_kmh < o.standstill_kmh && !s[j + 1].at_end) {
      ++j;
      // Adds up only the free part of the standstill. With a limit of 20 s, 30 s held at a red
      // light and then 15 s standing free make 15 s, which is no stall. Held time in between does
      // not reset the sum.
      if (!s[j].held && !s[j].yielding) unheld += dt_before(s, j);
      // Remembers where the limit was first passed, so the note gives the state the controller was
      // in at that moment rather than when it came to rest.
      if (!stalled_at && unheld > o.stall_s) stalled_at = j;
    }
    if (stalled_at) {
      ++stalls;
      notes += fmt::format("{}at {:.0f} m for {:.0f} s in \"{}\"", notes.empty() ? "" : "; ", s[i].along_m, s[j].t - s[i].t,
                           s[*stalled_at].gps_state);
    }
    // Continues after this standstill; without the jump its remaining samples would start further
    // standstills and count the same stall again.
    i = j;
  }
  out.push_back(figure("stalls", stalls, "", "0", met_if(stalls == 0),
                       stalls ? notes : fmt::format("no standstill over {:g} s", o.stall_s)));
}

// Judges how well each axle kept to its lane's centre on plain road, counting only samples where
// the controller was engaged.
void cross_track_figures(const std::vector<DriveSample>& s, const std::vector<bool>& changing,
                         const std::vector<int>& turning, std::vector<Figure>& out) {
  // Running sums for one axle. The mean is per sample and not weighted by time, so uneven sampling
  // shifts it.
  struct Sums {
    double sq = 0, worst = 0, worst_at = 0;
    int n = 0;
    void add(double e, double along) {
      sq += e * e;
      ++n;
      // Keeps the size of the largest error without its side, and the place where it was first
      // reached.
      if (std::fabs(e) > worst) worst = std::fabs(e), worst_at = along;
    }
  };
  Sums front, rear;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (changing[i] || turning[i] != 0 || !s[i].engaged) continue;
    if (s[i].front_offset_m) front.add(*s[i].front_offset_m, s[i].along_m);
    if (s[i].rear_offset_m) rear.add(*s[i].rear_offset_m, s[i].along_m);
  }
  const auto add = [&](const char* axle, const Sums& x, double rms_target, double max_target) {
    // No usable sample is a miss and not mere information: otherwise a drive that never found its
    // lanes would pass. It also keeps the division below from dividing by zero.
    if (x.n == 0) {
      out.push_back(figure(fmt::format("cross-track {} RMS", axle), std::nullopt, "m", fmt::format("< {:g} m", rms_target),
                           Verdict::missed, "the axle never ran on the route's lanes"));
      return;
    }
    // Errors of 0.1 and -0.3 m give sqrt((0.01 + 0.09) / 2), about 0.22 m.
    const double rms = std::sqrt(x.sq / x.n);
    out.push_back(figure(fmt::format("cross-track {} RMS", axle), rms, "m", fmt::format("< {:g} m", rms_target),
                         met_if(rms < rms_target), "outside lane changes and junction turns"));
    out.push_back(figure(fmt::format("cross-track {} max", axle), x.worst, "m", fmt::format("< {:g} m", max_target),
                         met_if(x.worst < max_target), fmt::format("at {:.0f} m", x.worst_at)));
  };
  // The rear axle gets a wider RMS target than the front, 0.4 against 0.3 m, but the same maximum.
  add("front", front, 0.3, 0.8);
  add("rear", rear, 0.4, 0.8);
}

// A lane change must be done within the room the controller asks for before it starts one:
// max(5 v, 60) m at its starting speed v (m/s).
double lane_change_room_m(double speed_ms) { return std::max(5.0 * speed_ms, 60.0); }

void lane_change_figures(const std::vector<DriveSample>& s, const std::vector<LaneChange>& changes,
                         const FigureOptions& o, std::vector<Figure>& out) {
  // A drive without lane changes has nothing to judge, so one line of information stands for the
  // whole group.
  if (changes.empty()) {
    out.push_back(figure("lane changes", 0, "", "", Verdict::info, "the front axle crossed no lane line"));
    return;
  }
  int left = 0, within_room = 0, completed = 0, signalled = 0;
  double time_sum = 0, length_sum = 0, overshoot = 0;
  for (const auto& c : changes) {
    left += c.side == 'l';
    const auto& start = s[c.start];
    // The press may come before the change starts or as late as the crossing of the line. This is
    // checked for unfinished changes too.
    if (blinker_between(s, c.side, start.t - o.blinker_before_s, s[c.crossing].t)) ++signalled;
    // An unfinished change has no length or time, so it is left out of the means. It still counts
    // in the total, which makes "within room" miss.
    if (!c.end) continue;
    const auto& end = s[*c.end];
    ++completed;
    time_sum += end.t - start.t;
    length_sum += end.distance_m - start.distance_m;
    // The room depends on the speed at the start: 72 km/h is 20 m/s and allows 100 m, while 36
    // km/h is 10 m/s and gets the least room, 60 m rather than 50.
    if (end.distance_m - start.distance_m <= lane_change_room_m(start.speed_kmh / 3.6)) ++within_room;
    // Takes the largest offset, to either side, in the 5 s after the axle came within the new
    // lane's band. It stops when the lane number changes, where offsets refer to another centre.
    for (std::size_t j = *c.end; j < s.size() && s[j].t <= end.t + 5.0 && s[j].lane == end.lane; ++j) {
      if (s[j].front_offset_m) overshoot = std::max(overshoot, std::fabs(*s[j].front_offset_m));
    }
  }
  const int n = static_cast<int>(changes.size());
  out.push_back(figure("lane changes", n, "", "", Verdict::info,
                       fmt::format("{} left, {} right, timed by the front axle at the line", left, n - left)));
  out.push_back(figure("lane changes within room", within_room, "", fmt::format("all {}", n), met_if(within_room == n),
                       fmt::format("{} of {} ended, each within max(5 v, 60) m", completed, n)));
  out.push_back(figure("lane changes signalled", signalled, "", fmt::format("all {}", n), met_if(signalled == n),
                       fmt::format("a blinker press of the side within {:g} s before the line", o.blinker_before_s)));
  // The means exist only when at least one change was completed.
  if (completed > 0) {
    out.push_back(figure("lane change time", time_sum / completed, "s", "", Verdict::info, "mean, band to band"));
    out.push_back(figure("lane change length", length_sum / completed, "m", "", Verdict::info, "mean"));
    out.push_back(figure("lane change overshoot", overshoot, "m", "< 0.5 m", met_if(overshoot < 0.5),
                         "5 s after each change"));
  }
}

// Speed against the world: never above what it allows, never far below what it gives reason for
// (rising toward that no faster than the truck can gain speed), and steady at it once steady.
void speed_figures(const std::vector<DriveSample>& s, const FigureOptions& o, std::vector<Figure>& out) {
  double over = 0, under = 0;
  std::string over_note = "never above", under_note = "never below";
  // The speed the truck could have by now, in km/h: it climbs at the allowed acceleration and
  // drops at once when the world expects less. Empty while not engaged.
  std::optional<double> reachable;
  double sum = 0, worst = 0;
  int n = 0;
  // steady_value is the allowance being held, steady_since the time the truck came within the band
  // of it.
  std::optional<double> steady_since, steady_value;
  // Errors gathered while the truck is still proving that it has settled; they are counted later
  // or thrown away.
  std::vector<double> staying;
  bool settled = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto& x = s[i];
    // Someone else drives here. Clearing both values makes the judgement start afresh from the
    // truck's own speed when the controller takes over again.
    if (!x.engaged) {
      reachable.reset();
      steady_value.reset();
      continue;
    }
    // Only a new worst excess is recorded. Where the world sets no finite limit the difference is
    // never above it, so such samples cannot count.
    if (x.speed_kmh - x.allowed_kmh > over) {
      over = x.speed_kmh - x.allowed_kmh;
      over_note = fmt::format("at {:.0f} m: {:.1f} km/h where the {} allows {:.1f}", x.along_m, x.speed_kmh,
                              x.allowed_reason, x.allowed_kmh);
    }
    // With 0.5 m/s^2 the value rises 1.8 km/h each second, so 0.18 km/h over a step of 0.1 s. The
    // first engaged sample starts no higher than the actual speed, so a slow start is not held
    // against the controller.
    reachable = reachable ? std::min(x.expected_kmh, *reachable + o.accel_ms2 * 3.6 * dt_before(s, i))
                          : std::min(x.expected_kmh, x.speed_kmh);
    // While something holds the truck, the reachable speed is pulled down to its own. It is then
    // not blamed for being slow, and afterwards the climb begins again from there.
    if (x.held || x.yielding) reachable = std::min(*reachable, x.speed_kmh);
    if (*reachable - x.speed_kmh > under) {
      under = *reachable - x.speed_kmh;
      under_note = fmt::format("at {:.0f} m: {:.1f} km/h where {:.1f} could be driven, in \"{}\"", x.along_m, x.speed_kmh,
                               *reachable, x.gps_state);
    }
    // Steady: the world's allowance has held still, with nothing ahead to brake for.
    const bool steady_world = std::isfinite(x.allowed_kmh) && x.allowed_kmh == x.expected_kmh && !x.held && !x.yielding;
    // The comparison is with the value stored at the last restart and not with the sample before,
    // so an allowance creeping up in tiny steps still restarts the judgement once it has moved by
    // more than 0.05 km/h.
    if (!steady_world || !steady_value || std::fabs(*steady_value - x.allowed_kmh) > 0.05) {
      settled = false;
      staying.clear();
      steady_since.reset();
      steady_value = steady_world ? std::optional<double>(x.allowed_kmh) : std::nullopt;
      // A newly steady allowance goes on to be judged with this very sample; an unsteady one
      // waits.
      if (!steady_world) continue;
    }
    const double e = std::fabs(x.speed_kmh - x.allowed_kmh);
    if (!settled) {
      // The run-up and the law's recovery from its overshoot are the approach, not the steady error.
      if (e >= o.speed_band_kmh) {
        // Leaving the band before the hold time is over discards the errors gathered so far and
        // starts the hold again.
        staying.clear();
        steady_since.reset();
        continue;
      }
      if (!steady_since) steady_since = x.t;
      staying.push_back(e);
      if (x.t - *steady_since < o.settle_hold_s) continue;
      settled = true;
      // Once the speed has held long enough, the errors of the hold itself are counted as well.
      for (const double held : staying) sum += held, worst = std::max(worst, held), ++n;
      staying.clear();
      // This sample's error was among those just added; going on would count it twice.
      continue;
    }
    // After settling every error counts, also one outside the band. Only a change of the
    // allowance, a hold, yielding or a disengagement ends the steady stretch.
    sum += e;
    worst = std::max(worst, e);
    ++n;
  }
  out.push_back(figure("speed over allowed", over, "km/h", fmt::format("< {:g} km/h", o.over_kmh),
                       met_if(over < o.over_kmh), over_note));
  out.push_back(figure("speed under reachable", under, "km/h", fmt::format("< {:g} km/h", o.under_kmh),
                       met_if(under < o.under_kmh), under_note));
  const std::string band = fmt::format("< {:g} km/h", o.speed_band_kmh);
  // Without a settled stretch there is no mean to form, so the drive is neither praised nor failed
  // for it.
  if (n == 0) {
    out.push_back(figure("steady speed error mean", std::nullopt, "km/h", band, Verdict::info,
                         "the world never held still long enough"));
    return;
  }
  out.push_back(figure("steady speed error mean", sum / n, "km/h", band, met_if(sum / n < o.speed_band_kmh)));
  // The largest error may be twice the band, the mean only once: with a band of 2 km/h the limits
  // are 4 and 2.
  out.push_back(figure("steady speed error max", worst, "km/h", fmt::format("< {:g} km/h", 2 * o.speed_band_kmh),
                       met_if(worst < 2 * o.speed_band_kmh)));
}

// The time gap of a moving truck behind a moving lead; standing, the queue gap holds.
std::optional<double> moving_time_gap(const DriveSample& x) {
  // In m/s, so that metres divided by it give seconds: 30 m at 72 km/h (20 m/s) is 1.5 s.
  const double v = x.speed_kmh / 3.6;
  // The truck's threshold is in m/s (5 is 18 km/h), the lead's in km/h. At low speed the quotient
  // grows without meaning, and at zero it would divide by zero. An unknown lead speed counts as
  // standing.
  if (!x.lead_gap_m || !(v > 5.0) || !(x.lead_kmh.value_or(0) > 5.0)) return std::nullopt;
  return *x.lead_gap_m / v;
}

// A queue start: the truck stands held behind a standing lead, and the lead moves off. The truck sets
// off from the queue gap, far inside its time gap, and opens the gap on the way; the run lasts
// while that lead drives on ahead.
struct QueueStart {
  // The time at which the lead moved off, from which the settling time is counted.
  double at_s = 0;
  // Half open: end is one past the last sample of the run.
  std::size_t first = 0, end = 0;  // the run's samples
  std::size_t opened = 0;          // the first at the set time gap again (end: never)
};

// Finds the queue starts by remembering that the truck was queued and waiting for the lead to
// move. The flag is set by standing held behind the lead, survives while the lead stands, and is
// used up by the start.
std::vector<QueueStart> queue_starts(const std::vector<DriveSample>& s, const FigureOptions& o) {
  constexpr double kStandingKmh = 1.0;
  std::vector<QueueStart> out;
  bool queued = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto& x = s[i];
    const bool lead_stands = x.lead_gap_m && x.lead_kmh.value_or(0) < kStandingKmh;
    // Held by the standing lead just ahead, not merely standing somewhere behind it.
    if (lead_stands && x.held && x.speed_kmh < kStandingKmh) queued = true;
    // When the lead is lost from view the queue is forgotten, so another vehicle appearing later
    // in motion is not taken for the lead setting off.
    if (!x.lead_gap_m) queued = false;
    if (!queued || lead_stands) continue;
    queued = false;
    QueueStart q{x.t, i, i, 0};
    while (q.end < s.size() && s[q.end].lead_gap_m && s[q.end].lead_kmh.value_or(0) >= kStandingKmh) ++q.end;
    // Stays at the end of the run when the wanted time gap is never reached, which leaves the
    // whole run counted as opening.
    q.opened = q.end;
    for (std::size_t j = i; j < q.end; ++j) {
      const auto gap = moving_time_gap(s[j]);
      if (gap && *gap >= o.time_gap_s) {
        q.opened = j;
        break;
      }
    }
    out.push_back(q);
    // Resumes on the last sample of the run, and the loop's own step moves past it. As the lead
    // has a gap and moves on sample i, end is at least i + 1 and the index never goes backwards.
    i = q.end - 1;  // the run holds at least this sample
  }
  return out;
}

void lead_figures(const std::vector<DriveSample>& s, const FigureOptions& o, std::vector<Figure>& out) {
  constexpr double kQueueSettleS = 10.0;
  constexpr double kQueueGapShare = 0.9;
  const std::vector<QueueStart> starts = queue_starts(s, o);
  // True while a queue start's gap is still growing to the set value. The sample that reaches it
  // is already judged normally.
  const auto opening = [&](std::size_t i) {
    return std::any_of(starts.begin(), starts.end(), [&](const QueueStart& q) { return i >= q.first && i < q.opened; });
  };
  std::optional<double> gap, time_gap;
  double gap_at = 0, time_gap_at = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto& x = s[i];
    if (!x.lead_gap_m) continue;
    // The plain distance is judged on every sample with a lead, standing or moving, since the
    // queue gap must hold even at rest.
    if (!gap || *x.lead_gap_m < *gap) gap = x.lead_gap_m, gap_at = x.along_m;
    const auto here = moving_time_gap(x);
    // Pulling away from a queue the gap is still opening: judged below, from the settle time on.
    if (here && !opening(i) && (!time_gap || *here < *time_gap)) {
      time_gap = here;
      time_gap_at = x.along_m;
    }
  }
  // Without a lead in the whole drive neither the time gap nor the queue figures can exist, so the
  // group ends here.
  if (!gap) {
    out.push_back(figure("lead gap min", std::nullopt, "m", "", Verdict::info, "no vehicle ahead in the lane"));
    return;
  }
  out.push_back(figure("lead gap min", gap, "m", fmt::format(">= {:g} m", o.queue_gap_m), met_if(*gap >= o.queue_gap_m),
                       fmt::format("at {:.0f} m", gap_at)));
  if (time_gap) {
    out.push_back(figure("lead time gap min", time_gap, "s", fmt::format(">= {:g} s", o.time_gap_s),
                         met_if(*time_gap >= o.time_gap_s),
                         fmt::format("at {:.0f} m, both moving{}", time_gap_at,
                                     starts.empty() ? "" : ", a queue start's opening gap aside")));
  }
  if (starts.empty()) return;
  std::optional<double> settled;
  double settled_at = 0;
  for (const QueueStart& q : starts) {
    for (std::size_t j = q.first; j < q.end; ++j) {
      const auto here = moving_time_gap(s[j]);
      // From 10 s after the start the gap is judged even if it is still opening, until the lead is
      // lost or stands again. This catches a truck that follows too closely for long, which the
      // figure above leaves aside.
      if (!here || s[j].t < q.at_s + kQueueSettleS || (settled && *here >= *settled)) continue;
      settled = here;
      settled_at = s[j].t - q.at_s;
    }
  }
  // A little slack for a gap still closing in on its goal: a set gap of 2 s asks for 1.8 s here.
  const double target = kQueueGapShare * o.time_gap_s;
  // When no run lasted long enough to be judged the value is empty and the verdict is information
  // only.
  out.push_back(figure("time gap after a queue start", settled, "s", fmt::format(">= {:g} s", target),
                       settled ? met_if(*settled >= target) : Verdict::info,
                       settled ? fmt::format("min from {:g} s after each of {} starts, at {:.0f} s", kQueueSettleS,
                                             starts.size(), settled_at)
                               : fmt::format("{} starts, none followed for {:g} s", starts.size(), kQueueSettleS)));
}

// A stop: a standstill within reach short of a line whose light shows red. Its figures: how far
// short, how long the truck stood and whether the parking brake was set meanwhile; and every
// line crossed on red.
void stop_figures(const std::vector<DriveSample>& s, const FigureOptions& o, std::vector<Figure>& out) {
  int stops = 0, run = 0;
  bool any_line = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto& x = s[i];
    any_line = any_line || x.stop_line_m.has_value();
    // Past the line by more than a stop may stand past it, on red.
    const auto past = [&](const DriveSample& y) { return y.stop_line_m && *y.stop_line_m < -o.stop_within_m; };
    // Counts the step over the limit and not the time beyond it. With 2 m allowed, going from -1.9
    // to -2.1 m on red is one crossing. A line passed on green that turns red behind the truck is
    // not counted, because the sample before was already past.
    if (i > 0 && x.light_red && past(x) && s[i - 1].stop_line_m && !past(s[i - 1])) ++run;
    const bool standing = x.speed_kmh < o.standstill_kmh && x.engaged;
    // A window around the line: up to the reach before it, and as far past it as a stop may stand.
    const bool near_line = x.light_red && x.stop_line_m && *x.stop_line_m > -o.stop_within_m &&
                           *x.stop_line_m < o.stop_line_reach_m;
    if (!standing || !near_line) continue;
    std::size_t j = i;
    bool parked = s[i].parking_brake;
    // The light is not looked at again, so the hold lasts until the truck moves and includes the
    // time it takes to set off after green.
    while (j + 1 < s.size() && s[j + 1].speed_kmh < o.standstill_kmh) {
      ++j;
      parked = parked || s[j].parking_brake;
    }
    ++stops;
    // The first stop's figures keep their plain names and later ones get a number: "standstill
    // hold", then "standstill hold 2".
    const std::string n = stops == 1 ? "" : fmt::format(" {}", stops);
    // Measured where the standstill was first seen near the red line; negative when the front
    // stands past it. With 2 m allowed, both 1.5 and -1.5 meet the target, and 3 misses it.
    const double short_m = *x.stop_line_m;
    out.push_back(figure("stop short of the line" + n, short_m, "m", fmt::format("within {:g} m", o.stop_within_m),
                         met_if(short_m >= -o.stop_within_m && short_m <= o.stop_within_m)));
    out.push_back(figure("standstill hold" + n, s[j].t - x.t, "s", "", Verdict::info));
    out.push_back(figure("parking brake" + n, parked ? 1.0 : 0.0, "", "", Verdict::info, parked ? "set" : "not set"));
    // Skips the rest of this standstill, so it is reported once.
    i = j;
  }
  // Written only when the drive had a stop line at all; a world without lights gets no such
  // figure.
  if (any_line) out.push_back(figure("red lights run", run, "", "0", met_if(run == 0),
                                    fmt::format("the cab's front more than {:g} m past a red line", o.stop_within_m)));
}

// Past the edge, each axle's worse side.
double past_edge(const AxleEdges& e) { return std::max(e.left_m, e.right_m); }

// Names an axle together with the sample field that holds its edges, so one loop can go through
// the rig's axles instead of repeating the code for each.
struct Axle {
  const char* name;
  // A pointer to member, read as sample.*edges. The field itself may be empty on a sample.
  std::optional<AxleEdges> DriveSample::*edges;
};
constexpr Axle kAxles[] = {{"front", &DriveSample::front_edges},
                           {"rear", &DriveSample::rear_edges},
                           {"trailer", &DriveSample::trailer_edges}};

// Judges the wheels against the lane's edges in two parts: one figure for the whole rig on the
// roads, then one per axle in junction turns. Distances are positive past the edge and negative
// inside it.
void edge_figures(const std::vector<DriveSample>& s, const std::vector<bool>& changing, const std::vector<int>& turning,
                  const FigureOptions& o, std::vector<Figure>& out) {
  const std::string target = fmt::format("< {:g} m", o.edge_tolerance_m);
  // On the roads: the worst wheel of the rig, outside lane changes.
  double worst = -kNoLimit, past_s = 0;
  std::string where;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (changing[i] || turning[i] != 0 || !s[i].engaged) continue;
    double e = -kNoLimit;
    const char* axle = "";
    for (const auto& a : kAxles) {
      // Takes the axle furthest out on this sample. Axles without edges here are passed over.
      if (const auto& edges = s[i].*a.edges; edges && past_edge(*edges) > e) e = past_edge(*edges), axle = a.name;
    }
    // No axle had edges on this sample, so there is nothing to compare.
    if (!std::isfinite(e)) continue;
    if (e > o.edge_tolerance_m) past_s += dt_before(s, i);
    if (e > worst) worst = e, where = fmt::format("{} axle at {:.0f} m", axle, s[i].along_m);
  }
  if (std::isfinite(worst)) {
    // A worst value of -0.2 m means every wheel stayed inside and is shown as 0, while the verdict
    // uses the value as it was.
    out.push_back(figure("wheels past the lane edge", std::max(worst, 0.0), "m", target, met_if(worst < o.edge_tolerance_m),
                         worst > 0 ? fmt::format("worst {}; {:.1f} s past, outside lane changes and junction turns",
                                                 where, past_s)
                                   : "every wheel within its lane"));
  }
  // In junction turns: each axle against its lane's inner and outer edges.
  for (const auto& a : kAxles) {
    double axle_worst = -kNoLimit;
    std::string axle_where;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto& edges = s[i].*a.edges;
      if (changing[i] || turning[i] == 0 || !s[i].engaged || !edges) continue;
      const bool left_turn = turning[i] > 0;
      // A positive side is a left turn, whose inner edge is the left one; in a right turn they
      // swap.
      const double inner = left_turn ? edges->left_m : edges->right_m;
      const double outer = left_turn ? edges->right_m : edges->left_m;
      if (std::max(inner, outer) <= axle_worst) continue;
      axle_worst = std::max(inner, outer);
      axle_where = fmt::format("the {} edge at {:.0f} m", inner >= outer ? "inner" : "outer", s[i].along_m);
    }
    // An axle without a judged sample, such as a trailer that is not there, gets no figure instead
    // of a met one.
    if (!std::isfinite(axle_worst)) continue;
    out.push_back(figure(fmt::format("turn: {} past lane edge", a.name), std::max(axle_worst, 0.0), "m", target,
                         met_if(axle_worst < o.edge_tolerance_m),
                         axle_worst > 0 ? "worst past " + axle_where : "its wheels within the lane"));
  }
}

void turn_figures(const std::vector<DriveSample>& s, const FigureOptions& o, std::vector<Figure>& out) {
  std::optional<double> worst;
  int turns = 0, signalled = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The largest swing to either side over the whole drive, with its sign dropped; it stays empty
    // when the samples carry none.
    if (s[i].trailer_offtrack_m) worst = std::max(worst.value_or(0.0), std::fabs(*s[i].trailer_offtrack_m));
    // Only the first sample of a turn counts: the side has just become left or right. A left turn
    // running straight into a right one makes two turns.
    if (s[i].turn_side == 0 || (i > 0 && s[i - 1].turn_side == s[i].turn_side)) continue;
    ++turns;
    if (blinker_between(s, s[i].turn_side > 0 ? 'l' : 'r', s[i].t - o.blinker_before_s, s[i].t)) ++signalled;
  }
  if (turns == 0) return;
  out.push_back(figure("turns signalled", signalled, "", fmt::format("all {}", turns), met_if(signalled == turns),
                       fmt::format("a blinker press of the side within {:g} s before the turn", o.blinker_before_s)));
  out.push_back(figure("trailer off-tracking", worst, "m", "", Verdict::info,
                       o.trailer ? "the rearmost axle inside the front's path in junction turns"
                                 : "no trailer: the tractor's rear axle"));
}

}  // namespace

// Replaces the characters that would end a text or an attribute in the SVG. It works byte by byte,
// which leaves UTF-8 intact because the bytes of its longer characters never equal these.
std::string svg_escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Information gives an empty word, so its column stays blank in the table.
const char* verdict_word(Verdict v) {
  switch (v) {
    case Verdict::met: return "met";
    case Verdict::missed: return "MISSED";
    case Verdict::info: return "";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a verdict is added.
  return "";
}

// Figures for information do not count against the scenario, and neither do figures that were left
// out.
bool ScenarioFigures::passed() const {
  return std::none_of(figures.begin(), figures.end(), [](const Figure& f) { return f.verdict == Verdict::missed; });
}

// The order of the calls is the order of the figures in the table and the JSON. The lane change
// and turn marks come first because the cross-track and edge figures index them alongside the
// samples.
ScenarioFigures compute_figures(const std::string& scenario, const std::vector<DriveSample>& samples, int contacts,
                                const FigureOptions& options) {
  ScenarioFigures f;
  f.scenario = scenario;
  const auto& o = options;
  const auto changes = lane_changes(samples, o);
  const auto changing = in_lane_change(samples, changes);
  const auto turning = in_junction_turn(samples);
  end_figures(samples, o, f.figures);
  stall_figures(samples, o, f.figures);
  cross_track_figures(samples, changing, turning, f.figures);
  lane_change_figures(samples, changes, o, f.figures);
  speed_figures(samples, o, f.figures);
  lead_figures(samples, o, f.figures);
  stop_figures(samples, o, f.figures);
  edge_figures(samples, changing, turning, o, f.figures);
  turn_figures(samples, o, f.figures);
  // Runs with the default braking limits; the options given here do not reach it.
  braking_figures(samples, BrakingOptions{}, f.figures);
  double peak = 0, peak_at = 0;
  int left = 0, right = 0;
  for (const auto& x : samples) {
    if (x.engaged && std::fabs(x.lateral_accel) > peak) peak = std::fabs(x.lateral_accel), peak_at = x.along_m;
    left += x.blinker == 'l';
    right += x.blinker == 'r';
  }
  // A quarter more than the sideways acceleration planned for curves: 2 m/s^2 gives a limit of
  // 2.5.
  const double lat_target = 1.25 * o.curve_lat_accel;
  f.figures.push_back(figure("peak lateral accel", peak, "m/s^2", fmt::format("< {:g} m/s^2", lat_target),
                             met_if(peak < lat_target), fmt::format("at {:.0f} m", peak_at)));
  f.figures.push_back(figure("blinker presses", left + right, "", "", Verdict::info,
                             fmt::format("{} left, {} right, from the input events", left, right)));
  f.figures.push_back(figure("contacts", contacts, "", "0", met_if(contacts == 0), "the stand-in game's own count"));
  // A hand-back is the step from engaged to not engaged. Starting the drive disengaged is none,
  // and neither is a drive that ends while engaged. The reason is the assistance state on the
  // first disengaged sample.
  bool was_engaged = false;
  for (const auto& x : samples) {
    if (was_engaged && !x.engaged) f.hand_backs.push_back({x.t, x.assistance.empty() ? "unknown" : x.assistance});
    was_engaged = x.engaged;
  }
  f.figures.push_back(figure("hand-backs", static_cast<double>(f.hand_backs.size()), "", "0",
                             met_if(f.hand_backs.empty())));
  return f;
}

// Finds the first figure of that name, or null. The pointer leads into f and holds only as long as
// f and its list are left unchanged.
const Figure* find_figure(const ScenarioFigures& f, const std::string& name) {
  for (const auto& x : f.figures) {
    if (x.name == name) return &x;
  }
  return nullptr;
}

namespace {

// The title is the one text from outside; the rest are numbers.
std::string value_text(const Figure& f) {
  // A figure without a value is shown as a dash, to keep it apart from a measured 0.00.
  if (!f.value) return "-";
  return fmt::format("{:.2f}{}{}", *f.value, f.unit.empty() ? "" : " ", f.unit);
}

}  // namespace

std::string figures_table(const std::vector<ScenarioFigures>& all) {
  // The widths are minimums and must match those of the rows below; a longer name is not cut but
  // pushes the rest of its line to the right.
  std::string out = fmt::format("{:<16} {:<28} {:>14}  {:<20} {:<7} {}\n", "world", "figure", "value", "target",
                                "verdict", "note");
  for (const auto& s : all) {
    for (const auto& f : s.figures) {
      out += fmt::format("{:<16} {:<28} {:>14}  {:<20} {:<7} {}\n", s.scenario, f.name, value_text(f),
                         f.target.empty() ? "-" : f.target, verdict_word(f.verdict), f.note);
    }
    for (const auto& h : s.hand_backs) out += fmt::format("{:<16} hand-back at {:.1f} s: {}\n", s.scenario, h.t, h.reason);
    out += fmt::format("{:<16} {}\n", s.scenario, s.passed() ? "PASSED" : "FAILED");
  }
  return out;
}

// Gives the same results as the table for other programs to read, with values at full precision
// and not rounded to two decimals.
std::string figures_json(const std::vector<ScenarioFigures>& all) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : all) {
    nlohmann::json j;
    j["scenario"] = s.scenario;
    j["passed"] = s.passed();
    nlohmann::json figures = nlohmann::json::array();
    for (const auto& f : s.figures) {
      nlohmann::json g;
      g["name"] = f.name;
      // A missing value becomes null, so a reader can tell it from 0.
      g["value"] = f.value ? nlohmann::json(*f.value) : nlohmann::json(nullptr);
      g["unit"] = f.unit;
      g["target"] = f.target;
      // The table's word for information is empty, so the JSON spells it out.
      g["verdict"] = f.verdict == Verdict::info ? "info" : verdict_word(f.verdict);
      if (!f.note.empty()) g["note"] = f.note;
      figures.push_back(std::move(g));
    }
    j["figures"] = std::move(figures);
    nlohmann::json hand_backs = nlohmann::json::array();
    for (const auto& h : s.hand_backs) hand_backs.push_back({{"t", h.t}, {"reason", h.reason}});
    j["hand_backs"] = std::move(hand_backs);
    out.push_back(std::move(j));
  }
  // Indented by two spaces. The library throws here when a text is not valid UTF-8.
  return out.dump(2) + "\n";
}

// One row per sample. Missing measurements become empty cells, and the flags are written as 0 or
// 1.
std::string samples_csv(const std::vector<DriveSample>& samples) {
  const auto opt = [](const std::optional<double>& v) { return v ? fmt::format("{:.3f}", *v) : std::string(); };
  std::string out =
      "t,along_m,speed_kmh,allowed_kmh,allowed_reason,expected_kmh,front_offset_m,rear_offset_m,lane,edge_excess_m,"
      "lead_gap_m,lead_kmh,lateral_accel,held,yielding,blinker,gps_state,turning\n";
  for (const auto& x : samples) {
    // The three axles share one column holding the worst of them; it stays empty when no axle has
    // edges.
    std::optional<double> edge;
    for (const auto& a : kAxles) {
      if (const auto& e = x.*a.edges) edge = std::max(edge.value_or(-kNoLimit), past_edge(*e));
    }
    // The values must keep the order of the header above, as nothing else ties a column to its
    // name.
    out += fmt::format("{:.2f},{:.2f},{:.2f},{:.2f},{},{:.2f},{},{},{},{},{},{},{:.3f},{:d},{:d},{},{},{}\n", x.t, x.along_m,
                       x.speed_kmh, x.allowed_kmh, x.allowed_reason, x.expected_kmh, opt(x.front_offset_m),
                       opt(x.rear_offset_m), x.lane, opt(edge), opt(x.lead_gap_m), opt(x.lead_kmh),
                       x.lateral_accel, x.held, x.yielding, x.blinker ? std::string(1, x.blinker) : std::string(),
                       x.gps_state, x.turning);
  }
  return out;
}

std::string drive_plot_svg(const std::string& title, const std::vector<DriveSample>& samples) {
  // Two panels over one distance axis: speed and target above, cross-track and steering below.
  constexpr double kW = 900, kH = 520, kLeft = 60, kRight = 20, kTop = 40, kPanel = 200, kGapY = 50;
  // The scales start above zero, so an empty or standing drive still gives a valid picture instead
  // of dividing by zero.
  double d_max = 1, v_max = 10, e_max = 0.5;
  for (const auto& x : samples) {
    d_max = std::max(d_max, x.distance_m);
    // An unlimited allowance is left out of the scale, which it would otherwise stretch to
    // infinity.
    v_max = std::max({v_max, x.speed_kmh, std::isfinite(x.allowed_kmh) ? x.allowed_kmh : 0.0});
    if (x.front_offset_m && std::isfinite(*x.front_offset_m)) e_max = std::max(e_max, std::fabs(*x.front_offset_m));
  }
  // Rounded up to a full ten for a readable axis: 83 km/h gives 90.
  v_max = std::ceil(v_max / 10) * 10;
  // Half the distance lands at 60 + 820 / 2 = 470.
  const auto px = [&](double d) { return kLeft + (kW - kLeft - kRight) * d / d_max; };
  // SVG counts y downward, so the value is turned over: the top speed lies at 40 and standstill at
  // 240.
  const auto py_speed = [&](double v) { return kTop + kPanel * (1 - v / v_max); };
  // The zero line of the lower panel: 40 + 200 + 50 + 100 = 390. Offset and steering both swing
  // around it, each on its own scale.
  const double mid = kTop + kPanel + kGapY + kPanel / 2;
  const auto py_err = [&](double e) { return mid - (kPanel / 2) * e / e_max; };
  const auto py_steer = [&](double s) { return mid - (kPanel / 2) * std::clamp(s, -1.0, 1.0); };
  // Draws one curve, where value_of picks the value from a sample and py places it. A missing or
  // infinite value ends the current line and the next good one begins another, so gaps stay open
  // instead of being bridged.
  const auto polyline = [&](auto value_of, auto py, const char* colour) {
    std::string pts;
    std::string out;
    const auto flush = [&] {
      if (!pts.empty()) out += fmt::format("<polyline fill=\"none\" stroke=\"{}\" stroke-width=\"1.5\" points=\"{}\"/>\n",
                                           colour, pts);
      pts.clear();
    };
    for (const auto& x : samples) {
      const std::optional<double> v = value_of(x);
      if (!v || !std::isfinite(*v)) {
        flush();
        continue;
      }
      pts += fmt::format("{:.1f},{:.1f} ", px(x.distance_m), py(*v));
    }
    // Writes the last stretch, which no gap has ended.
    flush();
    return out;
  };
  std::string svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\">\n"
      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      "<text x=\"{2}\" y=\"20\" font-family=\"sans-serif\" font-size=\"14\">{3}</text>\n",
      kW, kH, kLeft, svg_escaped(title));
  for (const double top : {kTop, kTop + kPanel + kGapY}) {
    svg += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"#999\"/>\n", kLeft, top,
                       kW - kLeft - kRight, kPanel);
  }
  svg += fmt::format("<line x1=\"{}\" y1=\"{:.1f}\" x2=\"{}\" y2=\"{:.1f}\" stroke=\"#ccc\"/>\n", kLeft, mid, kW - kRight,
                     mid);
  const auto label = [&](double x, double y, const std::string& text, const char* anchor = "start") {
    svg += fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\" font-family=\"sans-serif\" font-size=\"11\" text-anchor=\"{}\">{}</text>\n",
                       x, y, anchor, text);
  };
  label(kLeft - 4, kTop + 4, fmt::format("{:g}", v_max), "end");
  label(kLeft - 4, kTop + kPanel, "0", "end");
  label(kLeft - 4, py_err(e_max) + 4, fmt::format("{:+.2f}", e_max), "end");
  label(kLeft - 4, py_err(-e_max), fmt::format("{:+.2f}", -e_max), "end");
  label(kW - kRight, kH - 10, fmt::format("{:.0f} m", d_max), "end");
  label(kLeft, kH - 10, "distance");
  label(kLeft + 5, kTop + 14, "speed (blue), allowed by the world (grey dashed), km/h");
  label(kLeft + 5, kTop + kPanel + kGapY + 14, "front axle right of its lane centre m (red), steering -1..1 (green)");
  // Drawn first, so the curves that follow lie on top of it.
  std::string target = polyline([](const DriveSample& x) { return std::optional<double>(x.allowed_kmh); }, py_speed, "#888");
  const std::string dashed = "stroke-dasharray=\"6 4\" ";
  // Adds the dashes to every piece of the line. The step passes the inserted text and the 13
  // characters of the match itself; otherwise the search would find the same place again and never
  // end.
  for (std::size_t at = 0; (at = target.find("stroke=\"#888\"", at)) != std::string::npos; at += dashed.size() + 13) {
    target.insert(at, dashed);
  }
  svg += target;
  svg += polyline([](const DriveSample& x) { return std::optional<double>(x.speed_kmh); }, py_speed, "#1f5fbf");
  svg += polyline([](const DriveSample& x) { return x.front_offset_m; }, py_err, "#c0392b");
  svg += polyline([](const DriveSample& x) { return std::optional<double>(x.steering); }, py_steer, "#2e8b57");
  svg += "</svg>\n";
  return svg;
}

}  // namespace drovara::tools
