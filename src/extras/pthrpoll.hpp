// A pool of worker threads with a reaper that retires idle workers.
#pragma once
