#pragma once

namespace corvane::service::net {

// Fixes the allocator's policy for the server: every block of 128 KiB or
// more (a request or answer buffer past a connection's allowance) is mapped
// from the system on its own and unmapped when freed, so a burst of large
// requests leaves no large free blocks behind. Called once at start-up,
// before the listeners run.
void map_large_blocks_directly();

// Asks the allocator to give the free memory of its heaps back to the
// system (what many small blocks, freed together, leave behind).
void return_free_memory();

}  // namespace corvane::service::net
