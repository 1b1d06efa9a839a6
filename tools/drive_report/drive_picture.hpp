#pragma once
// A picture of one drive as a person looks at it: the world's lanes seen from above with the
// truck's track over them and where things happened on it (a contact, a hand-back, a stop, the
// truck off its road), and below that the speed and cross-track plot over the distance driven.

#include <string>
#include <vector>

#include "drive_figures.hpp"
#include "scenario.hpp"

namespace drovara::tools {

// Something that happened during a drive, at game time `t`.
struct DriveEvent {
  double t = 0;
  std::string what;
};

// The events the samples show: the start, each stop, each hand-back, the first sample of each
// stretch off the world's lanes, and the end; `contact_times` add the game's contacts.
std::vector<DriveEvent> drive_events(const std::vector<DriveSample>& samples, const std::vector<double>& contact_times);

std::string drive_picture_svg(const std::string& title, const Scenario& scenario, const std::vector<DriveSample>& samples,
                              const std::vector<DriveEvent>& events);

}  // namespace drovara::tools
