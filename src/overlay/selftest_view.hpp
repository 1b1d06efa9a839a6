#pragma once
// The program self-test's synthetic HUD view: an engaged truck with a short route ahead, drawn
// in 3D. Fixed data, so the self-test, the HUD's reference frames and its benchmark draw the same.

#include "overlay/status_view.hpp"

namespace drovara::overlay {

StatusView selftest_status_view();

}  // namespace drovara::overlay
