// Reads of many elements in one call, for samplers that read the same long list of elements
// again and again.
// Contract:
// - Each value is what CVReadDouble gives for its key: a text converted, 0 for a bad key
//   (with CVReadDouble's log line), and each element is read atomically on its own.
// - The call waits once for another thread's CVDatabaseLock batch, before the first read.
#pragma once

#include <span>

#include "util/tag_address_key.h"

namespace zorvik {

// Fills values[i] from keys[i] (the spans have the same length); the number of keys that named
// an element. Without a running library every value is 0 and the answer is 0.
int CVReadDoubles(std::span<const TagAddressKey> keys, std::span<double> values);

}  // namespace zorvik
