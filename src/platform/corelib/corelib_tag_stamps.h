// Time stamps of tags set apart from their values.
#pragma once

#include "util/file_time.h"
#include "util/tag_address_key.h"

namespace zorvik {

// CVSetTimeStamp with the callers' further words (`reserved` and `flag` are accepted for
// their form): the element's time stamp alone, nothing posted. Nonzero on success.
int CVSetTimeStampExt(const TagAddressKey& key, FileTime time, int reserved, int flag, int writerTask);

}  // namespace zorvik
