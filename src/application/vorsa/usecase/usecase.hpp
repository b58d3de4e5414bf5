// Call control: the use cases that turn user and agent actions and SIP
// events into call state. Each use case has its own header; this one
// gathers them.
#pragma once

#include "application/vorsa/usecase/deps.hpp"
#include "application/vorsa/usecase/in_call.hpp"
#include "application/vorsa/usecase/place_call.hpp"
#include "application/vorsa/usecase/policy_store.hpp"
#include "application/vorsa/usecase/quality.hpp"
#include "application/vorsa/usecase/recording_control.hpp"
#include "application/vorsa/usecase/sip_events.hpp"
#include "application/vorsa/usecase/transfer.hpp"
#include "application/vorsa/usecase/voicemail_status.hpp"
