// The memory behind BSTRs and SAFEARRAY elements.
#pragma once

#include <cstddef>

namespace orvcom {

// From the C heap, except that blocks large enough for the allocator to
// hand back to the kernel when freed (a large string or array received
// with every message) are kept for the next string or array of about
// their size, so that a stream of them does not map, fault in and unmap
// fresh pages each time. Only a few blocks, of bounded size, are kept.
//
// Null when out of memory.
void* AllocValueStorage(size_t bytes);         // contents undefined
void* AllocValueStorageZeroed(size_t bytes);
// Takes back a block of either of the above (null is ignored).
void FreeValueStorage(void* block);

// Holds a block's bytes where they are while something outside its owner
// still reads them (the transport writing a large value from where it
// lies after the value was freed): freed meanwhile, the block is neither
// reused nor handed back until the last hold on it ends. Holds nest. Any
// address may be held; one that is no block of the above is simply never
// freed through here.
void HoldValueStorage(const void* block);
void EndValueStorageHold(const void* block);

}  // namespace orvcom
