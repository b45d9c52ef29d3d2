// The development issuer's minting, built into this test binary, so tests
// sign tickets exactly as the issuer does for local clients.
#include "../../tools/dev_issuer/tickets.cpp"
