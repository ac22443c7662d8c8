// Event codes the engine treats by name (the index of the event's row in
// g_event_info). Enter events are even, their exit events the next odd code.
#pragma once

#include <cstdint>

inline constexpr uint32_t EVT_GENERIC_X = 1;
inline constexpr uint32_t EVT_CLOSE_X = 5;
inline constexpr uint32_t EVT_READ_X = 7;
inline constexpr uint32_t EVT_BIND_X = 21;
inline constexpr uint32_t EVT_SENDMMSG_X = 51;
inline constexpr uint32_t EVT_RECVMMSG_X = 55;
inline constexpr uint32_t EVT_DROP_E = 148;
inline constexpr uint32_t EVT_DROP_X = 149;
inline constexpr uint32_t EVT_FCNTL_X = 151;
inline constexpr uint32_t EVT_SWITCH_E = 152;
inline constexpr uint32_t EVT_PROCEXIT_E = 186;
inline constexpr uint32_t EVT_CLONE_X = 223;
inline constexpr uint32_t EVT_FORK_X = 225;
inline constexpr uint32_t EVT_VFORK_X = 227;
inline constexpr uint32_t EVT_SIGNALDELIVER_E = 232;
inline constexpr uint32_t EVT_CPU_HOTPLUG_E = 244;
inline constexpr uint32_t EVT_EXECVE_X = 293;
inline constexpr uint32_t EVT_EXECVEAT_X = 331;
inline constexpr uint32_t EVT_CLONE3_X = 335;
