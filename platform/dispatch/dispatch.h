#pragma once
// Everything of the dispatch stand-in: queues, sources and timers, and the
// operation queue.
#include "platform/dispatch/operation_queue.h"  // IWYU pragma: export
#include "platform/dispatch/queue.h"            // IWYU pragma: export
#include "platform/dispatch/source.h"           // IWYU pragma: export
