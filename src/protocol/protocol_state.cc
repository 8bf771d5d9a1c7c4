/*
 * Holds the protocol state; reset in place, keeping the header's references valid.
 */
#include "protocol/protocol.h"

ProtocolState Protocol;

void ResetProtocolState() {
  Protocol = {};
}
