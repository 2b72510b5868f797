// The commands that wait on other programs (reboot, page reload, ID change)
// run on a thread of their own, one at a time in order of arrival, so the
// link thread never waits for them and the motion commands behind them act
// as they come.
#pragma once

#include <functional>

// Most commands waiting at once; one past it is dropped with a warning.
constexpr int slow_commands_max_waiting = 8;

// What a command is to the others waiting: a reboot makes the page reloads
// still waiting pointless, so it drops them and goes ahead of them.
enum class SlowKind { other, reload, reboot };

// Queues `command` (`what` names it in the log); false when the queue is full
// or the thread cannot be had.
bool slow_command_post(const char* what, std::function<void()> command, SlowKind kind = SlowKind::other);
// Whether no slow command is queued or running (for tests).
bool slow_commands_idle(void);
