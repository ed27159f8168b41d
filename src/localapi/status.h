// How the console answers a failed call: one mapping from an error's identity to its HTTP status.
#pragma once

#include "base/error.h"
#include "localapi/http.h"

namespace fh::localapi {

// The status for a failure: 404 when the thing asked for does not exist, 400 for a request the
// user can correct, 409 when the request clashes with where the thing is managed, 503 when the
// agent is busy or stopping, otherwise `otherwise` (500 unless the endpoint knows better). Decided
// by the fixed error in the chain (Error::kind), never by the text.
int StatusFor(const Error& err, int otherwise = 500);

// Answers the failure as a plain-text error: StatusFor's status and the error's whole message.
void WriteFailure(Response& resp, const Error& err, int otherwise = 500);

}  // namespace fh::localapi
