#include "plugin/channel_table.hpp"

namespace drovara::plugin {

// No channel is stored in the block yet, so none is registered.
std::span<const ChannelSpec> channel_table() { return {}; }

void SCS_CALL on_channel_value(scs_string_t, scs_u32_t, const scs_value_t*, scs_context_t) {}

}  // namespace drovara::plugin
