// The cross-apartment proxies of the standard interfaces.
#include "platform/com/standard_interfaces.h"

namespace zorvik {

ZORVIK_COM_PROXY(IEnumUnknown, ZORVIK_IENUMUNKNOWN_METHODS)
ZORVIK_COM_PROXY(IPersist, ZORVIK_IPERSIST_METHODS)
ZORVIK_COM_PROXY(IPersistFile, ZORVIK_IPERSISTFILE_METHODS)

}  // namespace zorvik
