// The protocol tests' names for the scripted device of tests/support: a device on COM1 whose
// every answer a test writes in advance.
#pragma once

#include "support/scripted_device.h"

namespace protocol_test {

using support::Answer;
using support::ErrorRecord;
using support::HeardLine;
using support::kAccepted;
using support::kErasing;
using support::Reply;
using support::ScriptedDevice;
using support::Silence;

}  // namespace protocol_test
