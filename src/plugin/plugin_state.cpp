#include "plugin/plugin_state.hpp"

namespace drovara::plugin {
namespace {

// Created when the library is loaded; the one lock of the plug-in (no other lock is ever
// taken while it is held).
std::mutex g_mutex;
PluginState g_state;

}  // namespace

std::unique_lock<std::mutex> lock_state() { return std::unique_lock<std::mutex>(g_mutex); }

PluginState& state() { return g_state; }

}  // namespace drovara::plugin
