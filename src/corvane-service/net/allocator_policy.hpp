#pragma once

namespace corvane::service::net {

// Fixes the allocator's policy for the server: every block of 128 KiB or
// more (a request or answer buffer past a connection's allowance) is mapped
// from the system on its own and unmapped when freed, so a burst of large
// requests leaves no large free blocks behind. Called once at start-up,
// before the listeners run.
void map_large_blocks_directly();

// Lets the allocator keep few heaps for all the server's threads (four)
// instead of up to eight per core: each heap keeps what was freed in it
// until a trim and serves only the threads that use it, so under many
// threads each reading large braids in turn the heaps together held far
// more than was ever in use at once. Each thread's own cache of small
// blocks keeps the heaps' locks out of the common path. Called once at
// start-up, before the listeners run.
void share_few_heaps();

// Asks the allocator to give the free memory of its heaps back to the
// system once the process has had nothing more to free for a moment: half
// a second after the last call, or five seconds after the first of a run
// of calls that never pauses. What a burst frees comes in pieces after its
// last large release (decoded requests, connections closing), and a trim
// made before those pieces are free gives back little. Safe from any
// thread; the trim runs on a thread of its own.
void return_free_memory_soon();

// The same, sooner: after a large part of the budget was given back at
// once (a parsed form or an answer of many small blocks, freed in the heap
// of the thread that built it, where other threads' work does not reuse
// it), whatever is pending is trimmed once the calls have paused a moment.
void return_free_memory_after_large_release();

}  // namespace corvane::service::net
