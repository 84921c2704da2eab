#pragma once
// How this process's heap treats the memory that a frame frees.

namespace zelvik::core {

// The software Vulkan driver allocates its vertex and bin storage per draw, tens of megabytes at a
// time. By default the C library maps blocks that large afresh and hands a heap's free top back to
// the system, so every draw pays again for the kernel to fault in and clear those pages (on two
// cores the self-test's draws took half again as long). This keeps blocks of up to 32 MiB in the
// heap and up to 256 MiB of its free top for reuse. Called first thing by the programs that render;
// true when the C library took both settings (a C library without them changes nothing).
bool keep_freed_memory_for_reuse();

}  // namespace zelvik::core
