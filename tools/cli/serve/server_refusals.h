// The answers of the requests that the server refuses itself, before the
// API sees them: one that its lane did not take, one that the gate refused.
#pragma once

#include <cstdint>

#include "api.h"
#include "lanes.h"
#include "security.h"

namespace vexa_serve {

// The answer to a request that its lane did not take.
Response busy(Admitted why, int32_t lane);

// The answer to a request refused by the gate.
Response refusal_of(Verdict verdict);

}  // namespace vexa_serve
