// Tag writes of the binary protocol ('2') and their acknowledgements ('O'): every item is
// written in the client's name, and a client that waits for responses learns which write
// frames were processed, oldest first, before the updates its writes caused.
//
// Contract:
// - The write handler runs as the client's one running job. It stops at the first read the
//   frame cannot satisfy (that item writes nothing) and traces it; an item whose name does not
//   resolve is read to its end and skipped.
// - The acknowledgement job sends one 'O' for all frames processed since the last one. A
//   client that cannot take it gets it back in the pending list, ahead of its waiting
//   tag-update job; after 60000 ms of that the client is closed.
#pragma once

namespace zorvik {

class TcpServiceTable;

void InstallTagWriteServices(TcpServiceTable& table);

}  // namespace zorvik
