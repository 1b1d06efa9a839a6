#include <algorithm>

#include "platform/thread_priority.hpp"

namespace drovara::platform {

LinuxPriorityChoice choose_linux_priority(bool ordinary_policy, int nice, std::uint64_t rtprio_limit,
                                          std::uint64_t nice_limit) {
  // A priority chosen from outside (nice, chrt) is the user's: kept. Only from the ordinary one
  // do the threads this one starts go back exactly to what they would have had (the kernel
  // resets them to SCHED_OTHER at nice 0).
  if (!ordinary_policy || nice != 0) return {LinuxRaise::Keep, nice};
  if (rtprio_limit >= static_cast<std::uint64_t>(kRaisedRealTime)) return {LinuxRaise::RoundRobin, kRaisedRealTime};
  // RLIMIT_NICE lets nice go down to 20 - limit (the limit counts 1..40 for nice 19..-20).
  const int lowest = 20 - static_cast<int>(std::min<std::uint64_t>(nice_limit, 40));
  const int target = std::max(lowest, kRaisedNice);
  if (target < 0) return {LinuxRaise::Nice, target};
  return {LinuxRaise::None, 0};
}

}  // namespace drovara::platform
