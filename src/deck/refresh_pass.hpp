#pragma once
// The refresh pass and its two helpers: the canonical text that tells one inspector summary
// from the next, and the copy of the open inspectors' contexts.

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "deck/faces.hpp"
#include "util/json_fwd.hpp"

namespace drovara::deck::actions {

// Deeper values have no canonical text; the controller's replies stop well short of it.
inline constexpr std::size_t kCanonicalJsonMaxDepth = 128;

// Compact text with object members in ascending byte order of their names, so equal values give
// equal texts; none for a value nested deeper than kCanonicalJsonMaxDepth arrays and objects.
std::optional<std::string> canonical_json(const util::Json& value);

std::vector<std::string> list_context_ids(const std::set<std::string>& inspector_contexts);

// How a pass computes faces; the backend's own are deck_faces().
struct FacePainter {
  std::function<DialFace(BackendState&, const ActionContext&, const PassInputs&)> dial;
  std::function<KeyFace(BackendState&, const ActionContext&, const PassInputs&)> key;
};
const FacePainter& deck_faces();

// refresh_faces with the given faces.
void refresh_faces_with(BackendState& state, const FacePainter& faces);

}  // namespace drovara::deck::actions
